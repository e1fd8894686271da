// Text from outside (a controller, the daemon, a file) made safe before it
// is shown, logged or stored: valid UTF-8 only, no control characters (C0,
// DEL, C1) that would move a terminal's cursor or forge log lines, and
// every cut on a character boundary.
#ifndef VR_SAFE_TEXT_H
#define VR_SAFE_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Length of the longest prefix of text[0..len) of at most max bytes that
// does not end inside a UTF-8 character (a stray byte counts as one).
size_t safe_text_cut(const char *text, size_t len, size_t max);
// 1 when text[0..len) is valid UTF-8 without C0, DEL or C1 characters
// (newline and tab allowed when lines is set), else 0.
int safe_text_ok(const char *text, size_t len, int lines);
// Copies at most in_len bytes of in (stopping at a NUL) into out of cap
// bytes, always terminated: control characters are dropped (newline and
// tab kept when lines is set), each byte that is not part of valid UTF-8
// becomes '?', and the copy ends on a character boundary. Returns the
// length written.
size_t safe_text_copy(char *out, size_t cap, const char *in, size_t in_len, int lines);

#ifdef __cplusplus
}

#include <string>

// The same into a string, reading at most max bytes of in.
inline std::string safe_text(const char *in, size_t max = static_cast<size_t>(-1), int lines = 0)
{
    if (!in)
        return std::string();
    size_t n = 0;
    while (n < max && in[n])
        ++n;
    std::string out(n + 1, '\0');
    out.resize(safe_text_copy(&out[0], out.size(), in, n, lines));
    return out;
}
#endif

#endif

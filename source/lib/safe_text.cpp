/*
 * UTF-8 checks over byte ranges, built on char_at, which decodes one character or rejects the byte
 * at p. safe_text_cut steps character by character up to a length limit, safe_text_ok refuses any
 * invalid byte or control character, and safe_text_copy writes a cleaned, terminated copy, turning
 * each invalid byte into '?' and dropping controls. Bytes are read as unsigned char so values
 * above 0x7F compare as such.
 */
#include "safe_text.h"

#include <cstdint>
#include <cstring>

namespace {

// Length of the valid UTF-8 character at p (n bytes available) and its
// code point, or 0 for a byte that does not start one.
size_t char_at(const unsigned char *p, size_t n, uint32_t *cp)
{
    unsigned char b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t len;
    uint32_t v, min;
    // Lead bytes C0, C1 and F5 to FF can only start overlong or out-of-range forms and are refused
    // here; the rest are caught by the test after decoding, e.g. E0 80 80 decodes to 0, below the
    // 0x800 minimum.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        v = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        v = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        v = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A character cut off by the end of the range is invalid.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
        return 0;
    *cp = v;
    return len;
}

bool is_control(uint32_t cp, int lines)
{
    // With lines set, newline and tab pass; NUL counts as a control, so safe_text_ok refuses text
    // that holds one.
    if (lines && (cp == '\n' || cp == '\t'))
        return false;
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

} // namespace

extern "C" {

size_t safe_text_cut(const char *text, size_t len, size_t max)
{
    if (!text)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t end = len < max ? len : max;
    size_t at = 0;
    while (at < end) {
        uint32_t cp;
        // char_at gets len - at, not end - at, so a character crossing max is decoded whole and
        // then left out: max 4 over "ab" and a 3-byte character gives 2.
        size_t n = char_at(p + at, len - at, &cp);
        if (n == 0)
            n = 1;
        if (at + n > end)
            break;
        at += n;
    }
    return at;
}

int safe_text_ok(const char *text, size_t len, int lines)
{
    if (!text)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at < len;) {
        uint32_t cp;
        size_t n = char_at(p + at, len - at, &cp);
        if (n == 0 || is_control(cp, lines))
            return 0;
        at += n;
    }
    return 1;
}

size_t safe_text_copy(char *out, size_t cap, const char *in, size_t in_len, int lines)
{
    if (!out || cap == 0)
        return 0;
    size_t w = 0;
    if (in) {
        const auto *p = reinterpret_cast<const unsigned char *>(in);
        size_t len = 0;
        // The input ends at the first NUL or at in_len, whichever comes first.
        while (len < in_len && p[len])
            ++len;
        for (size_t at = 0; at < len;) {
            uint32_t cp;
            size_t n = char_at(p + at, len - at, &cp);
            const char *piece = reinterpret_cast<const char *>(p + at);
            size_t piece_len = n;
            if (n == 0) {
                piece = "?";
                piece_len = 1;
                n = 1;
            } else if (is_control(cp, lines)) {
                // A control character is skipped: at advances but nothing is written.
                piece_len = 0;
            }
            // One byte stays free for the terminator; a piece that does not fit ends the copy, so
            // no character is split.
            if (w + piece_len > cap - 1)
                break;
            memcpy(out + w, piece, piece_len);
            w += piece_len;
            at += n;
        }
    }
    out[w] = '\0';
    return w;
}

} // extern "C"

/*
 * Checks a value, section name or fingerprint for refusal, built on two shared tests: blank (the
 * reader's whitespace set) and control (bytes below 0x20 and 0x7f), which plain combines with the
 * " ;" comment rule. Every length argument caps the scan through strnlen, so fixed-width fields
 * without a terminator can be checked.
 */
#include "dev_ini_check.h"

#include <cstring>

namespace {

// The reader's own notion of a blank (isspace in the C locale); the
// control characters among them are refused anyway.
bool blank(unsigned char c)
{
    // Space plus the bytes 0x09..0x0d: tab, newline, vertical tab, form feed and carriage return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Control characters, and ';' after a blank (an inline comment).
bool plain(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (control(p[i]))
            return false;
        // Only a ';' right after a blank starts a comment: "a;b" passes, "a ;b" fails.
        if (p[i] == ';' && i > 0 && blank(p[i - 1]))
            return false;
    }
    return true;
}

} // namespace

extern "C" {

int dev_ini_has_control(const char *text, size_t len)
{
    if (!text)
        return 0;
    size_t n = strnlen(text, len);
    for (size_t i = 0; i < n; ++i)
        if (control(static_cast<unsigned char>(text[i])))
            return 1;
    return 0;
}

int dev_ini_value_ok_n(const char *text, size_t len)
{
    // A null value passes here, while a null section name is refused.
    if (!text)
        return 1;
    size_t n = strnlen(text, len);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    // An empty value skips the end test and passes.
    if (n > 0 && (blank(p[0]) || blank(p[n - 1])))
        return 0;
    return plain(p, n) ? 1 : 0;
}

int dev_ini_value_ok(const char *text)
{
    return dev_ini_value_ok_n(text, text ? strlen(text) : 0);
}

int dev_ini_section_ok(const char *text, size_t len)
{
    if (!text)
        return 0;
    size_t n = strnlen(text, len);
    return n > 0 && !memchr(text, ']', n) && plain(reinterpret_cast<const unsigned char *>(text), n) ? 1 : 0;
}

void dev_ini_strip_end(char *field, size_t size)
{
    if (!field)
        return;
    // Walks back from the end and overwrites each trailing blank with a terminator; a field that
    // filled all size bytes with no blank at its end is left unchanged.
    for (size_t n = strnlen(field, size); n > 0 && blank(static_cast<unsigned char>(field[n - 1])); --n)
        field[n - 1] = '\0';
}

int dev_ini_finger_ok(const char *text, size_t len)
{
    // With len 32 on a 32-byte field, strnlen gives 32 without reading past it; anything shorter,
    // or longer within len, fails.
    if (!text || strnlen(text, len) != 32)
        return 0;
    for (size_t i = 0; i < 32; ++i) {
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return 0;
    }
    return 1;
}

} // extern "C"

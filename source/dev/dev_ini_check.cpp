/*
 * Checks text before it is written into an INI file: general values may hold no control character,
 * and finger values must be exactly 32 hexadecimal characters.
 */
#include "dev_ini_check.h"

#include <cstring>

extern "C" {

int dev_ini_value_ok(const char *text)
{
    if (!text)
        return 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return 0;
    return 1;
}

int dev_ini_finger_ok(const char *text, size_t len)
{
    // strnlen stops at len, so a len below 32 always fails; with len 40 and 33 characters the
    // count is 33 and the text fails.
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

// Checks every INI writer makes before a value goes into a file: a value
// with a line break or another control character could add keys or
// sections to the file.
#ifndef VR_DEV_INI_CHECK_H
#define VR_DEV_INI_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when text (null counts as empty) holds no byte below 0x20 and no 0x7f.
int dev_ini_value_ok(const char *text);
// 1 when the text, read up to len bytes or its terminator, is exactly 32
// hexadecimal characters (a 32-byte field without terminator: len 32).
int dev_ini_finger_ok(const char *text, size_t len);

#ifdef __cplusplus
}
#endif

#endif

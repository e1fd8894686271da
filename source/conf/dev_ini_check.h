// Checks every INI writer makes before a value goes into a file. A value
// must read back exactly as it was written: a line break or another
// control character could add keys or sections, the reader trims blanks at
// either end of a value, and " ;" starts a comment that cuts it.
#ifndef VR_DEV_INI_CHECK_H
#define VR_DEV_INI_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the first len bytes of text (or fewer, up to a terminator) read
// back unchanged as the value of a "key=value" line: no byte below 0x20,
// no 0x7f, no blank at either end, no ';' after a blank. Null and empty
// texts are fine.
int dev_ini_value_ok_n(const char *text, size_t len);
int dev_ini_value_ok(const char *text);
// 1 when the text (up to len bytes or its terminator) holds a control
// character, to tell that refusal apart in messages.
int dev_ini_has_control(const char *text, size_t len);
// The same for a section name written as "[name]": blanks inside the
// brackets are kept by the reader, but ']' would end the name early.
int dev_ini_section_ok(const char *text, size_t len);
// Strips the blanks a cut to the field's width left at its end, which the
// reader would strip on the next read.
void dev_ini_strip_end(char *field, size_t size);
// 1 when the text, read up to len bytes or its terminator, is exactly 32
// hexadecimal characters (a 32-byte field without terminator: len 32).
int dev_ini_finger_ok(const char *text, size_t len);

#ifdef __cplusplus
}
#endif

#endif

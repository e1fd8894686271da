// Aligned text columns: a name padded to a fixed width and its value, and the
// separator lines between sections. The console prints them; the controller
// builds its rule listing from the same columns so both read alike.
#ifndef VR_TEXT_COLS_H
#define VR_TEXT_COLS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CMD_ALIGN_WIDTH 30
#define CMD_LINE_WIDTH 50

// Write into buf (capacity cap, terminated) and return the length written,
// or -1 (buf untouched) when the line does not fit. An empty or null value
// prints as "---".
int cmd_sprint_aligned_field(char *buf, size_t cap, const char *name, const char *value);
int cmd_sprint_split_line(char *buf, size_t cap); // 50 '-' and a newline
int cmd_sprint_hdr_line(char *buf, size_t cap);   // 50 '=' and a newline

#ifdef __cplusplus
}
#endif

#endif

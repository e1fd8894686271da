// Event log of the daemon: console lines plus in-memory rings.
#ifndef VR_DEV_LOG_H
#define VR_DEV_LOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message codes.
#define LOG_CODE_FILTER 1  // inbound filter decisions
#define LOG_CODE_OUTPUT 2  // outbound token insertions
#define LOG_CODE_INFO 8    // general information (0 counts as 8)
#define LOG_CODE_ERROR 12  // errors

void dev_log_info(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_log_err(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif

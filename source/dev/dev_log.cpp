// Placeholder until the ring module lands: events are only printed.
#include "dev_log.h"

#include "zut.h"

#include <cstdarg>
#include <cstdio>

extern "C" {

void dev_log_info(int code, const char *fmt, ...)
{
    char text[128];
    // A code of 0 is printed as 8, so dev_log_info(0, ...) produces a prefix like [timestamp][8].
    int n = snprintf(text, sizeof(text), "[%u][%d]", zut_get_cur_timestamp(), code ? code : 8);
    va_list ap;
    va_start(ap, fmt);
    // The message goes after the prefix, into the bytes that remain less one.
    vsnprintf(text + n, sizeof(text) - 1 - n, fmt, ap);
    va_end(ap);
    // Flushed at once so each line appears even when stdout is piped.
    printf("[%s]:---%s\n", zut_get_current_localtime(), text);
    fflush(stdout);
}

// Formats exactly like dev_log_info; the two differ only in name.
void dev_log_err(int code, const char *fmt, ...)
{
    char text[128];
    int n = snprintf(text, sizeof(text), "[%u][%d]", zut_get_cur_timestamp(), code ? code : 8);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + n, sizeof(text) - 1 - n, fmt, ap);
    va_end(ap);
    printf("[%s]:---%s\n", zut_get_current_localtime(), text);
    fflush(stdout);
}

} // extern "C"

// Whole-file writes that never leave a half-written file behind.
#ifndef VR_ZUT_FILE_H
#define VR_ZUT_FILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes data to a temporary file in the same directory, flushes it to the
// disk and renames it over path, so readers see the old or the new content
// whole. The file gets the given mode. 0 or -1 (the old file stays).
int zut_write_file_atomic(const char *path, const void *data, size_t len, unsigned int mode);

// Reads from fd until len bytes are in, the end of the file or an error
// (interrupted reads are retried); the number of bytes read.
size_t zut_read_upto(int fd, void *buf, size_t len);

// A malloc'ed copy of len bytes plus a terminator (the caller frees it),
// with its length in *len_out when given; null when memory runs out.
char *zut_dup_text(const char *text, size_t len, size_t *len_out);

#ifdef __cplusplus
}
#endif

#endif

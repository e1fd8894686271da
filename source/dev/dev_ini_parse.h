// The one way the system reads its INI files (libinih): stop at the first
// failing line and read long lines whole.
#ifndef VR_DEV_INI_PARSE_H
#define VR_DEV_INI_PARSE_H

#include <ini.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest line any writer of the system produces, with room to spare.
#define DEV_INI_MAX_LINE (256 * 1024)

// ini_parse with the system's settings; same results (0, line of the first
// error, -1 open failure, -2 memory).
int dev_ini_parse(const char *path, ini_handler handler, void *user);
int dev_ini_parse_string(const char *text, ini_handler handler, void *user);

#ifdef __cplusplus
}
#endif

#endif

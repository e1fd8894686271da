// Pieces shared between the identity, collector and configuration modules.
#ifndef VR_DEV_SYS_PRIV_H
#define VR_DEV_SYS_PRIV_H

#include "dev_server_ini.h"
#include "dev_sys.h"

#include <cstdint>

// Copies the image into a record (published or not). Centers that were in
// use and are not any more are set in *dropped (bit = index) so the caller
// can forget their keys once it holds no file lock.
void dev_ini_copy_to_record(st_dev_sys_info *rec, const st_dev_ini_cfg *image, uint64_t *dropped);
// Forgets the keys and addresses of every center set in dropped.
void dev_ini_reset_dropped(uint64_t dropped);

// Cuts src into a fixed text field.
template <size_t N>
inline void dev_copy_text(char (&dst)[N], const char *src, size_t max_chars = N - 1)
{
    size_t n = 0;
    if (src)
        while (n < max_chars && n < N - 1 && src[n])
            ++n;
    for (size_t i = 0; i < n; ++i)
        dst[i] = src[i];
    for (size_t i = n; i < N; ++i)
        dst[i] = '\0';
}

#endif

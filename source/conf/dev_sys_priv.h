// Pieces shared between the identity, collector and configuration modules.
#ifndef VR_DEV_SYS_PRIV_H
#define VR_DEV_SYS_PRIV_H

#include "dev_server_ini.h"
#include "dev_sys.h"
#include "safe_text.h"

#include <cstdint>

// Copies the image into a record (published or not). Centers that were in
// use and are not any more, that come into use, or whose address, domain
// or port changed are set in *dropped (bit = index) so the caller can
// forget their keys once it holds no file lock.
void dev_ini_copy_to_record(st_dev_sys_info *rec, const st_dev_ini_cfg *image, uint64_t *dropped);
// Forgets the keys and addresses of every center set in dropped.
void dev_ini_reset_dropped(uint64_t dropped);

// Cuts src into a fixed text field, never inside a UTF-8 character.
template <size_t N>
inline void dev_copy_text(char (&dst)[N], const char *src, size_t max_chars = N - 1)
{
    size_t n = 0;
    if (src) {
        size_t max = max_chars < N - 1 ? max_chars : N - 1;
        size_t avail = 0;
        while (avail < max + 4 && src[avail])
            ++avail;
        n = safe_text_cut(src, avail, max);
    }
    for (size_t i = 0; i < n; ++i)
        dst[i] = src[i];
    for (size_t i = n; i < N; ++i)
        dst[i] = '\0';
}

#endif

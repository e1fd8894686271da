// Shared by the packet-filter fuzz targets: a key pool that is the same in
// every process, so seed inputs can carry tokens that verify, loaded into
// the controller (through its restart-image loader) and into the agent's
// copy for center 1; and the filter's per-decision lines kept off the
// terminal.
#ifndef VR_FILTER_FUZZ_ENV_H
#define VR_FILTER_FUZZ_ENV_H

#include "auth_lib.h"
#include "agent_token_store.h"
#include "key_pool_entry.h"
#include "server_key_pool.h"
#include "server_restart.h"
#include "zut_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzzenv {

// Key byte j of slot i. Slot 0 is the control key, which the controller
// takes from its settings, not from the pool.
inline uint8_t key_byte(size_t slot, size_t j)
{
    return static_cast<uint8_t>(slot * 13 + j * 7 + 1);
}

// The fixed pool in its wire layout (keys that never expire).
inline std::vector<uint8_t> fixed_pool()
{
    std::vector<uint8_t> plain(KEY_POOL_SIZE);
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
        st_key_pool_entry e{};
        e.expiry = -1;
        e.key_len = KEY_POOL_KEY_LEN;
        e.slot = static_cast<uint16_t>(i);
        for (size_t j = 0; j < KEY_POOL_KEY_LEN; ++j)
            e.key[j] = i == 0 ? zut_keys_get()->control_key[j] : key_byte(i, j);
        key_pool_entry_write(plain.data(), plain.size(), i, &e);
    }
    return plain;
}

// The controller's pool and the agent's copy for center 1 become the fixed
// pool. Aborts when either does not take it: the seeds would verify nothing.
inline void load_fixed_pool()
{
    std::vector<uint8_t> plain = fixed_pool();
    std::vector<uint8_t> cipher(plain.size() + 16);
    int len = 0;
    auto *image = static_cast<st_srv_restart_image *>(calloc(1, sizeof(st_srv_restart_image)));
    if (!image ||
        gen_aes_encrypt(plain.data(), static_cast<int>(plain.size()), zut_keys_get()->storage_key, cipher.data(),
                        static_cast<int>(cipher.size()), &len) != 0)
        abort();
    server_restart_init_image(image);
    if (server_restart_set_key_cipher(image, cipher.data(), static_cast<uint32_t>(len)) != 0 ||
        server_rule_key_load_from_image(image) != 0)
        abort();
    free(image);
    if (cli_update_key_pool_from(1, plain.data(), plain.size()) != 0)
        abort();
}

// The filter logs every decision on standard output: sent to /dev/null
// until the process ends.
inline void quiet_stdout()
{
    static int s_saved = -1;
    if (s_saved >= 0)
        return;
    fflush(stdout);
    s_saved = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    atexit([] {
        fflush(stdout);
        if (s_saved >= 0)
            dup2(s_saved, 1);
    });
}

} // namespace fuzzenv

#endif

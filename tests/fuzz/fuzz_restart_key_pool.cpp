// Feeds arbitrary key-pool copies of the restart image to the pool loader.
// First byte: 0 = the rest is the stored ciphertext (length field taken
// from the next 4 bytes); otherwise the rest is a plaintext encrypted under
// the storage key, so the loader's size check and entry taking are reached.
// A load may only succeed for a 6144-byte pool, and must then verify tokens
// made with its keys.
#include "auth_lib.h"
#include "server_key_pool.h"
#include "server_restart.h"
#include "zut_keys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One image for the process, set up once: per input only the bytes the
    // previous input wrote into the key area are cleared again.
    static st_srv_restart_image *image = [] {
        auto *p = static_cast<st_srv_restart_image *>(malloc(sizeof(st_srv_restart_image)));
        if (p)
            server_restart_init_image(p);
        return p;
    }();
    static size_t dirty = 0;
    if (!image || size < 1)
        return 0;
    memset(image->key_cipher, 0, dirty);
    image->key_cipher_len = 0;
    dirty = 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    size_t plain_len = 0;
    if (mode == 0) {
        if (size < 4)
            return 0;
        memcpy(&image->key_cipher_len, data, 4);
        size_t n = size - 4 < SRV_RESTART_KEY_AREA ? size - 4 : SRV_RESTART_KEY_AREA;
        memcpy(image->key_cipher, data + 4, n);
        dirty = n;
    } else {
        std::vector<uint8_t> out(size + 16);
        int len = 0;
        if (size > SRV_RESTART_KEY_AREA - 16 ||
            gen_aes_encrypt(data, static_cast<int>(size), zut_keys_get()->storage_key, out.data(),
                            static_cast<int>(out.size()), &len) != 0)
            return 0;
        // As server_restart_set_key_cipher stores it, without clearing the
        // whole area every time.
        memcpy(image->key_cipher, out.data(), static_cast<size_t>(len));
        image->key_cipher_len = static_cast<uint32_t>(len);
        dirty = static_cast<size_t>(len);
        plain_len = size;
    }
    static const char finger[] = "00000000000000000000000000000005";
    server_rule_key_init();
    server_rule_key_set_device(5, finger);
    int r = server_rule_key_load_from_image(image);
    if (mode != 0 && (r == 0) != (plain_len == KEY_POOL_SIZE))
        abort();
    if (r == 0) {
        std::vector<st_key_pool_entry> pool(KEY_POOL_ENTRIES);
        // Device 5's pool: its tokens verify with every filled slot.
        if (server_rule_key_get_dev_key_buf(5, finger, pool.data(), KEY_POOL_SIZE) != 0)
            abort();
        for (uint32_t slot : {1u, 64u, 127u}) {
            uint8_t buf[36] = {5};
            memcpy(buf + 8, pool[slot].key, 24);
            uint32_t h = gen_mur32_value(buf, sizeof(buf));
            bool zero = true;
            for (uint8_t b : pool[slot].key)
                zero = zero && b == 0;
            if ((server_rule_check_auth_info(SRV_TOKEN_MAGIC, 5, slot, 0, h) == 0) == zero)
                abort();
        }
    }
    return 0;
}

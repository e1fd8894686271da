// Operations on the controller's devices: add, delete, state change and
// reload. Each is one read-change-write cycle of the device files, after
// which the registry is rebuilt from what was written.
#include "device_ops.h"

#include "auth_lib.h"
#include "dev_device_ini.h"
#include "dev_ini_check.h"
#include "dev_log.h"
#include "zut_i18n.h"
#include "server_code.h"
#include "server_dev.h"
#include "zut.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t k_max_id = DEV_DEVICE_ID_MAX;
constexpr int k_code_draws = 16;
constexpr size_t k_name_max = 63;
constexpr size_t k_code_field = 16; // longest code text a caller hands in

// The reason of a failed operation, cut to size - 2 bytes at a character
// boundary.
void set_msg(char *msg, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_msg(char *msg, int size, const char *fmt, ...)
{
    if (!msg || size <= 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    dev_msg_vformat(msg, size >= 2 ? static_cast<size_t>(size) - 1 : 1, fmt, ap);
    va_end(ap);
}

// True when a device in use holds a code that code would claim or that
// would claim code (a four-character code is claimed by ten-character
// texts ending in it).
bool code_held(const st_srv_client_list &img, const char *code)
{
    for (uint32_t i = 1; i <= k_max_id; ++i) {
        const st_srv_client_rec &r = img.clients[i];
        if (r.used != DEV_CLIENT_USED)
            continue;
        char held[sizeof(r.uid) + 1] = {};
        memcpy(held, r.uid, sizeof(r.uid));
        if (server_dev_code_matches(held, code) || server_dev_code_matches(code, held))
            return true;
    }
    return false;
}

bool holds_code(const st_srv_client_rec &r, const char *code)
{
    char held[sizeof(r.uid) + 1] = {};
    memcpy(held, r.uid, sizeof(r.uid));
    return server_dev_code_matches(held, code) != 0;
}

// A fresh device code no device in use holds. 0 or -1 (logged).
int draw_unique_code(const st_srv_client_list &img, char (&out)[DEV_DEVICE_CODE_MAX + 1], char *msg, int msg_size)
{
    for (int n = 0; n < k_code_draws; ++n) {
        if (server_gen_dev_code(out, sizeof(out)) != 0) {
            dev_log_err(LOG_CODE_ERROR, "server_gen_6bytes_code is NULL");
            set_msg(msg, msg_size, "server_gen_6bytes_code is NULL");
            return -1;
        }
        if (!code_held(img, out))
            return 0;
    }
    dev_log_err(LOG_CODE_ERROR, "Not found same unique pass");
    set_msg(msg, msg_size, "Not found same unique pass");
    return -1;
}

// Steps of an add on a loaded image; the slot of the device, or 0 with msg.
uint32_t add_to_image(st_srv_client_list &img, char *msg, int msg_size, const char *finger, int key_len,
                      const char *key, const char *name, const char *code, uint32_t group)
{
    // A match by fingerprint keeps its slot, code and key.
    if (finger) {
        uint32_t match = 0;
        for (uint32_t i = 1; i <= k_max_id; ++i) {
            const st_srv_client_rec &r = img.clients[i];
            if (r.used != DEV_CLIENT_USED)
                continue;
            bool same_finger = memcmp(r.finger, finger, sizeof(r.finger)) == 0;
            // The waiting device this code claims may already carry the name.
            bool claimed = code && r.state == DEV_CLIENT_WAITING && holds_code(r, code);
            if (name && !same_finger && !claimed && strncasecmp(r.name, name, k_name_max) == 0) {
                set_msg(msg, msg_size, "设备名称重复");
                return 0;
            }
            if (same_finger) {
                if (code && !holds_code(r, code)) {
                    set_msg(msg, msg_size, "设备指纹重复，验证码错误");
                    return 0;
                }
                match = i;
            }
        }
        // Its group stays: registration never changes it.
        if (match) {
            st_srv_client_rec &r = img.clients[match];
            if (name)
                zut_copy_field(r.name, sizeof(r.name), name, sizeof(r.name));
            if (r.state == DEV_CLIENT_WAITING)
                r.state = DEV_CLIENT_NORMAL;
            return match;
        }
    }

    uint32_t slot = 0;
    char uid[DEV_DEVICE_CODE_MAX + 1] = {};
    if (code) {
        for (uint32_t i = 1; i <= k_max_id && !slot; ++i) {
            const st_srv_client_rec &r = img.clients[i];
            if (r.used == DEV_CLIENT_USED && r.state == DEV_CLIENT_WAITING && holds_code(r, code))
                slot = i;
        }
        if (!slot) {
            set_msg(msg, msg_size, "验证码错误");
            return 0;
        }
        // The device keeps its own code and the group it was created in.
        memcpy(uid, img.clients[slot].uid, strnlen(img.clients[slot].uid, DEV_DEVICE_CODE_MAX));
        group = img.clients[slot].group;
    } else if (draw_unique_code(img, uid, msg, msg_size) != 0) {
        return 0;
    }
    for (uint32_t i = 1; i <= k_max_id && !slot; ++i)
        if (img.clients[i].used != DEV_CLIENT_USED)
            slot = i;
    if (!slot) {
        set_msg(msg, msg_size, "注册设备失败:没有找到一个可用的设备ID");
        return 0;
    }

    st_srv_client_rec r{};
    snprintf(r.section, sizeof(r.section), "dev-%u", slot);
    r.slot_id = slot;
    r.dev_id = slot;
    memcpy(r.uid, uid, strnlen(uid, DEV_DEVICE_CODE_MAX));
    r.group = group;
    r.group_set = 1;
    if (finger) {
        r.state = DEV_CLIENT_NORMAL;
        memcpy(r.finger, finger, sizeof(r.finger));
        // The text ends at its first NUL, as every reader of it sees it,
        // and is stored as the key file reader gives it back: its last
        // line ended by '\n' too.
        size_t text_len = key && key_len > 0 ? strnlen(key, static_cast<size_t>(key_len)) : 0;
        if (text_len == 0) {
            set_msg(msg, msg_size, "注册设备失败:没有指定公钥");
            return 0;
        }
        size_t stored = text_len + (key[text_len - 1] != '\n');
        if (stored > DEV_DEVICE_KEY_MAX) {
            set_msg(msg, msg_size, "注册设备失败:公钥格式错误");
            return 0;
        }
        memcpy(r.pub_key, key, text_len);
        r.pub_key[stored - 1] = '\n';
        r.key_len = static_cast<uint32_t>(stored);
        // Only a key the online service can use goes into the files.
        if (!dev_srv_key_text_ok(r.pub_key, stored) || auth_check_sm2_public_key(r.pub_key, static_cast<int>(stored)) != 0) {
            set_msg(msg, msg_size, "注册设备失败:公钥格式错误");
            return 0;
        }
    } else {
        r.state = DEV_CLIENT_WAITING;
    }
    if (name)
        zut_copy_field(r.name, sizeof(r.name), name, sizeof(r.name));
    r.used = DEV_CLIENT_USED;
    img.clients[slot] = r;
    return slot;
}

// One read-change-write cycle of the device files under one hold of the
// device lock; the registry follows the files only once they are written.
// change returns 1 to write, 0 to leave the files as they are, -1 to fail.
template <typename Change>
int device_cycle(Change change, int *line)
{
    auto step = [](st_srv_client_list *img, void *ctx) { return (*static_cast<Change *>(ctx))(*img); };
    auto index = [](const st_srv_client_list *img, void *) { return server_load_finger_ini_to_hash(img); };
    return dev_srv_device_cycle(step, index, &change, line);
}

// A change of one registered device (the id in use) in one cycle: set
// returns false when the record already holds what it would write. 0 when
// done or nothing to do, -1 when the id is not in use or the cycle failed.
template <typename Set>
int change_registered(int id, Set set)
{
    auto change = [&](st_srv_client_list &img) {
        st_srv_client_rec &r = img.clients[id];
        if (r.used != DEV_CLIENT_USED)
            return -1;
        return set(r) ? 1 : 0;
    };
    return device_cycle(change, nullptr) == 0 ? 0 : -1;
}

int add_device(char *msg, int msg_size, const char *finger, int key_len, const char *key, const char *name,
               const char *code, uint32_t group, st_srv_client_rec *rec_out)
{
    set_msg(msg, msg_size, "%s", "");
    // Values that end up in the files are checked before anything else.
    if (finger && !dev_ini_finger_ok(finger, 32)) {
        set_msg(msg, msg_size, "注册设备失败:设备指纹格式错误");
        return -1;
    }
    // The name as its field keeps it must read back unchanged.
    char name_field[k_name_max + 1];
    zut_copy_field(name_field, sizeof(name_field), name, sizeof(name_field));
    if (name && !dev_ini_value_ok_n(name_field, sizeof(name_field))) {
        set_msg(msg, msg_size,
                dev_ini_has_control(name_field, sizeof(name_field)) ? N_("注册设备失败:设备名称含有控制字符")
                                                                    : N_("注册设备失败:设备名称格式错误"));
        return -1;
    }
    if (code && !dev_ini_value_ok_n(code, k_code_field)) {
        set_msg(msg, msg_size, "验证码错误");
        return -1;
    }
    // An empty name or code is no name or code: an empty name would clash
    // with every device that has none.
    if (name && !name[0])
        name = nullptr;
    if (code && !code[0])
        code = nullptr;

    st_srv_client_rec added{};
    int line = 0;
    int rc = device_cycle(
        [&](st_srv_client_list &img) {
            uint32_t slot = add_to_image(img, msg, msg_size, finger, key_len, key, name, code, group);
            if (!slot)
                return -1;
            added = img.clients[slot];
            return 1;
        },
        &line);
    switch (rc) {
    case 0: break;
    case -2: set_msg(msg, msg_size, "注册设备失败:申请临时缓存失败"); return -1;
    case -3: set_msg(msg, msg_size, "注册设备失败:加载配置文件失败: line is %d", line); return -1;
    case -4: set_msg(msg, msg_size, "注册设备失败:写入配置文件失败"); return -1;
    default: return -1;
    }
    if (rec_out)
        *rec_out = added;
    return 0;
}

} // namespace

extern "C" {

int dev_srv_load_client_from_db(int *line, st_srv_client_list *target)
{
    // The copy happens under the device lock too: the process-wide list is
    // also written under it.
    st_srv_client_list *dst = target ? target : dev_srv_get_client_buf();
    if (!dst || !dst->clients)
        return -1;
    auto copy = [](st_srv_client_list *img, void *ctx) {
        int_cp_tmp_cli_buf(static_cast<st_srv_client_list *>(ctx), img);
        return 0;
    };
    return dev_srv_device_cycle(copy, nullptr, dst, line) == 0 ? 0 : -1;
}

int dev_srv_reload_client_table(int *line)
{
    st_srv_client_list *list = dev_srv_get_client_buf();
    if (!list || !list->clients)
        return -1;
    auto copy_and_index = [](st_srv_client_list *img, void *ctx) {
        auto *dst = static_cast<st_srv_client_list *>(ctx);
        int_cp_tmp_cli_buf(dst, img);
        return server_load_finger_ini_to_hash(dst) == 0 ? 0 : -1;
    };
    return dev_srv_device_cycle(copy_and_index, nullptr, list, line) == 0 ? 0 : -1;
}

int dev_srv_device_add_new(char *msg, int msg_size, const char *finger, int key_len, const char *key,
                           const char *name, const char *code, st_srv_client_rec *rec_out)
{
    return add_device(msg, msg_size, finger, key_len, key, name, code, 0, rec_out);
}

int dev_srv_device_precreate(char *msg, int msg_size, int group, st_srv_client_rec *rec_out)
{
    if (group < 0 || group > DEV_DEVICE_GROUP_MAX) {
        set_msg(msg, msg_size, "%s", "group must be 0..128");
        return -1;
    }
    return add_device(msg, msg_size, nullptr, 0, nullptr, nullptr, nullptr, static_cast<uint32_t>(group), rec_out);
}

int dev_srv_device_set_group(int id, int group)
{
    if (id < 1 || id > static_cast<int>(k_max_id) || group < 0 || group > DEV_DEVICE_GROUP_MAX)
        return -1;
    return change_registered(id, [&](st_srv_client_rec &r) {
        if (r.group == static_cast<uint32_t>(group))
            return false;
        r.group = static_cast<uint32_t>(group);
        r.group_set = 1;
        return true;
    });
}

int dev_srv_device_code_ok(const char *finger, const char *code)
{
    if (!code || !code[0])
        return 0;
    int ok = 0;
    auto look = [&](st_srv_client_list &img) {
        for (uint32_t i = 1; i <= k_max_id && !ok; ++i) {
            const st_srv_client_rec &r = img.clients[i];
            if (r.used != DEV_CLIENT_USED || !holds_code(r, code))
                continue;
            if (r.state == DEV_CLIENT_WAITING || (finger && memcmp(r.finger, finger, sizeof(r.finger)) == 0))
                ok = 1;
        }
        return 0;
    };
    return device_cycle(look, nullptr) == 0 ? ok : 0;
}

int dev_srv_device_delete(int id)
{
    if (id < 1 || id > static_cast<int>(k_max_id))
        return -1;
    return device_cycle(
               [&](st_srv_client_list &img) {
                   img.clients[id].used = DEV_CLIENT_DELETED;
                   return 1;
               },
               nullptr) == 0
               ? 0
               : -1;
}

int dev_srv_device_update_state(int id, int state)
{
    if (id < 1 || id > static_cast<int>(k_max_id) || state < DEV_CLIENT_NORMAL || state > DEV_CLIENT_WAITING)
        return -1;
    return change_registered(id, [&](st_srv_client_rec &r) {
        if (r.state == static_cast<uint32_t>(state))
            return false;
        r.state = static_cast<uint32_t>(state);
        return true;
    });
}

} // extern "C"

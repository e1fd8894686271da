/*
 * Builds every path of the installation tree from one root held under a mutex.
 * dev_sys_set_ini_root_path stores the root after a length check. Each getter copies the root
 * through root(), which falls back to DEV_DEFAULT_ROOT while none is set, and formats its own
 * suffix through build() into a thread_local buffer. A returned pointer stays valid in its thread
 * until the same getter runs there again. It keeps the root seen at that call, so setting the root
 * later changes only later results.
 */
#include "dev_path.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex s_root_lock;
// An empty first byte means no root has been set; only dev_sys_set_ini_root_path writes it, and
// only under s_root_lock.
char s_sz_config_root_path[512];

// Copy of the root taken under the lock: the root is set before any path is
// asked for, but a copy keeps a late setter from tearing a reader's text.
std::string root()
{
    std::lock_guard<std::mutex> g(s_root_lock);
    return s_sz_config_root_path[0] ? std::string(s_sz_config_root_path) : std::string(DEV_DEFAULT_ROOT);
}

template <typename... A>
const char *build(char (&buf)[DEV_PATH_SIZE], size_t cut, const char *fmt, A... args)
{
    // snprintf gets cut + 1 bytes, capped at the buffer, so the text keeps at most cut characters
    // and always ends in NUL; with cut 255 and a 256-byte buffer both limits agree.
    snprintf(buf, cut + 1 <= sizeof(buf) ? cut + 1 : sizeof(buf), fmt, args...);
    return buf;
}

} // namespace

extern "C" {

int dev_sys_set_ini_root_path(const char *path)
{
    // strnlen reads at most 225 bytes, so an overlong argument is refused without scanning its
    // whole length; a refused root leaves the stored one unchanged.
    if (!path || strnlen(path, DEV_ROOT_MAX_LEN + 1) > DEV_ROOT_MAX_LEN)
        return -1;
    std::lock_guard<std::mutex> g(s_root_lock);
    snprintf(s_sz_config_root_path, sizeof(s_sz_config_root_path), "%s", path);
    return 0;
}

const char *dev_sys_get_ini_path(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s", root().c_str());
}

const char *dev_sys_get_key_path(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s/key", root().c_str());
}

const char *dev_sys_get_package_path(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s/package", root().c_str());
}

const char *dev_sys_get_ini_device_path(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s/device", root().c_str());
}

const char *dev_sys_get_ini_center_path(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s/center", root().c_str());
}

const char *dev_sys_get_ini_rule_path(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s/rule", root().c_str());
}

const char *dev_srv_get_device_config_db(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    // With the longest accepted root of 224 characters, "/device/" plus the list name adds 22,
    // giving 246 characters, within the 255 kept.
    return build(buf, 255, "%s/device/%s", root().c_str(), DEV_DEVICE_LIST_NAME);
}

const char *dev_srv_get_rules_db(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s/rule/%s", root().c_str(), DEV_RULES_NAME);
}

const char *dev_srv_get_ini_db(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s/center/%s", root().c_str(), DEV_SERVER_INI_NAME);
}

const char *dev_srv_get_online_db(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 254, "%s/device/online.db", root().c_str());
}

const char *dev_srv_get_restart_name(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 254, "%s/key/restart.db", root().c_str());
}

const char *dev_srv_get_device_db(const char *name)
{
    thread_local char buf[DEV_PATH_SIZE];
    // A null name yields an empty string rather than a path built from it.
    if (!name) {
        buf[0] = '\0';
        return buf;
    }
    return build(buf, 254, "%s/device/%s.ini", root().c_str(), name);
}

const char *get_uuid_file_name(void)
{
    thread_local char buf[DEV_PATH_SIZE];
    return build(buf, 255, "%s/key/uuid", root().c_str());
}

} // extern "C"

// Creating an installation tree: a bare directory for a new installation
// (dev_sys_set_path) and a complete one under a chosen root.
#include "dev_sys.h"

#include "dev_log.h"
#include "dev_path.h"
#include "dev_server_ini.h"
#include "zut.h"
#include "zut_i18n.h"
#include "zut_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The key directory holds the UUID and the private key: owner only.
constexpr mode_t k_key_dir_mode = 0700;
// Every other directory of the tree: the owner writes, all may read and enter.
constexpr mode_t k_dir_mode = 0755;

// stat follows symbolic links, so a link to a directory counts as one.
bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the last component when missing; an existing non-directory fails.
bool make_dir(const std::string &path, mode_t mode)
{
    if (is_dir(path))
        return true;
    // A missing parent makes mkdir fail, and the umask can still narrow the mode.
    return mkdir(path.c_str(), mode) == 0;
}

bool tighten_key_dir(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    // Compares the permission, setuid, setgid and sticky bits with 0700 and calls chmod only on a
    // mismatch, so a directory that already existed with another mode, or was narrowed differently
    // by the umask, ends at 0700.
    if ((st.st_mode & 07777) == k_key_dir_mode)
        return true;
    return chmod(path.c_str(), k_key_dir_mode) == 0;
}

} // namespace

extern "C" {

int dev_sys_set_path(const char *path)
{
    if (!path)
        return -1;
    // strnlen stops at DEV_ROOT_MAX_LEN + 1, enough to detect an over-long path without reading
    // further; paths under 3 bytes get the same message as over-long ones.
    size_t len = strnlen(path, DEV_ROOT_MAX_LEN + 1);
    if (len < 3 || len > DEV_ROOT_MAX_LEN) {
        dev_log_err(LOG_CODE_ERROR, "安装路径太长，不符合要求");
        return -1;
    }
    std::string dir(path, len);
    // Only one trailing slash is dropped: "/opt/x/" becomes "/opt/x".
    if (dir.back() == '/')
        dir.pop_back();
    // An existing entry of any kind refuses the path, so the tree is only made fresh.
    if (access(dir.c_str(), F_OK) == 0) {
        dev_log_err(LOG_CODE_ERROR, "安装目录已经存在");
        return -1;
    }
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        dev_log_err(LOG_CODE_ERROR, "安装路径选择错误");
        return -1;
    }
    // For "/x" the slash is at 0 and the parent is "/".
    std::string parent = slash == 0 ? std::string("/") : dir.substr(0, slash);
    if (!is_dir(parent)) {
        dev_log_err(LOG_CODE_ERROR, "安装目录的父目录不存在");
        return -1;
    }
    // A failure after this mkdir leaves the directories already made in place.
    if (mkdir(dir.c_str(), k_dir_mode) != 0) {
        dev_log_err(LOG_CODE_ERROR, "创建目录失败");
        return -1;
    }
    if (mkdir((dir + "/key").c_str(), k_key_dir_mode) != 0) {
        dev_log_err(LOG_CODE_ERROR, "创建密钥目录失败");
        return -1;
    }
    if (mkdir((dir + "/package").c_str(), k_dir_mode) != 0) {
        dev_log_err(LOG_CODE_ERROR, "创建保存安装包的文件夹失败");
        return -1;
    }
    return 0;
}

int dev_sys_pre_install(void)
{
    if (zut_run_is_root() != 0) {
        puts("Must run with root privileges.");
        return -1;
    }
    // The key directory must stay second: it is recognised by comparing each entry with dirs[1].
    const std::string dirs[] = {dev_sys_get_ini_path(),       dev_sys_get_key_path(),
                                dev_sys_get_package_path(),   dev_sys_get_ini_device_path(),
                                dev_sys_get_ini_center_path(), dev_sys_get_ini_rule_path()};
    for (const std::string &d : dirs) {
        bool key = d == dirs[1];
        if (!make_dir(d, key ? k_key_dir_mode : k_dir_mode) || (key && !tighten_key_dir(d))) {
            printf("create dir failed. (%s)\n", d.c_str());
            return -1;
        }
    }
    // Only missing files are written: existing ones hold configured
    // centers, devices and rules.
    if (dev_ini_test_read_v2() != 0 && (dev_ini_create_v2() != 0 || dev_ini_test_read_v2() != 0)) {
        puts("Failed to create default configuration files.");
        return -1;
    }
    char uuid[64];
    if (dev_sys_create_uuid(uuid, sizeof(uuid)) != 0) {
        puts("Failed to generate system UUID.");
        return -1;
    }
    // The key pair is written into the key directory, given with a trailing '/'.
    std::string key_dir = std::string(dev_sys_get_key_path()) + "/";
    if (dev_sys_create_keypair(key_dir.c_str(), uuid) != 0) {
        puts("Failed to create device certificate.");
        return -1;
    }
    // Only root can read the salt: nobody else can make a management
    // datagram this host's daemon takes.
    char err[512] = "";
    // The salt file sits in the key directory, which was made or narrowed to 0700 above.
    if (zut_keys_ensure_mng_salt((key_dir + ZUT_KEYS_FILE_NAME).c_str(), err, sizeof(err)) != 0) {
        printf("Failed to set the management salt: %s\n", err);
        return -1;
    }
    return 0;
}

int zuz_pre_install_path(const char *root)
{
    if (!root)
        return -1;
    struct stat st;
    // An existing root directory counts as installed: 0 is returned without checking privileges or
    // contents.
    if (stat(root, &st) == 0 && S_ISDIR(st.st_mode)) {
        puts("Have inited over.");
        return 0;
    }
    if (zut_run_is_root() != 0) {
        puts("Must run with root privileges.");
        return -1;
    }
    // The root is set first because dev_sys_pre_install takes every directory from it.
    if (dev_sys_set_ini_root_path(root) != 0) {
        puts(_("安装路径太长，不符合要求"));
        return -1;
    }
    return dev_sys_pre_install();
}

} // extern "C"

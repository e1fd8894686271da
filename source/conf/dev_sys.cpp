/*
 * Builds, publishes and frees the process-wide system information record and derives the device's
 * identity from it. dev_sys_init_v2 fills a new record aside (configuration image, names, paths,
 * then the host facts from build_dev_sys_info) and stores it in an atomic pointer only when
 * complete; dev_sys_get_info is how every other function reaches it. The UUID is read from its
 * file, or made once from random bytes; the key pass phrase and the fingerprint are MD5 hex
 * digests of it. client_task_init gives the order an agent needs: record, pass phrase and
 * fingerprint, key check, then the authentication module.
 */
#include "dev_sys.h"

#include "auth_lib.h"
#include "dev_device_rec.h"
#include "dev_lock.h"
#include "dev_log.h"
#include "dev_path.h"
#include "dev_sys_priv.h"
#include "zut.h"
#include "zut_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// sizeof counts the terminator, so 27 bytes means 26 characters go into the pass phrase hash.
static_assert(sizeof(DEV_SYS_PASS_SALT) == 27, "the pass phrase salt has 26 characters");
// The label plus its terminator must fit the 64-byte domain field; dev_sys_init_v2 checks the same
// at run time.
static_assert(sizeof(DEV_SYS_DOMAIN_LABEL) <= 64, "the domain label fits its field");

// Null until dev_sys_init_v2 finishes; swapped back to null by dev_sys_free.
std::atomic<st_dev_sys_info *> s_p_dev_sys_info{nullptr};
std::mutex s_init_lock;
// Allocated in dev_sys_init_v2 together with the record and released with it in free_record.
st_srv_client_list s_st_srv_all_clients;

void set_msg(char *msg, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_msg(char *msg, int size, const char *fmt, ...)
{
    // A caller that wants no message passes null or a size of 0, and the message is skipped.
    if (!msg || size <= 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    dev_msg_vformat(msg, static_cast<size_t>(size), fmt, ap);
    va_end(ap);
}

void say(const char *text)
{
    // Flushed at once so the line shows up even when stdout is a pipe or file.
    puts(text);
    fflush(stdout);
}

void free_record(st_dev_sys_info *rec)
{
    free(rec);
    free(s_st_srv_all_clients.clients);
    s_st_srv_all_clients = {};
}

int md5_hex(const std::string &data, char *out, int out_size)
{
    char hex[33];
    if (gen_md5_ascii_info(data.data(), static_cast<int>(data.size()), hex, sizeof(hex)) != 0)
        return -1;
    // Needs 33 bytes of output: 32 hex characters and the terminator.
    if (strnlen(hex, sizeof(hex)) != 32 || out_size < 33)
        return -1;
    memcpy(out, hex, 33);
    return 0;
}

} // namespace

extern "C" {

st_srv_client_list *dev_srv_get_client_buf(void)
{
    return &s_st_srv_all_clients;
}

st_dev_sys_info *dev_sys_get_info(void)
{
    return s_p_dev_sys_info.load();
}

st_dev_sys_info *dev_sys_init_v2(const char *domain, const char *dev_name, const char *second_name,
                                 const struct st_dev_ini_cfg *image, char *msg, int msg_size)
{
    // The mutex makes the first call the only one that builds; later calls get the existing record
    // and their arguments are ignored.
    std::lock_guard<std::mutex> g(s_init_lock);
    if (st_dev_sys_info *cur = s_p_dev_sys_info.load())
        return cur;

    auto *rec = static_cast<st_dev_sys_info *>(calloc(1, sizeof(st_dev_sys_info)));
    // DEV_SRV_MAX_CLIENTS client slots, zeroed, owned by the module's client list from here on.
    auto *clients = static_cast<st_srv_client_rec *>(calloc(DEV_SRV_MAX_CLIENTS, sizeof(st_srv_client_rec)));
    if (!rec || !clients) {
        free(rec);
        free(clients);
        set_msg(msg, msg_size, "malloc error");
        return nullptr;
    }
    s_st_srv_all_clients = {};
    s_st_srv_all_clients.clients = clients;

    // Built aside and published only when complete: other threads never
    // see a half-filled record.
    if (image) {
        uint64_t dropped = 0;
        // The count of dropped entries is not used here.
        dev_ini_copy_to_record(rec, image, &dropped);
    }
    // A label of 64 characters or more would not fit the 64-byte domain field with its terminator;
    // a null label fails too.
    if (!domain || strnlen(domain, 64) >= 64) {
        set_msg(msg, msg_size, "domain label missing or too long");
        free_record(rec);
        return nullptr;
    }
    dev_copy_text(rec->domain, domain);
    snprintf(rec->key_path, sizeof(rec->key_path), "%s/", dev_sys_get_key_path());
    snprintf(rec->package_path, sizeof(rec->package_path), "%s/", dev_sys_get_package_path());
    if ((dev_name && strnlen(dev_name, 64) >= 64) || (second_name && strnlen(second_name, 64) >= 64)) {
        set_msg(msg, msg_size, "device name too long");
        free_record(rec);
        return nullptr;
    }
    // A null name leaves the field empty, since calloc zeroed the record.
    if (dev_name)
        dev_copy_text(rec->dev_name, dev_name);
    if (second_name)
        dev_copy_text(rec->second_name, second_name);

    if (build_dev_sys_info(rec, msg, msg_size) != 0) {
        free_record(rec);
        return nullptr;
    }
    // The file locks are created before publishing, so any thread that sees the record can use
    // them.
    dev_sys_create_lock(rec);
    s_p_dev_sys_info.store(rec);
    return rec;
}

void dev_sys_free(void)
{
    {
        std::lock_guard<std::mutex> g(s_init_lock);
        // exchange takes the pointer out, so a record is released only once however often this
        // runs.
        if (st_dev_sys_info *rec = s_p_dev_sys_info.exchange(nullptr)) {
            dev_sys_release_lock(rec);
            free_record(rec);
        }
    }
    // Runs even when there was no record.
    auth_release();
}

int build_dev_sys_info(st_dev_sys_info *rec, char *msg, int msg_size)
{
    if (!rec)
        return -1;
    // Only a missing UUID fails the build. Missing disk, CPU, memory or host facts get placeholder
    // text, and OS or network failures only set the message while the result stays 0.
    if (get_system_uuid(rec->uuid, sizeof(rec->uuid)) != 0) {
        set_msg(msg, msg_size, "get uuid error");
        return -1;
    }
    if (get_disk_info(rec->disk, sizeof(rec->disk)) != 0) {
        dev_copy_text(rec->disk, "unknown disk");
        say("get disk info error");
    }
    if (get_cpu_info(rec->cpu, sizeof(rec->cpu)) != 0) {
        dev_copy_text(rec->cpu, "unknown cpu");
        say("get cpu info error");
    }
    if (get_mem_info(rec->mem, sizeof(rec->mem)) != 0) {
        dev_copy_text(rec->mem, "unknown mem");
        say("get mem info error");
    }
    if (get_dev_name(rec->host_name, sizeof(rec->host_name)) != 0) {
        rec->host_name[0] = '\0';
        say("get dev name error.");
    }
    if (get_os_info(rec) != 0)
        set_msg(msg, msg_size, "get os info error.\n");
    if (get_net_info(rec) != 0)
        set_msg(msg, msg_size, "get net info error.\n");
    return 0;
}

int client_task_init(const char *domain, const struct st_dev_ini_cfg *image, char *msg, int msg_size)
{
    if (!dev_sys_init_v2(domain, nullptr, nullptr, image, msg, msg_size)) {
        say("dev sys init error");
        return -1;
    }
    // The pass phrase must be in the record before auth_check_key and auth_init, which open the
    // private key with it.
    if (dev_sys_cal_finger() != 0) {
        say("cal dev's finger error.");
        return -1;
    }
    st_dev_sys_info *rec = dev_sys_get_info();
    if (auth_check_key(rec->key_path, rec->pri_pass) != 1) {
        say("check dev's certificate error");
        return -1;
    }
    int len = DEV_PUB_KEY_SIZE;
    if (auth_init(rec->pri_pass, rec->pub_key, &len) != 0) {
        say("auth mod init error.");
        return -1;
    }
    // auth_init gets the capacity in len and returns the key's length in it.
    rec->pub_key_len = len;
    return 0;
}

int get_system_uuid(char *buf, int size)
{
    if (!buf || size < 2)
        return -1;
    int fd = open(get_uuid_file_name(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Read at most size bytes: a file that fills the buffer is too long.
    size_t total = zut_read_upto(fd, buf, static_cast<size_t>(size));
    close(fd);
    // An editor ends the file with a line break, which is no part of it
    // (only when the whole file was read: a full buffer is too long).
    if (total > 0 && total < static_cast<size_t>(size) && buf[total - 1] == '\n') {
        --total;
        if (total > 0 && buf[total - 1] == '\r')
            --total;
    }
    // Refuses an empty result and one with no room left for the terminator.
    if (total < 1 || total > static_cast<size_t>(size) - 1) {
        buf[0] = '\0';
        return -1;
    }
    buf[total] = '\0';
    return 0;
}

int dev_sys_get_uuid(char *buf, int size)
{
    return get_system_uuid(buf, size);
}

int create_sys_uuid(char *buf, int size)
{
    // 64 is required even though only 33 bytes are written: get_system_uuid is tried first with
    // the same buffer.
    if (!buf || size < 64)
        return -1;
    // An existing UUID is kept, so the identity stays the same across calls.
    if (get_system_uuid(buf, size) == 0)
        return 0;
    unsigned char raw[64];
    // No fallback: a UUID made from the clock would be guessable and
    // could repeat across hosts installed at the same second.
    if (gen_rand_info(raw, sizeof(raw)) != 0)
        return -1;
    char uuid[33];
    if (gen_md5_ascii_info(raw, sizeof(raw), uuid, sizeof(uuid)) != 0 || strnlen(uuid, sizeof(uuid)) != 32)
        return -1;
    // The file gets the 32 characters with no line break, which get_system_uuid reads back
    // unchanged.
    if (zut_write_file_atomic(get_uuid_file_name(), uuid, 32, 0600) != 0)
        return -1;
    memcpy(buf, uuid, 33);
    return 0;
}

int dev_sys_create_uuid(char *buf, int size)
{
    return create_sys_uuid(buf, size);
}

int calc_dev_pri_pass(const char *uuid, char *out, int out_size)
{
    if (!uuid || !out || strnlen(uuid, DEV_UUID_LEN + 1) > DEV_UUID_LEN)
        return -1;
    // The UUID (at most 32 characters) is followed directly by the 26-character salt, and their
    // MD5 is taken as 32 hex characters.
    return md5_hex(std::string(uuid) + DEV_SYS_PASS_SALT, out, out_size);
}

int calc_dev_finger(const char *pub_key, const char *uuid, const char *domain, char *out, int out_size)
{
    if (!pub_key || !uuid || !domain || !out)
        return -1;
    if (strnlen(pub_key, DEV_PUB_KEY_SIZE + 1) > DEV_PUB_KEY_SIZE || strnlen(uuid, DEV_UUID_LEN + 1) > DEV_UUID_LEN ||
        strnlen(domain, 65) > 64)
        return -1;
    // The three texts are joined in this order with no separators; agents and controllers must use
    // the same order to get the same fingerprint.
    return md5_hex(std::string(domain) + uuid + pub_key, out, out_size);
}

int calc_dev_finger_and_pass(void)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec)
        return -1;
    char pass[64];
    if (calc_dev_pri_pass(rec->uuid, pass, sizeof(pass)) != 0)
        return -1;
    dev_copy_text(rec->pri_pass, pass);
    // The key text field may be full without a terminator.
    std::string key(rec->pub_key, strnlen(rec->pub_key, sizeof(rec->pub_key)));
    char finger[64];
    if (calc_dev_finger(key.c_str(), rec->uuid, rec->domain, finger, sizeof(finger)) != 0)
        return -1;
    dev_copy_text(rec->finger, finger);
    return 0;
}

int dev_sys_cal_finger(void)
{
    return calc_dev_finger_and_pass();
}

int dev_sys_create_keypair(const char *key_dir, const char *uuid)
{
    // A directory or UUID longer than 256 characters is refused.
    if (!key_dir || !uuid || strnlen(key_dir, 257) > 256 || strnlen(uuid, 257) > 256)
        return -1;
    char pass[64];
    if (calc_dev_pri_pass(uuid, pass, sizeof(pass)) != 0)
        return -1;
    // A key pair that already opens with this pass phrase is kept; a new pair is made only when
    // the check fails.
    if (auth_check_key(key_dir, pass) == 1)
        return 0;
    return auth_create_key_pair(key_dir, pass);
}

void dev_set_firewall_start_tm(void)
{
    if (st_dev_sys_info *rec = dev_sys_get_info())
        __atomic_store_n(&rec->firewall_start_tm, zut_get_cur_timestamp(), __ATOMIC_RELAXED);
}

uint32_t dev_get_firewall_start_tm(void)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    return rec ? __atomic_load_n(&rec->firewall_start_tm, __ATOMIC_RELAXED) : 0;
}

int dev_get_version_info(st_dev_version_info *block)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec || !block)
        return -1;
    // Zeroing first leaves every unused byte of the block, padding and text tails included, at
    // zero.
    memset(block, 0, sizeof(*block));
    dev_copy_text(block->os, rec->os);
    dev_copy_text(block->arch, rec->arch);
    block->major = ZUT_VER_MAJOR;
    block->minor = ZUT_VER_MINOR;
    block->build = ZUT_VER_BUILD;
    block->word_size = rec->word_size;
    block->kernel_major = rec->kernel_major;
    block->kernel_minor = rec->kernel_minor;
    block->kernel_patch = rec->kernel_patch;
    return 0;
}

int dev_version_info_parse(const void *data, size_t len, st_dev_version_info *out)
{
    if (!data || !out || len < sizeof(*out))
        return -1;
    // Only the block's own size is taken, and any longer input is ignored. The last byte of each
    // text field is then set to zero, so a received block with no terminator still reads as text
    // of bounded length.
    memcpy(out, data, sizeof(*out));
    out->os[sizeof(out->os) - 1] = '\0';
    out->arch[sizeof(out->arch) - 1] = '\0';
    return 0;
}

} // extern "C"

#include "dev_device_ini.h"

#include "auth_lib.h"
#include "dev_ini_check.h"
#include "dev_ini_parse.h"
#include "dev_lock.h"
#include "dev_log.h"
#include "dev_path.h"
#include "zut.h"
#include "zut_file.h"
#include "zut_i18n.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The list holds the registration codes of devices waiting to be claimed.
constexpr unsigned k_list_mode = 0600;
constexpr unsigned k_key_mode = 0644;
constexpr uint32_t k_max_id = DEV_DEVICE_ID_MAX;
constexpr size_t k_name_max = 63;

// Comment lines are written in the operator's language.
const char k_key_file_note[] = N_("白名单设备配置文件，需要谨慎手工修改");

struct DeviceLock : DevFileLock {
    DeviceLock() : DevFileLock(dev_sys_device_ini_lock, dev_sys_device_ini_unlock) {}
};

struct TmpImage {
    st_srv_client_list img{};
    TmpImage() = default;
    ~TmpImage() { ini_free_tmp_cli_buf(&img); }
    TmpImage(const TmpImage &) = delete;
    TmpImage &operator=(const TmpImage &) = delete;
    bool alloc() { return ini_get_tmp_cli_buf(&img) == 0; }
};


// One line of a key text that reads back unchanged from a key file: not
// empty, printable ASCII, no blank at either end, nothing the reader takes
// for a comment.
bool key_line_ok(const char *line, size_t len)
{
    if (len == 0 || line[0] == ' ' || line[0] == ';' || line[0] == '#' || line[len - 1] == ' ')
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c > 0x7e || (c == ';' && line[i - 1] == ' '))
            return false;
    }
    return true;
}

// PEM text as the key file reader gives it back: such lines, each ended
// by '\n', at most DEV_DEVICE_KEY_MAX characters in all.
bool key_text_ok(const char *text, size_t len)
{
    if (len > DEV_DEVICE_KEY_MAX || (len > 0 && text[len - 1] != '\n'))
        return false;
    size_t start = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] != '\n')
            continue;
        if (!key_line_ok(text + start, i - start))
            return false;
        start = i + 1;
    }
    return true;
}

std::string lower(const char *text)
{
    std::string s(text);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string key_file_path(uint32_t id)
{
    return dev_srv_get_device_db(std::to_string(id).c_str());
}

// Appends a key line and its '\n' while the text keeps room for its
// terminator; the length follows the text. An empty value is the empty
// key the writer leaves as "key=".
bool append_key(st_srv_client_rec *rec, const char *value)
{
    size_t have = strnlen(rec->pub_key, sizeof(rec->pub_key));
    size_t add = strlen(value);
    if (add == 0)
        return true;
    if (have + add + 1 > DEV_DEVICE_KEY_MAX || !key_line_ok(value, add))
        return false;
    memcpy(rec->pub_key + have, value, add);
    rec->pub_key[have + add] = '\n';
    rec->pub_key[have + add + 1] = '\0';
    rec->key_len = static_cast<uint32_t>(have + add + 1);
    return true;
}

bool set_finger(st_srv_client_rec *rec, const char *value)
{
    if (strlen(value) != sizeof(rec->finger) || !dev_ini_finger_ok(value, sizeof(rec->finger)))
        return false;
    memcpy(rec->finger, value, sizeof(rec->finger));
    return true;
}

// A code of the length drawn now is kept whole; any other value as
// earlier builds read it, its first four bytes.
void copy_uid(char (&uid)[16], const char *code)
{
    memset(uid, 0, sizeof(uid));
    size_t n = strnlen(code, DEV_DEVICE_CODE_MAX + 1);
    memcpy(uid, code, n == DEV_DEVICE_CODE_MAX ? n : std::min<size_t>(n, DEV_DEVICE_CODE_LEN));
}

// Devices whose section named no group take it once from their name.
void settle_groups(st_srv_client_list *image)
{
    for (uint32_t i = 1; i <= k_max_id; ++i) {
        st_srv_client_rec &r = image->clients[i];
        if (r.used != DEV_CLIENT_USED || r.group_set)
            continue;
        char name[sizeof(r.name) + 1] = {};
        memcpy(name, r.name, sizeof(r.name));
        int group = 0;
        r.group = dev_device_name_group(name, &group) == 0 ? static_cast<uint32_t>(group) : 0;
        r.group_set = 1;
    }
}

// ------------------------------------------------------------ list reader

struct ListParse {
    st_srv_client_list *image;
    bool read_keys;
    bool log;                         // file reads log what they refuse
    st_srv_client_rec scratch{};      // keys of a section before its id
    st_srv_client_rec *cur = nullptr; // record of the current section
    std::string section;              // name of the current section
    dev_ini_pos pos{};                // where the reader stands
    int section_no = 0;               // header count of the current section
    bool started = false;
    std::unordered_set<std::string> placed; // sections that reached a slot
};

void drop_unplaced(ListParse &ctx)
{
    if (ctx.log && ctx.started && ctx.cur == &ctx.scratch && ctx.scratch.used == DEV_CLIENT_USED)
        dev_log_info(LOG_CODE_INFO, "设备配置文件中的段[%s]没有id，已忽略", ctx.section.c_str());
}

// A new section starts with an empty scratch record, so keys of a section
// without id never reach another device.
bool enter_section(ListParse &ctx, const char *section)
{
    // A header of the same name right after a section opens a new section
    // too (the reader alone would run the two together).
    if (ctx.started && ctx.section_no == ctx.pos.section_no)
        return true;
    drop_unplaced(ctx);
    ctx.started = true;
    ctx.section = section;
    ctx.section_no = ctx.pos.section_no;
    memset(&ctx.scratch, 0, sizeof(ctx.scratch));
    ctx.cur = &ctx.scratch;
    // A second section of a placed name would take over that device.
    return ctx.placed.count(lower(section)) == 0;
}

bool list_id(ListParse &ctx, const char *value)
{
    long id = 0;
    if (zut_parse_digits(value, k_max_id, &id) != 0 || id < 1)
        return false;
    st_srv_client_rec *dst = &ctx.image->clients[id];
    bool moved = dst != ctx.cur;
    if (moved) {
        if (dst->used == DEV_CLIENT_USED)
            return false; // the id of another section
        *dst = *ctx.cur;
        if (ctx.cur == &ctx.scratch)
            ++ctx.image->count;
        memset(ctx.cur, 0, sizeof(*ctx.cur));
        ctx.cur = dst;
    }
    dst->slot_id = static_cast<uint32_t>(id);
    dst->dev_id = static_cast<uint32_t>(id);
    dst->used = DEV_CLIENT_USED;
    ctx.placed.insert(lower(ctx.section.c_str()));
    return !moved || !ctx.read_keys || key_ini_read(static_cast<uint32_t>(id), dst) == 0;
}

int finger_ini_callback(void *user, const char *section, const char *key, const char *value)
{
    auto &ctx = *static_cast<ListParse *>(user);
    bool ok = false;
    size_t sec_len = strnlen(section, 32);
    if (sec_len >= 1 && sec_len <= 31 && dev_ini_section_ok(section, sec_len) && enter_section(ctx, section)) {
        st_srv_client_rec *rec = ctx.cur;
        if (rec == &ctx.scratch && !rec->used) {
            memcpy(rec->section, section, sec_len);
            rec->used = DEV_CLIENT_USED;
        }
        if (strcasecmp(key, "id") == 0) {
            ok = list_id(ctx, value);
        } else if (strcasecmp(key, "key") == 0) {
            ok = append_key(rec, value);
        } else if (strcasecmp(key, "finger") == 0) {
            ok = set_finger(rec, value);
        } else if (strcasecmp(key, "name") == 0) {
            // What the writer would refuse is refused here, so a file that
            // reads can always be written back; a blank the cut to the
            // field left at the end goes, as the next read would drop it.
            ok = dev_ini_value_ok(value);
            if (ok) {
                zut_copy_field(rec->name, sizeof(rec->name), value, sizeof(rec->name));
                dev_ini_strip_end(rec->name, sizeof(rec->name));
            }
        } else if (strcasecmp(key, "stat") == 0) {
            int state = -1;
            ok = zut_safe_atoi(value, &state) == 0 && state >= DEV_CLIENT_NORMAL && state <= DEV_CLIENT_WAITING;
            if (ok)
                rec->state = static_cast<uint32_t>(state);
        } else if (strcasecmp(key, "group") == 0) {
            int group = -1;
            ok = zut_safe_atoi(value, &group) == 0 && group >= 0 && group <= DEV_DEVICE_GROUP_MAX;
            if (ok) {
                rec->group = static_cast<uint32_t>(group);
                rec->group_set = 1;
            }
        } else if (strcasecmp(key, "uid") == 0) {
            ok = dev_ini_value_ok(value);
            if (ok) {
                copy_uid(rec->uid, value);
                dev_ini_strip_end(rec->uid, sizeof(rec->uid));
            }
        } else {
            ok = true;
        }
    }
    if (!ok && ctx.log)
        dev_log_err(LOG_CODE_ERROR, "解析设备配置文件错误: %s-%s", section, value);
    return ok ? 1 : 0;
}

struct KeyParse {
    st_srv_client_rec *rec;
    bool log;
};

int finger_key_callback(void *user, const char *section, const char *key, const char *value)
{
    auto &ctx = *static_cast<KeyParse *>(user);
    st_srv_client_rec *rec = ctx.rec;
    bool ok = false;
    if (strcmp(section, "basic") == 0) {
        if (strcasecmp(key, "finger") == 0)
            ok = set_finger(rec, value);
        else if (strcasecmp(key, "key") == 0)
            ok = append_key(rec, value);
    }
    if (!ok && ctx.log)
        dev_log_err(LOG_CODE_ERROR, "解析设备的配置文件错误: %s-%s", section, value);
    return ok ? 1 : 0;
}

// Result as inih's. The image must be empty.
int parse_list(st_srv_client_list *image, bool read_keys, const char *text)
{
    ListParse ctx;
    ctx.image = image;
    ctx.read_keys = read_keys;
    ctx.log = text == nullptr;
    int rc = text ? dev_ini_parse_text_pos(text, strlen(text), finger_ini_callback, &ctx, &ctx.pos, nullptr)
                  : dev_ini_parse_pos(std::string(dev_srv_get_device_config_db()).c_str(), finger_ini_callback, &ctx,
                                      &ctx.pos);
    if (rc == 0) {
        drop_unplaced(ctx);
        settle_groups(image);
    }
    return rc;
}

// ------------------------------------------------------------ writer

bool build_list(const st_srv_client_list *image, std::string &out)
{
    out.clear();
    for (uint32_t i = 1; i <= k_max_id; ++i) {
        const st_srv_client_rec &r = image->clients[i];
        if (r.used != DEV_CLIENT_USED)
            continue;
        size_t sec_len = strnlen(r.section, sizeof(r.section));
        size_t uid_len = strnlen(r.uid, DEV_DEVICE_CODE_MAX);
        size_t name_len = strnlen(r.name, k_name_max);
        if (sec_len < 1 || sec_len > 31 || !dev_ini_section_ok(r.section, sec_len) || r.dev_id != i ||
            !dev_ini_value_ok_n(r.uid, uid_len) || !dev_ini_value_ok_n(r.name, name_len) ||
            r.state > DEV_CLIENT_WAITING || r.group > DEV_DEVICE_GROUP_MAX)
            return false;
        out += '[';
        out.append(r.section, sec_len);
        out += std::string("]\n;") + _("设备编号") + "\nid=" + std::to_string(i) + "\nuid=";
        out.append(r.uid, uid_len);
        out += std::string("\n;") + _("设备名字") + "\nname=";
        out.append(r.name, name_len);
        out += '\n';
        if (r.state != DEV_CLIENT_NORMAL)
            out += "stat=" + std::to_string(r.state) + "\n";
        // Always written, 0 too: once a device has the key its name is
        // never read for a group again.
        out += "group=" + std::to_string(r.group) + "\n";
        out += '\n';
    }
    return true;
}

// A device in use gets a key file unless it waits for registration or has
// no fingerprint at all (a hand-made list without key file stays so).
bool has_key_file(const st_srv_client_rec &r)
{
    return r.used == DEV_CLIENT_USED && r.state != DEV_CLIENT_WAITING &&
           zut_is_all_zero(r.finger, sizeof(r.finger)) != 0;
}

bool build_key_file(const st_srv_client_rec &r, std::string &out)
{
    size_t key_len = strnlen(r.pub_key, sizeof(r.pub_key));
    if (!dev_ini_finger_ok(r.finger, sizeof(r.finger)) || !key_text_ok(r.pub_key, key_len))
        return false;
    char spaced[DEV_DEVICE_SPACED_MAX + 1];
    int n = insert_space_after_newline(r.pub_key, spaced, sizeof(spaced));
    if (n < 0)
        return false;
    out = std::string(";") + _(k_key_file_note) + "\n[basic]\nfinger=";
    out.append(r.finger, sizeof(r.finger));
    out += "\nkey=";
    out.append(spaced, static_cast<size_t>(n));
    return true;
}

// True when path is a regular file of the given mode holding exactly text.
// Rewriting and syncing the key files of every device on each operation
// would hold the device lock for thousands of disk flushes.
bool file_holds(const std::string &path, const std::string &text, unsigned mode)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
                st.st_size == static_cast<off_t>(text.size());
    std::string disk(same ? text.size() + 1 : 0, '\0');
    size_t got = same ? zut_read_upto(fd, disk.data(), disk.size()) : 0;
    close(fd);
    // One byte more was asked for: a file that grew since fstat differs.
    return same && got == text.size() && memcmp(disk.data(), text.data(), got) == 0;
}

// Caller holds the device lock. Every text is built before the first file
// changes, so a refused value changes nothing. Key files go first so the
// list never names a device whose key file is missing; the key files of
// deleted devices go last, once the list no longer names them.
int write_files(const st_srv_client_list *image)
{
    const char *list_path = dev_srv_get_device_config_db();
    std::string list;
    std::vector<std::pair<uint32_t, std::string>> keys;
    bool ok = build_list(image, list);
    for (uint32_t i = 1; ok && i <= k_max_id; ++i) {
        if (!has_key_file(image->clients[i]))
            continue;
        std::string text;
        ok = build_key_file(image->clients[i], text);
        keys.emplace_back(i, std::move(text));
    }
    if (!ok) {
        dev_log_err(LOG_CODE_ERROR, "设备配置项含有控制字符或格式错误，未写入%s", list_path);
        return -1;
    }
    // Key files this write creates go again when the write fails, so no
    // stray key file is read into a device that takes the slot later.
    std::vector<std::string> created;
    auto undo = [&created] {
        for (const auto &p : created)
            unlink(p.c_str());
    };
    for (const auto &k : keys) {
        std::string path = key_file_path(k.first);
        if (file_holds(path, k.second, k_key_mode))
            continue;
        bool existed = access(path.c_str(), F_OK) == 0;
        if (zut_write_file_atomic(path.c_str(), k.second.data(), k.second.size(), k_key_mode) != 0) {
            dev_log_err(LOG_CODE_ERROR, "打开文件%s准备写入的时候出现错误.", path.c_str());
            undo();
            return -1;
        }
        if (!existed)
            created.push_back(path);
    }
    std::string path(list_path);
    if (zut_write_file_atomic(path.c_str(), list.data(), list.size(), k_list_mode) != 0) {
        dev_log_err(LOG_CODE_ERROR, "打开文件%s准备写入的时候出现错误.", path.c_str());
        undo();
        return -1;
    }
    for (uint32_t i = 1; i <= k_max_id; ++i) {
        const st_srv_client_rec &r = image->clients[i];
        uint32_t id = r.dev_id;
        if (r.used == DEV_CLIENT_USED || id < 1 || id > k_max_id || has_key_file(image->clients[id]))
            continue;
        std::string key_path = key_file_path(id);
        if (srv_del_client_key_file(key_path.c_str()) != 0)
            dev_log_err(LOG_CODE_ERROR, "删除设备的配置文件错误: %s", key_path.c_str());
    }
    return 0;
}

} // namespace

extern "C" {

int dev_device_name_group(const char *name, int *group)
{
    if (!name)
        return -1;
    const char *at = strchr(name, '@');
    int g = 0;
    if (at) {
        const char *p = at + 1;
        if (*p < '0' || *p > '9')
            return -1;
        for (; *p >= '0' && *p <= '9'; ++p) {
            g = g * 10 + (*p - '0');
            if (g > DEV_DEVICE_GROUP_MAX)
                return -1;
        }
        if (g < 1)
            return -1;
    }
    if (group)
        *group = g;
    return 0;
}

int ini_get_tmp_cli_buf(st_srv_client_list *image)
{
    if (!image)
        return -1;
    image->load_time = 0;
    image->count = 0;
    image->clients = static_cast<st_srv_client_rec *>(calloc(DEV_SRV_MAX_CLIENTS, sizeof(st_srv_client_rec)));
    return image->clients ? 0 : -1;
}

void ini_free_tmp_cli_buf(st_srv_client_list *image)
{
    if (!image)
        return;
    free(image->clients);
    image->clients = nullptr;
    image->count = 0;
}

void int_cp_tmp_cli_buf(st_srv_client_list *list, const st_srv_client_list *image)
{
    if (!list || !image || !list->clients || !image->clients)
        return;
    list->load_time = zut_get_cur_timestamp();
    list->count = image->count;
    memcpy(list->clients, image->clients, DEV_SRV_MAX_CLIENTS * sizeof(st_srv_client_rec));
}

int key_ini_read(uint32_t id, st_srv_client_rec *rec)
{
    if (!rec || id < 1 || id > k_max_id)
        return -1;
    std::string path = key_file_path(id);
    KeyParse ctx{rec, true};
    int rc = dev_ini_parse(path.c_str(), finger_key_callback, &ctx);
    if (rc == -1) {
        dev_log_info(LOG_CODE_INFO, "客户端的配置文件还不存在，设备ID:%d", static_cast<int>(id));
        return 0;
    }
    if (rc != 0) {
        dev_log_err(LOG_CODE_ERROR, "读取对应客户端的配置文件错误，行数:%d", rc);
        return -1;
    }
    rec->key_len = static_cast<uint32_t>(strnlen(rec->pub_key, sizeof(rec->pub_key)));
    return 0;
}

int dev_srv_write_client_to_db(const st_srv_client_list *image)
{
    if (!image || !image->clients)
        return -1;
    DeviceLock hold;
    return write_files(image);
}

int dev_srv_device_cycle(dev_device_change_fn change, dev_device_written_fn written, void *ctx, int *line)
{
    if (!change)
        return -1;
    TmpImage tmp;
    if (!tmp.alloc())
        return -2;
    DeviceLock hold;
    int rc = parse_list(&tmp.img, true, nullptr);
    if (rc != 0) {
        if (line)
            *line = rc;
        return -3;
    }
    int what = change(&tmp.img, ctx);
    if (what <= 0)
        return what < 0 ? -1 : 0;
    if (write_files(&tmp.img) != 0)
        return -4;
    if (written)
        written(&tmp.img, ctx);
    return 0;
}

int dev_srv_key_text_ok(const char *text, size_t len)
{
    return text && key_text_ok(text, len) ? 1 : 0;
}

int insert_space_after_newline(const char *text, char *out, int out_size)
{
    if (!text || !out || out_size <= 0)
        return -1;
    size_t cap = std::min(static_cast<size_t>(out_size) - 1, static_cast<size_t>(DEV_DEVICE_SPACED_MAX));
    size_t n = 0;
    for (const char *p = text; *p; ++p) {
        size_t need = *p == '\n' ? 2 : 1;
        if (n + need > cap) {
            out[0] = '\0';
            return -1;
        }
        out[n++] = *p;
        if (*p == '\n')
            out[n++] = ' ';
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

int srv_del_client_key_file(const char *path)
{
    return zut_del_file(path);
}

int dev_srv_parse_client_text(const char *text, st_srv_client_list *image)
{
    if (!text || !image || !image->clients)
        return -1;
    // Only the records a parse marked are cleared: the rest are zero.
    image->count = 0;
    for (uint32_t i = 0; i < DEV_SRV_MAX_CLIENTS; ++i)
        if (image->clients[i].used)
            memset(&image->clients[i], 0, sizeof(image->clients[i]));
    return parse_list(image, false, text);
}

int dev_srv_parse_key_text(const char *text, st_srv_client_rec *rec)
{
    if (!text || !rec)
        return -1;
    KeyParse ctx{rec, false};
    int rc = dev_ini_parse_string(text, finger_key_callback, &ctx);
    rec->key_len = static_cast<uint32_t>(strnlen(rec->pub_key, sizeof(rec->pub_key)));
    return rc;
}

char *dev_srv_client_list_to_text(const st_srv_client_list *image, size_t *len)
{
    std::string text;
    if (!image || !image->clients || !build_list(image, text))
        return nullptr;
    return zut_dup_text(text.data(), text.size(), len);
}

char *dev_srv_key_file_to_text(const st_srv_client_rec *rec, size_t *len)
{
    std::string text;
    if (!rec || !build_key_file(*rec, text))
        return nullptr;
    return zut_dup_text(text.data(), text.size(), len);
}

} // extern "C"

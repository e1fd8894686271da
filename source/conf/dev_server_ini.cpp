/*
 * Keeps the server's ini file and the shared system record in step. cli_ini_callback fills an
 * st_dev_ini_cfg image one parsed key at a time, and build_text turns an image back into file
 * text. server_file_cycle holds the server lock across read, change, write and an optional after
 * step. dev_ini_copy_to_record copies an image into the record and marks in a bit mask each center
 * slot that appeared, moved or went away. dev_ini_reset_dropped then passes those slots to the key
 * pool once the lock is released, while the centers' IPv6 addresses sit in a mutex-guarded table
 * that dev_cli_get_center_ip6 reads.
 */
#include "dev_server_ini.h"

#include "dev_center_trust.h"
#include "dev_ini_check.h"
#include "dev_ini_parse.h"
#include "dev_lock.h"
#include "dev_log.h"
#include "dev_path.h"
#include "dev_rule_ini.h"
#include "dev_sys.h"
#include "dev_sys_priv.h"
#include "zut.h"
#include "zut_file.h"
#include "zut_i18n.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

// The agent's key pool module forgets a dropped center; it may be absent
// from a build that has no agent part yet.
extern "C" void cli_reset_a_center(int center_index) __attribute__((weak));

namespace {

// Mode of the server and rule files; the device list is created with 0600 instead.
constexpr unsigned k_conf_mode = 0644;

// Binds DevFileLock to the server ini lock and unlock pair. Each read or write of the server file
// below declares one for its scope.
struct ServerLock : DevFileLock {
    ServerLock() : DevFileLock(dev_sys_server_ini_lock, dev_sys_server_ini_unlock) {}
};

// The IPv6 addresses of each center slot, as the last copy of the file
// into the record gave them. Read by the packet thread, written by the
// agent thread: copied under the lock.
struct center_ip6 {
    int count = 0;
    uint8_t addr[DEV_CENTER_IP6_MAX][16] = {};
};
// Guards s_center_ip6, which is indexed by center slot just as the record's centers are.
std::mutex s_ip6_mutex;
center_ip6 s_center_ip6[DEV_MAX_CENTERS];

bool is_ip_text(const char *text)
{
    return zut_is_ip_v4_addr(text) == 0 || zut_is_ip_v6_addr(text) == 0;
}

// The center's IPv6 addresses from its entry: ip when IPv6, then ip6, once
// each.
center_ip6 entry_ip6(const st_dev_ini_center &e)
{
    center_ip6 out;
    // There is one row more than the cap, because ip takes row 0 before ip6 can fill
    // DEV_CENTER_IP6_MAX further rows.
    uint8_t list[DEV_CENTER_IP6_MAX + 1][16];
    int n = 0;
    if (zut_ip6_str_to_addr(e.ip, list[0]) == 0)
        n = 1;
    // A malformed ip6 list gives a negative count and adds nothing, so ip alone is then kept.
    int more = dev_ini_parse_ip6_list(e.ip6, list + n, DEV_CENTER_IP6_MAX);
    if (more > 0)
        n += more;
    // Keeps first appearances only, up to DEV_CENTER_IP6_MAX. Example: ip "::1" with ip6 "::1,::2"
    // gives ::1 then ::2.
    for (int i = 0; i < n && out.count < DEV_CENTER_IP6_MAX; ++i) {
        bool seen = false;
        for (int k = 0; k < out.count && !seen; ++k)
            seen = memcmp(out.addr[k], list[i], 16) == 0;
        if (!seen)
            memcpy(out.addr[out.count++], list[i], 16);
    }
    return out;
}

// An empty value reads as 0, which the callers turn into the default.
bool digits_value(const char *text, long max, long *out)
{
    if (!*text) {
        *out = 0;
        return true;
    }
    return zut_parse_digits(text, max, out) == 0;
}

bool section_index(const char *section, int *index)
{
    long v = 0;
    // Only "1" to DEV_MAX_CENTERS-1 name a center. "0", an empty name and any non-digit section
    // are refused, so slot 0 is never filled from the file.
    if (!section[0] || !digits_value(section, DEV_MAX_CENTERS - 1, &v) || v < 1)
        return false;
    *index = static_cast<int>(v);
    return true;
}

// Takes a text value into its field. A value the writer could not write
// back as it is (a comment a continuation line carried in) is refused; a
// blank the cut to the field's width left at the end is dropped, as the
// next read would drop it.
template <size_t N>
bool take_text(char (&field)[N], const char *value)
{
    if (!dev_ini_value_ok(value))
        return false;
    dev_copy_text(field, value);
    dev_ini_strip_end(field, N);
    return true;
}

// A [server] limit: its key, the st_dev_ini_limits field it sets, and the value used when the key
// is absent, empty or 0.
struct limit_key {
    const char *name;
    int32_t st_dev_ini_limits::*field;
    int32_t def;
};

// The reader, the writer and dev_ini_default_limits all share this table, so a key added here is
// read, written and defaulted alike.
constexpr limit_key k_limit_keys[] = {
    {"maxConnPerService", &st_dev_ini_limits::max_conn_service, 256},
    {"maxConnPerSource", &st_dev_ini_limits::max_conn_source, 8},
    {"msgTimeout", &st_dev_ini_limits::msg_timeout, 10},
    {"authTimeout", &st_dev_ini_limits::auth_timeout, 15},
    {"regRatePerSource", &st_dev_ini_limits::reg_rate, 60},
    {"regBurstPerSource", &st_dev_ini_limits::reg_burst, 10},
    {"regDataRatePerSource", &st_dev_ini_limits::reg_data_rate, 20},
    {"regDataBurstPerSource", &st_dev_ini_limits::reg_data_burst, 5},
    {"authRatePerSource", &st_dev_ini_limits::auth_rate, 300},
    {"authBurstPerSource", &st_dev_ini_limits::auth_burst, 30},
    {"regRateTotal", &st_dev_ini_limits::reg_rate_total, 6000},
    {"authRateTotal", &st_dev_ini_limits::auth_rate_total, 30000},
};

// A limit setting of the [server] section: *known false for another name.
bool take_limit(st_dev_ini_limits &limits, const char *name, const char *value, bool *known)
{
    for (const limit_key &k : k_limit_keys) {
        if (strcasecmp(name, k.name) != 0)
            continue;
        *known = true;
        long v = 0;
        if (!digits_value(value, DEV_INI_LIMIT_MAX, &v))
            return false;
        // 0 stands for the default, so "msgTimeout=0" and "msgTimeout=" both give 10.
        limits.*k.field = v == 0 ? k.def : static_cast<int32_t>(v);
        return true;
    }
    *known = false;
    return false;
}

// Called by the ini parser once per key, with the image as user. It returns 1 to go on, or 0 to
// fail the parse after logging the section and value. A key not matched in a center section also
// leaves ok false and so fails.
int cli_ini_callback(void *user, const char *section, const char *name, const char *value)
{
    auto *image = static_cast<st_dev_ini_cfg *>(user);
    bool ok = false;
    size_t sec_len = strnlen(section, 128);
    // Section names that are empty or 128 characters or longer fail at once.
    if (sec_len >= 1 && sec_len <= 127) {
        long v = 0;
        if (strcasecmp(section, "server") == 0) {
            if (strcasecmp(name, "cmdListenPort") == 0) {
                ok = digits_value(value, 65535, &v);
                if (ok)
                    image->cmd_port = v == 0 ? DEV_DEFAULT_CMD_PORT : static_cast<int32_t>(v);
            } else if (strcasecmp(name, "regListenPort") == 0) {
                ok = digits_value(value, 65535, &v);
                if (ok)
                    image->reg_port = v == 0 ? DEV_DEFAULT_REG_PORT : static_cast<int32_t>(v);
            } else if (strcasecmp(name, "remark") == 0) {
                ok = take_text(image->remark, value);
            } else if (strcasecmp(name, "bootWindow") == 0) {
                // Unlike the ports, an empty bootWindow is refused here, so the _set flag is
                // raised only by a value actually written.
                ok = value[0] && digits_value(value, DEV_INI_BOOT_WINDOW_MAX, &v);
                if (ok) {
                    image->boot_window = static_cast<int32_t>(v);
                    image->boot_window_set = 1;
                }
            } else if (strcasecmp(name, "openWithoutWhiteList") == 0) {
                ok = value[0] && digits_value(value, 1, &v);
                if (ok) {
                    image->open_without_white = static_cast<int32_t>(v);
                    image->open_without_white_set = 1;
                }
            } else if (strcasecmp(name, "legacy_peers") == 0) {
                // Only exactly "0" or "1" is accepted; "01" or "1 " fail.
                ok = (value[0] == '0' || value[0] == '1') && value[1] == '\0';
                if (ok) {
                    image->legacy_peers = value[0] - '0';
                    image->legacy_peers_set = 1;
                }
            } else if (strcasecmp(name, "queueRcvBuf") == 0) {
                // 0 means unset; any other value must lie between DEV_INI_QUEUE_RCVBUF_MIN and
                // DEV_INI_QUEUE_RCVBUF_MAX.
                ok = digits_value(value, DEV_INI_QUEUE_RCVBUF_MAX, &v) && (v == 0 || v >= DEV_INI_QUEUE_RCVBUF_MIN);
                if (ok)
                    image->queue_rcvbuf = static_cast<int32_t>(v);
            } else if (strcasecmp(name, "queueWorkers") == 0) {
                ok = digits_value(value, DEV_INI_QUEUE_WORKERS_MAX, &v);
                if (ok)
                    image->queue_workers = static_cast<int32_t>(v);
            } else if (strcasecmp(name, "regServerState") == 0) {
                int state = 0;
                // Any integer reads without error, but only 1..3 changes reg_state; other values
                // keep the default 1.
                ok = zut_safe_atoi(value, &state) == 0;
                if (ok && state >= 1 && state <= 3)
                    image->reg_state = state;
            } else {
                bool known = false;
                ok = take_limit(image->limits, name, value, &known);
            }
        } else {
            int idx = 0;
            if (section_index(section, &idx)) {
                st_dev_ini_center &e = image->centers[idx];
                if (strcasecmp(name, "ip") == 0) {
                    // ip opens a center section: a second section with the
                    // same number fails here.
                    ok = e.used != DEV_INI_CENTER_USED && take_text(e.ip, value);
                } else {
                    // Every key but ip marks the slot used, so an ip line after another key of the
                    // same section also fails. build_text writes ip first, which this order needs.
                    e.used = DEV_INI_CENTER_USED;
                    e.index = idx;
                    if (strcasecmp(name, "dom") == 0) {
                        ok = take_text(e.dom, value);
                    } else if (strcasecmp(name, "port") == 0) {
                        ok = digits_value(value, 65535, &v);
                        if (ok)
                            e.port = static_cast<int32_t>(v);
                    } else if (strcasecmp(name, "remark") == 0) {
                        ok = take_text(e.remark, value);
                    } else if (strcasecmp(name, "ip6") == 0) {
                        uint8_t list[DEV_CENTER_IP6_MAX][16];
                        // The list is checked in full but stored only as text; entry_ip6 derives
                        // the addresses again when the image reaches the record.
                        ok = dev_ini_parse_ip6_list(value, list, DEV_CENTER_IP6_MAX) >= 0 && take_text(e.ip6, value);
                    }
                }
            }
        }
    }
    if (!ok)
        dev_log_err(LOG_CODE_ERROR, "解析客户端配置文件错误: %s-%s", section, value);
    return ok ? 1 : 0;
}

// Everything but the stop flag is rebuilt by a read; a [server] section
// without ports means the default ports.
void reset_image(st_dev_ini_cfg *image)
{
    // reg_state 1 is also the value build_text leaves out of the file, so a default image writes
    // no regServerState line.
    int32_t stop = image->stop;
    memset(image, 0, sizeof(*image));
    image->stop = stop;
    image->cmd_port = DEV_DEFAULT_CMD_PORT;
    image->reg_port = DEV_DEFAULT_REG_PORT;
    image->reg_state = 1;
    dev_ini_default_limits(&image->limits);
}

// Keys absent from the file keep the defaults reset_image gave them. A nonzero result from
// dev_ini_parse is logged with that value and becomes -1.
int read_file(st_dev_ini_cfg *image)
{
    reset_image(image);
    int rc = dev_ini_parse(dev_srv_get_ini_db(), cli_ini_callback, image);
    if (rc != 0) {
        dev_log_err(LOG_CODE_ERROR, "读取客户端配置文件错误，行数:%d", rc);
        return -1;
    }
    return 0;
}

// Comment lines of the file, written in the operator's language.
const char k_note_server_only[] = N_("如下部分的配置只在服务端版本生效");
const char k_note_cmd_port[] = N_("控制通道的监听端口");
const char k_note_reg_port[] = N_("注册通道的监听端口");
const char k_note_remark[] = N_("服务器的一个描述信息");
const char k_note_legacy[] = N_("agents of the first protocol version: 0 refused, 1 accepted");

// Each note becomes one ';' comment line, translated through _ at the moment the text is built.
std::string comment(const char *note)
{
    return std::string(";") + _(note) + "\n";
}

// The file's start up to the control port's value.
std::string server_head()
{
    return comment(k_note_server_only) + "[server]\n" + comment(k_note_cmd_port);
}

bool port_ok(int32_t port)
{
    return port >= 0 && port <= 65535;
}

// The file text of an image; false when a value would break the file.
bool build_text(const st_dev_ini_cfg *image, std::string &out)
{
    // Out-of-range ports, a bootWindow that is set but outside 0..DEV_INI_BOOT_WINDOW_MAX, and a
    // remark that dev_ini_value_ok_n refuses are all rejected before any text is made.
    if (!port_ok(image->cmd_port) || !port_ok(image->reg_port) || (image->boot_window_set && (image->boot_window < 0 || image->boot_window > DEV_INI_BOOT_WINDOW_MAX)) ||
        !dev_ini_value_ok_n(image->remark, sizeof(image->remark)))
        return false;
    char line[512];
    out = server_head();
    snprintf(line, sizeof(line), "cmdListenPort=%d\n", image->cmd_port);
    out += line + comment(k_note_reg_port);
    snprintf(line, sizeof(line), "regListenPort=%d\n", image->reg_port);
    out += line;
    // reg_state 1 is the default and is left out.
    if (image->reg_state != 1) {
        snprintf(line, sizeof(line), "regServerState=%d\n", image->reg_state);
        out += line;
    }
    if (image->boot_window_set) {
        snprintf(line, sizeof(line), "bootWindow=%d\n", image->boot_window);
        out += line;
    }
    if (image->open_without_white_set) {
        snprintf(line, sizeof(line), "openWithoutWhiteList=%d\n", image->open_without_white ? 1 : 0);
        out += line;
    }
    // Kept as read: an absent line keeps meaning an installation from
    // before the second protocol version.
    if (image->legacy_peers_set) {
        if (image->legacy_peers != 0 && image->legacy_peers != 1)
            return false;
        snprintf(line, sizeof(line), "legacy_peers=%d\n", image->legacy_peers);
        out += line;
    }
    // Written only when it differs from the default.
    if (image->queue_rcvbuf != 0 && image->queue_rcvbuf != DEV_INI_QUEUE_RCVBUF_DEFAULT) {
        if (image->queue_rcvbuf < DEV_INI_QUEUE_RCVBUF_MIN || image->queue_rcvbuf > DEV_INI_QUEUE_RCVBUF_MAX)
            return false;
        snprintf(line, sizeof(line), "queueRcvBuf=%d\n", image->queue_rcvbuf);
        out += line;
    }
    if (image->queue_workers != 0 && image->queue_workers != 1) {
        if (image->queue_workers < 0 || image->queue_workers > DEV_INI_QUEUE_WORKERS_MAX)
            return false;
        snprintf(line, sizeof(line), "queueWorkers=%d\n", image->queue_workers);
        out += line;
    }
    // A limit outside 0..DEV_INI_LIMIT_MAX refuses the whole text. A value of 0 or the default is
    // left out, so maxConnPerSource 8 writes nothing while 16 writes maxConnPerSource=16.
    for (const limit_key &k : k_limit_keys) {
        int32_t v = image->limits.*k.field;
        if (v < 0 || v > DEV_INI_LIMIT_MAX)
            return false;
        if (v != 0 && v != k.def) {
            snprintf(line, sizeof(line), "%s=%d\n", k.name, v);
            out += line;
        }
    }
    out += comment(k_note_remark) + "remark=";
    out.append(image->remark, strnlen(image->remark, sizeof(image->remark)));
    out += "\n\n";
    // Only slots marked used are written, so deleted slots vanish from the file. ip comes first in
    // each section, as cli_ini_callback requires.
    for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
        const st_dev_ini_center &e = image->centers[i];
        if (e.used != DEV_INI_CENTER_USED)
            continue;
        // Each field is read up to its size, so a field without a terminator still yields bounded
        // text.
        std::string ip(e.ip, strnlen(e.ip, sizeof(e.ip)));
        std::string dom(e.dom, strnlen(e.dom, sizeof(e.dom)));
        std::string remark(e.remark, strnlen(e.remark, sizeof(e.remark)));
        std::string ip6(e.ip6, strnlen(e.ip6, sizeof(e.ip6)));
        if (!dev_ini_value_ok_n(ip.data(), ip.size()) || !dev_ini_value_ok_n(dom.data(), dom.size()) ||
            !dev_ini_value_ok_n(remark.data(), remark.size()) || !dev_ini_value_ok_n(ip6.data(), ip6.size()) ||
            !port_ok(e.port))
            return false;
        snprintf(line, sizeof(line), "[%d]\n", i);
        out += line;
        out += "ip=" + ip + "\n";
        if (!ip6.empty())
            out += "ip6=" + ip6 + "\n";
        out += "dom=" + dom + "\n";
        snprintf(line, sizeof(line), "port=%d\n", e.port);
        out += line;
        out += "remark=" + remark + "\n\n";
    }
    return true;
}

// Writes the whole text through zut_write_file_atomic with mode 0644. An image build_text refuses
// leaves the file as it was.
int write_file(const st_dev_ini_cfg *image)
{
    std::string text;
    const char *path = dev_srv_get_ini_db();
    if (!build_text(image, text)) {
        dev_log_err(LOG_CODE_ERROR, "配置项含有控制字符或端口错误，未写入%s", path);
        return -1;
    }
    if (zut_write_file_atomic(path, text.data(), text.size(), k_conf_mode) != 0) {
        dev_log_err(LOG_CODE_ERROR, "打开文件%s准备写入的时候出现错误.", path);
        return -1;
    }
    return 0;
}

// One read-change-write cycle under one hold of the server lock. after
// runs, still under the lock, only once the file is written.
int server_file_cycle(const std::function<int(st_dev_ini_cfg &)> &change,
                      const std::function<void(const st_dev_ini_cfg &, uint64_t &)> &after)
{
    auto image = std::make_unique<st_dev_ini_cfg>();
    uint64_t dropped = 0;
    int rc;
    {
        ServerLock hold;
        rc = read_file(image.get());
        // A change that returns nonzero stops the cycle before the write, so the file keeps its
        // old text and after is not run.
        if (rc == 0)
            rc = change(*image) == 0 ? 0 : -1;
        if (rc == 0)
            rc = write_file(image.get());
        if (rc == 0 && after)
            after(*image, dropped);
    }
    // Runs after the lock is released, and also on failure, when dropped is still 0 and nothing is
    // reset.
    dev_ini_reset_dropped(dropped);
    return rc;
}

// The after step of the center edits: the written image goes into the record, collecting the slots
// whose center changed.
void copy_after(const st_dev_ini_cfg &image, uint64_t &dropped)
{
    if (st_dev_sys_info *rec = dev_sys_get_info())
        dev_ini_copy_to_record(rec, &image, &dropped);
}

// Creates path only when lstat finds nothing there, so an existing file or link is left alone and
// counts as success. fill writes into a memory stream, and a null fill makes an empty file. A
// negative result from fill, or a failed fclose, writes nothing.
int write_default(const char *path, const std::function<int(FILE *)> &fill, unsigned mode = k_conf_mode)
{
    struct stat st;
    if (lstat(path, &st) == 0)
        return 0; // kept: it may hold configured centers, devices or rules
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    if (!mem)
        return -1;
    int rc = fill ? fill(mem) : 0;
    if (fclose(mem) != 0)
        rc = -1;
    if (rc >= 0 && zut_write_file_atomic(path, buf, len, mode) != 0) {
        dev_log_err(LOG_CODE_ERROR, "打开文件%s准备写入的时候出现错误.", path);
        rc = -1;
    }
    free(buf);
    return rc < 0 ? -1 : 0;
}

bool readable(const char *path)
{
    // The "e" flag opens the file close-on-exec.
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    fclose(f);
    return true;
}

} // namespace

// Copies the ports, the server remark and every center slot from 1 up into the record, leaving
// slot 0 untouched, and sets the centers count to the number of used slots. When dropped is not
// null, bit i is set for each slot i that became used, moved, or stopped being used.
void dev_ini_copy_to_record(st_dev_sys_info *rec, const st_dev_ini_cfg *image, uint64_t *dropped)
{
    rec->cmd_port = static_cast<uint16_t>(image->cmd_port);
    rec->reg_port = static_cast<uint16_t>(image->reg_port);
    dev_copy_text(rec->server_remark, image->remark);
    uint32_t count = 0;
    for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
        const st_dev_ini_center &e = image->centers[i];
        st_dev_center_info &c = rec->centers.centers[i];
        if (e.used == DEV_INI_CENTER_USED) {
            ++count;
            // A slot that comes into use, or whose center moved, starts
            // afresh: nothing of what it held before may token for it.
            uint16_t port = static_cast<uint16_t>(e.port ? e.port : DEV_DEFAULT_CMD_PORT);
            // (The address of a center given by its domain comes from the
            // agent's resolution, not from the file.)
            bool moved = c.used != 1 || c.port != port || strncmp(c.domain, e.dom, sizeof(c.domain)) != 0 ||
                         (e.ip[0] && !e.dom[0] && strncmp(c.addr, e.ip, sizeof(c.addr)) != 0);
            // A slot counts as moved when it was unused, when its port or domain differ, or, for a
            // center given by ip alone, when its address differs. Example: a center whose port
            // goes from 0 to the default port does not move, since both give the same effective
            // port.
            if (moved && dropped)
                *dropped |= uint64_t(1) << i;
            c.used = 1;
            c.server_id = static_cast<uint32_t>(e.index);
            c.port = static_cast<uint16_t>(e.port ? e.port : DEV_DEFAULT_CMD_PORT);
            dev_copy_text(c.server_name, e.remark);
            dev_copy_text(c.domain, e.dom);
            // An empty ip leaves c.addr as it was, keeping an address the agent resolved. An ip
            // that is not address text clears it.
            if (e.ip[0]) {
                if (is_ip_text(e.ip))
                    dev_copy_text(c.addr, e.ip);
                else
                    memset(c.addr, 0, sizeof(c.addr));
            }
            center_ip6 v6 = entry_ip6(e);
            // Written under the lock, because the packet thread reads this table through
            // dev_cli_get_center_ip6.
            std::lock_guard<std::mutex> g(s_ip6_mutex);
            s_center_ip6[i] = v6;
        } else {
            {
                std::lock_guard<std::mutex> g(s_ip6_mutex);
                s_center_ip6[i] = center_ip6{};
            }
            // Only a slot that was in use is reported, so deleted and never-used slots are not
            // reset again on later copies.
            if (c.used == 1 && dropped)
                *dropped |= uint64_t(1) << i;
            c.used = 0;
            c.server_id = static_cast<uint32_t>(e.index);
            c.port = 0;
            memset(c.domain, 0, sizeof(c.domain));
            memset(c.addr, 0, sizeof(c.addr));
        }
    }
    rec->centers.count = count;
}

// cli_reset_a_center is a weak symbol and is null when no agent part is linked. Each set bit from
// 1 up is passed on; for example, dropped 0b1010 resets slots 1 and 3.
void dev_ini_reset_dropped(uint64_t dropped)
{
    if (!cli_reset_a_center)
        return;
    for (int i = 1; i < DEV_MAX_CENTERS; ++i)
        if (dropped & (uint64_t(1) << i))
            cli_reset_a_center(i);
}

extern "C" {

// Parses text instead of the file, without taking the server lock.
int dev_ini_parse_server_text(const char *text, st_dev_ini_cfg *image)
{
    if (!text || !image)
        return -1;
    reset_image(image);
    return dev_ini_parse_string(text, cli_ini_callback, image);
}

// Returns null when build_text refuses the image. Otherwise the text comes from zut_dup_text, with
// its length in *len.
char *dev_ini_server_to_text(const st_dev_ini_cfg *image, size_t *len)
{
    std::string text;
    if (!image || !build_text(image, text))
        return nullptr;
    return zut_dup_text(text.data(), text.size(), len);
}

int dev_ini_read_v2(st_dev_ini_cfg *image)
{
    if (!image)
        return -1;
    ServerLock hold;
    return read_file(image);
}

// Same as dev_ini_read_v2, except that a parse failure is not logged.
int dev_ini_peek_v2(st_dev_ini_cfg *image)
{
    if (!image)
        return -1;
    ServerLock hold;
    reset_image(image);
    return dev_ini_parse(dev_srv_get_ini_db(), cli_ini_callback, image) == 0 ? 0 : -1;
}

// Writes the given image as it stands, under the lock, without copying it into the record.
int dev_ini_write_v2(const st_dev_ini_cfg *image)
{
    if (!image)
        return -1;
    ServerLock hold;
    return write_file(image);
}

// Runs change on a fresh read of the file and writes the result, all under one lock hold. The
// record is not updated.
int dev_ini_modify_v2(int (*change)(st_dev_ini_cfg *image, void *arg), void *arg)
{
    if (!change)
        return -1;
    return server_file_cycle([&](st_dev_ini_cfg &image) { return change(&image, arg); }, nullptr);
}

// Returns 0 only when all three files open for reading.
int dev_ini_test_read_v2(void)
{
    return readable(dev_srv_get_ini_db()) && readable(dev_srv_get_device_config_db()) &&
                   readable(dev_srv_get_rules_db())
               ? 0
               : -1;
}

// A null image, or one whose file had no legacy_peers line, counts as on.
int dev_ini_legacy_peers_on(const st_dev_ini_cfg *image)
{
    return !image || !image->legacy_peers_set || image->legacy_peers != 0 ? 1 : 0;
}

void dev_ini_default_limits(st_dev_ini_limits *out)
{
    if (!out)
        return;
    for (const limit_key &k : k_limit_keys)
        out->*k.field = k.def;
}

// The result is 0 only when the whole text reached f.
int wr_new_default_server_ini(FILE *f)
{
    if (!f)
        return -1;
    // A new installation takes agents of the second protocol version only;
    // a file without the line (an earlier build's) reads as on.
    std::string text = server_head() + "cmdListenPort=" + std::to_string(DEV_DEFAULT_CMD_PORT) + "\n" +
                       comment(k_note_reg_port) + "regListenPort=" + std::to_string(DEV_DEFAULT_REG_PORT) + "\n" +
                       comment(k_note_legacy) + "legacy_peers=0\n" + comment(k_note_remark) + "remark=\n\n";
    return fwrite(text.data(), 1, text.size(), f) == text.size() ? 0 : -1;
}

// Each file is created only if absent, and the first failure stops the rest.
int dev_ini_create_v2(void)
{
    if (write_default(dev_srv_get_ini_db(), wr_new_default_server_ini) != 0)
        return -1;
    if (write_default(dev_srv_get_rules_db(), wr_new_default_rule_ini) != 0)
        return -1;
    // The device list holds the codes of devices waiting to be claimed.
    return write_default(dev_srv_get_device_config_db(), nullptr, 0600);
}

// Copies the image into the record and then resets the key pool for the slots that changed,
// without touching the file.
void dev_ini_cp_to_sys_v2(const st_dev_ini_cfg *image)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec || !image)
        return;
    uint64_t dropped = 0;
    dev_ini_copy_to_record(rec, image, &dropped);
    dev_ini_reset_dropped(dropped);
}

void cp_rdns_info_to_sys(const st_dev_ini_cfg *image)
{
    dev_ini_cp_to_sys_v2(image);
}

// Changes the server remark in the file and, once the write succeeds, in the record as well. A
// refused name leaves both unchanged.
int dev_srv_update_server_name(int unused1, int unused2, const char *name)
{
    (void)unused1;
    (void)unused2;
    // Shown by consoles and sent to devices: safe text only.
    if (!name || !dev_ini_value_ok(name) || !safe_text_ok(name, strlen(name), 0))
        return -1;
    return server_file_cycle(
        [&](st_dev_ini_cfg &image) {
            dev_copy_text(image.remark, name);
            return 0;
        },
        [&](const st_dev_ini_cfg &, uint64_t &) {
            if (st_dev_sys_info *rec = dev_sys_get_info())
                dev_copy_text(rec->server_remark, name);
        });
}

int dev_cli_save_center_v2(const char *addr, const char *domain, int port, const char *server_name,
                           int *index_out)
{
    if (!addr || !dev_ini_value_ok(addr) || !dev_ini_value_ok(domain) || !dev_ini_value_ok(server_name))
        return -1;
    // A cut address or domain would name another host.
    if (strnlen(addr, 256) > 255 || (domain && strnlen(domain, 128) > 127))
        return -1;
    if (port < 1 || port > 65535)
        return -1;
    int chosen = -1;
    int rc = server_file_cycle(
        [&](st_dev_ini_cfg &image) {
            for (int i = 1; i < DEV_MAX_CENTERS && chosen < 0; ++i) {
                const st_dev_ini_center &e = image.centers[i];
                int eport = e.port ? e.port : DEV_DEFAULT_CMD_PORT;
                if (e.used == DEV_INI_CENTER_USED && strcasecmp(e.ip, addr) == 0 && eport == port)
                    chosen = i;
            }
            for (int i = 1; i < DEV_MAX_CENTERS && chosen < 0; ++i)
                if (image.centers[i].used != DEV_INI_CENTER_USED)
                    chosen = i;
            if (chosen < 0)
                return -1;
            st_dev_ini_center &e = image.centers[chosen];
            // The IPv6 addresses an operator kept for the same center stay.
            std::string ip6;
            if (e.used == DEV_INI_CENTER_USED)
                ip6.assign(e.ip6, strnlen(e.ip6, sizeof(e.ip6)));
            // The slot is zeroed so nothing of a former center, such as an old remark, survives;
            // the kept ip6 text is then put back.
            memset(&e, 0, sizeof(e));
            dev_copy_text(e.ip6, ip6.c_str());
            e.used = DEV_INI_CENTER_USED;
            e.index = chosen;
            dev_copy_text(e.ip, addr);
            dev_copy_text(e.dom, domain ? domain : "");
            e.port = port;
            if (server_name)
                dev_copy_text(e.remark, server_name);
            return 0;
        },
        copy_after);
    if (rc != 0)
        return -1;
    if (index_out)
        *index_out = chosen;
    return 0;
}

// The slot is marked DEV_INI_CENTER_DELETED rather than left used. build_text then leaves it out,
// and copy_after reports it as dropped, so the key pool forgets it once the lock is released.
int dev_cli_del_center_v2(int index)
{
    if (index < 1 || index >= DEV_MAX_CENTERS)
        return -1;
    int rc = server_file_cycle(
        [&](st_dev_ini_cfg &image) {
            st_dev_ini_center &e = image.centers[index];
            if (e.used != DEV_INI_CENTER_USED)
                return -1;
            memset(&e, 0, sizeof(e));
            e.used = DEV_INI_CENTER_DELETED;
            return 0;
        },
        copy_after);
    // The trust in its key goes with the center: the slot's next center
    // starts afresh.
    if (rc == 0 && dev_center_trust_del(index) != 0)
        dev_log_err(LOG_CODE_ERROR, "center %d: its key could not be dropped from %s", index,
                    dev_center_trust_path());
    return rc;
}

// Replaces a center's address or domain and its port. Port 0 means the default port, and an empty
// text changes the port only. Text that is an IP address goes to ip and clears dom; any other text
// goes to dom and clears ip.
int dev_cli_update_center_v2(int index, const char *text, int port)
{
    if (index < 1 || index >= DEV_MAX_CENTERS || !text || !dev_ini_value_ok(text))
        return -1;
    if (port == 0)
        port = DEV_DEFAULT_CMD_PORT;
    if (port < 1 || port > 65535)
        return -1;
    bool is_ip = text[0] && is_ip_text(text);
    if (text[0] && !is_ip && strnlen(text, 128) > 127)
        return -1;
    if (!dev_sys_get_info())
        return -1;
    return server_file_cycle(
        [&](st_dev_ini_cfg &image) {
            st_dev_ini_center &e = image.centers[index];
            if (e.used != DEV_INI_CENTER_USED)
                return -1;
            if (is_ip) {
                dev_copy_text(e.ip, text);
                memset(e.dom, 0, sizeof(e.dom));
            } else if (text[0]) {
                dev_copy_text(e.dom, text);
                memset(e.ip, 0, sizeof(e.ip));
            }
            e.port = port;
            return 0;
        },
        [&](const st_dev_ini_cfg &, uint64_t &dropped) {
            // The record is changed in place, without dev_ini_copy_to_record. The slot is always
            // reported as dropped, so the key pool forgets it after the lock is released.
            st_dev_sys_info *rec = dev_sys_get_info();
            if (!rec)
                return;
            st_dev_center_info &c = rec->centers.centers[index];
            if (is_ip) {
                dev_copy_text(c.addr, text);
                memset(c.domain, 0, sizeof(c.domain));
            } else if (text[0]) {
                dev_copy_text(c.domain, text);
                memset(c.addr, 0, sizeof(c.addr));
                c.resolve_time = 0;
            }
            c.port = static_cast<uint16_t>(port);
            // The old address stops being tokened at once; the new one is
            // contacted at the agent's next cycle.
            c.conn_state = DEV_CENTER_NOT_TRIED;
            c.last_time = 0;
            c.local_id = 0;
            dropped |= uint64_t(1) << index;
        });
}

// Updates a center's device name in the record and, when the center's name changed, its server
// name in both the record and the file. The comparison uses the name as cut to the record field,
// so a long name that matches once cut causes no write. For slot 0 the record alone is updated.
void dev_cli_up_center_remark_v2(int index, const char *server_name, const char *dev_name)
{
    if (index < 0 || index >= DEV_MAX_CENTERS || !server_name || !dev_name)
        return;
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec)
        return;
    st_dev_center_info &c = rec->centers.centers[index];
    dev_copy_text(c.dev_name, dev_name);
    char cut[sizeof(c.server_name)];
    dev_copy_text(cut, server_name);
    if (strcmp(c.server_name, cut) == 0)
        return;
    // The name comes from the center: never let it shape the file.
    if (!dev_ini_value_ok(server_name) || !dev_ini_value_ok(cut)) {
        dev_log_err(LOG_CODE_ERROR, "配置项含有控制字符，未写入%s", dev_srv_get_ini_db());
        return;
    }
    dev_copy_text(c.server_name, server_name);
    if (index == 0)
        return;
    server_file_cycle(
        [&](st_dev_ini_cfg &image) {
            st_dev_ini_center &e = image.centers[index];
            if (e.used != DEV_INI_CENTER_USED)
                return -1;
            dev_copy_text(e.remark, server_name);
            return 0;
        },
        nullptr);
}

// Returns a pointer into the shared record, not a copy, and null for a slot that is not in use.
st_dev_center_info *dev_cli_get_center_info(int index)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec || index < 0 || index >= DEV_MAX_CENTERS || rec->centers.centers[index].used != 1)
        return nullptr;
    return &rec->centers.centers[index];
}

// Copies at most cap addresses of the slot under the mutex and returns how many were copied; bad
// arguments give 0.
int dev_cli_get_center_ip6(int slot, uint8_t (*out)[16], int cap)
{
    if (slot < 0 || slot >= DEV_MAX_CENTERS || !out || cap <= 0)
        return 0;
    std::lock_guard<std::mutex> g(s_ip6_mutex);
    const center_ip6 &c = s_center_ip6[slot];
    int n = c.count < cap ? c.count : cap;
    memcpy(out, c.addr, static_cast<size_t>(n) * 16);
    return n;
}

// Parses comma-separated IPv6 addresses, trimming spaces and tabs around each, and skips empty
// pieces, so "" gives 0. It returns -1 for a piece of 64 or more characters, a piece that does not
// parse, or more pieces than the smaller of cap and DEV_CENTER_IP6_MAX.
int dev_ini_parse_ip6_list(const char *text, uint8_t (*out)[16], int cap)
{
    if (!text || !out)
        return -1;
    int n = 0;
    const char *p = text;
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        while (len > 0 && (*p == ' ' || *p == '\t')) {
            ++p;
            --len;
        }
        while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t'))
            --len;
        char one[64];
        if (len > 0) {
            if (len >= sizeof(one) || n >= cap || n >= DEV_CENTER_IP6_MAX)
                return -1;
            memcpy(one, p, len);
            one[len] = '\0';
            if (zut_ip6_str_to_addr(one, out[n]) != 0)
                return -1;
            ++n;
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    return n;
}

void dev_cli_update_svr_version(int slot, const char *text)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec || !text || slot < 0 || slot >= DEV_MAX_CENTERS)
        return;
    dev_copy_text(rec->centers.centers[slot].server_version, text);
}

// Each stored counter is the sum of the four per-protocol entries of deny or pass.
void dev_cli_update_state(int slot, const st_filter_stat *today, const st_filter_stat *yesterday)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec || !today || !yesterday || slot < 0 || slot >= DEV_MAX_CENTERS)
        return;
    auto sum = [](const uint32_t (&v)[FILTER_STAT_PROTOS]) { return v[0] + v[1] + v[2] + v[3]; };
    st_dev_center_info &c = rec->centers.centers[slot];
    c.today_times = sum(today->deny);
    c.today_permit_times = sum(today->pass);
    c.yesterday_times = sum(yesterday->deny);
    c.yesterday_permit_times = sum(yesterday->pass);
}

// Accepts only a buffer of exactly the table's size. count is clamped to DEV_MAX_CENTERS, and the
// last byte of each text field is set to NUL, so later reads of a field stay within it.
int dev_center_tbl_parse(const void *data, size_t len, st_dev_center_tbl *out)
{
    if (!data || !out || len != sizeof(*out))
        return -1;
    memcpy(out, data, sizeof(*out));
    if (out->count > DEV_MAX_CENTERS)
        out->count = DEV_MAX_CENTERS;
    for (auto &c : out->centers) {
        c.domain[sizeof(c.domain) - 1] = '\0';
        c.addr[sizeof(c.addr) - 1] = '\0';
        c.server_name[sizeof(c.server_name) - 1] = '\0';
        c.dev_name[sizeof(c.dev_name) - 1] = '\0';
        c.server_version[sizeof(c.server_version) - 1] = '\0';
    }
    return 0;
}

} // extern "C"

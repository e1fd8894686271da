/*
 * Keeps the process's rule configuration buffer and brings the controller's state up in a fixed
 * order. server_init allocates the buffer, starts the management service and the rule engine, and
 * then loads the rules (server type) or only checks them (agent). It goes on to read the main
 * configuration, the device identity, the hash tables, the devices and the key pool. Any failure
 * before the devices are loaded goes through fail, which frees the buffer, and leaves a one-line
 * reason in s_init_error. load_rules_from_ini parses into a scratch buffer, copies it into the
 * shared buffer under s_rule_buf_mutex, and then feeds the engine from the scratch without the
 * lock. server_mng_reload and server_mng_get_info answer only once s_server_is_init is 1.
 */
#include "server_init.h"

#include "dev_device_ini.h"
#include "device_ops.h"
#include "dev_mgt.h"
#include "dev_log.h"
#include "listen_port_table.h"
#include "nf_core.h"
#include "filter_stats.h"
#include "dev_server_ini.h"
#include "dev_path.h"
#include "dev_sys.h"
#include "ip_core_input.h"
#include "server_dev.h"
#include "server_guard.h"
#include "server_key_pool.h"
#include "server_register_state.h"
#include "server_rule.h"
#include "server_timer.h"
#include "task_cfg.h"
#include "zut.h"

#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

// The build fails if one of the two defaults changes without the other.
static_assert(DEV_INI_QUEUE_RCVBUF_DEFAULT == NF_SOCKET_RCVBUF, "one default receive buffer of the queue socket");

namespace {

// The rule configuration buffer: reload (management or timer thread)
// rewrites it while the management plane may read it.
std::mutex s_rule_buf_mutex;
// Owned here: replaced only by server_init and set to null only by release_rule_buf, both under
// s_rule_buf_mutex.
st_rule_ini *s_p_rule_ini_buf;

std::atomic<int> s_server_is_init{0};
// Set only by a successful load_rules_from_ini; cleared by server_init, its fail path and
// server_release.
std::atomic<int> s_rules_loaded{0};

// Why the last server_init failed, as an operator reads it.
std::mutex s_init_error_mu;
// server_init first stores a generic text here, so that an early return still leaves a reason; it
// is emptied on success.
std::string s_init_error;

void set_init_error(const std::string &text)
{
    std::lock_guard<std::mutex> g(s_init_error_mu);
    s_init_error = text;
}

// The rule reader's "An error occurred at N lines. \n TEXT" as one line.
std::string rule_file_error(const char *text)
{
    const char prefix[] = "Load rule error: ";
    // load_rules_from_ini's text carries this prefix, but parse_rules' text does not, so it is
    // skipped only when present.
    const char *reader = strncmp(text, prefix, sizeof(prefix) - 1) == 0 ? text + sizeof(prefix) - 1 : text;
    int line = 0, used = 0;
    std::string where, what = reader;
    if (sscanf(reader, "An error occurred at %d lines. %n", &line, &used) == 1 && used > 0) {
        what = reader + used;
        while (!what.empty() && (what[0] == ' ' || what[0] == '\n'))
            what.erase(0, 1);
        where = line > 0 ? " line " + std::to_string(line) : "";
    }
    // Line breaks become spaces, so the launcher prints a single line.
    for (char &c : what)
        if (c == '\n' || c == '\r')
            c = ' ';
    return std::string("The rule file ") + dev_srv_get_rules_db() + where + " does not load" +
           (what.empty() ? "" : ": " + what) + " Correct it, then start again.";
}

// Scratch and half-built buffers go through free_mem_for_rule_ini on every return path, section
// array included.
struct rule_buf_deleter {
    void operator()(st_rule_ini *p) const { free_mem_for_rule_ini(p); }
};
using rule_buf_ptr = std::unique_ptr<st_rule_ini, rule_buf_deleter>;

void put_text(char *text, size_t capacity, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void put_text(char *text, size_t capacity, const char *fmt, ...)
{
    // Null text or zero capacity writes nothing; otherwise vsnprintf cuts the text to capacity and
    // terminates it.
    if (!text || capacity == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, capacity, fmt, ap);
    va_end(ap);
}

// Parses the rule file into a fresh scratch buffer; null with the parser's
// text in msg on failure.
rule_buf_ptr parse_rules(char *msg, int msg_size)
{
    rule_buf_ptr scratch(malloc_mem_for_rule_ini());
    if (!scratch) {
        snprintf(msg, static_cast<size_t>(msg_size), "malloc rule buffer error");
        return nullptr;
    }
    // The loader writes its own reason into msg; the scratch is freed by the unique_ptr when null
    // is returned.
    if (dev_srv_load_rules_from_db(scratch.get(), msg, msg_size) != 0)
        return nullptr;
    return scratch;
}

void release_rule_buf()
{
    // The pointer is detached under the lock and freed after it is dropped; later
    // server_get_rule_buf calls see null.
    st_rule_ini *old;
    {
        std::lock_guard<std::mutex> g(s_rule_buf_mutex);
        old = s_p_rule_ini_buf;
        s_p_rule_ini_buf = nullptr;
    }
    free_mem_for_rule_ini(old);
}

} // namespace

extern "C" {

st_rule_ini *malloc_mem_for_rule_ini(void)
{
    auto *buf = static_cast<st_rule_ini *>(calloc(1, sizeof(st_rule_ini)));
    if (!buf)
        return nullptr;
    // Both levels come from calloc, so every section starts zeroed; if the section array fails,
    // the header is freed and null returned.
    buf->rules = static_cast<st_rule_sec *>(calloc(SRV_MAX_RULES_SEC, sizeof(st_rule_sec)));
    if (!buf->rules) {
        free(buf);
        return nullptr;
    }
    return buf;
}

void copy_mem_for_rule_ini(st_rule_ini *dst, const st_rule_ini *src)
{
    // Does nothing for a null buffer, missing section storage or a copy onto itself.
    if (!dst || !src || !dst->rules || !src->rules || dst == src)
        return;
    // The struct assignment also copies src's rules pointer; restoring own keeps dst on its own
    // storage so two buffers never share sections.
    st_rule_sec *own = dst->rules;
    *dst = *src;
    dst->rules = own;
    // Only sections that differ are written: the untouched (zero) pages of
    // a 20 MB buffer stay unmapped.
    for (uint32_t i = 0; i < SRV_MAX_RULES_SEC; ++i)
        if (memcmp(&own[i], &src->rules[i], sizeof(st_rule_sec)) != 0)
            memcpy(&own[i], &src->rules[i], sizeof(st_rule_sec));
}

void free_mem_for_rule_ini(st_rule_ini *buf)
{
    if (!buf)
        return;
    free(buf->rules);
    free(buf);
}

st_rule_ini *server_get_rule_buf(void)
{
    // The mutex covers only the read of the pointer and is released before the caller uses it.
    std::lock_guard<std::mutex> g(s_rule_buf_mutex);
    return s_p_rule_ini_buf;
}

void server_rule_buf_lock(void)
{
    // std::mutex is not recursive: between this and server_rule_buf_unlock the same thread must
    // not call server_get_rule_buf or server_copy_rule_buf.
    s_rule_buf_mutex.lock();
}

void server_rule_buf_unlock(void)
{
    s_rule_buf_mutex.unlock();
}

int server_copy_rule_buf(st_rule_ini *dst)
{
    std::lock_guard<std::mutex> g(s_rule_buf_mutex);
    if (!dst || !s_p_rule_ini_buf)
        return -1;
    copy_mem_for_rule_ini(dst, s_p_rule_ini_buf);
    return 0;
}

int check_rules_from_ini(void)
{
    char msg[256] = "";
    // The parsed buffer is dropped at once: only validity is checked, and the shared buffer and
    // engine stay as they were.
    if (!parse_rules(msg, sizeof(msg))) {
        dev_log_err(LOG_CODE_ERROR, "Load rule error: %s", msg);
        return -1;
    }
    return 0;
}

int load_rules_from_ini(char *text, size_t capacity)
{
    char msg[256] = "";
    rule_buf_ptr scratch = parse_rules(msg, sizeof(msg));
    if (!scratch) {
        put_text(text, capacity, "Load rule error: %s", msg);
        dev_log_err(LOG_CODE_ERROR, "Load rule error: %s", msg);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(s_rule_buf_mutex);
        // Null before server_init or after release: nothing is copied and the engine is not fed.
        if (!s_p_rule_ini_buf) {
            put_text(text, capacity, "server_get_rule_buf error");
            return -1;
        }
        copy_mem_for_rule_ini(s_p_rule_ini_buf, scratch.get());
    }
    // The scratch holds the same rules: the engine is fed without the
    // buffer's lock.
    if (server_rule_load_from_image(scratch.get()) != 0) {
        put_text(text, capacity, "Load rule error: rule engine refused the rules");
        dev_log_err(LOG_CODE_ERROR, "Load rule error: rule engine refused the rules");
        return -1;
    }
    // Stays 1 across later failed loads, since only init and release clear it.
    s_rules_loaded.store(1);
    return 0;
}

int server_rules_loaded(void)
{
    return s_rules_loaded.load();
}

int load_client_from_ini(char *text, size_t capacity)
{
    int line = 0;
    if (dev_srv_reload_client_table(&line) == 0)
        return 0;
    // A nonzero line names where the device file failed; 0 means the registry could not be rebuilt
    // from a file that was read.
    if (line != 0) {
        put_text(text, capacity, "Load om_devices.ini error, line: %d", line);
        dev_log_err(LOG_CODE_ERROR, "加载设备列表错误，在第%d行", line);
    } else {
        put_text(text, capacity, "Load device to mem error");
        dev_log_err(LOG_CODE_ERROR, "Load device to mem error");
    }
    return -1;
}

void server_load_queue_workers(void)
{
    auto image = std::make_unique<st_dev_ini_cfg>();
    // 0 is passed when the configuration does not load.
    nf_set_queue_workers(dev_ini_peek_v2(image.get()) == 0 ? static_cast<uint32_t>(image->queue_workers) : 0);
}

int server_init(void)
{
    s_server_is_init.store(0);
    // Cleared first, so a repeated init reports not ready until it has completed.
    s_rules_loaded.store(0);
    set_init_error("The controller state could not be set up (out of memory?): see the error log.");
    {
        rule_buf_ptr buf(malloc_mem_for_rule_ini());
        if (!buf) {
            dev_log_err(LOG_CODE_ERROR, "malloc rule buffer error");
            return -1;
        }
        // Any buffer from an earlier init is freed and replaced under the lock.
        std::lock_guard<std::mutex> g(s_rule_buf_mutex);
        free_mem_for_rule_ini(s_p_rule_ini_buf);
        s_p_rule_ini_buf = buf.release();
    }
    // Each return below goes through fail, which drops the loaded flag and frees the buffer
    // allocated above.
    auto fail = []() {
        s_rules_loaded.store(0);
        release_rule_buf();
        return -1;
    };

    // The management service starts before the rule engine, in both start
    // types; it answers 0xFFFF until this function has finished.
    if (dev_mgt_init() != 0) {
        set_init_error("The management service could not start on 127.0.0.1 port 22929: is another daemon "
                       "running on this host?");
        return fail();
    }
    if (server_rule_init() != 0)
        return fail();
    // A controller's filter decides by its rules from the first packet:
    // they are in the engine before the filter starts. An agent filters
    // nothing inbound and only checks the file.
    {
        char msg[512] = "";
        bool ok = zut_sys_is_server_type() ? load_rules_from_ini(msg, sizeof(msg)) == 0
                                            : parse_rules(msg, sizeof(msg)) != nullptr;
        if (!ok) {
            // In server type load_rules_from_ini has already logged the error; parse_rules logs
            // nothing, so the agent logs it here.
            if (!zut_sys_is_server_type())
                dev_log_err(LOG_CODE_ERROR, "Load rule error: %s", msg);
            set_init_error(rule_file_error(msg));
            return fail();
        }
    }

    auto image = std::make_unique<st_dev_ini_cfg>();
    if (dev_ini_read_v2(image.get()) != 0) {
        dev_log_err(LOG_CODE_ERROR, "读取配置文件失败");
        set_init_error(std::string("The main configuration file ") + dev_srv_get_ini_db() +
                       " does not load (the error log names the line): correct it, then start again.");
        return fail();
    }
    // An unset boot window falls back to INPUT_BOOT_WINDOW_DEFAULT.
    input_set_boot_window(image->boot_window_set ? static_cast<uint32_t>(image->boot_window)
                                                 : INPUT_BOOT_WINDOW_DEFAULT);
    // On only when the setting is present and nonzero.
    input_set_open_without_white_list(image->open_without_white_set && image->open_without_white ? 1 : 0);
    // Taken when the filter binds its queues, which comes next.
    nf_set_queue_rcvbuf(static_cast<uint32_t>(image->queue_rcvbuf));
    if (zut_sys_is_server_type() && input_get_open_without_white_list())
        dev_log_info(LOG_CODE_INFO, "openWithoutWhiteList=1: drops pass while no rule white-lists a device or address");
    char msg[256] = "";
    if (client_task_init(DEV_SYS_DOMAIN_LABEL, image.get(), msg, sizeof(msg)) != 0) {
        dev_log_err(LOG_CODE_ERROR, "client task init error: %s", msg);
        set_init_error(std::string("The device identity in ") + dev_sys_get_key_path() + " does not load" +
                       (msg[0] ? std::string(" (") + msg + ")" : std::string()) +
                       ": run raz-init first (move the broken files away first).");
        return fail();
    }
    if (server_hash_init() != 0) {
        dev_log_err(LOG_CODE_ERROR, "系统初始化错误");
        return fail();
    }
    // A broken device list is logged; the controller runs without devices
    // until a reload succeeds.
    load_client_from_ini(msg, sizeof(msg));

    server_rule_key_load_from_disk();
    // A key pool failure is only logged; the start goes on.
    if (server_rule_key_pool_update() != 0)
        dev_log_err(LOG_CODE_ERROR, "key pool update error");

    server_timer_reset();
    server_register_reset_rotation();
    // The error is cleared before the flag is set, so a caller that sees the controller ready
    // finds no stale reason.
    set_init_error("");
    s_server_is_init.store(1);
    return 0;
}

const char *server_init_error(void)
{
    // Each thread's own copy keeps the returned pointer valid after the mutex is released,
    // whatever other threads store, until this thread calls again.
    thread_local std::string copy;
    std::lock_guard<std::mutex> g(s_init_error_mu);
    copy = s_init_error;
    return copy.c_str();
}

int server_is_init(void)
{
    return s_server_is_init.load();
}

void server_release(void)
{
    // The flag drops first, so management requests checking server_is_init refuse before state is
    // freed.
    s_server_is_init.store(0);
    dev_mgt_stop();
    s_rules_loaded.store(0);
    release_rule_buf();
    server_hash_free();
}

int server_mng_reload(char *text, size_t capacity)
{
    if (!server_is_init()) {
        put_text(text, capacity, "server not initialised");
        return -1;
    }
    // Rules come first: if the devices then fail, the new rules stay in force.
    if (load_rules_from_ini(text, capacity) != 0)
        return -1;
    if (load_client_from_ini(text, capacity) != 0)
        return -1;
    // On success the text is emptied.
    put_text(text, capacity, "%s", "");
    dev_log_info(LOG_CODE_INFO, "reload server ok.");
    return 0;
}

int server_mng_get_info(st_mng_server_info *record)
{
    if (!record || !server_is_init())
        return -1;
    st_mng_server_info &info = *record;
    memset(&info, 0, sizeof(info));
    if (const st_dev_sys_info *sys = dev_sys_get_info()) {
        info.ctl_port = sys->cmd_port;
        info.reg_port = sys->reg_port;
        // The precision bounds the read to the remark's size minus one, so an unterminated remark
        // is cut rather than overrun.
        snprintf(info.name, sizeof(info.name), "%.*s", static_cast<int>(sizeof(sys->server_remark) - 1),
                 sys->server_remark);
    }
    const task_cfg_t *task = server_register_get_task();
    // The start time is read atomically.
    info.start_time = __atomic_load_n(&task->start_time, __ATOMIC_SEQ_CST);
    int state = server_register_get_state(info.reg_state_text, sizeof(info.reg_state_text));
    // The state's low four bits go to flag bits 1 to 4, leaving bit 0 free; state 3 gives 0x06.
    info.flags = static_cast<uint8_t>((static_cast<unsigned>(state) & 0x0Fu) << 1);
    char code[TASK_AUTH_CODE_LEN + 1];
    int32_t period = 0, remain = 0;
    server_register_get_code_config(code, &period, &remain);
    memcpy(info.auth_code, code, sizeof(code));
    info.left_time = remain;
    info.interval = period;
    dev_srv_get_state(&info.today, &info.yesterday);
    dev_process_copy_state(info.procs);
    // Each pair maps a management refusal slot to the guard's counter of the same cause.
    static const int from_guard[][2] = {
        {MNG_REFUSED_CONN_SERVICE, SRV_REFUSED_CONN_SERVICE}, {MNG_REFUSED_CONN_SOURCE, SRV_REFUSED_CONN_SOURCE},
        {MNG_REFUSED_DEADLINE, SRV_REFUSED_DEADLINE},         {MNG_REFUSED_OVERSIZE, SRV_REFUSED_OVERSIZE},
        {MNG_REFUSED_FRAMING, SRV_REFUSED_FRAMING},           {MNG_REFUSED_REG_FIRST, SRV_REFUSED_REG_FIRST},
        {MNG_REFUSED_REG_DATA, SRV_REFUSED_REG_DATA},         {MNG_REFUSED_AUTH, SRV_REFUSED_AUTH},
        {MNG_REFUSED_CHALLENGE, SRV_REFUSED_CHALLENGE},
    };
    // Counts past 32 bits stay at the top rather than wrap.
    auto clamp = [](uint64_t v) { return static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v); };
    // A count of 5000000000 is reported as 4294967295.
    for (const auto &m : from_guard)
        info.refused[m[0]] = clamp(server_guard_refused(m[1]));
    info.refused[MNG_REFUSED_MNG] = clamp(dev_mgt_refused_total());
    st_nf_queue_counts q;
    // The queue flag and counts are set only when the filter knows them; otherwise they stay zero
    // from the memset.
    if (nf_queue_counts(&q) == 0 && q.known) {
        info.flags |= MNG_SRV_INFO_QUEUE;
        info.queue_dropped = q.queue_dropped;
        info.queue_user_dropped = q.user_dropped;
        info.queue_enobufs = q.enobufs;
    }
    return 0;
}

} // extern "C"

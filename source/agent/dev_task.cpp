#include "dev_task.h"

#include "auth_lib.h"
#include "agent_token_store.h"
#include "dev_cli_online.h"
#include "dev_log.h"
#include "dev_online_info.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "zut.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

// The management plane's release, when the management module is linked in.
extern "C" void dev_mgt_release(void) __attribute__((weak));

namespace {

constexpr uint32_t k_interval_deleted = 7200;
constexpr uint32_t k_interval_refused = 1800;
// After many failures: a failure (no answer, a connection closed without
// one) is what anyone between or a stranger hammering the controller can
// cause, so it never parks the agent for long; only the controller's own
// answers (refused, deleted) back off for half an hour and more.
constexpr uint32_t k_interval_failing = 60;
constexpr uint32_t k_interval_retry = 1;
constexpr uint32_t k_interval_online = 1800;
constexpr int k_fail_limit = 30;
constexpr uint32_t k_pause_rounds = 3;
constexpr uint32_t k_pause_ms = 3000;

st_dev_ini_cfg s_st_dev_online{};           // the agent's image; its stop flag ends the main loop
std::mutex s_cycle_mutex;                   // held while an online cycle runs
thread_local bool s_in_cycle = false;       // this thread runs a cycle
std::atomic<uint32_t> s_rule_process_start_tm{0};
std::atomic<uint32_t> s_last_suc_to_center_tm{0}; // never set: reads 0

std::atomic<dev_task_runner_t> s_runner{nullptr};
std::atomic<dev_task_resolver_t> s_resolver{nullptr};
std::atomic<uint32_t> s_wait_ms{DEV_TASK_WAIT_MS};
std::atomic<uint32_t> s_pause_ms{k_pause_ms};

// A task's own argument and progress, shared by the waiting caller and the
// task thread; whichever lets go last frees it.
struct task_job {
    st_task_arg arg{};
    st_progress progress{};
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
};

int real_resolver(const char *domain, char *out, size_t size)
{
    return zut_get_ipv4_by_name(domain, 0, out, size) == 0 ? 0 : -1;
}

int run_task(task_body_t body, st_task_arg *arg)
{
    dev_task_runner_t runner = s_runner.load();
    return runner ? runner(body, arg) : task_run(body, arg);
}

int32_t load(const int32_t *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

uint32_t interval_of(const st_dev_center_info &c)
{
    if (c.delete_cnt > 1)
        return k_interval_deleted;
    if (c.refuse_cnt > 1)
        return k_interval_refused;
    if (c.fail_cnt > k_fail_limit)
        return k_interval_failing;
    if (c.conn_state == DEV_CENTER_FAILED)
        return k_interval_retry;
    return k_interval_online;
}

void resolve_center(st_dev_center_info &c, uint32_t now)
{
    if (!c.domain[0] || now - c.resolve_time <= DEV_TASK_RESOLVE_PERIOD)
        return;
    c.resolve_time = now;
    char dom[sizeof(c.domain)];
    snprintf(dom, sizeof(dom), "%s", c.domain);
    char addr[sizeof(c.addr)] = "";
    if (task_dom_to_ip(dom, addr, sizeof(addr)) != 0) {
        dev_log_err(LOG_CODE_ERROR, "Failed to resolve the %s domain.", dom);
        return;
    }
    snprintf(c.addr, sizeof(c.addr), "%s", addr);
    dev_log_info(LOG_CODE_INFO, "resolve the %s ---> %s", dom, addr);
}

// What one_center reports besides a connection's CLI_TCP_* code.
constexpr int k_not_due = -1;    // its interval has not passed
constexpr int k_no_address = -2; // its domain gives no address
constexpr int k_changed = -3;    // the slot was deleted or changed during the exchange

int one_center(int slot, st_dev_center_info &c, int forced, st_dev_online_info *block)
{
    uint32_t now = zut_get_cur_timestamp();
    if (!forced && now - c.last_time < interval_of(c))
        return k_not_due;
    // The slot's generation before anything of its record is read: a change
    // after this point makes the exchange install nothing.
    uint32_t gen = cli_center_gen(slot);
    resolve_center(c, now);
    if (!c.addr[0]) {
        dev_log_err(LOG_CODE_ERROR, "IP is NULL. center_id is %d, dom is (%s)", slot, c.domain);
        return k_no_address;
    }
    st_task_arg arg{};
    arg.center_gen = gen;
    st_progress progress{};
    snprintf(progress.name, sizeof(progress.name), "lightOnline");
    progress.running = 1;
    arg.center_id = slot;
    snprintf(arg.addr, sizeof(arg.addr), "%s", c.addr);
    arg.port = c.port;
    arg.progress = &progress;
    if (block)
        dev_get_online_info(block);

    int rc = run_task(light_online_tcp_task, &arg);
    // A slot deleted or given to another center meanwhile is not this
    // exchange's to describe.
    if (cli_center_gen(slot) != gen)
        return k_changed;
    c.last_time = zut_get_cur_timestamp();
    if (rc == 0 && arg.result == CLI_TCP_OK) {
        c.last_ok_time = c.last_time;
        c.conn_state = DEV_CENTER_ONLINE;
        c.local_id = cli_get_my_dev_id(slot);
        c.refuse_cnt = c.delete_cnt = c.fail_cnt = 0;
        return CLI_TCP_OK;
    }
    // The answers below are not authenticated: anyone who can answer in
    // the center's place could send them. They mark the center; its keys,
    // addresses and configuration stay until the operator deletes it.
    switch (arg.result) {
    case CLI_TCP_ERR_UNKNOWN_DEV:
        ++c.delete_cnt;
        c.conn_state = DEV_CENTER_DELETED;
        break;
    case CLI_TCP_ERR_REFUSED_DEV:
        ++c.refuse_cnt;
        c.conn_state = DEV_CENTER_REFUSED;
        break;
    default:
        ++c.fail_cnt;
        c.conn_state = DEV_CENTER_FAILED;
        break;
    }
    return arg.result == CLI_TCP_OK ? CLI_TCP_ERR_GAVE_UP : arg.result;
}

// The outcome of one center in words, for the operator.
const char *outcome_text(int code)
{
    switch (code) {
    case CLI_TCP_ERR_CONNECT: return "cannot be reached";
    case CLI_TCP_ERR_STREAM:
    case CLI_TCP_ERR_NO_ANSWER: return "did not answer in time";
    case CLI_TCP_ERR_GAVE_UP: return "was not tried: another exchange kept the agent busy";
    case CLI_TCP_ERR_UNKNOWN_DEV: return "says it does not know this device";
    case CLI_TCP_ERR_REFUSED_DEV: return "refuses this device (disabled there)";
    case k_no_address: return "has no address (its domain does not resolve)";
    case k_changed: return "was changed or deleted meanwhile";
    default: return "gave an answer that was not accepted";
    }
}

// The cycle over the centers: index 0 every center, else that one. With
// a report, the outcome of each center tried is appended to it and the
// result is 0 only when every center tried went online (and one was).
int run_cycle(int index, int forced, std::string *report)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys)
        return -1;
    std::unique_ptr<st_dev_online_info> block(new (std::nothrow) st_dev_online_info());
    int tried = 0, failed = 0;
    for (int slot = 1; slot < DEV_MAX_CENTERS; ++slot) {
        if (index != 0 && slot != index)
            continue;
        st_dev_center_info &c = sys->centers.centers[slot];
        if (c.used != 1)
            continue;
        int code = one_center(slot, c, forced, block.get());
        if (code == k_not_due)
            continue;
        ++tried;
        if (code == CLI_TCP_OK)
            continue;
        ++failed;
        if (report) {
            char line[160];
            snprintf(line, sizeof(line), "%scenter %d %s", report->empty() ? "" : "; ", slot, outcome_text(code));
            *report += line;
        }
    }
    if (report && tried == 0)
        *report = index ? "There is no center " + std::to_string(index) + "." : "No center is configured.";
    return tried > 0 && failed == 0 ? 0 : -1;
}

void pause_unless_stopped(const st_dev_ini_cfg *image)
{
    for (uint32_t i = 0; i < k_pause_rounds && load(&image->stop) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(s_pause_ms.load()));
}

} // namespace

extern "C" {

int cli_task_start_in_server(void)
{
    if (cli_init() != 0) {
        printf("cli mod init error.");
        fflush(stdout);
        return -1;
    }
    try {
        std::thread(start_in_thread).detach();
    } catch (...) {
        return -1;
    }
    return 0;
}

void start_in_thread(void)
{
    if (dev_light_main(&s_st_dev_online, 0, 0) != 0)
        dev_log_err(LOG_CODE_ERROR, "dev_light_main have some error.\n");
}

int dev_light_main(st_dev_ini_cfg *image, int unused1, int unused2)
{
    (void)unused1;
    (void)unused2;
    if (!image)
        return -1;
    uint32_t now = zut_get_cur_timestamp();
    s_rule_process_start_tm.store(now);
    dev_log_set_rule_start_tm(now);
    dev_log_info(LOG_CODE_INFO, "rule process startup");
    // Re-reads go to a scratch image: a failed read keeps the last good copy.
    std::unique_ptr<st_dev_ini_cfg> fresh(new (std::nothrow) st_dev_ini_cfg());
    if (!fresh)
        return -1;
    if (dev_ini_read_v2(fresh.get()) != 0) {
        dev_log_err(LOG_CODE_ERROR, "读取配置文件失败");
    } else {
        fresh->stop = load(&image->stop);
        *image = *fresh;
        dev_ini_cp_to_sys_v2(image);
    }
    while (load(&image->stop) == 0) {
        task_light_task(0, 0);
        pause_unless_stopped(image);
        *fresh = st_dev_ini_cfg();
        if (dev_ini_read_v2(fresh.get()) != 0) {
            dev_log_err(LOG_CODE_ERROR, "读取配置文件失败");
            continue;
        }
        fresh->stop = load(&image->stop);
        *image = *fresh;
        dev_ini_cp_to_sys_v2(image);
    }
    main_task_release();
    return 0;
}

int task_light_task(int index, int forced)
{
    // The periodic cycle gives way to one that runs; a forced one waits
    // for it, so its centers are really tried.
    // (A cycle asked for from inside one does nothing.)
    if (s_in_cycle)
        return 0;
    std::unique_lock<std::mutex> cycle(s_cycle_mutex, std::defer_lock);
    if (forced)
        cycle.lock();
    else if (!cycle.try_lock())
        return 0;
    if (!dev_sys_get_info())
        return -1;
    s_in_cycle = true;
    run_cycle(index, forced, nullptr);
    s_in_cycle = false;
    return 0;
}

void dev_set_com_to_center(int index)
{
    if (index < 0 || index >= DEV_MAX_CENTERS)
        return;
    task_light_task(index, 1);
}

int dev_connect_centers(int index, char *message, size_t cap)
{
    std::string report;
    int rc = -1;
    if (index < 0 || index >= DEV_MAX_CENTERS) {
        report = "There is no center " + std::to_string(index) + ".";
    } else if (s_in_cycle) {
        report = "An online cycle of this thread runs.";
    } else {
        std::lock_guard<std::mutex> cycle(s_cycle_mutex);
        s_in_cycle = true;
        rc = run_cycle(index, 1, &report);
        s_in_cycle = false;
        if (rc != 0 && report.empty())
            report = "The agent is not running.";
    }
    if (message && cap)
        snprintf(message, cap, "%s", rc == 0 ? "" : report.c_str());
    return rc;
}

int task_run(task_body_t body, st_task_arg *arg)
{
    if (!body || !arg)
        return -1;
    auto job = std::make_shared<task_job>();
    job->arg = *arg;
    if (arg->progress)
        job->progress = *arg->progress;
    job->progress.done = 0;
    job->arg.progress = &job->progress;
    char name[sizeof(job->progress.name)];
    snprintf(name, sizeof(name), "%s", job->progress.name);
    try {
        std::thread([job, body] {
            body(&job->arg);
            // Before the caller hears of it: a caller that then ends the
            // process must not race this thread's exit for its crypto state.
            auth_thread_release();
            std::lock_guard<std::mutex> lock(job->mutex);
            job->finished = true;
            job->cv.notify_all();
        }).detach();
    } catch (...) {
        dev_log_err(0, "create online_task_cb thread fail");
        arg->result = CLI_TCP_ERR_GAVE_UP; // a task that never ran did not succeed
        return -1;
    }
    bool finished;
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        finished = job->cv.wait_for(lock, std::chrono::milliseconds(s_wait_ms.load()),
                                    [&] { return job->finished; });
        if (finished) {
            st_progress *mine = arg->progress;
            *arg = job->arg;
            arg->progress = mine;
            if (mine)
                *mine = job->progress;
        }
    }
    if (!finished) {
        // The thread keeps its own copy and ends by itself (the connection's
        // own limits end it); a detached thread is never joined or cancelled.
        dev_log_err(0, "task(%s) waste too much time", name);
        arg->result = CLI_TCP_ERR_GAVE_UP;
        if (arg->progress)
            __atomic_store_n(&arg->progress->done, 1, __ATOMIC_SEQ_CST);
        return -1;
    }
    if (arg->result == CLI_TCP_OK) {
        dev_log_info(LOG_CODE_INFO, "The communication with the server (%s) was successful. (Task name: %s)",
                     arg->addr, name);
        return 0;
    }
    if (arg->result == CLI_TCP_ERR_CONNECT) {
        dev_log_err(LOG_CODE_ERROR,
                    "An communication with the server (%s); please check the network settings (Task name: %s).",
                    arg->addr, name);
        return -1;
    }
    dev_log_err(LOG_CODE_ERROR, "error communication with server (%s) (Task name: %s, Error code: %d, Source port: %d).",
                arg->addr, name, arg->result, arg->local_port);
    return -1;
}

int task_dom_to_ip(const char *domain, char *out, int size)
{
    if (!domain || !out || size < 1)
        return -1;
    char buf[64] = "";
    dev_task_resolver_t resolver = s_resolver.load();
    int rc = resolver ? resolver(domain, buf, sizeof(buf)) : real_resolver(domain, buf, sizeof(buf));
    if (rc != 0 || !buf[0]) {
        dev_log_err(LOG_CODE_ERROR, "尝试解析IP地址失败: %s,稍后重试...", domain);
        return -1;
    }
    snprintf(out, static_cast<size_t>(size), "%s", buf);
    return 0;
}

uint32_t dev_get_rule_start_tm(void)
{
    return s_rule_process_start_tm.load();
}

uint32_t dev_get_last_suc_to_center_tm(void)
{
    return s_last_suc_to_center_tm.load();
}

void main_task_release(void)
{
    dev_sys_free();
    auth_release();
    if (dev_mgt_release)
        dev_mgt_release();
}

void dev_task_set_runner(dev_task_runner_t runner)
{
    s_runner.store(runner);
}

void dev_task_set_resolver(dev_task_resolver_t resolver)
{
    s_resolver.store(resolver);
}

void dev_task_set_wait_ms(uint32_t ms)
{
    s_wait_ms.store(ms ? ms : DEV_TASK_WAIT_MS);
}

void dev_task_set_pause_ms(uint32_t ms)
{
    s_pause_ms.store(ms ? ms : k_pause_ms);
}

} // extern "C"

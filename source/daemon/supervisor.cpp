// The daemon's processes: the launcher, the main process and the check
// process that keeps the queue rules in force, their one clean-up, their
// signals and streams, and the start, --quit and foreground runs.
#include "supervisor.h"
#include "supervisor_private.h"

#include "dev_lock.h"
#include "dev_log.h"
#include "dev_path.h"
#include "zut.h"
#include "zut_keys.h"
#include "zut_sleep.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <mutex>
#include <string>

namespace {

constexpr int k_check_polls = 6;
constexpr unsigned k_check_poll_ms = 500;
constexpr long k_check_round_ms = 3000;
// How long the launcher waits for the daemon's start-up to finish.
constexpr long k_start_wait_ms = 60000;
// How long a failed start waits for its processes (and rules) to go.
constexpr unsigned k_gone_wait_ms = 15000;
constexpr size_t k_line_max = 480;
// How long --quit waits for both processes to end.
constexpr unsigned k_quit_wait_ms = 10000;
constexpr int k_claim_tries = 8;

// What this process is in the daemon, which decides what its clean-up
// removes: the launcher owns the main id until it hands it to the main
// process; the main process (also the foreground one) owns the main id and
// reads the queues; the check process owns the check id. Both daemon
// processes remove the rules on their way out: once either is gone, the
// queues have no reader or soon will have none.
enum class Role { none, launcher, main, check };
Role s_role = Role::none;
std::atomic<bool> s_leaving{false};
// Run by the main process's clean-up once the rules are gone: what must
// reach the disk before the process ends.
std::atomic<void (*)(void)> s_stop_hook{nullptr};

// Write end of the launcher's report pipe in the main and the check
// process: one line each, then closed. "R" the queue rules are in place,
// "S" the daemon runs, "F <text>" the start failed and why.
std::mutex s_report_mu;
int s_report_fd = -1;

// The foreground run's own record of the task's report.
bool s_started = false;
std::string s_fail_line;

process_prestart_fn s_prestart = nullptr; // set by the entry

// The check process's round counter lives as long as the process.
unsigned s_check_round = 0;

// A stop signal taken by the check process's wait.
volatile sig_atomic_t s_stop_sig = 0;

void block_stop_signals()
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals()
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// ---- the one clean-up ----

int32_t *owned_field(process_mem_t *mem)
{
    switch (s_role) {
    case Role::launcher:
    case Role::main:
        return &mem->main_pid;
    case Role::check:
        return &mem->check_pid;
    case Role::none:
        break;
    }
    return nullptr;
}

// Only the first caller cleans up; any other thread that gets here waits
// for the process to end.
bool begin_leaving()
{
    return !s_leaving.exchange(true);
}

// Removes what this process owns: the rules first, so that no new instance
// can claim the block while this one still runs its delete script, then
// its id (only while the block still names it).
void release_owned(const char *note)
{
    if (s_role == Role::main || s_role == Role::check)
        om_stop_ip_table_rules(0);
    if (s_role == Role::main) {
        if (void (*hook)(void) = s_stop_hook.load())
            hook();
        // The file locks are the main process's own: their names go with it.
        dev_sys_unlink_lock_names();
    }
    if (note)
        fputs(note, stderr);
    process_mem_t *mem = process_get_global_mem();
    int32_t *field = mem ? owned_field(mem) : nullptr;
    if (field)
        mem_swap(field, getpid(), 0);
    fflush(nullptr);
}

// Every way out of a launcher, main or check process.
[[noreturn]] void leave(int status, const char *note = nullptr)
{
    if (!begin_leaving())
        for (;;)
            pause();
    release_owned(note);
    _exit(status);
}

// ---- signals ----

void *signal_thread(void *arg)
{
    auto cleanup = reinterpret_cast<void (*)(int)>(arg);
    sigset_t set = stop_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0)
            cleanup(sig);
    }
    return nullptr;
}

// The stop signals are taken by one thread, outside signal context, so the
// clean-up may run scripts and stdio. Called before any other thread exists,
// so every later thread inherits the blocked mask.
void start_signal_thread(void (*cleanup)(int))
{
    block_stop_signals();
    pthread_t tid;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&tid, &attr, signal_thread, reinterpret_cast<void *>(cleanup));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Without the thread the signals must still end the process.
        fprintf(stderr, "signal thread error, errno is %d\n", rc);
        unblock_stop_signals();
    }
}

extern "C" void record_stop_signal(int sig)
{
    if (s_stop_sig == 0)
        s_stop_sig = sig;
}

// The check process keeps the stop signals blocked except inside its wait,
// where they only end the wait.
void catch_stop_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = record_stop_signal;
    sigfillset(&sa.sa_mask);
    for (int sig : k_stop_signals)
        sigaction(sig, &sa, nullptr);
    block_stop_signals();
}

timespec monotonic_after(long ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Time left until end, or false when it has passed.
bool time_left(const timespec &end, timespec *left)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left->tv_sec = end.tv_sec - now.tv_sec;
    left->tv_nsec = end.tv_nsec - now.tv_nsec;
    if (left->tv_nsec < 0) {
        left->tv_sec -= 1;
        left->tv_nsec += 1000000000L;
    }
    return left->tv_sec >= 0;
}

// Waits up to ms for a stop signal or the end of process pid (so the rules
// go as soon as the main process does). Returns the signal, or 0.
int wait_round(int pid, long ms)
{
    int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    pollfd pfd = {pidfd, POLLIN, 0};
    sigset_t open_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &open_mask);
    for (int sig : k_stop_signals)
        sigdelset(&open_mask, sig);
    const timespec end = monotonic_after(ms);
    timespec left;
    while (s_stop_sig == 0 && time_left(end, &left)) {
        int n = ppoll(pidfd >= 0 ? &pfd : nullptr, pidfd >= 0 ? 1 : 0, &left, &open_mask);
        if (n < 0 && errno == EINTR)
            continue; // a signal: the loop's test tells which
        break;        // the process ended, the time is up, or no wait can be made
    }
    if (pidfd >= 0)
        close(pidfd);
    return s_stop_sig;
}

// ---- the caller's streams ----

// The journal names the stream it gave a service in JOURNAL_STREAM.
bool is_journal(const struct stat &st)
{
    const char *env = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    return env && sscanf(env, "%llu:%llu", &dev, &ino) == 2 && dev == st.st_dev && ino == st.st_ino;
}

// A stream a background process may keep: the journal, or a file the
// caller chose. Terminals, pipes and sockets of the caller are let go, or
// `out=$(raz)` and `ssh host raz` would wait for the daemon to stop.
bool keep_stream(int fd, bool files_too)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return is_journal(st) || (files_too && S_ISREG(st.st_mode));
}

// Standard input always goes; standard output and error go to /dev/null
// unless they lead to a log (see keep_stream). The main process keeps no
// file on standard output: its console output belongs to the journal only.
// True when standard output still leads somewhere.
bool let_go_of_streams(bool files_on_stdout)
{
    fflush(nullptr);
    bool kept = keep_stream(STDOUT_FILENO, files_on_stdout);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        if (!kept)
            dup2(null_fd, STDOUT_FILENO);
        if (!keep_stream(STDERR_FILENO, true))
            dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    return kept;
}

// One line of text: what a report carries ends at its first line break.
std::string one_line(const char *text)
{
    std::string line(text ? text : "");
    line = line.substr(0, line.find_first_of("\r\n"));
    if (line.size() > k_line_max)
        line.resize(k_line_max);
    return line;
}

// Sends this process's one report to the launcher; later ones are dropped.
void report(char kind, const char *text)
{
    std::lock_guard<std::mutex> g(s_report_mu);
    if (s_report_fd < 0)
        return;
    std::string line(1, kind);
    if (text && *text)
        line += " " + one_line(text);
    line += "\n";
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(s_report_fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(s_report_fd);
    s_report_fd = -1;
}

// The reason of a start that ended without saying why.
std::string failure_text(const task_cfg_t *record)
{
    if (!s_fail_line.empty())
        return s_fail_line;
    if (record && record->err_text[0])
        return "The daemon stopped during its start-up (" +
               std::string(record->err_text, strnlen(record->err_text, sizeof(record->err_text))) +
               "): see the error log.";
    return "The daemon stopped during its start-up: see the error log.";
}

void detach_process()
{
    setsid();
    if (chdir("/") != 0) {
    }
    umask(022);
}

int check_started(const void *arg)
{
    auto *mem = static_cast<const process_mem_t *>(arg);
    return process_is_running(mem_load(&mem->check_pid)) == 0;
}

// Up to k_check_polls looks at the block for a live check process.
bool wait_check_process(process_mem_t *mem)
{
    for (int poll = 0; poll < k_check_polls; ++poll) {
        if (check_started(mem))
            return true;
        fputs("wait check process start.\n", stderr);
        zut_sleep_ms(k_check_poll_ms, check_started, mem);
    }
    return false;
}

[[noreturn]] void run_main_process(task_proc_t task, task_cfg_t *record, int launcher)
{
    s_role = Role::main;
    // The stop signals stay blocked (inherited from the launcher) until the
    // signal thread takes them.
    process_mem_t *mem = process_get_global_mem();
    if (!mem) {
        fputs("main process get shm mem err\n", stderr);
        report('F', "The process block cannot be attached: see the error log.");
        leave(-1);
    }
    mem_swap(&mem->main_pid, launcher, getpid()); // the launcher's claim is ours now
    // The launcher speaks to the caller; this process keeps only a log.
    // Started by hand its lines would reach nobody: they go to syslog too.
    if (!let_go_of_streams(false)) {
        openlog(nullptr, LOG_PID, LOG_DAEMON);
        dev_log_set_sink(dev_log_syslog_sink);
    }
    if (!wait_check_process(mem)) {
        fputs("check process start error\n", stderr);
        report('F', "The check process did not start: see the error log.");
        leave(0);
    }
    detach_process();
    start_signal_thread(process_cleanup_main);
    task(record);
    // A task that returns before it reported has failed; one that returns
    // later lost its check process. Either way the host is no longer
    // protected: a failure (under systemd, a restart).
    report('F', failure_text(record).c_str());
    fputs("process start error.\n", stderr);
    leave(1);
}

[[noreturn]] void run_check_process(int main_pid)
{
    s_role = Role::check;
    process_mem_t *mem = process_get_global_mem();
    if (!mem) {
        fputs("check process get shm mem error...\n", stderr);
        leave(-1);
    }
    detach_process();
    let_go_of_streams(true);
    catch_stop_signals();
    mem_store(&mem->check_pid, getpid());
    process_check(main_pid);
    leave(0); // process_check never returns
}

// Forks a daemon process that reports to the launcher through the pipe's
// write end.
pid_t fork_child(const int pipe_fds[2])
{
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        s_report_fd = pipe_fds[1];
    }
    return pid;
}

// What the launcher learnt of the start.
struct start_result {
    bool rules = false;   // the check process has the queue rules in place
    bool started = false; // the main process runs
    std::string failure;  // why the start failed; empty while it has not
};

int pending_stop_signal()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int sig : k_stop_signals)
        if (sigismember(&pending, sig))
            return sig;
    return 0;
}

// Reads the processes' reports until both said they run, one failed, both
// went silent, the time is up or a stop signal came.
start_result wait_start(int fd)
{
    start_result res;
    std::string buf;
    const timespec end = monotonic_after(k_start_wait_ms);
    timespec left;
    while (!(res.rules && res.started) && res.failure.empty()) {
        if (int sig = pending_stop_signal()) {
            res.failure = "The start was stopped by signal " + std::to_string(sig) + ".";
            break;
        }
        if (!time_left(end, &left)) {
            res.failure = "The daemon did not finish its start-up within " + std::to_string(k_start_wait_ms / 1000) +
                          " s: see the error log.";
            break;
        }
        pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, 100);
        if (n < 0 && errno != EINTR) {
            res.failure = "The daemon's start-up could not be followed: see the error log.";
            break;
        }
        if (n <= 0)
            continue;
        char chunk[256];
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            res.failure = "A daemon process ended during the start-up: see the error log.";
            break;
        }
        buf.append(chunk, static_cast<size_t>(got));
        if (buf.size() > 4 * k_line_max)
            buf.erase(0, buf.size() - 4 * k_line_max);
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
            std::string line = buf.substr(0, nl);
            if (line == "R")
                res.rules = true;
            else if (line == "S")
                res.started = true;
            else if (line.rfind("F ", 0) == 0 && res.failure.empty())
                res.failure = line.substr(2);
        }
    }
    return res;
}

// Under systemd (Type=notify): the daemon protects the host now, and its
// main process is the one to watch. Sent only after both reports, and
// waited for, so that systemd knows the main process before this launcher
// (the process it started) exits. Nothing happens without NOTIFY_SOCKET.
void notify_ready(pid_t main_pid)
{
    if (sd_notifyf(0, "READY=1\nMAINPID=%d", static_cast<int>(main_pid)) > 0)
        sd_notify_barrier(0, 5 * 1000000ULL);
}

struct pair_wait {
    pid_t main_pid, check_pid;
};

int both_gone(const void *arg)
{
    auto *w = static_cast<const pair_wait *>(arg);
    return process_is_running(w->main_pid) != 0 && (w->check_pid <= 0 || process_is_running(w->check_pid) != 0);
}

// A failed start leaves nothing: the main process is stopped, and both
// processes take their rules with them before the launcher returns.
void undo_start(pid_t main_pid, pid_t check_pid)
{
    pair_wait w = {main_pid, check_pid};
    if (process_is_running(main_pid) == 0)
        kill(main_pid, SIGTERM);
    if (zut_sleep_ms(k_gone_wait_ms, both_gone, &w) == 0) {
        kill(main_pid, SIGKILL);
        zut_sleep_ms(k_gone_wait_ms, both_gone, &w);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The one-instance check: claims the block's main id for this process with a
// compare-and-swap, so of two overlapping starts exactly one goes on, before
// any rule script runs. Stale ids are reported and replaced.
int claim_instance(process_mem_t *mem)
{
    const int32_t self = getpid();
    bool claimed = false;
    int32_t pid = 0;
    for (int tries = 0; tries < k_claim_tries && !claimed; ++tries) {
        pid = mem_load(&mem->main_pid);
        if (pid != 0 && process_is_daemon(pid) == 0)
            break;
        if (pid != 0)
            printf("A process did not exit normally. pid is %d.\n", pid);
        claimed = mem_swap(&mem->main_pid, pid, self);
    }
    if (!claimed) {
        printf("There is already a process running, pid is %d\n", pid);
        return -1;
    }
    pid = mem_load(&mem->check_pid);
    if (pid != 0) {
        if (process_is_daemon(pid) == 0) {
            printf("There is already a check process is running, pid is %d\n", pid);
            mem_swap(&mem->main_pid, self, 0);
            return -1;
        }
        printf("A process did not exit normally. pid is %d.\n", pid);
        mem_swap(&mem->check_pid, pid, 0);
    }
    return 0;
}

// How long --quit waits for the ended daemon's threads to let go of the block.
constexpr unsigned k_block_release_wait_ms = 2000;

int block_removed(const void *)
{
    return process_remove_global_mem() == 0;
}

struct quit_wait {
    process_mem_t *mem;
    int pid;
};

int daemon_gone(const void *arg)
{
    auto *w = static_cast<const quit_wait *>(arg);
    int check = mem_load(&w->mem->check_pid);
    return process_is_running(w->pid) != 0 && (check == 0 || process_is_daemon(check) != 0);
}

// --quit: ends the running daemon and waits (bounded) until both its
// processes are gone, and with them the rules, so a start may follow.
int quit_daemon(process_mem_t *mem)
{
    int pid = mem_load(&mem->main_pid);
    if (pid != 0 && process_is_daemon(pid) != 0) {
        // A stale id may name an unrelated process by now: never signal it.
        mem_swap(&mem->main_pid, pid, 0);
        pid = 0;
    }
    if (pid == 0) {
        puts("err: The voderiv process is not running.");
        // What a daemon killed without its clean-up left behind.
        dev_sys_unlink_lock_names();
        process_remove_global_mem();
        return -1;
    }
    printf("Will terminate the process. pid is %d\n", pid);
    fflush(stdout);
    kill(pid, SIGTERM);
    quit_wait w = {mem, pid};
    if (zut_sleep_ms(k_quit_wait_ms, daemon_gone, &w) == 0) {
        fprintf(stderr, "The process did not stop within %u s.\n", k_quit_wait_ms / 1000);
        return 0;
    }
    // Both processes are gone: what they leave behind goes too (the file
    // locks' names, should the main process have missed them, and the
    // block, unless a new start holds it already). The main process looks
    // gone once its first thread has exited, while its last threads may
    // still hold the block attached for a moment: give them that moment.
    dev_sys_unlink_lock_names();
    zut_sleep_ms(k_block_release_wait_ms, block_removed, nullptr);
    return 0;
}

const char k_rules_failed[] = "The queue rules could not be installed by the scripts in %s: check them and that "
                              "iptables and ip6tables work (iptables -S, ip6tables -S), then start again.";

std::string rules_failed_text()
{
    char line[k_line_max + 1];
    snprintf(line, sizeof(line), k_rules_failed, dev_sys_get_ini_path());
    return line;
}

// Foreground mode: this process is the main process; no check process.
// 0 once the task has run and stopped, -1 (with the reason printed) when
// the start failed.
int run_foreground(task_proc_t task, task_cfg_t *record, bool install_rules)
{
    s_role = Role::main;
    // A foreground run is the operator's: debug events print too.
    dev_log_set_debug(1);
    start_signal_thread(process_cleanup_main);
    if (install_rules && om_start_ip_table_rules(1) != 0) {
        std::lock_guard<std::mutex> g(s_report_mu);
        s_fail_line = rules_failed_text();
    } else {
        __atomic_store_n(&record->foreground, 1, __ATOMIC_SEQ_CST);
        task(record);
    }
    if (!begin_leaving())
        for (;;)
            pause();
    release_owned(nullptr);
    std::lock_guard<std::mutex> g(s_report_mu);
    if (s_started && s_fail_line.empty())
        return 0;
    printf("%s\n", failure_text(record).c_str());
    fflush(stdout);
    return -1;
}

bool regular_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Before anything changes: the files a start cannot do without. Fills line
// with the cause and the fix; 0 when all are there.
int check_installation(char *line, size_t cap)
{
    const std::string root = dev_sys_get_ini_path();
    for (const char *s : {"nfqueue-monitor.sh", "nfqueue-add.sh", "nfqueue-del.sh"}) {
        std::string path = root + "/" + s;
        if (!regular_file(path)) {
            snprintf(line, cap,
                     "The queue rule script %s is missing: install voderiv again (cmake --install or the "
                     "package), then start again.",
                     path.c_str());
            return -1;
        }
    }
    const std::string key = dev_sys_get_key_path();
    const std::string made_by_init[] = {get_uuid_file_name(),        key + "/dev_pri_key.pem",
                                        key + "/dev_pub_key.pem",    dev_srv_get_ini_db(),
                                        dev_srv_get_rules_db()};
    for (const std::string &path : made_by_init) {
        if (!regular_file(path)) {
            snprintf(line, cap, "%s is missing: run raz-init first.", path.c_str());
            return -1;
        }
    }
    return 0;
}

} // namespace

extern "C" {

void process_cleanup_main(int sig)
{
    s_role = Role::main;
    leave(sig);
}

void process_cleanup_check(int sig)
{
    s_role = Role::check;
    leave(sig);
}

void process_check(int pid)
{
    s_role = Role::check;
    catch_stop_signals();
    process_mem_t *mem = process_get_global_mem();
    for (;;) {
        if (pid == 0 || process_is_running(pid) != 0)
            leave(0, "stop iptables for process is ok...\n");
        if (s_check_round == 0) {
            if (om_start_ip_table_rules(0) != 0) {
                report('F', rules_failed_text().c_str());
                leave(1, "config iptables for process failed\n");
            }
            report('R', nullptr);
        } else if (iptables_check_rule() != 0) {
            // Someone removed rules (a flush of iptables): they are put
            // back at once, or the daemon ends rather than run unprotected.
            if (om_start_ip_table_rules(0) != 0)
                leave(1, "queue rules went missing and could not be put back: the daemon stops\n");
            fputs("queue rules went missing: put back\n", stderr);
        }
        pid = mem ? mem_load(&mem->main_pid) : 0;
        if (int sig = wait_round(pid, k_check_round_ms))
            process_cleanup_check(sig);
        ++s_check_round;
    }
}

void process_set_stop_hook(void (*hook)(void))
{
    s_stop_hook.store(hook);
}

void process_report_started(void)
{
    {
        std::lock_guard<std::mutex> g(s_report_mu);
        if (s_started || !s_fail_line.empty())
            return;
        s_started = true;
    }
    report('S', nullptr);
}

void process_report_failed(const char *line)
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(s_report_mu);
        if (s_started || !s_fail_line.empty())
            return;
        s_fail_line = one_line(line && *line ? line : "The daemon could not start: see the error log.");
        text = s_fail_line;
    }
    report('F', text.c_str());
}

void process_start_task(task_proc_t task, task_cfg_t *task_record)
{
    // The launcher holds the claim on the main id until the main process
    // takes it over; a stop signal meanwhile stops the start.
    s_role = Role::launcher;
    block_stop_signals();
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        puts("The daemon's start-up cannot be followed (no pipe): see the error log.");
        leave(-1);
    }
    fflush(nullptr); // nothing buffered may be written twice by the children
    const int self = getpid();
    pid_t main_pid = fork_child(fds);
    if (main_pid < 0) {
        perror("fork error");
        leave(-1);
    }
    if (main_pid == 0)
        run_main_process(task, task_record, self);
    // The check process must know the main process from its first round.
    if (process_mem_t *mem = process_get_global_mem())
        mem_swap(&mem->main_pid, self, main_pid);
    s_role = Role::none;
    pid_t check_pid = fork_child(fds);
    if (check_pid == 0)
        run_check_process(main_pid);
    close(fds[1]);
    start_result res;
    if (check_pid < 0)
        res.failure = "The check process could not be made (fork failed): see the error log.";
    else
        res = wait_start(fds[0]);
    close(fds[0]);
    if (!res.failure.empty()) {
        undo_start(main_pid, check_pid);
        printf("%s\n", res.failure.c_str());
        fflush(nullptr);
        _exit(255);
    }
    printf("main process id is %d\n", main_pid);
    puts("config iptables for process is ok...");
    fputs("main process start is ok...\n", stderr);
    fflush(nullptr);
    notify_ready(main_pid);
    _exit(0);
}

void process_set_prestart(process_prestart_fn fn)
{
    s_prestart = fn;
}

int process_main(int argc, char **argv, task_proc_t task, task_cfg_t *task_record, int kind)
{
    if (zut_run_is_root() != 0) {
        puts("Must run with root privileges.");
        return -1;
    }
    if (!task || !task_record)
        return -1;

    process_opts_t opts;
    switch (process_parse_args(argc, argv, &opts)) {
    case PROCESS_ACT_HELP:
        print_help();
        return 0;
    case PROCESS_ACT_USAGE:
        print_help();
        return -1;
    case PROCESS_ACT_BAD_CODE:
        printf("The format of the verification code does not meet the requirements (it must consist of 6 "
               "digits or uppercase and lowercase letters).");
        return -1;
    default:
        break;
    }

    // No write to a closed stream may end a daemon process (both inherit it).
    signal(SIGPIPE, SIG_IGN);

    // A start checks the installation before anything changes.
    char line[k_line_max + 1];
    if (!opts.quit && check_installation(line, sizeof(line)) != 0) {
        puts(line);
        return -1;
    }

    process_mem_t *mem = process_get_global_mem();
    if (!mem) {
        puts("get global mem error.");
        return -1;
    }
    if (opts.quit)
        return quit_daemon(mem);

    // From the claim on, a stop signal waits for this process's clean-up.
    block_stop_signals();
    if (claim_instance(mem) != 0) {
        unblock_stop_signals();
        return -1;
    }

    // A refused keys.conf would leave the daemon on the built-in keys while
    // its peers use the installation's own: refuse to start instead.
    char keys_err[512] = "";
    if (zut_keys_check(keys_err, sizeof(keys_err)) != 0) {
        printf("%s\n", keys_err);
        mem_swap(&mem->main_pid, getpid(), 0);
        unblock_stop_signals();
        return -1;
    }

    // What must hold before the daemon's processes exist (the entry's
    // check), so the operator reads why it does not.
    char pre_err[512] = "";
    if (s_prestart && s_prestart(pre_err, sizeof(pre_err)) != 0) {
        printf("%s\n", pre_err);
        mem_swap(&mem->main_pid, getpid(), 0);
        unblock_stop_signals();
        return -1;
    }

    mem_store(&mem->kind, kind);
    if (opts.has_code)
        memcpy(task_record->auth_code, opts.code, sizeof(task_record->auth_code));

    if (!opts.debug)
        process_start_task(task, task_record); // never returns here
    return run_foreground(task, task_record, !opts.use_ko);
}

} // extern "C"

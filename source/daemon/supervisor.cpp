#include "supervisor.h"

#include "dev_path.h"
#include "server_code.h"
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
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

extern char **environ;

namespace {

constexpr int k_opt_quit = 0x100;
constexpr int k_opt_use_ko = 0x101;
constexpr int k_rule_rows = 3;
constexpr int k_check_polls = 6;
constexpr unsigned k_check_poll_ms = 500;
constexpr long k_check_round_ms = 3000;
constexpr unsigned k_refresh_rounds = 5;
// How long the launcher waits for both processes to let go of its streams.
constexpr int k_launch_wait_ms = 5000;
// How long --quit waits for both processes to end.
constexpr unsigned k_quit_wait_ms = 10000;
constexpr int k_claim_tries = 8;
constexpr int k_block_tries = 3;

// Every signal that stops a daemon process: a dropped session (SIGHUP) and
// SIGQUIT end it as cleanly as SIGTERM and SIGINT.
constexpr int k_stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

const char *const k_script_monitor = "nfqueue-monitor.sh";
const char *const k_script_add = "nfqueue-add.sh";
const char *const k_script_del = "nfqueue-del.sh";

const struct option s_long_options[] = {
    {"auth", required_argument, nullptr, 'a'},
    {"debug", no_argument, nullptr, 'd'},
    {"quit", no_argument, nullptr, k_opt_quit},
    {"help", no_argument, nullptr, 'h'},
    {"use-ko", no_argument, nullptr, k_opt_use_ko},
    {nullptr, 0, nullptr, 0},
};

std::mutex s_mem_lock;
process_mem_t *s_p_mem = nullptr; // attached once; a fork inherits the mapping

// What this process is in the daemon, which decides what its clean-up
// removes: the launcher owns the main id until it hands it to the main
// process; the main process (also the foreground one) owns the main id and
// reads the queues; the check process owns the check id. Both daemon
// processes remove the rules on their way out: once either is gone, the
// queues have no reader or soon will have none.
enum class Role { none, launcher, main, check };
Role s_role = Role::none;
std::atomic<bool> s_leaving{false};

// Write end of the launcher's pipe: closed once this process has let go of
// the caller's streams.
int s_release_fd = -1;

process_prestart_fn s_prestart = nullptr; // set by the entry

// The check process's round counter lives as long as the process.
unsigned s_check_round = 0;

// A stop signal taken by the check process's wait.
volatile sig_atomic_t s_stop_sig = 0;

// The block is written by other processes: every access is atomic.
int32_t mem_load(const int32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}

void mem_store(int32_t *field, int32_t value)
{
    __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}

// Replaces a process id only while it still holds the expected value.
bool mem_swap(int32_t *field, int32_t expected, int32_t value)
{
    return __atomic_compare_exchange_n(field, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_stop_signals)
        sigaddset(&set, sig);
    return set;
}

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

// ---- scripts ----

// The shell must read the path as one word whatever the root holds.
std::string shell_quote(const char *text)
{
    std::string out = "'";
    for (const char *p = text; *p; ++p) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += "'";
    return out;
}

// The shell by its full path: an inherited PATH must not choose it.
int run_script(const char *name)
{
    std::string path = std::string(dev_sys_get_ini_path()) + "/" + name;
    std::string cmd = "/bin/sh " + shell_quote(path.c_str());
    return exe_shell_cmd(cmd.c_str());
}

// ---- processes ----

bool read_small_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return true;
}

bool is_zombie(int pid)
{
    char path[64], stat[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (!read_small_file(path, stat, sizeof(stat)))
        return false;
    // The name may hold spaces and parentheses; the state follows the last ')'.
    const char *p = strrchr(stat, ')');
    return p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X');
}

bool daemon_name(const char *name)
{
    return strcmp(name, "raz") == 0 || strcmp(name, "raz-server") == 0;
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
// Then the launcher is told, so it can return to its caller.
void let_go_of_streams(bool files_on_stdout)
{
    fflush(nullptr);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        if (!keep_stream(STDOUT_FILENO, files_on_stdout))
            dup2(null_fd, STDOUT_FILENO);
        if (!keep_stream(STDERR_FILENO, true))
            dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    if (s_release_fd >= 0) {
        close(s_release_fd);
        s_release_fd = -1;
    }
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
        leave(-1);
    }
    mem_swap(&mem->main_pid, launcher, getpid()); // the launcher's claim is ours now
    if (!wait_check_process(mem)) {
        fputs("check process start error\n", stderr);
        leave(0);
    }
    detach_process();
    start_signal_thread(process_cleanup_main);
    fputs("main process start is ok...\n", stderr);
    let_go_of_streams(false);
    task(record);
    fputs("process start error.\n", stderr);
    leave(0);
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
    catch_stop_signals();
    mem_store(&mem->check_pid, getpid());
    process_check(main_pid);
    leave(0); // process_check never returns
}

// Waits until both processes have let go of the launcher's streams (the
// pipe's last write end closes), at most k_launch_wait_ms.
void wait_released(int fd)
{
    if (fd < 0)
        return;
    const timespec end = monotonic_after(k_launch_wait_ms);
    timespec left;
    char buf[16];
    while (time_left(end, &left)) {
        pollfd pfd = {fd, POLLIN, 0};
        int ms = static_cast<int>(left.tv_sec * 1000 + left.tv_nsec / 1000000) + 1;
        int n = poll(&pfd, 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || read(fd, buf, sizeof(buf)) <= 0)
            break;
    }
    close(fd);
}

// Forks a daemon process that tells the launcher through the pipe's write
// end when it has let go of the launcher's streams.
pid_t fork_child(const int released[2])
{
    pid_t pid = fork();
    if (pid == 0) {
        if (released[0] >= 0)
            close(released[0]);
        s_release_fd = released[1];
    }
    return pid;
}

// A stop signal that reached the launcher during the start is meant for the
// daemon.
void pass_on_stop_signal(pid_t main_pid)
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int sig : k_stop_signals) {
        if (sigismember(&pending, sig)) {
            kill(main_pid, SIGTERM);
            return;
        }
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
        return -1;
    }
    printf("Will terminate the process. pid is %d\n", pid);
    fflush(stdout);
    kill(pid, SIGTERM);
    quit_wait w = {mem, pid};
    if (zut_sleep_ms(k_quit_wait_ms, daemon_gone, &w) == 0)
        fprintf(stderr, "The process did not stop within %u s.\n", k_quit_wait_ms / 1000);
    return 0;
}

// Foreground mode: this process is the main process; no check process.
int run_foreground(task_proc_t task, task_cfg_t *record, bool install_rules)
{
    s_role = Role::main;
    start_signal_thread(process_cleanup_main);
    if (install_rules)
        om_start_ip_table_rules(1);
    __atomic_store_n(&record->foreground, 1, __ATOMIC_SEQ_CST);
    task(record);
    if (!begin_leaving())
        for (;;)
            pause();
    release_owned(nullptr);
    return 0;
}

} // namespace

extern "C" {

void print_help(void)
{
    puts("Usage: raz [options]");
    puts("Options:");
    puts("  -a, --auth [auth-code]    Allows you to specify a registration auth code.");
    puts("  -d, --debug               Start process in debugging mode.");
    puts("  --quit                    Stop the currently running process.");
    puts("  -h, --help                Show help information.");
}

int process_parse_args(int argc, char **argv, process_opts_t *opts)
{
    if (!opts)
        return PROCESS_ACT_USAGE;
    memset(opts, 0, sizeof(*opts));
    optind = 0; // full re-initialisation, so the parser can run more than once
    int c;
    while ((c = getopt_long(argc, argv, "a:dh", s_long_options, nullptr)) != -1) {
        switch (c) {
        case 'a':
            snprintf(opts->code, sizeof(opts->code), "%s", optarg);
            if (server_check_auth_code(opts->code) != 0) {
                opts->has_code = 0;
                opts->action = PROCESS_ACT_BAD_CODE;
                return opts->action;
            }
            opts->has_code = 1;
            break;
        case 'd':
            opts->debug = 1;
            break;
        case 'h':
            opts->action = PROCESS_ACT_HELP;
            return opts->action;
        case k_opt_quit:
            opts->quit = 1;
            break;
        case k_opt_use_ko:
            opts->use_ko = 1;
            break;
        default:
            opts->action = PROCESS_ACT_USAGE;
            return opts->action;
        }
    }
    opts->action = PROCESS_ACT_RUN;
    return opts->action;
}

// A block anyone but root could have made or may write would let that user
// steer signals and the one-instance check. Root replaces such a block.
static bool root_only(const struct shmid_ds &ds)
{
    return ds.shm_perm.uid == 0 && ds.shm_perm.cuid == 0 && (ds.shm_perm.mode & 022) == 0 &&
           ds.shm_segsz >= sizeof(process_mem_t);
}

// The block's segment: the existing one when it is root's alone, else a
// fresh one.
static int open_block(key_t key)
{
    for (int attempt = 0; attempt < k_block_tries; ++attempt) {
        int id = shmget(key, 0, 0);
        if (id < 0) {
            if (errno != ENOENT) {
                fprintf(stderr, "get shm mem error, errno is %d.\n", errno);
                return -1;
            }
            fputs("create shm mem.\n", stderr);
            id = shmget(key, sizeof(process_mem_t), IPC_CREAT | IPC_EXCL | 0644);
            if (id >= 0)
                return id;
            if (errno == EEXIST)
                continue; // made by someone else meanwhile: judge that one
            perror("create shm mem error.");
            return -1;
        }
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            fprintf(stderr, "get shm mem error, errno is %d.\n", errno);
            return -1;
        }
        if (root_only(ds))
            return id;
        fprintf(stderr, "shm mem is not root's alone (owner %u, creator %u, mode %03o, size %zu), remove it.\n",
                static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid),
                static_cast<unsigned>(ds.shm_perm.mode & 0777), static_cast<size_t>(ds.shm_segsz));
        if (shmctl(id, IPC_RMID, nullptr) != 0) {
            fprintf(stderr, "remove shm mem error, errno is %d.\n", errno);
            return -1;
        }
    }
    fprintf(stderr, "get shm mem error, errno is %d.\n", EEXIST);
    return -1;
}

process_mem_t *process_get_global_mem(void)
{
    std::lock_guard<std::mutex> g(s_mem_lock);
    if (s_p_mem)
        return s_p_mem;
    key_t key = ftok(dev_sys_get_key_path(), PROCESS_SHM_PROJ_ID);
    if (key == -1) {
        perror("get shm key error.\n");
        return nullptr;
    }
    int id = open_block(key);
    if (id < 0)
        return nullptr;
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        fprintf(stderr, "shmat mem error, errno is %d", errno);
        return nullptr;
    }
    s_p_mem = static_cast<process_mem_t *>(p);
    return s_p_mem;
}

int process_is_running(int pid)
{
    if (pid <= 0)
        return -1;
    if (kill(pid, 0) != 0 && errno != EPERM)
        return -1;
    // A dead process nobody has reaped yet is not running.
    return is_zombie(pid) ? -1 : 0;
}

int process_main_check(int pid)
{
    return process_is_running(pid);
}

int process_is_daemon(int pid)
{
    if (process_is_running(pid) != 0)
        return -1;
    char path[64], buf[4096];
    snprintf(path, sizeof(path), "/proc/%d/exe", pid);
    ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    if (n > 0) {
        buf[n] = '\0';
        const char *deleted = " (deleted)";
        size_t dl = strlen(deleted);
        if (static_cast<size_t>(n) > dl && strcmp(buf + n - dl, deleted) == 0)
            buf[n - dl] = '\0';
        const char *base = strrchr(buf, '/');
        return daemon_name(base ? base + 1 : buf) ? 0 : -1;
    }
    // Any user may name a process "raz" (prctl): the name counts only when
    // the program file cannot be told.
    snprintf(path, sizeof(path), "/proc/%d/comm", pid);
    if (read_small_file(path, buf, sizeof(buf))) {
        buf[strcspn(buf, "\n")] = '\0';
        if (daemon_name(buf))
            return 0;
    }
    return -1;
}

int exe_shell_cmd(const char *command)
{
    if (!command)
        return -1;
    // Spawned rather than system(): the script must not inherit the blocked
    // stop signals or an ignored SIGPIPE, and no process-wide signal
    // disposition may change while other threads run.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dflt;
    sigemptyset(&none);
    dflt = stop_signals();
    sigaddset(&dflt, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "sh", arg1[] = "-c";
    char *argv[] = {arg0, arg1, const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    if (rc == 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                rc = -1;
                break;
            }
        }
    }
    if (rc != 0) {
        printf("system() call error: %s\n", command);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        printf("shell call error: signal %d\n", WTERMSIG(status));
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("shell call error: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return -1;
    }
    return 0;
}

int iptables_check_rule(void)
{
    return run_script(k_script_monitor);
}

int iptables_add_rule(void)
{
    return run_script(k_script_add);
}

int iptables_del_rule(void)
{
    return run_script(k_script_del);
}

int om_start_ip_table_rules(int debug)
{
    (void)debug;
    // Rules in place are left alone: deleting them first would leave the
    // host unfiltered until the add. The add script adds only what is missing.
    for (int row = 0; row < k_rule_rows; ++row) {
        if (iptables_check_rule() == 0)
            continue;
        iptables_add_rule();
    }
    return 0;
}

int om_stop_ip_table_rules(int debug)
{
    (void)debug;
    for (int row = 0; row < k_rule_rows; ++row)
        iptables_del_rule();
    return 0;
}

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
        if (s_check_round % k_refresh_rounds == 0) {
            om_start_ip_table_rules(0);
            if (s_check_round == 0) {
                printf("config iptables for process is ok...\n");
                let_go_of_streams(true);
            }
        }
        pid = mem ? mem_load(&mem->main_pid) : 0;
        if (int sig = wait_round(pid, k_check_round_ms))
            process_cleanup_check(sig);
        ++s_check_round;
    }
}

void process_start_task(task_proc_t task, task_cfg_t *task_record)
{
    // The launcher holds the claim on the main id until the main process
    // takes it over; a stop signal meanwhile waits and is passed on.
    s_role = Role::launcher;
    block_stop_signals();
    int released[2] = {-1, -1};
    if (pipe2(released, O_CLOEXEC) != 0)
        released[0] = released[1] = -1;
    fflush(nullptr); // nothing buffered may be written twice by the children
    const int self = getpid();
    pid_t main_pid = fork_child(released);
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
    printf("main process id is %d\n", main_pid);
    fflush(stdout);
    pid_t check_pid = fork_child(released);
    if (check_pid < 0)
        _exit(-1); // the main process finds no check process and leaves
    if (check_pid == 0)
        run_check_process(main_pid);
    if (released[1] >= 0)
        close(released[1]);
    wait_released(released[0]);
    pass_on_stop_signal(main_pid);
    fflush(nullptr);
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

#include "process.h"

#include "dev_path.h"
#include "server_code.h"
#include "zut.h"
#include "zut_keys.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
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
constexpr long k_check_poll_ms = 500;
constexpr long k_check_round_ms = 3000;
constexpr unsigned k_refresh_rounds = 5;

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

// The check process's round counter lives as long as the process.
unsigned s_check_round = 0;

// The block is written by other processes: every access is atomic.
int32_t mem_load(const int32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}

void mem_store(int32_t *field, int32_t value)
{
    __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}

// Clears a process id only while it still names the given process.
void mem_clear_if(int32_t *field, int32_t pid)
{
    __atomic_compare_exchange_n(field, &pid, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void block_stop_signals()
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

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

// SIGTERM and SIGINT are taken by one thread, outside signal context, so the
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
        sigset_t set = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

// Sleeps up to ms and returns the stop signal that arrived, or 0. The
// signals must be blocked in the calling thread.
int wait_stop_signal(long ms)
{
    sigset_t set = stop_signals();
    struct timespec now, end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += (ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec left = {end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0)
            return 0;
        int sig = sigtimedwait(&set, nullptr, &left);
        if (sig > 0)
            return sig;
        if (errno == EAGAIN)
            return 0;
    }
}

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

int run_script(const char *name)
{
    std::string path = std::string(dev_sys_get_ini_path()) + "/" + name;
    std::string cmd = "sh " + shell_quote(path.c_str());
    return exe_shell_cmd(cmd.c_str());
}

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

// Points descriptor 1 at /dev/null so no later file or socket can take it
// and receive console output.
void stdout_to_null()
{
    fflush(stdout);
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    if (fd != STDOUT_FILENO) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

void detach_process()
{
    setsid();
    if (chdir("/") != 0) {
    }
    umask(022);
}

[[noreturn]] void run_main_process(task_proc_t task, task_cfg_t *record)
{
    // A stop signal that arrives before the signal thread runs waits for it.
    block_stop_signals();
    process_mem_t *mem = process_get_global_mem();
    if (!mem) {
        fputs("main process get shm mem err\n", stderr);
        exit(-1);
    }
    int poll = 0;
    for (; poll < k_check_polls; ++poll) {
        if (process_is_running(mem_load(&mem->check_pid)) == 0)
            break;
        fputs("wait check process start.\n", stderr);
        sleep_ms(k_check_poll_ms);
    }
    if (poll == k_check_polls) {
        fputs("check process start error\n", stderr);
        exit(0);
    }
    detach_process();
    stdout_to_null();
    start_signal_thread(process_cleanup_main);
    fputs("main process start is ok...\n", stderr);
    mem_store(&mem->main_pid, getpid());
    task(record);
    mem_clear_if(&mem->main_pid, getpid());
    // The check process may be gone already: no rule may outlive the reader.
    om_stop_ip_table_rules(0);
    fputs("process start error.\n", stderr);
    fflush(nullptr);
    _exit(0);
}

[[noreturn]] void run_check_process(int main_pid)
{
    block_stop_signals(); // taken by the waits of process_check
    process_mem_t *mem = process_get_global_mem();
    if (!mem) {
        fputs("check process get shm mem error...\n", stderr);
        exit(-1);
    }
    detach_process();
    mem_store(&mem->check_pid, getpid());
    process_check(main_pid);
    _exit(0);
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
    int id = shmget(key, sizeof(process_mem_t), 0644);
    if (id < 0) {
        if (errno != ENOENT) {
            fprintf(stderr, "get shm mem error, errno is %d.\n", errno);
            return nullptr;
        }
        fputs("create shm mem.\n", stderr);
        id = shmget(key, sizeof(process_mem_t), IPC_CREAT | 0644);
        if (id < 0) {
            perror("create shm mem error.");
            return nullptr;
        }
    }
    // Only a root-only block may steer signals and instance checks.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        fprintf(stderr, "get shm mem error, errno is %d.\n", errno);
        return nullptr;
    }
    if (ds.shm_perm.uid != 0 || ds.shm_perm.cuid != 0 || (ds.shm_perm.mode & 022) != 0 ||
        ds.shm_segsz < sizeof(process_mem_t)) {
        fputs("shm mem is not owned by root or is writable by others.\n", stderr);
        return nullptr;
    }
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
    // stop signals, and no process-wide signal disposition may change while
    // other threads run.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGTERM);
    sigaddset(&dflt, SIGINT);
    sigaddset(&dflt, SIGQUIT);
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
    if (process_mem_t *mem = process_get_global_mem())
        mem_clear_if(&mem->main_pid, getpid());
    om_stop_ip_table_rules(0);
    fflush(nullptr);
    _exit(sig);
}

void process_cleanup_check(int sig)
{
    if (process_mem_t *mem = process_get_global_mem())
        mem_clear_if(&mem->check_pid, getpid());
    om_stop_ip_table_rules(0);
    fflush(nullptr);
    _exit(sig);
}

void process_check(int pid)
{
    block_stop_signals();
    process_mem_t *mem = process_get_global_mem();
    for (;;) {
        if (pid == 0 || process_is_running(pid) != 0) {
            om_stop_ip_table_rules(0);
            fputs("stop iptables for process is ok...\n", stderr);
            if (mem)
                mem_clear_if(&mem->check_pid, getpid());
            fflush(nullptr);
            _exit(0);
        }
        if (s_check_round % k_refresh_rounds == 0) {
            om_start_ip_table_rules(0);
            if (s_check_round == 0) {
                printf("config iptables for process is ok...\n");
                fflush(stdout);
            }
        }
        pid = mem ? mem_load(&mem->main_pid) : 0;
        if (int sig = wait_stop_signal(k_check_round_ms))
            process_cleanup_check(sig);
        ++s_check_round;
    }
}

void process_start_task(task_proc_t task, task_cfg_t *task_record)
{
    fflush(nullptr); // nothing buffered may be written twice by the children
    pid_t main_pid = fork();
    if (main_pid < 0) {
        perror("fork error");
        exit(-1);
    }
    if (main_pid == 0)
        run_main_process(task, task_record);

    printf("main process id is %d\n", main_pid);
    fflush(stdout);
    // The check process must know the main process from its first round.
    if (process_mem_t *mem = process_get_global_mem())
        mem_store(&mem->main_pid, main_pid);
    pid_t check_pid = fork();
    if (check_pid < 0)
        exit(-1);
    if (check_pid == 0)
        run_check_process(main_pid);
    sleep_ms(1000);
    exit(0);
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

    process_mem_t *mem = process_get_global_mem();
    if (!mem) {
        puts("get global mem error.");
        return -1;
    }

    if (opts.quit) {
        int pid = mem_load(&mem->main_pid);
        if (pid != 0 && process_is_daemon(pid) != 0) {
            // A stale id may name an unrelated process by now: never signal it.
            mem_clear_if(&mem->main_pid, pid);
            pid = 0;
        }
        if (pid == 0) {
            puts("err: The voderiv process is not running.");
            return -1;
        }
        printf("Will terminate the process. pid is %d\n", pid);
        kill(pid, SIGTERM);
        return 0;
    }

    int pid = mem_load(&mem->main_pid);
    if (pid != 0) {
        if (process_is_daemon(pid) == 0) {
            printf("There is already a process running, pid is %d\n", pid);
            return -1;
        }
        printf("A process did not exit normally. pid is %d.\n", pid);
        mem_clear_if(&mem->main_pid, pid);
    }
    pid = mem_load(&mem->check_pid);
    if (pid != 0) {
        if (process_is_daemon(pid) == 0) {
            printf("There is already a check process is running, pid is %d\n", pid);
            return -1;
        }
        printf("A process did not exit normally. pid is %d.\n", pid);
        mem_clear_if(&mem->check_pid, pid);
    }

    // A refused keys.conf would leave the daemon on the built-in keys while
    // its peers use the installation's own: refuse to start instead.
    char keys_err[512] = "";
    if (zut_keys_check(keys_err, sizeof(keys_err)) != 0) {
        printf("%s\n", keys_err);
        return -1;
    }

    mem_store(&mem->kind, kind);
    if (opts.has_code)
        memcpy(task_record->auth_code, opts.code, sizeof(task_record->auth_code));

    if (!opts.debug) {
        process_start_task(task, task_record);
        return 0;
    }

    start_signal_thread(process_cleanup_main);
    if (!opts.use_ko)
        om_start_ip_table_rules(1);
    __atomic_store_n(&task_record->foreground, 1, __ATOMIC_SEQ_CST);
    mem_store(&mem->main_pid, getpid());
    task(task_record);
    om_stop_ip_table_rules(1);
    mem_clear_if(&mem->main_pid, getpid());
    return 0;
}

} // extern "C"

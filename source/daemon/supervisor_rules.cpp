// The queue-rule scripts: run from the installation root by the full path
// of the shell, never through the caller's signal state. They keep the
// rules of both families (iptables and ip6tables); on a kernel without
// IPv6 only those of IPv4, which the start says in one line.
#include "supervisor.h"
#include "supervisor_private.h"

#include "dev_path.h"
#include "queue_rules.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>

#include <string>

extern char **environ;

namespace {

constexpr int k_rule_rows = 3;

const char *const k_script_monitor = "nfqueue-monitor.sh";
const char *const k_script_add = "nfqueue-add.sh";
const char *const k_script_del = "nfqueue-del.sh";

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

// The scripts' own test: the kernel has IPv6 when it shows its settings.
const char *const k_ipv6_conf = "/proc/sys/net/ipv6/conf";
std::atomic<bool> s_ipv6_said{false};

bool ipv6_present()
{
    struct stat st;
    return stat(k_ipv6_conf, &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs command with sh -c: 0 and its wait status in *status, or -1 when
// it could not be started (said on standard output).
int spawn_shell(const char *command, int *status)
{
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
    *status = 0;
    if (rc == 0) {
        while (waitpid(pid, status, 0) < 0) {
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
    return 0;
}

// The shell by its full path: an inherited PATH must not choose it.
std::string script_command(const char *name)
{
    std::string path = std::string(dev_sys_get_ini_path()) + "/" + name;
    return "/bin/sh " + shell_quote(path.c_str()) + queue_rules_script_args();
}

int run_script(const char *name)
{
    return exe_shell_cmd(script_command(name).c_str());
}
} // namespace

extern "C" {

int exe_shell_cmd(const char *command)
{
    if (!command)
        return -1;
    int status = 0;
    if (spawn_shell(command, &status) != 0)
        return -1;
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
    // The monitor answers with its status: 1 says a rule is missing, which
    // is what every start finds first, not a failure to report.
    int status = 0;
    if (spawn_shell(script_command(k_script_monitor).c_str(), &status) != 0)
        return -1;
    if (WIFSIGNALED(status)) {
        printf("shell call error: signal %d\n", WTERMSIG(status));
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
            printf("shell call error: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return -1;
    }
    return 0;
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
    bool present = false;
    for (int row = 0; row < k_rule_rows; ++row) {
        present = iptables_check_rule() == 0;
        if (!present)
            iptables_add_rule();
    }
    // The last add is judged by one more look.
    if (!present)
        present = iptables_check_rule() == 0;
    if (present && !ipv6_present() && !s_ipv6_said.exchange(true)) {
        fputs("IPv6 is off in this kernel: queue rules for IPv4 only.\n", stderr);
        fflush(stderr);
    }
    return present ? 0 : -1;
}

int om_stop_ip_table_rules(int debug)
{
    (void)debug;
    for (int row = 0; row < k_rule_rows; ++row)
        iptables_del_rule();
    return 0;
}

} // extern "C"

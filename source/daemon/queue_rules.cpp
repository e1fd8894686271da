/*
 * Reports whether the daemon's firewall queue rules are installed by running shell commands and
 * turning their exit statuses into QRULES_* values. shell_status spawns /bin/sh -c with output
 * discarded and a clean signal state, then waits for the child's exit code. queue_rules_state asks
 * the monitor script for IPv4 and an ip6tables listing for IPv6. When a probe has been stored,
 * queue_rules_state calls the probe instead and runs no commands. queue_rules_script_args supplies
 * the loop-count suffix that script command lines carry.
 */
#include "queue_rules.h"

#include "dev_path.h"
#include "nf_core.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

extern char **environ;

namespace {

// Set by queue_rules_set_probe; atomic so it can be swapped while another thread is inside
// queue_rules_state. Null means ask the firewall.
std::atomic<void (*)(int *, int *)> s_probe{nullptr};

// Exit status of /bin/sh -c command with its output discarded, or -1.
int shell_status(const std::string &command)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dflt;
    sigemptyset(&none);
    sigfillset(&dflt);
    // The child starts with no blocked signals and every signal at its default action, whatever
    // the daemon itself blocks or ignores.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "sh", arg1[] = "-c";
    // posix_spawn takes non-const argv; command outlives the call, so its buffer stays valid.
    char *argv[] = {arg0, arg1, const_cast<char *>(command.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    // Retries when a signal interrupts the wait; any other wait failure gives -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A shell killed by a signal also gives -1, which reads as unknown.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int state_of(int status)
{
    // Exit 0 gives PRESENT, exit 1 gives ABSENT, and exit 2 or -1 gives UNKNOWN.
    return status == 0 ? QRULES_PRESENT : status == 1 ? QRULES_ABSENT : QRULES_UNKNOWN;
}

} // namespace

extern "C" {

void queue_rules_state(int *v4, int *v6)
{
    if (void (*fn)(int *, int *) = s_probe.load()) {
        fn(v4, v6);
        return;
    }
    // The monitor script exits 0 when all rules are there, 1 when one is
    // missing; a script that cannot run says nothing about the rules.
    std::string monitor = std::string(dev_sys_get_ini_path()) + "/nfqueue-monitor.sh";
    // An unreadable script gives -1 (unknown) without spawning. The quoted path is followed by the
    // loop-count suffix, for example " 4".
    int s4 = access(monitor.c_str(), R_OK) == 0 ? shell_status("/bin/sh '" + monitor + "'" + queue_rules_script_args())
                                                : -1;
    // Exit 2 when ip6tables is missing or its listing fails, so IPv6 reads unknown rather than
    // absent. grep -q exits 0 on a matching NFQUEUE rule and 1 on none.
    int s6 = shell_status("PATH=/usr/sbin:/usr/bin:/sbin:/bin; command -v ip6tables >/dev/null || exit 2; "
                          "r=$(ip6tables -w -S 2>/dev/null) || exit 2; "
                          "printf '%s\\n' \"$r\" | grep -q -- '-j NFQUEUE --queue-\\(num 1[68]\\|balance 1[68]00:\\)'");
    if (v4)
        *v4 = state_of(s4);
    if (v6)
        *v6 = state_of(s6);
}

const char *queue_rules_script_args(void)
{
    // One loop: the scripts run without arguments, as they always did.
    thread_local char args[16];
    unsigned n = nf_queue_workers();
    // With four workers the buffer holds " 4". The pointer stays valid until the same thread calls
    // again.
    if (n <= 1)
        return "";
    snprintf(args, sizeof(args), " %u", n);
    return args;
}

void queue_rules_set_probe(void (*fn)(int *v4, int *v6))
{
    s_probe.store(fn);
}

} // extern "C"

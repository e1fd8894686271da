/*
 * Tests the supervisor's command-line parsing and early exits, the shell runner's exit reports and
 * signal state, and process liveness and daemon identity as read from /proc. It also covers the
 * queue-rule scripts that start and stop call, and the task-thread start handshake. Root-only
 * cases fork children that unshare the IPC namespace and point the installation root at a
 * temporary directory, so the shared process block they create disappears with them. Fake scripts
 * log each call to a file, and the tests compare those logs and the last printed line to see what
 * a start or stop did. Nested children and a subreaper reap every process a case starts.
 */
#include "dev_path.h"
#include "in_child.h"
#include "supervisor.h"
#include "server_main_task.h"
#include "temp_install.h"

#include "zut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/prctl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The exact text the help and usage paths print to standard output.
const char *const k_usage = "Usage: raz [options]\n"
                            "Options:\n"
                            "  -a, --auth [auth-code]    Allows you to specify a registration auth code.\n"
                            "  -d, --debug               Start process in debugging mode.\n"
                            "  --quit                    Stop the currently running process.\n"
                            "  -h, --help                Show help information.\n";

// Printed when -a is given anything but six ASCII letters or digits.
const char *const k_bad_code = "The format of the verification code does not meet the requirements (it must "
                               "consist of 6 digits or uppercase and lowercase letters).";

// argv as getopt_long wants it: mutable and null-terminated.
struct Argv {
    // words owns the strings and ptrs points into them. Both are filled once in the constructor
    // and never change, so the pointers stay valid.
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> args) : words(std::move(args))
    {
        // getopt_long expects the program name in argv[0], so it is put in front of the arguments.
        words.insert(words.begin(), "raz");
        for (auto &w : words)
            ptrs.push_back(w.data());
        // The terminating null is not counted by argc().
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
};

using vrtest::read_file;

// Long options accept unique prefixes such as "--de". With several -a options, the last one wins.
// For help and usage rows, only the action is checked.
TEST(ProcessParse, Table)
{
    struct Case {
        std::vector<std::string> args;
        int action;
        int debug, use_ko, quit, has_code;
        const char *code;
    } cases[] = {
        {{}, PROCESS_ACT_RUN, 0, 0, 0, 0, ""},
        {{"-d"}, PROCESS_ACT_RUN, 1, 0, 0, 0, ""},
        {{"--debug", "--use-ko"}, PROCESS_ACT_RUN, 1, 1, 0, 0, ""},
        {{"--de", "--use"}, PROCESS_ACT_RUN, 1, 1, 0, 0, ""},
        {{"--quit"}, PROCESS_ACT_RUN, 0, 0, 1, 0, ""},
        {{"--qu"}, PROCESS_ACT_RUN, 0, 0, 1, 0, ""},
        {{"-a", "Ab3dE9"}, PROCESS_ACT_RUN, 0, 0, 0, 1, "Ab3dE9"},
        {{"-a012345"}, PROCESS_ACT_RUN, 0, 0, 0, 1, "012345"},
        {{"--auth=zzzzzz", "-d"}, PROCESS_ACT_RUN, 1, 0, 0, 1, "zzzzzz"},
        {{"--au", "ABCDEF"}, PROCESS_ACT_RUN, 0, 0, 0, 1, "ABCDEF"},
        {{"-a", "AAAAAA", "-a", "BBBBBB"}, PROCESS_ACT_RUN, 0, 0, 0, 1, "BBBBBB"},
        {{"-h"}, PROCESS_ACT_HELP, 0, 0, 0, 0, ""},
        {{"--he"}, PROCESS_ACT_HELP, 0, 0, 0, 0, ""},
        {{"-x"}, PROCESS_ACT_USAGE, 0, 0, 0, 0, ""},
        {{"--nope"}, PROCESS_ACT_USAGE, 0, 0, 0, 0, ""},
        {{"-a"}, PROCESS_ACT_USAGE, 0, 0, 0, 0, ""},
        {{"-u"}, PROCESS_ACT_USAGE, 0, 0, 0, 0, ""}, // --use-ko has no short form
        // The first option that ends the run wins, in command-line order.
        {{"-h", "-x"}, PROCESS_ACT_HELP, 0, 0, 0, 0, ""},
        {{"-x", "-h"}, PROCESS_ACT_USAGE, 0, 0, 0, 0, ""},
        {{"-a", "bad", "-h"}, PROCESS_ACT_BAD_CODE, 0, 0, 0, 0, ""},
        {{"-h", "-a", "bad"}, PROCESS_ACT_HELP, 0, 0, 0, 0, ""},
        {{"-d", "-a", "bad", "-x"}, PROCESS_ACT_BAD_CODE, 1, 0, 0, 0, ""},
        {{"-a", "AAAAAA", "-a", "bad"}, PROCESS_ACT_BAD_CODE, 0, 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        std::string label;
        for (const auto &w : c.args)
            label += w + " ";
        process_opts_t o;
        // Unknown options make getopt print to standard error, so its output is captured and
        // dropped.
        testing::internal::CaptureStderr(); // getopt's own complaints
        int rc = process_parse_args(a.argc(), a.argv(), &o);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.action) << label;
        EXPECT_EQ(o.action, c.action) << label;
        if (c.action == PROCESS_ACT_HELP || c.action == PROCESS_ACT_USAGE)
            continue;
        EXPECT_EQ(o.debug, c.debug) << label;
        EXPECT_EQ(o.use_ko, c.use_ko) << label;
        EXPECT_EQ(o.quit, c.quit) << label;
        EXPECT_EQ(o.has_code, c.has_code) << label;
        if (c.has_code) {
            EXPECT_STREQ(o.code, c.code) << label;
        }
    }
}

// A code must be exactly six ASCII letters or digits. "abcd\xc3\xa9" is six bytes but only five
// characters and is refused, and so are three two-byte letters.
TEST(ProcessParse, CodeRules)
{
    struct Case {
        std::string code;
        bool ok;
    } cases[] = {
        {"123456", true},
        {"abcdef", true},
        {"ABCDEF", true},
        {"a1B2c3", true},
        {"12345", false},
        {"1234567", false},
        {"", false},
        {"12345-", false},
        {"12 456", false},
        {"abcd\xc3\xa9", false}, // five characters, one of them not ASCII
        {"\xc3\xa9\xc3\xa9\xc3\xa9", false},
        {std::string(40, 'a'), false},
    };
    for (const auto &c : cases) {
        Argv a({"-a", c.code});
        process_opts_t o;
        testing::internal::CaptureStderr();
        int rc = process_parse_args(a.argc(), a.argv(), &o);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.ok ? PROCESS_ACT_RUN : PROCESS_ACT_BAD_CODE) << c.code;
        EXPECT_EQ(o.has_code, c.ok ? 1 : 0) << c.code;
    }
}

TEST(ProcessMain, UsageAndEarlyExits)
{
    task_cfg_t rec{};
    auto noop = [](task_cfg_t *) {};
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } cases[] = {
        {{"-h"}, 0, k_usage},
        {{"--help", "--quit"}, 0, k_usage},
        {{"--bogus"}, -1, k_usage},
        {{"-a", "12345"}, -1, k_bad_code},
        {{"-a", "12345!"}, -1, k_bad_code},
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = process_main(a.argc(), a.argv(), noop, &rec, 2);
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // Without root, every case returns -1 with the privilege message, before any parsing takes
        // effect.
        if (geteuid() != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(out, "Must run with root privileges.\n");
            continue;
        }
        EXPECT_EQ(rc, c.rc) << c.args[0];
        EXPECT_EQ(out, c.out) << c.args[0];
    }
    Argv a({"-h"});
    // A null task procedure makes process_main return -1, even for -h.
    EXPECT_EQ(process_main(a.argc(), a.argv(), nullptr, &rec, 2), -1);

    testing::internal::CaptureStdout();
    print_help();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k_usage);
}

TEST(ProcessShell, Statuses)
{
    struct Case {
        const char *cmd;
        int rc;
        const char *out;
    } cases[] = {
        {"exit 0", 0, ""},
        {"true", 0, ""},
        {"exit 3", -1, "shell call error: 3\n"},
        {"kill -9 $$", -1, "shell call error: signal 9\n"},
        {"kill -TERM $$", -1, "shell call error: signal 15\n"},
        {"/nonexistent/program", -1, "shell call error: 127\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = exe_shell_cmd(c.cmd);
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.cmd;
        EXPECT_EQ(out, c.out) << c.cmd;
    }
    EXPECT_EQ(exe_shell_cmd(nullptr), -1);
}

// The script runs with the stop signals unblocked and at their defaults,
// even when the caller has them blocked for its signal thread.
TEST(ProcessShell, ScriptGetsCleanSignalState)
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // SIGTERM and SIGINT are blocked in this thread before the call. The grep succeeds only if the
    // script's own blocked-signal mask is all zeros.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    EXPECT_EQ(exe_shell_cmd("grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status"), 0);
    testing::internal::CaptureStdout();
    // The shell sends itself SIGTERM and must die of it during the sleep, which shows the signal
    // is unblocked and at its default action.
    EXPECT_EQ(exe_shell_cmd("kill -TERM $$; sleep 5"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shell call error: signal 15\n");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ProcessRunning, LiveDeadZombieAndProgram)
{
    // Pids 0 and -1 are refused. The test process itself runs but is not the daemon.
    EXPECT_EQ(process_is_running(0), -1);
    EXPECT_EQ(process_is_running(-1), -1);
    EXPECT_EQ(process_is_running(getpid()), 0);
    EXPECT_EQ(process_main_check(getpid()), 0);
    EXPECT_EQ(process_is_daemon(getpid()), -1); // the test program is not the daemon

    // An exited child that is not yet reaped is not running.
    pid_t z = fork();
    if (z == 0)
        _exit(0);
    ASSERT_GT(z, 0);
    // Polls for up to 200 × 10 ms until the exited child stops counting as running. It must stay
    // not running both as a zombie and after the reap.
    for (int i = 0; i < 200 && process_is_running(z) == 0; ++i)
        usleep(10000);
    EXPECT_EQ(process_is_running(z), -1);
    waitpid(z, nullptr, 0);
    EXPECT_EQ(process_is_running(z), -1);

    // A program named like the daemon counts as the daemon.
    char dir[] = "/tmp/vr-proc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const char *name : {"raz", "raz-server", "razz"}) {
        std::string prog = std::string(dir) + "/" + name;
        // Copies of sleep under each name. The first two names count as the daemon, while the
        // third, which only starts the same way, does not.
        ASSERT_EQ(system(("cp /bin/sleep '" + prog + "'").c_str()), 0);
        pid_t p = fork();
        if (p == 0) {
            execl(prog.c_str(), name, "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(p, 0);
        // Wait until the exec has happened.
        for (int i = 0; i < 200; ++i) {
            char buf[256] = {};
            std::string exe = "/proc/" + std::to_string(p) + "/exe";
            // The exe link names the copied program only once execl has replaced the forked test
            // image.
            if (readlink(exe.c_str(), buf, sizeof(buf) - 1) > 0 && prog == buf)
                break;
            usleep(10000);
        }
        EXPECT_EQ(process_is_daemon(p), strcmp(name, "razz") == 0 ? -1 : 0) << name;
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        // Once killed and reaped, the pid is no longer the daemon.
        EXPECT_EQ(process_is_daemon(p), -1) << name;
        unlink(prog.c_str());
    }
    rmdir(dir);
}

// Anyone may name a process "raz"; the program it runs decides.
TEST(ProcessRunning, NameAloneIsNotTheDaemon)
{
    for (const char *name : {"raz", "raz-server"}) {
        int ready[2], hold[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(hold), 0);
        pid_t p = fork();
        if (p == 0) {
            close(ready[0]);
            close(hold[1]);
            char c = 'x';
            // The child renames only its comm, then tells the parent it is ready.
            if (prctl(PR_SET_NAME, name) != 0 || write(ready[1], &c, 1) != 1)
                _exit(1);
            // read blocks until the parent closes its end of hold. It then returns 0 and the child
            // exits 0.
            ssize_t r = read(hold[0], &c, 1); // until the parent closes its end
            _exit(r < 0 ? 1 : 0);
        }
        ASSERT_GT(p, 0);
        close(ready[1]);
        close(hold[0]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1) << name;
        EXPECT_EQ(read_file("/proc/" + std::to_string(p) + "/comm"), std::string(name) + "\n");
        // comm shows the daemon's name, yet the check says no, because the exe is still the test
        // program.
        EXPECT_EQ(process_is_daemon(p), -1) << name;
        close(hold[1]);
        close(ready[0]);
        waitpid(p, nullptr, 0);
    }
}

// Fake rule scripts that log their calls, under a temporary root.
class RuleScripts : public testing::Test {
protected:
    std::string root, log;
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-rules", &root, false));
        log = root + "/calls";
        // add creates the marker file, del removes it, and monitor succeeds only while the marker
        // exists, which makes the log show each step.
        script("nfqueue-add.sh", "echo add >> '" + log + "'; touch '" + root + "/present'");
        script("nfqueue-del.sh", "echo del >> '" + log + "'; rm -f '" + root + "/present'");
        script("nfqueue-monitor.sh", "echo monitor >> '" + log + "'; test -e '" + root + "/present'");
    }
    void TearDown() override
    {
        // Puts the ini root back to the default for later tests, then removes the temporary
        // installation.
        dev_sys_set_ini_root_path(DEV_DEFAULT_ROOT);
        ASSERT_TRUE(vrtest::remove_install(root));
    }
    void script(const std::string &name, const std::string &body)
    {
        // Written without the execute bit.
        std::ofstream(root + "/" + name) << body << "\n";
    }
    std::string calls()
    {
        // Reads the call log and deletes it, so each check sees only the calls made since the last
        // one.
        std::string s = read_file(log);
        unlink(log.c_str());
        return s;
    }
};

TEST_F(RuleScripts, StartAddsOnlyWhenMissingAndNeverDeletes)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(om_start_ip_table_rules(0), 0);
    testing::internal::GetCapturedStdout();
    // Missing: one add, after which every check finds the rules.
    EXPECT_EQ(calls(), "monitor\nadd\nmonitor\nmonitor\n");

    EXPECT_EQ(om_start_ip_table_rules(0), 0);
    EXPECT_EQ(calls(), "monitor\nmonitor\nmonitor\n");

    // Stopping calls del three times.
    EXPECT_EQ(om_stop_ip_table_rules(1), 0);
    EXPECT_EQ(calls(), "del\ndel\ndel\n");
}

TEST_F(RuleScripts, ScriptPathIsOneShellWord)
{
    // The path holds a space, a semicolon, a command substitution and a quote. The del script
    // still runs, and x never appears, so the path reached the shell as one word.
    std::string odd = root + "/a b;$(touch x)'q";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(dev_sys_set_ini_root_path(odd.c_str()), 0);
    std::ofstream(odd + "/nfqueue-del.sh") << "echo del >> '" << log << "'\n";
    EXPECT_EQ(iptables_del_rule(), 0);
    EXPECT_EQ(calls(), "del\n");
    EXPECT_NE(access((root + "/x").c_str(), F_OK), 0);
}

// The scripts run under /bin/sh, never under a "sh" that an inherited PATH
// finds first.
TEST_F(RuleScripts, ShellIsNotTakenFromThePath)
{
    std::string fake = root + "/bin";
    ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
    // A fake sh at the front of PATH would log "fake". The expected log has only real script
    // calls.
    std::ofstream(fake + "/sh") << "#!/bin/sh\necho fake >> '" << log << "'\n";
    ASSERT_EQ(chmod((fake + "/sh").c_str(), 0755), 0);
    const char *old = getenv("PATH");
    std::string saved = old ? old : "";
    ASSERT_EQ(setenv("PATH", (fake + ":" + saved).c_str(), 1), 0);
    testing::internal::CaptureStdout(); // the failing monitor's complaint
    int rc = iptables_del_rule();
    int start = om_start_ip_table_rules(0);
    testing::internal::GetCapturedStdout();
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(start, 0);
    // del first, then a start from the missing marker: monitor, add, monitor, monitor.
    EXPECT_EQ(calls(), "del\nmonitor\nadd\nmonitor\nmonitor\n");
}

// The files a start looks for before it changes anything (their contents
// are the task's business).
void make_installation(const std::string &root)
{
    // Each file holds only a newline, because only their presence is checked before a start
    // changes anything.
    for (const char *d : {"/key", "/center", "/rule"})
        mkdir((root + d).c_str(), 0755);
    for (const char *f : {"/key/uuid", "/key/dev_pri_key.pem", "/key/dev_pub_key.pem", "/center/om_server.ini",
                          "/rule/om_rules.ini"})
        std::ofstream(root + f) << "\n";
}

// What the task saw of the record and the block in a foreground run.
struct Seen {
    char code[8];
    int foreground;
    int kind, main_pid, check_pid;
};
// Filled by record_task in the forked child and sent back through a pipe.
Seen s_seen;

void record_task(task_cfg_t *rec)
{
    // Reports started before copying, so process_main sees the task running.
    process_report_started();
    memcpy(s_seen.code, rec->auth_code, sizeof(rec->auth_code));
    s_seen.foreground = rec->foreground;
    process_mem_t *mem = process_get_global_mem();
    // A missing process block shows as -1 in each field.
    s_seen.kind = mem ? mem->kind : -1;
    s_seen.main_pid = mem ? mem->main_pid : -1;
    s_seen.check_pid = mem ? mem->check_pid : -1;
}

// A foreground run in a child with its own IPC namespace, so the process
// block it creates vanishes with it.
TEST(ProcessMain, ForegroundRunKeepsTheCode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private IPC namespace";
    struct Case {
        std::vector<std::string> args;
        const char *code;
    } cases[] = {
        {{"-d", "--use-ko", "-a", "Ab12Cd"}, "Ab12Cd"},
        {{"--use", "--auth=xyz789", "--de"}, "xyz789"},
        {{"-d", "--use-ko"}, ""},
    };
    for (const auto &c : cases) {
        std::string root;
        ASSERT_TRUE(vrtest::make_temp_root("vr-fg", &root, false));
        std::string log = root + "/calls";
        make_installation(root);
        for (const char *s : {"monitor", "add", "del"})
            std::ofstream(root + "/nfqueue-" + s + ".sh") << "echo " << s << " >> '" << log << "'\n";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            // A private IPC namespace keeps the child's process block away from the test host.
            // Exit codes 100–102 say which child step failed.
            if (unshare(CLONE_NEWIPC) != 0 || dev_sys_set_ini_root_path(root.c_str()) != 0)
                _exit(100);
            Argv a(c.args);
            // Standard output goes to /dev/null so the daemon's messages do not mix with the test
            // output.
            FILE *quiet = freopen("/dev/null", "w", stdout);
            (void)quiet;
            task_cfg_t rec{};
            int rc = process_main(a.argc(), a.argv(), record_task, &rec, 2);
            process_mem_t *mem = process_get_global_mem();
            // main_pid is read after process_main returns. The expected 0 shows the run cleared it
            // on the way out.
            int after = mem ? mem->main_pid : -1;
            if (write(fds[1], &s_seen, sizeof(s_seen)) != sizeof(s_seen) ||
                write(fds[1], &after, sizeof(after)) != sizeof(after))
                _exit(101);
            _exit(rc == 0 ? 0 : 102);
        }
        ASSERT_GT(child, 0);
        close(fds[1]);
        Seen seen{};
        int after = -1;
        // Each read must deliver the full struct or int, and a short read fails the case.
        ASSERT_EQ(read(fds[0], &seen, sizeof(seen)), static_cast<ssize_t>(sizeof(seen)));
        ASSERT_EQ(read(fds[0], &after, sizeof(after)), static_cast<ssize_t>(sizeof(after)));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        std::string label = c.args[0] + " " + c.args[1];
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label << " status " << status;
        EXPECT_STREQ(seen.code, c.code) << label;
        EXPECT_EQ(seen.foreground, 1) << label;
        // kind equals the last argument given to process_main (2). check_pid is 0 because a
        // foreground run has no check process.
        EXPECT_EQ(seen.kind, 2) << label;
        EXPECT_EQ(seen.main_pid, child) << label;
        EXPECT_EQ(seen.check_pid, 0) << label;
        EXPECT_EQ(after, 0) << label;
        // --use-ko: nothing at start, the delete script three times at the end.
        EXPECT_EQ(read_file(log), "del\ndel\ndel\n") << label;
        ASSERT_TRUE(vrtest::remove_install(root));
    }
}

// A task that says it runs and then waits to be stopped.
int s_ready_fd = -1;
void waiting_task(task_cfg_t *)
{
    process_report_started();
    // The ready byte tells the parent the task is running, so the signal arrives only after
    // start-up. pause then waits for it.
    char c = 'r';
    if (write(s_ready_fd, &c, 1) != 1)
        _exit(103);
    for (;;)
        pause();
}

// A private temporary root with the installation's directories and rule
// scripts that log; others may reach its key directory.
struct TempRoot {
    std::string root, log;
    TempRoot()
    {
        std::string made;
        // make_install returns an empty string on success. On failure root stays empty, which each
        // test asserts against.
        if (!vrtest::make_install("vr-stop", &made, nullptr).empty()) {
            vrtest::remove_install(made);
            return;
        }
        root = made;
        log = root + "/calls";
        make_installation(root);
        // The root becomes 0755 so other users can reach its key directory.
        chmod(root.c_str(), 0755);
        for (const char *s : {"monitor", "add", "del"})
            std::ofstream(root + "/nfqueue-" + s + ".sh") << "echo " << s << " >> '" << log << "'\n";
    }
    ~TempRoot() { vrtest::remove_install(root); }
};

// Every stop signal ends the foreground daemon through its clean-up: the
// rules go (delete script three times) and the exit status is the signal.
TEST(ProcessMain, ForegroundStopSignals)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private IPC namespace";
    // Each stop signal gets a fresh root and child, so one case's log and block do not affect the
    // next.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        TempRoot t;
        ASSERT_FALSE(t.root.empty());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            s_ready_fd = fds[1];
            if (unshare(CLONE_NEWIPC) != 0 || dev_sys_set_ini_root_path(t.root.c_str()) != 0)
                _exit(100);
            FILE *quiet = freopen("/dev/null", "w", stdout);
            (void)quiet;
            Argv a({"-d", "--use-ko"});
            task_cfg_t rec{};
            process_main(a.argc(), a.argv(), waiting_task, &rec, 2);
            // Reached only if process_main returns. 102 is none of the four signal numbers, so
            // that would fail the status check.
            _exit(102);
        }
        ASSERT_GT(child, 0);
        close(fds[1]);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1) << strsignal(sig);
        close(fds[0]);
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The exit status equals the signal number.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sig) << strsignal(sig) << ": status " << status;
        EXPECT_EQ(read_file(t.log), "del\ndel\ndel\n") << strsignal(sig);
    }
}

using vrtest::in_child;

// A process block that is not root's alone (made by another user, handed to
// one, writable by others, too small) is replaced by root with a fresh one;
// a caller that cannot remove it gets no block.
TEST(ProcessBlock, ForeignBlockIsReplacedByRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private IPC namespace and other users";
    struct Case {
        const char *what;
        uid_t creator, owner;
        int mode;
        size_t size;
    } cases[] = {
        {"made by a user", 65534, 65534, 0644, sizeof(process_mem_t)},
        {"made by a user, handed to root", 65534, 0, 0644, sizeof(process_mem_t)},
        {"handed to a user", 0, 65534, 0644, sizeof(process_mem_t)},
        {"writable by all", 0, 0, 0666, sizeof(process_mem_t)},
        {"writable by the group", 0, 0, 0620, sizeof(process_mem_t)},
        {"too small", 0, 0, 0644, 4},
    };
    for (const auto &c : cases) {
        TempRoot t;
        ASSERT_FALSE(t.root.empty());
        int rc = in_child([&]() -> int {
            if (unshare(CLONE_NEWIPC) != 0 || dev_sys_set_ini_root_path(t.root.c_str()) != 0)
                return 100;
            // The same key process_get_global_mem uses, taken from the key path and the project
            // id.
            key_t key = ftok(dev_sys_get_key_path(), PROCESS_SHM_PROJ_ID);
            // The real and effective ids become the creator while the saved id stays 0, which lets
            // the child return to root afterwards.
            if (c.creator != 0 && setresuid(c.creator, c.creator, 0) != 0)
                return 101;
            // IPC_EXCL makes this the only segment under the key, created with the case's mode and
            // size.
            int forged = shmget(key, c.size, IPC_CREAT | IPC_EXCL | c.mode);
            if (c.creator != 0 && setresuid(0, 0, 0) != 0)
                return 102;
            struct shmid_ds ds;
            if (forged < 0 || shmctl(forged, IPC_STAT, &ds) != 0)
                return 103;
            // IPC_SET then hands the segment to the case's owner.
            ds.shm_perm.uid = c.owner;
            if (shmctl(forged, IPC_SET, &ds) != 0)
                return 104;
            // Another unprivileged user may not remove it: no block.
            int other = in_child([] {
                if (setresuid(65533, 65533, 65533) != 0)
                    return 110;
                testing::internal::CaptureStderr();
                process_mem_t *mem = process_get_global_mem();
                testing::internal::GetCapturedStderr();
                return mem ? 111 : 0;
            });
            if (other != 0)
                return other;
            if (shmctl(forged, IPC_STAT, &ds) != 0)
                return 105; // the user removed it
            // Root replaces it, and says so.
            testing::internal::CaptureStderr();
            process_mem_t *mem = process_get_global_mem();
            std::string err = testing::internal::GetCapturedStderr();
            if (!mem)
                return 106;
            // Root's call must say it replaced the segment and created a new one.
            if (err.find("shm mem is not root's alone") == std::string::npos ||
                err.find("create shm mem.") == std::string::npos)
                return 107;
            if (shmctl(forged, IPC_STAT, &ds) == 0)
                return 108; // the forged one is still there
            int id = shmget(key, 0, 0);
            // The new segment belongs to root as creator and owner, has mode 0644 and exactly the
            // block's size, and both pids read 0.
            if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_perm.uid != 0 || ds.shm_perm.cuid != 0 ||
                (ds.shm_perm.mode & 0777) != 0644 || ds.shm_segsz != sizeof(process_mem_t))
                return 109;
            return mem->main_pid == 0 && mem->check_pid == 0 ? 0 : 113;
        });
        EXPECT_EQ(rc, 0) << c.what;
    }
}

void idle_task(task_cfg_t *)
{
    process_report_started();
    for (;;)
        pause();
}

// Reads from fd until the text holds what, or EOF, or ms have passed.
bool read_until(int fd, std::string *text, const char *what, int ms)
{
    // Returns true once what appears in text. With what null, it reads to EOF and returns true
    // there. It returns false on timeout, poll failure, or EOF before what.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!what || text->find(what) == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd pfd = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) <= 0)
            return false;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof(buf));
        // n <= 0 covers both EOF and a read error.
        if (n <= 0)
            return !what;
        text->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Kills and reaps whatever is still a child of this process (a subreaper).
void kill_children()
{
    // Only processes whose PPid is this pid are killed. Under a subreaper that includes orphaned
    // daemon processes.
    std::string self = std::to_string(getpid());
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::istringstream in(read_file("/proc/" + name + "/status"));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("PPid:", 0) == 0 && l.substr(l.find_first_not_of(" \t", 5)) == self)
                kill(std::stoi(name), SIGKILL);
    }
    // Blocks until every child is reaped, when waitpid reports none left.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

int count_lines(const std::string &text, const std::string &line)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

// A background start writing into the caller's pipe: the pipe reaches EOF
// once both processes run (nothing holds it), a reader that leaves after
// the first line kills neither, and when the main process ends both clean
// up (the delete script three times each).
TEST(ProcessMain, BackgroundStartLetsGoOfTheCallersPipe)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private IPC namespace";
    for (bool reader_leaves : {false, true}) {
        TempRoot t;
        ASSERT_FALSE(t.root.empty());
        // The add script is slow, so the check process's first line comes
        // after a leaving reader has gone.
        std::ofstream(t.root + "/nfqueue-add.sh") << "echo add >> '" << t.log << "'; sleep 0.3; touch '" << t.root
                                                  << "/present'\n";
        std::ofstream(t.root + "/nfqueue-monitor.sh") << "echo monitor >> '" << t.log << "'; test -e '" << t.root
                                                      << "/present'\n";
        auto body = [&]() -> int {
            // Orphaned daemon processes come back here to be reaped.
            if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || unshare(CLONE_NEWIPC) != 0 ||
                dev_sys_set_ini_root_path(t.root.c_str()) != 0)
                return 100;
            int out[2];
            if (pipe(out) != 0)
                return 101;
            pid_t launcher = fork();
            if (launcher == 0) {
                close(out[0]);
                // The daemon inherits this pipe as standard output and error. EOF on it shows that
                // no process kept it open.
                dup2(out[1], STDOUT_FILENO);
                dup2(out[1], STDERR_FILENO);
                close(out[1]);
                Argv a({});
                task_cfg_t rec{};
                // Without -d, process_main starts the daemon in the background and should return.
                // The launcher then exits 0, and 120 marks a run that fell through.
                process_main(a.argc(), a.argv(), idle_task, &rec, 2);
                _exit(120);
            }
            close(out[1]);
            std::string text;
            if (!read_until(out[0], &text, "main process id is ", 5000))
                return 1;
            int main_pid = 0;
            // Takes the main pid from the printed line.
            if (sscanf(text.c_str() + text.find("main process id is "), "main process id is %d", &main_pid) != 1)
                return 2;
            if (reader_leaves)
                close(out[0]);
            else if (!read_until(out[0], &text, nullptr, 5000))
                return 3; // still held
            int status = 0;
            if (waitpid(launcher, &status, 0) != launcher || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return 4;
            // The check process's first round is through: its line is written.
            for (int i = 0; i < 100 && count_lines(read_file(t.log), "monitor") < 3; ++i)
                usleep(20000);
            usleep(300000);
            // The main process must still be alive after the reader left.
            if (kill(main_pid, 0) != 0)
                return 5;
            kill(main_pid, SIGTERM);
            // Both processes end and are reaped here.
            for (int i = 0; i < 500; ++i) {
                pid_t p = waitpid(-1, &status, WNOHANG);
                if (p < 0 && errno == ECHILD)
                    break;
                if (p == 0)
                    usleep(10000);
            }
            if (waitpid(-1, &status, WNOHANG) != -1)
                return 6;
            // Six del calls means three from each of the two processes.
            return count_lines(read_file(t.log), "del") == 6 ? 0 : 7;
        };
        int rc = in_child([&] {
            int r = body();
            // Whatever the result, nothing the case started outlives it.
            kill_children(); // nothing outlives a failed case
            return r;
        });
        EXPECT_EQ(rc, 0) << (reader_leaves ? "reader leaves" : "reader stays");
    }
}

// Children of this process that are still there.
int count_children()
{
    int n = 0;
    std::string self = std::to_string(getpid());
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::istringstream in(read_file("/proc/" + name + "/status"));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("PPid:", 0) == 0 && l.substr(l.find_first_not_of(" \t", 5)) == self)
                ++n;
    }
    return n;
}

void failing_task(task_cfg_t *)
{
    // Two lines are reported, but the expected printed line is only the first.
    process_report_failed("Port 39000 is taken: stop that program.\nsecond line");
}

// Returns without reporting started or failed.
void silent_task(task_cfg_t *) {}

// Every way a start fails ends the same in both modes: status 255, one
// line naming the cause and the fix, no process and no rule left. What
// the installation lacks is found before any script runs.
TEST(ProcessMain, FailedStartsLeaveNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private IPC namespace";
    struct Case {
        const char *what;
        std::function<void(const TempRoot &)> spoil;
        task_proc_t task;
        std::string line;     // "$ROOT" stands for the root
        bool scripts_ran;     // rules were installed (and must be removed)
    } cases[] = {
        {"missing script", [](const TempRoot &t) { unlink((t.root + "/nfqueue-add.sh").c_str()); }, idle_task,
         "The queue rule script $ROOT/nfqueue-add.sh is missing: install voderiv again (cmake --install or the "
         "package), then start again.",
         false},
        {"raz-init not run", [](const TempRoot &t) { unlink((t.root + "/key/uuid").c_str()); }, idle_task,
         "$ROOT/key/uuid is missing: run raz-init first.", false},
        {"failing add script",
         [](const TempRoot &t) {
             std::ofstream(t.root + "/nfqueue-add.sh") << "echo add >> '" << t.log << "'; exit 3\n";
             std::ofstream(t.root + "/nfqueue-monitor.sh") << "echo monitor >> '" << t.log << "'; exit 1\n";
         },
         idle_task,
         "The queue rules could not be installed by the scripts in $ROOT: check them and that iptables and "
         "ip6tables work (iptables -S, ip6tables -S), then start again.",
         true},
        {"task fails", [](const TempRoot &) {}, failing_task, "Port 39000 is taken: stop that program.", true},
        {"task ends silently", [](const TempRoot &) {}, silent_task,
         "The daemon stopped during its start-up: see the error log.", true},
    };
    for (bool foreground : {true, false}) {
        for (const auto &c : cases) {
            TempRoot t;
            ASSERT_FALSE(t.root.empty());
            c.spoil(t);
            std::string label = std::string(foreground ? "-d, " : "background, ") + c.what;
            std::string want = c.line;
            // Only the first "$ROOT" is replaced, and each expected line holds at most one.
            if (size_t at = want.find("$ROOT"); at != std::string::npos)
                want.replace(at, 5, t.root);
            int rc = in_child([&]() -> int {
                if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || unshare(CLONE_NEWIPC) != 0 ||
                    dev_sys_set_ini_root_path(t.root.c_str()) != 0)
                    return 100;
                int out[2];
                if (pipe(out) != 0)
                    return 101;
                pid_t launcher = fork();
                if (launcher == 0) {
                    close(out[0]);
                    dup2(out[1], STDOUT_FILENO);
                    close(out[1]);
                    Argv a(foreground ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
                    task_cfg_t rec{};
                    int r = process_main(a.argc(), a.argv(), c.task, &rec, 2);
                    // _exit does not flush stdio, so buffered output is pushed into the pipe
                    // first.
                    fflush(nullptr);
                    // A return of -1 masked with 0xFF gives exit status 255.
                    _exit(r & 0xFF);
                }
                close(out[1]);
                std::string text;
                // Reads to EOF for up to 60 s. The result is not checked, because the exit status
                // and the text decide.
                read_until(out[0], &text, nullptr, 60000);
                int status = 0;
                if (waitpid(launcher, &status, 0) != launcher || !WIFEXITED(status) || WEXITSTATUS(status) != 255)
                    return 1;
                // The line is the last one printed; nothing of the daemon stays.
                std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
                if (last != want + "\n") {
                    fprintf(stderr, "printed: %s", text.c_str());
                    return 2;
                }
                // Any child still present means part of the daemon stayed behind.
                if (count_children() != 0)
                    return 3;
                return 0;
            });
            kill_children();
            EXPECT_EQ(rc, 0) << label;
            std::string calls = read_file(t.log);
            // Missing files are found before any script runs, so the log stays empty.
            if (!c.scripts_ran) {
                EXPECT_EQ(calls, "") << label;
                continue;
            }
            // Whatever was installed is removed by every process that ran:
            // the last script call is a delete, after any add.
            EXPECT_NE(calls.find("del"), std::string::npos) << label << ": " << calls;
            // With no add, the last del is compared with position 0.
            EXPECT_GT(calls.rfind("del"), calls.rfind("add") == std::string::npos ? 0 : calls.rfind("add"))
                << label << ": " << calls;
        }
    }
}

// A thread procedure the test lets go: it waits for the gate, writes its
// word if it has one and says it is done, so the outcome of a call never
// depends on how fast the thread runs and no late write reaches the next
// call.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // open releases the thread, done marks that it finished, and writes says whether it stores
    // word into the record's result.
    bool open = false, done = false, writes = false;
    int32_t word = 0;
    task_cfg_t *seen = nullptr;
};
Gate s_gate;

void gated_proc(task_cfg_t *r)
{
    std::unique_lock<std::mutex> l(s_gate.m);
    // Blocks until the test opens the gate. The thread therefore cannot report before the start
    // call returns.
    s_gate.cv.wait(l, [] { return s_gate.open; });
    s_gate.seen = r;
    if (s_gate.writes)
        __atomic_store_n(&r->result, s_gate.word, __ATOMIC_SEQ_CST);
    s_gate.done = true;
    s_gate.cv.notify_all();
}

// A thread that has not reported when the wait ends has not started.
TEST(ServerStartThread, SilentThreadFailsTheStep)
{
    struct Case {
        const char *what;
        // before is a result the record already holds, to show that a stale value is not taken as
        // a report.
        int32_t before; // the word before the call
        bool writes;    // after the call has returned
        int32_t late;
        int32_t after;  // once the thread has ended
    } cases[] = {
        {"silent", 0, false, 0, SERVER_TASK_STARTING},
        {"reports running too late", 0, true, 0, 0},
        {"a word of 0 from before the call is not a report", 0, false, 0, SERVER_TASK_STARTING},
        {"nor one of -1", -1, false, 0, SERVER_TASK_STARTING},
    };
    for (const auto &c : cases) {
        task_cfg_t rec{};
        // A wait of 0 ms with the gate still closed means the thread cannot report in time, so the
        // call returns -1.
        rec.result = c.before;
        {
            std::lock_guard<std::mutex> l(s_gate.m);
            s_gate.open = s_gate.done = false;
            s_gate.writes = c.writes;
            s_gate.word = c.late;
            s_gate.seen = nullptr;
        }
        // A silent thread leaves SERVER_TASK_STARTING, which the call wrote over any earlier
        // value, including -1. A late 0 replaces it.
        EXPECT_EQ(server_start_task_thread(gated_proc, &rec, 0), -1) << c.what;
        std::unique_lock<std::mutex> l(s_gate.m);
        s_gate.open = true;
        s_gate.cv.notify_all();
        // Waits until the thread has finished before the record on the stack goes out of scope.
        s_gate.cv.wait(l, [] { return s_gate.done; });
        EXPECT_EQ(s_gate.seen, &rec) << c.what;
        EXPECT_EQ(rec.result, c.after) << c.what;
    }
    task_cfg_t rec{};
    // A null procedure or a null record is refused.
    EXPECT_EQ(server_start_task_thread(nullptr, &rec, 0), -1);
    EXPECT_EQ(server_start_task_thread(gated_proc, nullptr, 0), -1);
}

// A report made during the wait is what the call returns, and it ends the
// wait: the wait given is far longer than the test's own time limit.
std::mutex s_report_m;
std::condition_variable s_report_cv;
int s_reports = 0;

void report(task_cfg_t *r, int32_t word)
{
    __atomic_store_n(&r->result, word, __ATOMIC_SEQ_CST);
    std::lock_guard<std::mutex> l(s_report_m);
    // The counter is bumped under the mutex after the store, so the test can wait for the thread
    // to be done with the record.
    ++s_reports;
    s_report_cv.notify_all();
}

TEST(ServerStartThread, ReportDuringTheWaitIsSeen)
{
    struct Case {
        const char *what;
        void (*proc)(task_cfg_t *);
        int rc;
    } cases[] = {
        {"reported running", [](task_cfg_t *r) { report(r, 0); }, 0},
        {"reported failure", [](task_cfg_t *r) { report(r, -1); }, -1},
    };
    for (const auto &c : cases) {
        int before;
        {
            std::lock_guard<std::mutex> l(s_report_m);
            before = s_reports;
        }
        task_cfg_t rec{};
        // The wait is one hour. The call can return within the test's time only because a report
        // ends the wait, and the report decides the return value.
        EXPECT_EQ(server_start_task_thread(c.proc, &rec, 3600 * 1000), c.rc) << c.what;
        std::unique_lock<std::mutex> l(s_report_m);
        // The loop waits for the report to complete before rec goes out of scope.
        s_report_cv.wait(l, [before] { return s_reports > before; });
    }
}

int thread_count()
{
    int n = 0;
    std::istringstream in(read_file("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0)
            n = atoi(line.c_str() + 8);
    return n;
}

// A null record ends the procedure before it does anything: no log line,
// no thread, no change of the start type, no wait.
TEST(ServerMainTask, NullRecordReturns)
{
    // A forked child keeps the start type, output and any thread from reaching the test process.
    // Each failed check sets its own bit in the exit status.
    pid_t child = fork();
    if (child == 0) {
        // The server type is set first, so the check can show server_main_task left it unchanged.
        zut_sys_set_start_server();
        int threads = thread_count();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto t0 = std::chrono::steady_clock::now();
        server_main_task(nullptr);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        int bad = 0;
        if (!out.empty())
            bad |= 1;
        if (thread_count() != threads)
            bad |= 2;
        if (zut_sys_is_server_type() != 1 || zut_sys_is_client_type() != 0)
            bad |= 4;
        // More than one second counts as a wait.
        if (ms.count() > 1000)
            bad |= 8;
        _exit(bad);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    int bad = WEXITSTATUS(status);
    EXPECT_EQ(bad & 1, 0) << "printed something";
    EXPECT_EQ(bad & 2, 0) << "left a thread";
    EXPECT_EQ(bad & 4, 0) << "changed the start type";
    EXPECT_EQ(bad & 8, 0) << "waited";
}

} // namespace

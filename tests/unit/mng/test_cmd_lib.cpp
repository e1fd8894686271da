// Console framework: output routines and their capacities, the matcher,
// token splitting, the history ring, and the shell driven through a
// pseudo-terminal and through a pipe.
#include "cmd_capture.h"
#include "cmd_lib.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

// Prints RAN: and the words joined by single spaces, so output shows which handler ran with which
// words; argv[0] is the word as typed, not the table name.
int ran_handler(int argc, char **argv)
{
    std::string s = "RAN:";
    for (int i = 0; i < argc; ++i)
        s += (i ? " " : "") + std::string(argv[i]);
    cmd_print_text(s.c_str());
    return 0;
}

// Always fails, so handle_cmd_str_rc can be seen passing a handler's result through.
int fail_handler(int, char **) { return -1; }

// The table ends in an all-null entry, and matching takes the first entry the typed prefix fits,
// so "s" reaches sys before server. server is of CMD_TYPE_SERVER and only matches under that
// daemon type.
const st_cmd_key k_table[] = {
    {"center", "Center help", "中心", CMD_TYPE_BOTH, ran_handler},
    {"sys", "Sys help", "系统", CMD_TYPE_BOTH, ran_handler},
    {"server", "Server help", "服务", CMD_TYPE_SERVER, ran_handler},
    {"bad", "Fails", "", CMD_TYPE_BOTH, fail_handler},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

} // namespace

TEST(CmdOutput, AlignedFieldsAndLines)
{
    // capture runs the lambda with stdout collected into c.out and its return value in c.rc.
    auto c = capture([] {
        cmd_print_aligned_field("name", "value");
        cmd_print_aligned_field("empty", "");
        cmd_print_aligned_field("a-name-longer-than-thirty-columns", "v");
        cmd_print_aligned_field_int("n", -5);
        char fixed[4] = {'a', 'b', 'c', 'd'};
        cmd_print_aligned_fix_field("fix", fixed, 3);
        cmd_print_split_line();
        cmd_print_hdr_line();
        cmd_print_json_comm_msg(0, "ok");
        cmd_print_json_comm_msg(1, nullptr);
        cmd_print_json_comm_msg(1, "50% %s");
        return 0;
    });
    // Names are padded to 30 columns: "name" (4) gets 26 spaces, and a name of 30 or more gets
    // none. An empty value prints as ---, a null message as error, and a message with % is printed
    // as text, not used as a format.
    std::string pad26(26, ' ');
    EXPECT_EQ(c.out, "name" + pad26 + "value\n" + "empty" + std::string(25, ' ') + "---\n" +
                         "a-name-longer-than-thirty-columnsv\n" + "n" + std::string(29, ' ') + "-5\n" + "fix" +
                         std::string(27, ' ') + "abc\n" + std::string(50, '-') + "\n" + std::string(50, '=') + "\n" +
                         "{\"code\":0,\"msg\":\"ok\"}\n{\"code\":1,\"msg\":\"error\"}\n{\"code\":1,\"msg\":\"50% %s\"}\n");
}

TEST(CmdOutput, BufferFormsKeepTheirCapacity)
{
    char buf[64];
    memset(buf, '#', sizeof(buf));
    // The result excludes the terminator: 50 dashes plus a newline is 51, so 52 bytes fit and 51
    // are refused.
    EXPECT_EQ(cmd_sprint_split_line(buf, sizeof(buf)), 51);
    EXPECT_EQ(std::string(buf), std::string(50, '-') + "\n");
    EXPECT_EQ(cmd_sprint_hdr_line(buf, 52), 51);
    EXPECT_EQ(cmd_sprint_hdr_line(buf, 51), -1) << "no room for the terminator";

    memset(buf, '#', sizeof(buf));
    // "Rule ID" is 7 columns plus 23 spaces, then "3" and a newline: 32 characters, needing 33
    // bytes. An empty value becomes ---, giving 30 + 3 + 1 = 34.
    EXPECT_EQ(cmd_sprint_aligned_field(buf, sizeof(buf), "Rule ID", "3"), 32);
    EXPECT_EQ(std::string(buf), "Rule ID" + std::string(23, ' ') + "3\n");
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(cmd_sprint_aligned_field(buf, 32, "Rule ID", "3"), -1);
    EXPECT_EQ(buf[0], '#') << "nothing written when the line does not fit";
    EXPECT_EQ(cmd_sprint_aligned_field(buf, 33, "Rule ID", "3"), 32);
    EXPECT_EQ(cmd_sprint_aligned_field(buf, sizeof(buf), "Remark", ""), 34);
}

TEST(CmdOutput, LargeTextIsWrittenWhole)
{
    // The whole text must arrive with one newline added, hence size + 1.
    std::string big(300000, 'j');
    auto c = capture([&] {
        cmd_print_text(big.c_str());
        return 0;
    });
    EXPECT_EQ(c.out.size(), big.size() + 1);
}

TEST(CmdMatcher, PrefixesCaseAndTypes)
{
    // The global daemon type decides which typed entries match; CMD_TYPE_BOTH entries match under
    // either type.
    g_is_raz_or_zuz = CMD_TYPE_CLIENT;
    struct Case {
        std::vector<std::string> words;
        int rc;
        std::string out;
    } cases[] = {
        {{"c", "x"}, 0, "RAN:c x\n"},
        {{"CENTER"}, 0, "RAN:CENTER\n"},
        {{"s"}, 0, "RAN:s\n"},   // sys precedes server
        {{"se"}, -1, ""},        // server is hidden from a client-type daemon
        {{"centerx"}, -1, ""},
        {{""}, 0, "RAN:\n"},     // an empty word matches the first entry
    };
    for (auto &k : cases) {
        // handle_cmd_str takes mutable char pointers, so argv points into the strings that cases
        // keeps alive.
        std::vector<char *> argv;
        for (auto &w : k.words)
            argv.push_back(w.data());
        auto c = capture([&] { return handle_cmd_str(k_table, nullptr, static_cast<int>(argv.size()), argv.data()); });
        EXPECT_EQ(c.rc, k.rc) << k.words[0];
        EXPECT_EQ(c.out, k.out) << k.words[0];
    }
    // Under the server type, "se" reaches server, since sys does not start with "se".
    g_is_raz_or_zuz = CMD_TYPE_SERVER;
    char se[] = "se";
    char *argv[] = {se};
    auto c = capture([&] { return handle_cmd_str(k_table, nullptr, 1, argv); });
    EXPECT_EQ(c.out, "RAN:se\n");
    char bad[] = "bad";
    char *bargv[] = {bad};
    int rc = 0;
    // The call returns 0 because an entry matched; the handler's own result comes back through rc.
    EXPECT_EQ(handle_cmd_str_rc(k_table, 1, bargv, &rc), 0);
    EXPECT_EQ(rc, -1) << "the handler's failure is passed on";
}

TEST(CmdMatcher, TokenString)
{
    char *tok[CMD_TOKENS_MAX + 1];
    int n = 0;
    // Spaces are skipped at both ends and in runs between words, giving three tokens.
    EXPECT_EQ(token_string("  center   show  -j ", tok, CMD_TOKENS_MAX, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(tok[0], "center");
    EXPECT_STREQ(tok[2], "-j");
    std::string many = "center";
    for (int i = 0; i < 100; ++i)
        many += " a";
    // 101 tokens exceed CMD_TOKENS_MAX, so the split fails, yet n still reports the full count.
    EXPECT_EQ(token_string(many.c_str(), tok, CMD_TOKENS_MAX, &n), -1);
    EXPECT_EQ(n, 101);
}

TEST(CmdHistory, RingOfSixtyFour)
{
    cmd_free_history_buf();
    auto c = capture([] {
        cmd_add_history("x");
        return 0;
    });
    // Adding before cmd_init_history_buf only prints this warning.
    EXPECT_EQ(c.out, "History buffer is not initialized!\n");
    ASSERT_EQ(cmd_init_history_buf(), 0);
    EXPECT_EQ(cmd_get_last_history(), nullptr);
    cmd_add_history("one");
    cmd_add_history("two");
    // A repeat of the newest line and an empty line are not stored, so the walk back sees two,
    // then one.
    cmd_add_history("two");
    cmd_add_history("");
    EXPECT_STREQ(cmd_get_last_history(), "two");
    EXPECT_STREQ(cmd_get_last_history(), "one");
    EXPECT_EQ(cmd_get_last_history(), nullptr) << "a free entry stops the walk";
    EXPECT_STREQ(cmd_get_next_history(), "two");
    EXPECT_EQ(cmd_get_next_history(), nullptr);
    // 70 lines overfill the 64 entries; after line69, 63 more steps back come round to line69
    // again.
    for (int i = 0; i < 70; ++i)
        cmd_add_history(("line" + std::to_string(i)).c_str());
    EXPECT_STREQ(cmd_get_last_history(), "line69");
    for (int i = 0; i < 63; ++i)
        ASSERT_NE(cmd_get_last_history(), nullptr);
    EXPECT_STREQ(cmd_get_last_history(), "line69") << "a full ring wraps around";
    std::string long_line(300, 'L');
    cmd_add_history(long_line.c_str());
    // A 300-character line is stored cut to 255 characters.
    EXPECT_EQ(strlen(cmd_get_last_history()), 255u);
    cmd_free_history_buf();
}

namespace {

// Output of a child read from fd until it contains want or time runs out.
bool read_until(int fd, std::string &acc, const std::string &want, int ms = 3000)
{
    // Each poll waits only for the time left, so the total wait is bounded by ms. A read of 0 or
    // an error (end of input, or the child gone) ends the wait, reporting whether want arrived
    // anyway.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (acc.find(want) == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return acc.find(want) != std::string::npos;
        acc.append(buf, static_cast<size_t>(n));
    }
    return true;
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // The search restarts one past each match, so overlapping occurrences are counted too.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

// The shell in a child whose terminal is the slave side of a new pty.
pid_t shell_on_pty(int *master, int *slave)
{
    if (openpty(master, slave, nullptr, nullptr, nullptr) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // A new session with the slave as controlling terminal sends terminal-generated signals
        // such as Ctrl-C to the shell, and gives the editor a real terminal for raw mode.
        setsid();
        ioctl(*slave, TIOCSCTTY, 0);
        dup2(*slave, 0);
        dup2(*slave, 1);
        dup2(*slave, 2);
        close(*master);
        // A stuck child is killed by SIGALRM after 20 s instead of hanging the run.
        alarm(20);
        g_is_raz_or_zuz = CMD_TYPE_SERVER;
        // Status 3 marks a non-zero return from my_shell_main; _exit skips the test process's
        // atexit handlers in the forked copy.
        _exit(my_shell_main(k_table) == 0 ? 0 : 3);
    }
    return pid;
}

// Waits up to 3 s for the line editor to switch the terminal to raw mode;
// the settings last read in *t.
bool wait_raw_mode(int slave, termios *t)
{
    for (int i = 0; i < 300; ++i) {
        if (tcgetattr(slave, t) != 0)
            return false;
        // A cleared ICANON means the editor has switched the terminal out of canonical mode.
        if (!(t->c_lflag & ICANON))
            return true;
        usleep(10000);
    }
    return false;
}

std::string since(const std::string &s, size_t from)
{
    // Output after a mark taken before typing, or empty if nothing came since.
    return from < s.size() ? s.substr(from) : std::string();
}

} // namespace

TEST(CmdShell, EditorHistoryAndExitInATerminal)
{
    int master, slave;
    pid_t pid = shell_on_pty(&master, &slave);
    ASSERT_GT(pid, 0);
    std::string out;
    auto type = [&](const std::string &keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); };
    // Prompts that must have appeared so far, starting with the one printed at start.
    size_t prompts = 1;
    auto next_prompt = [&] {
        std::string p = "\nvoderiv> "; // a redrawn line starts with a carriage return instead
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // The awaited byte is not expected in the output, so each read_until call just gathers
        // what arrives within 50 ms until enough prompts are seen.
        while (count_of(out, p) < prompts && std::chrono::steady_clock::now() < end)
            read_until(master, out, "\x01", 50);
        ASSERT_GE(count_of(out, p), prompts) << out;
        ++prompts;
        // Type only once the editor has the terminal in raw mode.
        termios t;
        // Keys typed while the terminal is still canonical would go to the kernel's line
        // discipline rather than the editor.
        for (int i = 0; i < 300 && tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON); ++i)
            usleep(10000);
    };
    next_prompt();
    EXPECT_NE(out.find("Welcome to the voderiv console program!"), std::string::npos);

    type("center show\r");
    next_prompt();
    EXPECT_EQ(count_of(out, "RAN:center show"), 1u);
    size_t mark = out.size();
    // Escape [ A is the Up arrow key.
    type("\x1b[A\r"); // the previous line again
    next_prompt();
    EXPECT_NE(since(out, mark).find("RAN:center show"), std::string::npos) << since(out, mark);

    // A line holding '?' is read to its end and not run.
    mark = out.size();
    type("rule delete -r 1?2\r");
    next_prompt();
    EXPECT_EQ(since(out, mark).find("RAN:"), std::string::npos) << since(out, mark);
    EXPECT_NE(since(out, mark).find("'?' is no part of a command; the line was not run"), std::string::npos);
    mark = out.size();
    type("\x1b[A\r"); // the '?' line was not stored
    next_prompt();
    EXPECT_NE(since(out, mark).find("RAN:center show"), std::string::npos);

    // The 255th character does not run the line: a longer line is read
    // to its Enter and dropped whole, never run cut or in pieces.
    mark = out.size();
    // The line is 19 + 230 + 24 = 273 characters, so it crosses 255 inside the address list.
    type("rule add --whiteIp " + std::string(230, '1') + ",10.1.17.100,10.1.17.200\r");
    next_prompt();
    EXPECT_EQ(since(out, mark).find("RAN:"), std::string::npos) << since(out, mark);
    EXPECT_NE(since(out, mark).find("The line is longer than 255 characters; it was not run."), std::string::npos);

    type("sys a\r");
    next_prompt();
    type("sys a\r");
    next_prompt();
    mark = out.size();
    type("\x1b[A\x1b[A\r"); // stored once: two steps back reach center show
    next_prompt();
    EXPECT_NE(since(out, mark).find("RAN:center show"), std::string::npos) << since(out, mark);

    mark = out.size();
    // \x7f is what a backspace key sends; four of them erase "mter", leaving "ce" before "nter x".
    type("cemter\x7f\x7f\x7f\x7fnter x\r"); // backspaces repair the word
    next_prompt();
    EXPECT_NE(since(out, mark).find("RAN:center x"), std::string::npos);

    mark = out.size();
    type("nosuch thing\r");
    next_prompt();
    EXPECT_NE(since(out, mark).find("unknown cmd: 'nosuch thing'"), std::string::npos);
    mark = out.size();
    // An empty line runs nothing and just prompts again.
    type("\r");
    next_prompt();
    EXPECT_EQ(since(out, mark).find("RAN"), std::string::npos);

    // After exitnow the shell must leave with status 0 and with canonical mode and echo back on
    // the terminal.
    type("exitnow\r");
    read_until(master, out, "Goodbye!");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON) << "terminal settings restored";
    EXPECT_TRUE(t.c_lflag & ECHO);
    close(master);
    close(slave);
}

TEST(CmdShell, InterruptRestoresTheTerminal)
{
    int master, slave;
    pid_t pid = shell_on_pty(&master, &slave);
    ASSERT_GT(pid, 0);
    std::string out;
    ASSERT_TRUE(read_until(master, out, "voderiv> "));
    termios t;
    ASSERT_TRUE(wait_raw_mode(slave, &t));
    // \x03 is Ctrl-C: the child must end by SIGINT and still leave the terminal settings as they
    // were.
    ASSERT_EQ(write(master, "\x03", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_iflag & ICRNL);
    close(master);
    close(slave);
}

TEST(CmdShell, CtrlDOnAnEmptyLineLeaves)
{
    int master, slave;
    pid_t pid = shell_on_pty(&master, &slave);
    ASSERT_GT(pid, 0);
    std::string out;
    ASSERT_TRUE(read_until(master, out, "voderiv> "));
    termios t;
    wait_raw_mode(slave, &t);
    // The first Ctrl-D is inside "sys" and ignored, three DELs empty the line, and the second
    // Ctrl-D on the empty line leaves without running anything.
    ASSERT_EQ(write(master, "sys\x04\x7f\x7f\x7f\x04", 8), 8); // ignored inside a line
    ASSERT_TRUE(read_until(master, out, "Goodbye!"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out.find("RAN:"), std::string::npos);
    close(master);
    close(slave);
}

TEST(CmdShell, PipedInputThatEndsLeavesTheShell)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string many = "center";
    for (int i = 0; i < 100; ++i)
        many += " a";
    // Seven lines: a plain command, 101 tokens, two lines with '?', one over 255 characters, sys
    // ok, and a last line with no newline.
    std::string input = "center show\n" + many + "\nrule delete -r 1?2\ncenter ?\n" + "rule x" +
                        std::string(300, 'y') + " z\nsys ok\nsys last";
    // All input is written before the fork and the write end closed, so the child reads to end of
    // file; this works only while the input fits in the pipe's capacity.
    ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(out[0]);
        alarm(10); // a spinning editor is killed and fails the test
        g_is_raz_or_zuz = CMD_TYPE_SERVER;
        _exit(my_shell_main(k_table) == 0 ? 0 : 3);
    }
    close(in[0]);
    close(out[1]);
    std::string got;
    read_until(out[0], got, "Goodbye!", 10000);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    EXPECT_NE(got.find("RAN:center show"), std::string::npos);
    EXPECT_NE(got.find("RAN:sys ok"), std::string::npos);
    EXPECT_EQ(got.find("RAN:sys last"), std::string::npos) << "a line the input ended in may be cut: not run";
    EXPECT_NE(got.find("Input ended inside a line; the line was not run."), std::string::npos);
    EXPECT_EQ(count_of(got, "RAN:"), 2u) << "refused, not cut: 101 tokens, '?' and 300 characters";
    // Each of the two '?' lines gives this refusal.
    EXPECT_EQ(count_of(got, "the line was not run (type help"), 2u);
    EXPECT_EQ(count_of(got, "The line is longer than 255 characters"), 1u);
    EXPECT_NE(got.find("unknown cmd: '" + many + "'"), std::string::npos);
    EXPECT_EQ(got.find("center showcenter"), std::string::npos) << "input is not echoed off a terminal";
    close(out[0]);
}

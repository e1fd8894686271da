// The log's line sink (syslog for a daemon started by hand) and its debug
// level (printed in a foreground run only, never kept in the rings).
#include "dev_log.h"
#include "zut.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t fixed_now()
{
    return 1788775200;
}

std::mutex g_mu;
std::vector<std::string> g_lines;

void collect(const char *line, size_t len)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.emplace_back(line, len);
}

std::vector<std::string> taken()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> out;
    out.swap(g_lines);
    return out;
}

size_t stored(int ring)
{
    std::vector<uint8_t> buf(LOG_RING_SIZE * sizeof(st_log_record));
    size_t len = 0;
    EXPECT_EQ(log_read_all(ring, buf.data(), buf.size(), &len), 0);
    return len / sizeof(st_log_record);
}

class DevLogSink : public ::testing::Test {
protected:
    void SetUp() override
    {
        zut_set_time_source(fixed_now);
        log_release_buffer();
        ASSERT_EQ(log_init_buffer(), 0);
        dev_log_set_mod_init(1);
        dev_log_set_sink(collect);
        taken();
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        ::testing::internal::GetCapturedStdout();
        dev_log_set_sink(nullptr);
        dev_log_set_debug(0);
        dev_log_set_mod_init(0);
        log_release_buffer();
        zut_set_time_source(nullptr);
    }
};

TEST_F(DevLogSink, EveryPrintedLineReachesTheSinkOnce)
{
    dev_log_info(LOG_CODE_INFO, "started %d", 1);
    dev_log_err(LOG_CODE_ERROR, "broken %s", "pipe");
    auto lines = taken();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("]:[rule]:[info ]---["), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].find("]---") + 4), "[1788775200][8]started 1\n")
        << lines[0];
    EXPECT_NE(lines[1].find("]:[rule]:[error]---["), std::string::npos) << lines[1];

    // The packet thread's deferred lines reach it when they are flushed.
    std::thread packet([] {
        dev_log_defer_print(1);
        dev_log_info(LOG_CODE_FILTER, "%s", "[ ][F][S][0->0]-[D][UD][2]-[6][10.0.0.3]:[1]->[10.0.0.1]:[22]");
        dev_log_info(LOG_CODE_FILTER, "%s", "[ ][F][S][0->0]-[D][UD][2]-[6][10.0.0.3]:[2]->[10.0.0.1]:[22]");
        EXPECT_TRUE(taken().empty()) << "before the flush";
        dev_log_flush_deferred();
        dev_log_defer_print(0);
    });
    packet.join();
    lines = taken();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("[10.0.0.3]:[2]"), std::string::npos) << lines[1];

    dev_log_set_sink(nullptr);
    dev_log_info(LOG_CODE_INFO, "no sink");
    EXPECT_TRUE(taken().empty());
    // A syslog without a /dev/log reader loses the line, nothing else.
    const char line[] = "[t]:[rule]:[error]---[1][12]x\n";
    dev_log_syslog_sink(line, sizeof(line) - 1);
}

TEST_F(DevLogSink, DebugEventsPrintOnlyWhenOnAndAreNeverKept)
{
    dev_log_debug(LOG_CODE_INFO, "Received manage %d bytes", 16);
    EXPECT_TRUE(taken().empty());
    dev_log_set_debug(1);
    EXPECT_EQ(dev_log_is_debug(), 1);
    dev_log_debug(LOG_CODE_INFO, "Received manage %d bytes", 16);
    auto lines = taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("]:[rule]:[debug]---["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Received manage 16 bytes"), std::string::npos) << lines[0];
    EXPECT_EQ(stored(LOG_RING_INFO), 0u);
    EXPECT_EQ(stored(LOG_RING_ERROR), 0u);
}

std::atomic<uint32_t> g_now{1788800000}; // a time no other case of this file uses

uint32_t moving_now()
{
    return g_now.load();
}

// What a child with its own /dev saw: 0 all as it should be, else the step.
int syslog_reader_steps()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return 10;
    zut_set_time_source(moving_now);
    const char line[] = "[t]:[rule]:[info ]---[1][8]hello reader\n";
    // Nothing listens: the line is lost, quietly.
    dev_log_syslog_sink(line, sizeof(line) - 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "/dev/log");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
        return 11;
    // A reader that appears is found at the next second's look.
    g_now += 1;
    dev_log_syslog_sink(line, sizeof(line) - 1);
    char got[512];
    ssize_t n = recv(fd, got, sizeof(got) - 1, MSG_DONTWAIT);
    if (n <= 0)
        return 1;
    got[n] = '\0';
    if (!strstr(got, "hello reader") || strstr(got, "[rule]"))
        return 2;
    // Every line while it listens.
    dev_log_syslog_sink(line, sizeof(line) - 1);
    if (recv(fd, got, sizeof(got) - 1, MSG_DONTWAIT) <= 0)
        return 3;
    return 0;
}

TEST(DevLogSyslog, AReaderOnDevLogGetsTheLinesOnceItIsThere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private /dev";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(syslog_reader_steps());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

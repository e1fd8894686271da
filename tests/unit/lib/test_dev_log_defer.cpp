// Deferred console lines of the packet thread: stored in the rings at once,
// printed when the thread flushes, with the same texts in the same order.
#include "dev_log.h"
#include "zut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared clock read by fake_now. It is atomic because the packet thread advances it and the main
// thread reads it afterwards to build the expected lines.
std::atomic<uint32_t> g_now{1788775200}; // 2026-09-07 10:00:00 UTC
uint32_t fake_now()
{
    return g_now.load();
}

// Reads a whole ring into a buffer sized for LOG_RING_SIZE records. Dividing the returned byte
// length by the record size gives the number of records kept.
size_t stored(int ring)
{
    std::vector<uint8_t> buf(LOG_RING_SIZE * sizeof(st_log_record));
    size_t len = 0;
    EXPECT_EQ(log_read_all(ring, buf.data(), buf.size(), &len), 0);
    return len / sizeof(st_log_record);
}

class DevLogDefer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the time zone so zut_get_time_string gives the same text here as inside the log
        // code.
        setenv("TZ", "UTC", 1);
        tzset();
        zut_set_time_source(fake_now);
        // Releasing before the init lets each case start from a newly created buffer, even if an
        // earlier case left one behind.
        log_release_buffer();
        ASSERT_EQ(log_init_buffer(), 0);
        dev_log_set_mod_init(1);
    }
    void TearDown() override
    {
        dev_log_set_mod_init(0);
        log_release_buffer();
        zut_set_time_source(nullptr);
    }
};

TEST_F(DevLogDefer, LinesWaitForTheFlushAndKeepTextAndOrder)
{
    // t and p are taken before the packet thread moves the clock, so they match the two lines
    // written before the 10 s step. t2 and p2, taken after the join, match the later lines.
    std::string t = zut_get_time_string(g_now.load());
    std::string p = "[" + std::to_string(g_now.load()) + "]";
    std::string before, after, other;
    size_t filter_before_flush = 0, error_before_flush = 0;
    ::testing::internal::CaptureStdout();
    std::thread packet([&] {
        dev_log_defer_print(1);
        dev_log_info(LOG_CODE_FILTER, "pass %d", 1);
        dev_log_err(LOG_CODE_ERROR, "bad");
        // Written 10 s later, printed with its own time.
        g_now += 10;
        dev_log_info(LOG_CODE_OUTPUT, "token");
        // Counted inside the packet thread before the flush. One record in each ring shows that
        // lines are kept at once even though they are not yet printed.
        filter_before_flush = stored(LOG_RING_FILTER);
        error_before_flush = stored(LOG_RING_ERROR);
        // Another thread's line is printed at once.
        std::thread([] { dev_log_info(LOG_CODE_INFO, "other"); }).join();
        // Pushes stdio's buffered text out before the flush prints the deferred lines.
        fflush(stdout);
        dev_log_flush_deferred();
        dev_log_flush_deferred(); // nothing left: prints nothing
        dev_log_defer_print(0);
    });
    packet.join();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string t2 = zut_get_time_string(g_now.load());
    std::string p2 = "[" + std::to_string(g_now.load()) + "]";
    EXPECT_EQ(filter_before_flush, 1u);
    EXPECT_EQ(error_before_flush, 1u);
    // Expected order: the other thread's line first, then the deferred lines in the order written.
    // Each deferred line carries the time of its writing, not of the flush: pass and bad use t,
    // token uses t2.
    EXPECT_EQ(out, "[" + t2 + "]:[rule]:[info ]---" + p2 + "[8]other\n" +
                       "[" + t + "]:[rule]:[info ]---" + p + "[1]pass 1\n" +
                       "[" + t + "]:[rule]:[error]---" + p + "[12]bad\n" +
                       "[" + t2 + "]:[rule]:[info ]---" + p2 + "[2]token\n");
}

TEST_F(DevLogDefer, AFullBufferIsPrintedAndNothingIsLost)
{
    ::testing::internal::CaptureStdout();
    std::thread packet([] {
        dev_log_defer_print(1);
        // 1000 lines of more than 100 characters each fill the deferred store. It must print what
        // it holds instead of dropping lines.
        for (int i = 0; i < 1000; ++i)
            dev_log_info(LOG_CODE_FILTER, "line %04d %0100d", i, 0);
        // Stopping prints what still waits.
        dev_log_defer_print(0);
        // Written after deferral stops, so it prints at once and must be the last line.
        dev_log_info(LOG_CODE_FILTER, "line %04d %0100d", 1000, 0);
    });
    packet.join();
    std::string out = ::testing::internal::GetCapturedStdout();
    size_t pos = 0;
    for (int i = 0; i <= 1000; ++i) {
        char want[32];
        snprintf(want, sizeof(want), "line %04d ", i);
        size_t at = out.find(want, pos);
        ASSERT_NE(at, std::string::npos) << want;
        pos = at;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1001);
}

} // namespace

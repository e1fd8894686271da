#include "zut_sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

int flag_set(const void *arg)
{
    return static_cast<const std::atomic<int> *>(arg)->load();
}

int count_calls(const void *arg)
{
    ++*static_cast<std::atomic<int> *>(const_cast<void *>(arg));
    return 0;
}

int stop_at_once(const void *arg)
{
    ++*static_cast<std::atomic<int> *>(const_cast<void *>(arg));
    return 1;
}

extern "C" void ignore_signal(int) {}

// The full time passes when nothing stops it, signals included; a stop test
// is asked at once and then about every step.
TEST(ZutSleep, FullTimeAndStopTests)
{
    // A signal handler that returns would cut a plain nanosleep short.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = ignore_signal;
    sigaction(SIGUSR1, &sa, &old);
    pthread_t self = pthread_self();
    std::thread poke([self] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(self, SIGUSR1);
        }
    });
    auto t0 = clock_type::now();
    EXPECT_EQ(zut_sleep_ms(250, nullptr, nullptr), 0);
    EXPECT_GE(ms_since(t0), 250);
    poke.join();
    sigaction(SIGUSR1, &old, nullptr);

    std::atomic<int> calls{0};
    t0 = clock_type::now();
    EXPECT_EQ(zut_sleep_ms(3 * ZUT_SLEEP_STEP_MS, count_calls, &calls), 0);
    EXPECT_GE(ms_since(t0), 3 * ZUT_SLEEP_STEP_MS);
    EXPECT_GE(calls.load(), 3);
    EXPECT_LE(calls.load(), 5);

    // Already stopped: asked once, no sleep.
    std::atomic<int> asked{0};
    EXPECT_EQ(zut_sleep_ms(60000, stop_at_once, &asked), 1);
    EXPECT_EQ(asked.load(), 1);

    EXPECT_EQ(zut_sleep_ms(0, nullptr, nullptr), 0);
}

// A stop set meanwhile ends a long sleep within about one step.
TEST(ZutSleep, StopEndsALongSleep)
{
    std::atomic<int> stop{0};
    std::thread setter([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = 1;
    });
    auto t0 = clock_type::now();
    EXPECT_EQ(zut_sleep_ms(60000, flag_set, &stop), 1);
    long ms = ms_since(t0);
    setter.join();
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 50 + 10 * ZUT_SLEEP_STEP_MS); // generous for a loaded machine
}

} // namespace

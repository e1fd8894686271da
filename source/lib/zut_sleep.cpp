/*
 * Sleeps on the monotonic clock toward absolute deadlines, in one piece or in ZUT_SLEEP_STEP_MS
 * slices with a stop test asked before each slice.
 */
#include "zut_sleep.h"

#include <cerrno>
#include <ctime>

namespace {

// One carry is enough because both nanosecond parts stay below a second: {5 s, 900000000 ns} plus
// 250 ms gives {6 s, 150000000 ns}.
timespec add_ms(timespec t, unsigned ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Absolute deadlines: an interrupted sleep resumes without drifting.
void sleep_until(const timespec &when)
{
    // clock_nanosleep returns the error number itself rather than setting errno; only EINTR
    // repeats the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

} // namespace

extern "C" int zut_sleep_ms(unsigned ms, zut_stop_test_t stop, const void *arg)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec end = add_ms(now, ms);
    if (!stop) {
        sleep_until(end);
        return 0;
    }
    for (;;) {
        if (stop(arg))
            return 1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!before(now, end))
            return 0;
        timespec step = add_ms(now, ZUT_SLEEP_STEP_MS);
        sleep_until(before(step, end) ? step : end);
    }
}

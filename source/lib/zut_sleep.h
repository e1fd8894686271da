// The one sleep of the system: a plain sleep, or one that a stop test can
// cut short.
#ifndef VR_ZUT_SLEEP_H
#define VR_ZUT_SLEEP_H

#ifdef __cplusplus
extern "C" {
#endif

// Granularity of a stop-aware sleep: the longest a stop waits to be seen.
#define ZUT_SLEEP_STEP_MS 100

// A stop test: non-zero once the sleeper should wake.
typedef int (*zut_stop_test_t)(const void *arg);

// Sleeps ms milliseconds on the monotonic clock; signals do not shorten it.
// With a stop test, it is asked before the sleep and then every
// ZUT_SLEEP_STEP_MS; the sleep ends as soon as it answers non-zero.
// Returns 1 when the stop test ended it, 0 when the full time passed.
int zut_sleep_ms(unsigned ms, zut_stop_test_t stop, const void *arg);

#ifdef __cplusplus
}
#endif

#endif

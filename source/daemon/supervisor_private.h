// What the supervisor's files share: the atomic access to the process
// block and the set of stop signals. Private to source/daemon.
#ifndef VR_SUPERVISOR_PRIVATE_H
#define VR_SUPERVISOR_PRIVATE_H

#include <csignal>
#include <cstdint>

// Every signal that stops a daemon process: a dropped session (SIGHUP) and
// SIGQUIT end it as cleanly as SIGTERM and SIGINT.
constexpr int k_stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// The block is written by other processes: every access is atomic.
static inline int32_t mem_load(const int32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}

static inline void mem_store(int32_t *field, int32_t value)
{
    __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}

// Replaces a process id only while it still holds the expected value.
static inline bool mem_swap(int32_t *field, int32_t expected, int32_t value)
{
    return __atomic_compare_exchange_n(field, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static inline sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_stop_signals)
        sigaddset(&set, sig);
    return set;
}

#endif

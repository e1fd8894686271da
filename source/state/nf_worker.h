// Argument shared by the packet filter's worker threads (receive loop,
// listening-port tracker, flow ageing): each runs until the stop flag it
// points at becomes non-zero.
#ifndef VR_NF_WORKER_H
#define VR_NF_WORKER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct st_nf_worker_arg {
    int32_t *p_stop_flag; // the task record's stop flag
    unsigned index;       // which of several loops of the same kind
} st_nf_worker_arg;

// Non-zero once the worker behind arg is asked to stop (a null argument or
// flag never stops).
static inline int nf_worker_should_stop(const void *arg)
{
    const st_nf_worker_arg *w = (const st_nf_worker_arg *)arg;
    return w && w->p_stop_flag && __atomic_load_n(w->p_stop_flag, __ATOMIC_ACQUIRE) != 0;
}

#ifdef __cplusplus
}
#endif

#endif

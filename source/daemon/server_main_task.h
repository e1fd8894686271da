// Start-up sequence of the daemon, run by the supervisor in the main
// process (or the foreground process).
#ifndef VR_SERVER_MAIN_TASK_H
#define VR_SERVER_MAIN_TASK_H

#include "task_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Brings the daemon up in its fixed order, each step once the one before
// has reported, tells the supervisor that it runs and then waits; returns
// when the check process has gone, the stop flag is set or a step failed
// (its reason in the record's error text, the error log and the
// supervisor's report). A null record returns at once.
void server_main_task(task_cfg_t *task_record);

// Result word of a thread that has not reported yet.
#define SERVER_TASK_STARTING 1

// Starts proc(record) in a detached thread and waits until the thread
// reports in the record's result word (which is set to
// SERVER_TASK_STARTING first), at most wait_ms. 0 when it reported 0
// (running); -1 when it reported a failure, did not report in time, or the
// thread cannot be created.
int server_start_task_thread(task_proc_t proc, task_cfg_t *record, unsigned wait_ms);

#ifdef __cplusplus
}
#endif

#endif

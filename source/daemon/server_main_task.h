// Start-up sequence of the daemon, run by the supervisor in the main
// process (or the foreground process).
#ifndef VR_SERVER_MAIN_TASK_H
#define VR_SERVER_MAIN_TASK_H

#include "task_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Brings the daemon up in its fixed order and then waits; returns when the
// check process has gone, the stop flag is set or a step failed (its
// reason in the record's error text). A null record returns at once.
void server_main_task(task_cfg_t *task_record);

// Starts proc(record) in a detached thread, sleeps wait_ms and returns the
// record's result word (0 running). With preset_failed the word is set to
// -1 first, so a thread that never reports counts as failed; otherwise a
// thread that has not written it yet counts as started. -1 when the thread
// cannot be created.
int server_start_task_thread(task_proc_t proc, task_cfg_t *record, unsigned wait_ms, int preset_failed);

#ifdef __cplusplus
}
#endif

#endif

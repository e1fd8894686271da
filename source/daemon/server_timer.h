// The controller's timers: the thread that runs the periodic pass every
// 40 seconds (rules, online record file, key pool, statistics, code
// rotation), the idle second timer thread, and the deny statistics and
// listening-port state kept in the restart image.
#ifndef VR_SERVER_TIMER_H
#define VR_SERVER_TIMER_H

#include "task_cfg.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_TM_PASS_GAP 30        // a pass when more than this many seconds passed
#define SERVER_TM_SLEEP_MS 10000
#define SERVER_TM_TICK_MS 1000       // the online record file is flushed at this pace
#define SERVER_TM_ALL_SLEEP_MS 30000
#define SERVER_TM_ONLINE_DB_EVERY 20 // passes between writes of the online record file
#define SERVER_TM_KEY_POOL_EVERY 30  // passes between key pool refreshes and statistics saves
#define SERVER_STAT_MAX_AGE 35999    // seconds a saved statistics image stays restorable

// Timer thread bodies: result word 0 while running, -1 when the stop flag
// ends them. task_tm_main also flushes online.db (server_online_db_flush)
// every tick.
void task_tm_main(task_cfg_t *task);
void task_tm_main_for_all(task_cfg_t *task);
// One periodic pass. Rules are loaded at every pass until a load succeeds.
void task_tm_1min(void);
// Number of the next pass (starts at 1).
uint32_t server_timer_next_pass(void);
// Back to pass 1 with no pass run yet (start of a controller).
void server_timer_reset(void);

// Today's and yesterday's statistics and the listening-port state into the
// restart image. 0 or -1.
int save_stat_info_to_disk(void);
// From an image written at most 35 999 s ago: both statistics records into
// the caller's areas (32 bytes each, null skips) and the listening-port
// state restored. 0 when restored, -1 when everything stays unchanged.
int server_load_stat_info_from_disk(void *today, void *yesterday);

#ifdef __cplusplus
}
#endif

#endif

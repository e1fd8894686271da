// Packet-filter statistics of the daemon: the packet thread's counters,
// pushed every minute into a five-minute window, and today's and
// yesterday's totals (kept in the restart image).
#ifndef VR_FILTER_STATS_H
#define VR_FILTER_STATS_H

#include "filter_stat_rec.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILTER_STAT_WINDOW 5 // minutes in the window

#pragma pack(push, 1)
// Five-minute window: head = oldest slot, tail = newest (-1 when empty).
typedef struct st_filter_stat_window {
    st_filter_stat slot[FILTER_STAT_WINDOW];
    int32_t head;
    int32_t tail;
    int32_t count;
} st_filter_stat_window;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_filter_stat_window) == 172, "window: five records and three words");
#endif

// Statistics. The packet thread hands its counters over at most every 10 s.
void dev_mng_update_stats_count(const st_filter_stat *delta);
// Statistics thread, every 3 s: pushes the minute counters every 61 s.
void stat_update_log_in_tm(void);
// Pushes record into window (replacing the oldest when full). 0 or -1.
int write_filter_state_to_queue(st_filter_stat_window *window, const st_filter_stat *record);
// Sum of the daemon's window (logged in server type).
st_filter_stat get_total_filter_nums(void);
// Today's and yesterday's totals, 32 bytes each; a null side is skipped.
void dev_srv_get_state(void *today_out, void *yesterday_out);
void dev_srv_set_state(const void *today, const void *yesterday);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Runs the controller's periodic pass and keeps its deny statistics and listening-port state in
 * the restart image. task_tm_main calls task_tm_1min when more than SERVER_TM_PASS_GAP seconds
 * have passed, and flushes online.db once per tick in between. Each pass takes a number from
 * s_pass_no under s_pass_mutex, and that number decides which duties the pass runs.
 * save_stat_info_to_disk fills the image through the put_stat callback, and
 * server_load_stat_info_from_disk restores from it only when the image is fresh.
 */
#include "server_timer.h"

#include "dev_log.h"
#include "filter_stats.h"
#include "listen_port_table.h"
#include "server_dev.h"
#include "server_init.h"
#include "server_key_pool.h"
#include "server_register_state.h"
#include "server_restart.h"
#include "zut.h"
#include "zut_sleep.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// One pass at a time, whoever runs it.
std::mutex s_pass_mutex;
// Number the next pass receives, read and changed only under s_pass_mutex.
uint32_t s_pass_no = 1;

int32_t load_word(const int32_t *word)
{
    // Sequentially consistent access, because other threads write stop_flag and read result.
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

void store_word(int32_t *word, int32_t value)
{
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

// Callback for zut_sleep_ms: a nonzero return ends the sleep early.
int stop_set(const void *word)
{
    return load_word(static_cast<const int32_t *>(word)) != 0;
}

// Sleeps ms, ending early on the stop flag.
void sleep_watching(const int32_t *stop, long ms)
{
    if (ms > 0)
        zut_sleep_ms(static_cast<unsigned>(ms), stop_set, stop);
}

// Callback for server_restart_update: copies both statistics records and the port-state block into
// the image, and always returns 0.
int put_stat(st_srv_restart_image *image, int, void *)
{
    dev_srv_get_state(&image->today, &image->yesterday);
    static_assert(sizeof(image->port_state) == DEV_PROC_STATE_COUNT * sizeof(st_pro_state_info),
                  "listening-port state block");
    st_pro_state_info states[DEV_PROC_STATE_COUNT];
    dev_process_copy_state(states);
    memcpy(image->port_state, states, sizeof(states));
    return 0;
}

} // namespace

extern "C" {

void server_timer_reset(void)
{
    std::lock_guard<std::mutex> g(s_pass_mutex);
    s_pass_no = 1;
}

uint32_t server_timer_next_pass(void)
{
    std::lock_guard<std::mutex> g(s_pass_mutex);
    return s_pass_no;
}

void task_tm_1min(void)
{
    std::lock_guard<std::mutex> g(s_pass_mutex);
    // Post-increment, so the first pass is numbered 1. Pass 20 writes the online file, pass 30
    // refreshes the key pool and saves statistics, and pass 60 does both.
    uint32_t pass = s_pass_no++;
    // A controller starts with its rules loaded; should none be (a test,
    // a tool), the filter drops and the pass keeps trying (each failure is
    // logged by the load).
    if (!server_rules_loaded()) {
        char text[256];
        if (load_rules_from_ini(text, sizeof(text)) == 0)
            dev_log_info(LOG_CODE_INFO, "load rules ok at pass %u", pass);
    }
    if (pass % SERVER_TM_ONLINE_DB_EVERY == 0 && server_write_finger_info_to_disk() != 0)
        dev_log_err(LOG_CODE_ERROR, "write online record file error");
    if (pass % SERVER_TM_KEY_POOL_EVERY == 0) {
        if (server_rule_key_pool_update() != 0)
            dev_log_err(LOG_CODE_ERROR, "key pool update error");
        if (save_stat_info_to_disk() != 0)
            dev_log_err(LOG_CODE_ERROR, "save statistics error");
    }
    task_tm_update_register();
}

void task_tm_main(task_cfg_t *task)
{
    if (!task)
        return;
    store_word(&task->result, 0);
    bool first = true;
    uint32_t last = 0;
    bool flush_failed = false;
    while (load_word(&task->stop_flag) == 0) {
        uint32_t now = zut_get_cur_timestamp();
        // The int64 cast keeps the difference from wrapping. With last=1000, now=1031 runs a pass
        // and now=1030 does not. A clock that steps back (now < last) runs a pass at once and
        // resets the baseline.
        if (first || static_cast<int64_t>(now) - last > SERVER_TM_PASS_GAP || now < last) {
            first = false;
            last = now;
            task_tm_1min();
        }
        // Between passes: devices that came online reach online.db within
        // a few seconds (one failure is logged until a write succeeds).
        for (int tick = 0; tick < SERVER_TM_SLEEP_MS / SERVER_TM_TICK_MS && load_word(&task->stop_flag) == 0;
             ++tick) {
            // Each outer loop has 10 ticks of about 1 s, so the gap is tested about every 10 s and
            // passes come roughly 40 s apart.
            sleep_watching(&task->stop_flag, SERVER_TM_TICK_MS);
            int rc = server_online_db_flush(zut_get_cur_timestamp(), 0);
            if (rc < 0 && !flush_failed)
                dev_log_err(LOG_CODE_ERROR, "write online record file error");
            // A return of 0 leaves the logged state as it is; only a positive return re-arms the
            // error log.
            if (rc != 0)
                flush_failed = rc < 0;
        }
    }
    store_word(&task->result, -1);
}

void task_tm_main_for_all(task_cfg_t *task)
{
    if (!task)
        return;
    store_word(&task->result, 0);
    while (load_word(&task->stop_flag) == 0)
        sleep_watching(&task->stop_flag, SERVER_TM_ALL_SLEEP_MS);
    store_word(&task->result, -1);
}

int save_stat_info_to_disk(void)
{
    return server_restart_update(put_stat, nullptr);
}

int server_load_stat_info_from_disk(void *today, void *yesterday)
{
    st_srv_restart_image *image = server_restart_read_to_mem();
    if (!image)
        return -1;
    uint32_t now = zut_get_cur_timestamp();
    // An image from the future is no more trusted than an old one.
    bool fresh = image->write_tm <= now && now - image->write_tm <= SERVER_STAT_MAX_AGE;
    if (fresh) {
        if (today)
            memcpy(today, &image->today, sizeof(image->today));
        if (yesterday)
            memcpy(yesterday, &image->yesterday, sizeof(image->yesterday));
        st_pro_state_info states[DEV_PROC_STATE_COUNT];
        memcpy(states, image->port_state, sizeof(states));
        dev_process_load_state(states);
    }
    // The image is freed on both paths, whether or not it was restored.
    free(image);
    return fresh ? 0 : -1;
}

} // extern "C"

#include "server_main_task.h"

#include "dev_log.h"
#include "dev_task.h"
#include "nf_core.h"
#include "process.h"
#include "zut.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cerrno>

#include <thread>

namespace {

constexpr long k_wait_round_ms = 3000;

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// By address: a reference to a packed member would bind a temporary copy.
int32_t load(const int32_t *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

void set_error(task_cfg_t *record, const char *text)
{
    snprintf(record->err_text, sizeof(record->err_text), "%s", text);
}

// Ends when the check process is gone (background) or the stop flag is set.
void wait_check_process(task_cfg_t *record)
{
    process_mem_t *mem = process_get_global_mem();
    int check_pid = mem ? __atomic_load_n(&mem->check_pid, __ATOMIC_SEQ_CST) : 0;
    while (load(&record->stop_flag) == 0) {
        if (!load(&record->foreground) && process_main_check(check_pid) != 0) {
            fputs("main process exit ...\n", stderr);
            return;
        }
        sleep_ms(k_wait_round_ms);
    }
}

} // namespace

extern "C" {

int server_start_task_thread(task_proc_t proc, task_cfg_t *record, unsigned wait_ms, int preset_failed)
{
    if (!proc || !record)
        return -1;
    if (preset_failed)
        __atomic_store_n(&record->result, -1, __ATOMIC_SEQ_CST);
    try {
        std::thread(proc, record).detach();
    } catch (...) {
        __atomic_store_n(&record->result, -1, __ATOMIC_SEQ_CST);
        return -1;
    }
    sleep_ms(static_cast<long>(wait_ms));
    return load(&record->result);
}

void server_main_task(task_cfg_t *task_record)
{
    if (!task_record)
        return;
    // The entry has chosen the start type (raz client, raz-server server);
    // only an entry that chose none falls back to client type.
    if (!zut_sys_is_server_type() && !zut_sys_is_client_type())
        zut_sys_set_start_client();
    dev_log_info(LOG_CODE_INFO, "daemon start, version %s", zut_sys_get_version());

    // Controller initialisation goes here: server_init(); on failure
    // set_error(task_record, "init error") and return.

    // The agent; a failed cli_init is only printed and does not stop the
    // daemon.
    cli_task_start_in_server();

    // The packet filter; a thread that has not reported within the wait
    // counts as started.
    if (server_start_task_thread(voderiv_firewall_main, task_record, 10000, 0) != 0) {
        set_error(task_record, "filter thread error.");
        return;
    }

    if (zut_sys_is_server_type()) {
        // The controller's timer threads go here, each preset to failed so a
        // thread that never starts is noticed:
        //   server_start_task_thread(task_tm_main_for_all, task_record, 2000, 1) != 0
        //   -> set_error(task_record, "tm all thread error.") and return;
        //   server_start_task_thread(task_tm_main, task_record, 2000, 1) != 0
        //   -> set_error(task_record, "tm thread error.") and return.
        //
        // Then the main configuration (dev_ini_read_v2 into a zeroed record;
        // failure returns without an error text), the registration record
        // (stop flag reference, type 2, ports, registration state 1..3), its
        // code (command line, else disk, else server_gen_6bytes_code saved to
        // disk), countdown 0 and start time, server_register_start
        // ("start register error"), and the online service with the main
        // record as type 1 through server_control_start ("start control error").
    }

    wait_check_process(task_record);
}

} // extern "C"

#include "server_main_task.h"

#include "dev_log.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "nf_core.h"
#include "supervisor.h"
#include "server_data.h"
#include "server_guard.h"
#include "server_init.h"
#include "server_online.h"
#include "server_register.h"
#include "server_register_state.h"
#include "server_timer.h"
#include "zut.h"
#include "zut_sleep.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cerrno>

#include <memory>
#include <thread>

namespace {

constexpr long k_wait_round_ms = 3000;

// By address: a reference to a packed member would bind a temporary copy.
int32_t load(const int32_t *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

// The text also goes to standard error, the one stream the main process
// keeps, so an operator sees why the daemon stopped.
void set_error(task_cfg_t *record, const char *text)
{
    snprintf(record->err_text, sizeof(record->err_text), "%s", text);
    fprintf(stderr, "%s\n", text);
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
        zut_sleep_ms(k_wait_round_ms, nullptr, nullptr);
    }
}

// Server type, after the packet filter: the controller's timers, then its
// registration and online services, then the data service when modules
// are installed. 0, or -1 with the reason in the
// record (a failed read of the main configuration leaves none).
int start_controller(task_cfg_t *task_record)
{
    // Each timer thread reports 0 when it runs; preset to failed so one
    // that never starts is noticed.
    if (server_start_task_thread(task_tm_main_for_all, task_record, 2000, 1) != 0) {
        set_error(task_record, "tm all thread error.");
        return -1;
    }
    if (server_start_task_thread(task_tm_main, task_record, 2000, 1) != 0) {
        set_error(task_record, "tm thread error.");
        return -1;
    }

    auto image = std::make_unique<st_dev_ini_cfg>();
    if (dev_ini_read_v2(image.get()) != 0)
        return -1;
    const st_dev_sys_info *sys = dev_sys_get_info();
    uint16_t cmd_port = sys ? sys->cmd_port : static_cast<uint16_t>(image->cmd_port);
    uint16_t reg_port = sys ? sys->reg_port : static_cast<uint16_t>(image->reg_port);
    // The channels' limits against strangers, before any service starts.
    st_server_guard_cfg guard;
    server_guard_cfg_from_ini(&image->limits, &guard);
    server_guard_configure(&guard);

    task_cfg_t *reg = server_register_get_task();
    reg->p_stop_flag = &task_record->stop_flag;
    reg->type = TASK_TYPE_REGISTER;
    reg->cmd_port = cmd_port;
    reg->reg_port = reg_port;
    server_register_init_state(image->reg_state);
    // The code given at start, else the stored one, else a fresh one saved.
    char given[TASK_AUTH_CODE_LEN + 1] = "";
    memcpy(given, task_record->auth_code, TASK_AUTH_CODE_LEN);
    if (server_register_prepare_code(given[0] ? given : nullptr) != 0) {
        set_error(task_record, "start register error");
        return -1;
    }
    reg->countdown = 0;
    __atomic_store_n(&reg->start_time, zut_get_cur_timestamp(), __ATOMIC_SEQ_CST);
    if (server_register_start(reg) != 0) {
        set_error(task_record, "start register error");
        return -1;
    }

    task_record->type = TASK_TYPE_CONTROL;
    task_record->cmd_port = cmd_port;
    task_record->reg_port = reg_port;
    if (server_control_start(task_record) != 0) {
        set_error(task_record, "start control error");
        return -1;
    }
    // The data channel is offered only with modules in <root>/modules; the
    // controller runs on without it when it cannot start (logged).
    server_data_start_with_modules(task_record);
    return 0;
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
    zut_sleep_ms(wait_ms, nullptr, nullptr);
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

    // Both start types: identity, configuration, rule engine, registry and
    // key pool.
    if (server_init() != 0) {
        set_error(task_record, "init error");
        return;
    }

    // The agent; a failed cli_init is only printed and does not stop the
    // daemon.
    cli_task_start_in_server();

    // The packet filter; a thread that has not reported within the wait
    // counts as started.
    if (server_start_task_thread(voderiv_firewall_main, task_record, 10000, 0) != 0) {
        set_error(task_record, "filter thread error.");
        return;
    }

    if (zut_sys_is_server_type() && start_controller(task_record) != 0)
        return;

    wait_check_process(task_record);
}

} // extern "C"

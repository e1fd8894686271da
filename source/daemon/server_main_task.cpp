#include "server_main_task.h"

#include "dev_log.h"
#include "dev_path.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "nf_core.h"
#include "supervisor.h"
#include "server_data.h"
#include "server_dev.h"
#include "server_guard.h"
#include "server_init.h"
#include "server_online.h"
#include "server_register.h"
#include "server_v2.h"
#include "server_register_state.h"
#include "server_timer.h"
#include "zut.h"
#include "zut_sleep.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cerrno>

#include <memory>
#include <string>
#include <thread>

namespace {

constexpr long k_wait_round_ms = 3000;
// How long a start-up step may take to report before the start fails.
constexpr unsigned k_filter_wait_ms = 30000;
constexpr unsigned k_timer_wait_ms = 10000;

// By address: a reference to a packed member would bind a temporary copy.
int32_t load(const int32_t *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

// A failed start: the record's text, the error log, and the line (cause
// and fix) the launcher or the foreground run prints.
void start_failed(task_cfg_t *record, const char *text, const char *line)
{
    snprintf(record->err_text, sizeof(record->err_text), "%s", text);
    dev_log_err(LOG_CODE_ERROR, "start failed: %s", line);
    process_report_failed(line);
}

// A stopping controller writes what its devices did since the last flush.
void flush_online_records()
{
    server_online_db_flush(zut_get_cur_timestamp(), 1);
}

std::string port_line(const char *service, unsigned port)
{
    return std::string("The ") + service + " service could not start on TCP port " + std::to_string(port) +
           ": is another program using it? See the error log.";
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
// are installed. 0, or -1 with the start reported failed.
int start_controller(task_cfg_t *task_record)
{
    if (server_start_task_thread(task_tm_main_for_all, task_record, k_timer_wait_ms) != 0) {
        start_failed(task_record, "tm all thread error.", "The controller's timer could not start: see the error log.");
        return -1;
    }
    if (server_start_task_thread(task_tm_main, task_record, k_timer_wait_ms) != 0) {
        start_failed(task_record, "tm thread error.", "The controller's timer could not start: see the error log.");
        return -1;
    }

    auto image = std::make_unique<st_dev_ini_cfg>();
    if (dev_ini_read_v2(image.get()) != 0) {
        std::string line = std::string("The main configuration file ") + dev_srv_get_ini_db() +
                           " does not load (the error log names the line): correct it, then start again.";
        start_failed(task_record, "read main configuration error.", line.c_str());
        return -1;
    }
    const st_dev_sys_info *sys = dev_sys_get_info();
    uint16_t cmd_port = sys ? sys->cmd_port : static_cast<uint16_t>(image->cmd_port);
    uint16_t reg_port = sys ? sys->reg_port : static_cast<uint16_t>(image->reg_port);
    // The channels' limits against strangers, before any service starts.
    st_server_guard_cfg guard;
    server_guard_cfg_from_ini(&image->limits, &guard);
    server_guard_configure(&guard);
    // Agents of the first protocol version: taken only when the setting
    // allows them.
    server_v2_set_legacy(dev_ini_legacy_peers_on(image.get()));
    if (dev_ini_legacy_peers_on(image.get()))
        dev_log_info(LOG_CODE_INFO, "agents of the first protocol version are accepted (legacy_peers)");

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
        start_failed(task_record, "start register error",
                     "The registration code could not be made or kept in the restart image: see the error log.");
        return -1;
    }
    reg->countdown = 0;
    __atomic_store_n(&reg->start_time, zut_get_cur_timestamp(), __ATOMIC_SEQ_CST);
    if (server_register_start(reg) != 0) {
        start_failed(task_record, "start register error", port_line("registration", reg_port).c_str());
        return -1;
    }

    task_record->type = TASK_TYPE_CONTROL;
    task_record->cmd_port = cmd_port;
    task_record->reg_port = reg_port;
    if (server_control_start(task_record) != 0) {
        start_failed(task_record, "start control error", port_line("online", cmd_port).c_str());
        return -1;
    }
    // The data channel is offered only with modules in <root>/modules; the
    // controller runs on without it when it cannot start (logged).
    server_data_start_with_modules(task_record);
    return 0;
}

} // namespace

extern "C" {

int server_start_task_thread(task_proc_t proc, task_cfg_t *record, unsigned wait_ms)
{
    if (!proc || !record)
        return -1;
    __atomic_store_n(&record->result, SERVER_TASK_STARTING, __ATOMIC_SEQ_CST);
    try {
        std::thread(proc, record).detach();
    } catch (...) {
        __atomic_store_n(&record->result, -1, __ATOMIC_SEQ_CST);
        return -1;
    }
    auto reported = [](const void *r) {
        return load(&static_cast<const task_cfg_t *>(r)->result) != SERVER_TASK_STARTING ? 1 : 0;
    };
    zut_sleep_ms(wait_ms, reported, record);
    return load(&record->result) == 0 ? 0 : -1;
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
        start_failed(task_record, "init error", server_init_error());
        return;
    }
    if (zut_sys_is_server_type())
        process_set_stop_hook(flush_online_records);

    // The agent; a failed cli_init is only printed and does not stop the
    // daemon.
    cli_task_start_in_server();

    // The packet filter: its queues are bound when it reports.
    if (server_start_task_thread(voderiv_firewall_main, task_record, k_filter_wait_ms) != 0) {
        const char *why = nf_start_error();
        start_failed(task_record, "filter thread error.",
                     why[0] ? why : "The packet filter did not start in time: see the error log.");
        return;
    }

    if (zut_sys_is_server_type() && start_controller(task_record) != 0)
        return;

    dev_log_info(LOG_CODE_INFO, "daemon started");
    process_report_started();
    wait_check_process(task_record);
}

} // extern "C"

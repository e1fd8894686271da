/*
 * Holds the process's one registration task record, its registration state, and its authorisation
 * code with rotation period and remaining time, all behind two mutexes. s_reg_mutex guards short
 * reads and writes of those fields. s_code_change_mutex covers a whole code change: a code is
 * drawn or validated, written into the restart image through server_restart_update, and only then
 * committed in memory, so a failed save leaves the old code in force. The lock order is
 * s_code_change_mutex before s_reg_mutex, since commit_code takes the latter while its callers
 * hold the former. task_tm_update_register counts the remaining time down and rotates,
 * server_register_prepare_code picks the starting code, and server_register_get_mng_info copies a
 * snapshot into the management block.
 */
#include "server_register_state.h"

#include "dev_log.h"
#include "dev_server_ini.h"
#include "server_code.h"
#include "server_guard.h"
#include "server_restart.h"
#include "zut.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The single record whose address server_register_get_task hands out; its code, period and
// remaining time are touched here only under s_reg_mutex.
task_cfg_t s_st_register_task_input;
// Normal until server_register_init_state or server_register_set_state changes it.
int s_server_register_state = SERVER_REG_STATE_NORMAL;

// Guards the record's code, period and remaining time and the state.
std::mutex s_reg_mutex;
// Serialises whole code changes (draw, save, take effect), so the code
// on disk is always the one in force.
std::mutex s_code_change_mutex;

// Time of the previous rotation step, and whether one has run; both change only under
// s_code_change_mutex.
uint32_t s_last_rotation_tm;
bool s_rotation_started;

bool valid_state(int state)
{
    return state >= SERVER_REG_STATE_NORMAL && state <= SERVER_REG_STATE_DISABLE;
}

// Zeroes all TASK_AUTH_CODE_LEN + 1 bytes of dst, then copies src up to its first NUL or
// TASK_AUTH_CODE_LEN characters, whichever comes first, so dst is always terminated and a longer
// src is cut to TASK_AUTH_CODE_LEN characters.
void copy_code(char *dst, const char *src)
{
    memset(dst, 0, TASK_AUTH_CODE_LEN + 1);
    memcpy(dst, src, strnlen(src, TASK_AUTH_CODE_LEN));
}

// Code and period passed through the void pointer of server_restart_update to put_code.
struct code_save {
    char code[TASK_AUTH_CODE_LEN + 1];
    int32_t period;
};

// Callback of server_restart_update: clears the whole code field of the image before copying, so
// no bytes of an older, longer entry remain, then sets the period.
int put_code(st_srv_restart_image *image, int, void *arg)
{
    const auto *c = static_cast<const code_save *>(arg);
    memset(image->auth_code, 0, sizeof(image->auth_code));
    memcpy(image->auth_code, c->code, TASK_AUTH_CODE_LEN);
    image->code_period = c->period;
    return 0;
}

// Writes to the restart image only; memory is untouched, and on failure -1 is returned after
// logging.
int save_code(const char *code, int32_t period)
{
    code_save c{};
    copy_code(c.code, code);
    c.period = period;
    if (server_restart_update(put_code, &c) != 0) {
        dev_log_err(LOG_CODE_ERROR, "save auth code to disk error");
        return -1;
    }
    return 0;
}

// Takes effect in memory; callers hold s_code_change_mutex.
void commit_code(const char *code, int32_t period)
{
    // The remaining time restarts at the full period; with period 0 it becomes 0 and
    // task_tm_update_register leaves the code alone.
    std::lock_guard<std::mutex> g(s_reg_mutex);
    copy_code(s_st_register_task_input.auth_code, code);
    s_st_register_task_input.code_period = period;
    s_st_register_task_input.code_remain = period;
}

// A fresh code saved with period, then in force. Callers hold
// s_code_change_mutex.
int rotate_code(int32_t period)
{
    // A draw or save failure returns -1 before commit_code, so memory and image keep the previous
    // code.
    const char *fresh = server_gen_6bytes_code();
    if (!fresh) {
        dev_log_err(LOG_CODE_ERROR, "gen auth code error");
        return -1;
    }
    char code[TASK_AUTH_CODE_LEN + 1];
    copy_code(code, fresh);
    if (save_code(code, period) != 0)
        return -1;
    commit_code(code, period);
    return 0;
}

// Callback of dev_ini_modify_v2; arg points at the int state of server_register_set_state.
int set_state_in_file(st_dev_ini_cfg *image, void *arg)
{
    image->reg_state = *static_cast<int *>(arg);
    return 0;
}

// memcpy places value at any byte offset, aligned or not, in its in-memory representation.
template <typename T> void put_field(uint8_t *block, size_t off, T value)
{
    memcpy(block + off, &value, sizeof(value));
}

} // namespace

extern "C" {

task_cfg_t *server_register_get_task(void)
{
    return &s_st_register_task_input;
}

const char *server_register_state_name(int state)
{
    switch (state) {
    case SERVER_REG_STATE_NORMAL: return "normal";
    case SERVER_REG_STATE_AUTH_PASS: return "auth-pass";
    case SERVER_REG_STATE_DISABLE: return "disable";
    default: return "unknown";
    }
}

// The state is read under the lock and named after it is released; name gets at most capacity - 1
// characters and a terminator, and is left alone when null or when capacity is 0.
int server_register_get_state(char *name, size_t capacity)
{
    int state;
    {
        std::lock_guard<std::mutex> g(s_reg_mutex);
        state = s_server_register_state;
    }
    if (name && capacity)
        snprintf(name, capacity, "%s", server_register_state_name(state));
    return state;
}

int server_register_set_state(int state)
{
    // 0 and 4 would refuse registrations now but read back as normal.
    if (!valid_state(state))
        return -1;
    // The configuration file is written first; if that fails, the state in memory keeps its old
    // value.
    if (dev_ini_modify_v2(set_state_in_file, &state) != 0) {
        dev_log_err(LOG_CODE_ERROR, "write register state error");
        return -1;
    }
    std::lock_guard<std::mutex> g(s_reg_mutex);
    s_server_register_state = state;
    return 0;
}

void server_register_init_state(int state)
{
    std::lock_guard<std::mutex> g(s_reg_mutex);
    // Out-of-range values such as 0 or 7 fall back to normal; nothing is written to the file.
    s_server_register_state = valid_state(state) ? state : SERVER_REG_STATE_NORMAL;
}

int server_register_get_auth_code(char *out, size_t capacity)
{
    // out must have room for TASK_AUTH_CODE_LEN characters plus the terminator, since copy_code
    // always writes that many bytes.
    if (!out || capacity < TASK_AUTH_CODE_LEN + 1)
        return -1;
    std::lock_guard<std::mutex> g(s_reg_mutex);
    copy_code(out, s_st_register_task_input.auth_code);
    return 0;
}

void server_register_get_code_config(char *code7, int32_t *period, int32_t *remain)
{
    // All three are read under one lock, so a rotation cannot land between them.
    std::lock_guard<std::mutex> g(s_reg_mutex);
    if (code7)
        copy_code(code7, s_st_register_task_input.auth_code);
    if (period)
        *period = s_st_register_task_input.code_period;
    if (remain)
        *remain = s_st_register_task_input.code_remain;
}

int server_register_set_code(const char *code, int32_t period)
{
    // Validated before any lock is taken; the code then takes effect in memory only, without
    // touching the restart image, and the remaining time restarts at period.
    if (server_check_auth_code(code) != 0 || period < 0)
        return -1;
    std::lock_guard<std::mutex> c(s_code_change_mutex);
    commit_code(code, period);
    return 0;
}

int server_register_change_auth_config(const char *code, int32_t period)
{
    if (period < 0)
        return -1;
    // A null or empty code means no fixed code. Traces: valid code with period 0 is saved and
    // committed, with no rotation; empty code with period 60 draws a fresh code saved with 60;
    // valid code with period 60 is saved and committed, then replaced at once by a drawn code;
    // empty code with period 0 changes nothing and returns 0.
    bool has_code = code && code[0];
    if (has_code && server_check_auth_code(code) != 0)
        return -1;
    std::lock_guard<std::mutex> c(s_code_change_mutex);
    if (has_code) {
        char fixed[TASK_AUTH_CODE_LEN + 1];
        copy_code(fixed, code);
        if (save_code(fixed, period) != 0)
            return -1;
        commit_code(fixed, period);
    }
    if (period != 0 && rotate_code(period) != 0)
        return -1;
    return 0;
}

void server_register_reset_rotation(void)
{
    std::lock_guard<std::mutex> c(s_code_change_mutex);
    // The next rotation step then counts 0 elapsed seconds instead of the time since the last
    // step.
    s_rotation_started = false;
    s_last_rotation_tm = 0;
}

void task_tm_update_register(void)
{
    std::lock_guard<std::mutex> c(s_code_change_mutex);
    uint32_t now = zut_get_cur_timestamp();
    // Every step remembers its time, so a period set between two steps
    // counts from the step before it.
    int64_t elapsed = s_rotation_started ? static_cast<int64_t>(now) - s_last_rotation_tm : 0;
    // A clock that went backwards counts as no time passed.
    if (elapsed < 0)
        elapsed = 0;
    s_rotation_started = true;
    s_last_rotation_tm = now;

    int32_t period;
    bool due;
    {
        std::lock_guard<std::mutex> g(s_reg_mutex);
        period = s_st_register_task_input.code_period;
        if (period == 0)
            return;
        // Trace: remain 10, 4 s since the last step gives left 6, not due; remain 2, 5 s gives
        // left -3, due, stored as -1. The clamp at -1 keeps a code whose rotation keeps failing
        // from drifting toward the int32 limit, and -1 minus any elapsed time is still below 0, so
        // it stays due.
        int64_t left = static_cast<int64_t>(s_st_register_task_input.code_remain) - elapsed;
        due = left < 0;
        s_st_register_task_input.code_remain = static_cast<int32_t>(left < -1 ? -1 : left);
    }
    // A new code restarts the full period; a failed draw or save keeps the
    // old code and stays due for the next step.
    if (due && rotate_code(period) == 0)
        dev_log_info(LOG_CODE_INFO, "auth code changed, next change in %d s", period);
}

int save_auth_code_to_disk(task_cfg_t *task)
{
    if (!task)
        return -1;
    char code[TASK_AUTH_CODE_LEN + 1];
    int32_t period;
    {
        std::lock_guard<std::mutex> g(s_reg_mutex);
        // The code and period are copied under the lock and written to the image after it is
        // released.
        copy_code(code, task->auth_code);
        period = task->code_period;
    }
    return save_code(code, period);
}

int load_auth_code_from_disk(task_cfg_t *task)
{
    if (!task)
        return -1;
    // The image comes back on the heap and is freed here once its fields are copied.
    st_srv_restart_image *image = server_restart_read_to_mem();
    if (!image)
        return -1;
    char code[TASK_AUTH_CODE_LEN + 1];
    copy_code(code, image->auth_code);
    int32_t period = image->code_period;
    // The code field must end inside its 8 bytes to be a code at all.
    bool ok = image->auth_code[TASK_AUTH_CODE_LEN] == '\0' && server_check_auth_code(code) == 0 && period >= 0;
    free(image);
    // An empty or damaged code (an image made by the key pool's save) is
    // no code: the caller draws a fresh one.
    if (!ok)
        return -1;
    std::lock_guard<std::mutex> g(s_reg_mutex);
    copy_code(task->auth_code, code);
    task->code_period = period;
    // A fixed code (period 0) leaves the remaining time as it was; a rotating one starts a full
    // period.
    if (period != 0)
        task->code_remain = period;
    return 0;
}

int server_register_prepare_code(const char *given)
{
    // A given code that fails validation is passed over rather than refused. A valid one takes
    // effect in memory with period 0, so it never rotates, and is not written to the restart
    // image.
    if (given && server_check_auth_code(given) == 0)
        return server_register_set_code(given, 0);
    if (load_auth_code_from_disk(&s_st_register_task_input) == 0)
        return 0;
    std::lock_guard<std::mutex> c(s_code_change_mutex);
    // With neither a given nor a stored code, a fresh fixed code is drawn, saved and committed.
    if (rotate_code(0) != 0)
        return -1;
    dev_log_info(LOG_CODE_INFO, "new auth code saved");
    return 0;
}

int server_register_get_mng_info(void *out)
{
    if (!out)
        return -1;
    // Built in a zeroed local block and copied out whole, so out must hold
    // SERVER_REG_MNG_INFO_SIZE bytes, and any field not set below reads as 0.
    st_mng_reg_info info;
    memset(&info, 0, sizeof(info));
    const task_cfg_t &src = s_st_register_task_input;
    char code[TASK_AUTH_CODE_LEN + 1];
    int32_t period, remain;
    {
        std::lock_guard<std::mutex> g(s_reg_mutex);
        copy_code(code, src.auth_code);
        period = src.code_period;
        remain = src.code_remain;
    }
    // Words the service threads write are read atomically; the rest is set
    // once by the start-up before the services run.
    int32_t stop = __atomic_load_n(&src.stop_flag, __ATOMIC_SEQ_CST);
    int32_t countdown = __atomic_load_n(&src.countdown, __ATOMIC_SEQ_CST);
    int32_t result = __atomic_load_n(&src.result, __ATOMIC_SEQ_CST);
    uint32_t start_time = __atomic_load_n(&src.start_time, __ATOMIC_SEQ_CST);
    uint64_t failed = server_guard_reg_failures();
    // The 64-bit failure count is clamped: anything above UINT32_MAX reads as UINT32_MAX.
    info.reg_failed = failed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(failed);
    info.reg_waiting = server_guard_reg_waiting();
    info.start_time = start_time;
    info.countdown = countdown;
    memcpy(info.auth_code, code, sizeof(code));

    // Only the defined fields, at their record offsets: no addresses and
    // no stale bytes leave the process.
    uint8_t *b = info.task;
    put_field(b, offsetof(task_cfg_t, type), src.type);
    put_field(b, offsetof(task_cfg_t, cmd_port), src.cmd_port);
    put_field(b, offsetof(task_cfg_t, reg_port), src.reg_port);
    memcpy(b + offsetof(task_cfg_t, auth_code), code, sizeof(code));
    put_field(b, offsetof(task_cfg_t, code_period), period);
    put_field(b, offsetof(task_cfg_t, code_remain), remain);
    put_field(b, offsetof(task_cfg_t, start_time), start_time);
    put_field(b, offsetof(task_cfg_t, stop_flag), stop);
    put_field(b, offsetof(task_cfg_t, countdown), countdown);
    put_field(b, offsetof(task_cfg_t, foreground), src.foreground);
    put_field(b, offsetof(task_cfg_t, result), result);
    // At most sizeof(err_text) - 1 bytes are copied and no terminator is written; the zeroed block
    // supplies it, so a full err_text still leaves its last byte 0.
    size_t err_len = strnlen(src.err_text, sizeof(src.err_text) - 1);
    memcpy(b + offsetof(task_cfg_t, err_text), src.err_text, err_len);

    memcpy(out, &info, sizeof(info));
    return 0;
}

} // extern "C"

// Task record: start-up parameters and status words handed from the
// daemon's entry to the supervisor, the start-up sequence and the threads
// and services it starts. The registration service keeps its own record of
// the same type.
//
// The record has a fixed 1712-byte layout because the management plane
// copies a registration record into its reply as it is.
#ifndef VR_TASK_CFG_H
#define VR_TASK_CFG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TASK_TYPE_CONTROL 1
#define TASK_TYPE_REGISTER 2
#define TASK_TYPE_DATA 4

#define TASK_AUTH_CODE_LEN 6
#define TASK_ERR_TEXT_SIZE 128
#define TASK_CFG_SIZE 1712

// Cross-thread words (stop flag, result word) are read and written with
// __atomic builtins; the struct's alignment keeps them naturally aligned.
typedef struct __attribute__((packed, aligned(8))) task_cfg {
    uint8_t reserved0[8];
    int32_t type;                 // TASK_TYPE_*
    uint16_t cmd_port;            // TCP port of the online (control) service
    uint16_t reg_port;            // TCP port of the registration service
    uint8_t reserved1[2];
    char auth_code[TASK_AUTH_CODE_LEN + 1]; // registration code, NUL-terminated
    uint8_t reserved2[3];
    int32_t code_period;          // registration record: seconds between code changes, 0 never
    int32_t code_remain;          // registration record: seconds left until the next change
    uint32_t start_time;          // when the registration service was started
    int32_t stop_flag;            // non-zero asks every loop watching it to end
    uint8_t reserved3[4];
    int32_t *p_stop_flag;         // registration record: the main record's stop flag
    int32_t countdown;
    int32_t foreground;           // 1 when the daemon runs in the foreground
    int32_t result;               // thread start-up status: 0 running, -1 failed or ended
    char err_text[TASK_ERR_TEXT_SIZE]; // why the start-up ended early
    uint8_t reserved4[1516];
} task_cfg_t;

#ifdef __cplusplus
static_assert(sizeof(task_cfg_t) == TASK_CFG_SIZE, "task record layout");
static_assert(offsetof(task_cfg_t, type) == 8, "task record layout");
static_assert(offsetof(task_cfg_t, cmd_port) == 12, "task record layout");
static_assert(offsetof(task_cfg_t, reg_port) == 14, "task record layout");
static_assert(offsetof(task_cfg_t, auth_code) == 18, "task record layout");
static_assert(offsetof(task_cfg_t, code_period) == 28, "task record layout");
static_assert(offsetof(task_cfg_t, start_time) == 36, "task record layout");
static_assert(offsetof(task_cfg_t, stop_flag) == 40, "task record layout");
static_assert(offsetof(task_cfg_t, p_stop_flag) == 48, "task record layout");
static_assert(offsetof(task_cfg_t, countdown) == 56, "task record layout");
static_assert(offsetof(task_cfg_t, foreground) == 60, "task record layout");
static_assert(offsetof(task_cfg_t, result) == 64, "task record layout");
static_assert(offsetof(task_cfg_t, err_text) == 68, "task record layout");
#endif

// A task procedure: runs the daemon's work on the given record.
typedef void (*task_proc_t)(task_cfg_t *record);

#ifdef __cplusplus
}
#endif

#endif

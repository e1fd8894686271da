// The controller's registration state and authorisation code: the
// registration task record (also the record of the registration service),
// the registration state (1 normal, 2 auth-pass, 3 disable), the current
// code with its rotation period, their copy in the restart image, and the
// registration information block of the management plane.
//
// State, code, period and remaining time are shared by the timer, the
// management and the registration threads; they are read and written only
// through the functions here, which guard them.
#ifndef VR_SERVER_REGISTER_STATE_H
#define VR_SERVER_REGISTER_STATE_H

#include "mng_proto.h"
#include "task_cfg.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_REG_STATE_NORMAL 1
#define SERVER_REG_STATE_AUTH_PASS 2
#define SERVER_REG_STATE_DISABLE 3
#define SERVER_REG_STATE_NAME_SIZE 16

// Registration information block (management code 11): st_mng_reg_info.
#define SERVER_REG_MNG_INFO_SIZE sizeof(st_mng_reg_info)

// The registration task record (one per process).
task_cfg_t *server_register_get_task(void);

// The state; its name ("normal", "auth-pass", "disable", else "unknown")
// goes into name when given, cut to capacity.
int server_register_get_state(char *name, size_t capacity);
// Name of a state value.
const char *server_register_state_name(int state);
// 1..3 only: written to the main configuration first; the state in memory
// changes only when that write succeeds. 0 or -1.
int server_register_set_state(int state);
// The state in memory only, as read from the main configuration at start:
// 1..3, anything else counts as 1.
void server_register_init_state(int state);

// Copies the current code (at most 6 characters, terminated) into out. 0,
// or -1 when out holds fewer than 7 bytes.
int server_register_get_auth_code(char *out, size_t capacity);
// Code, period and remaining time as one consistent snapshot (any may be null).
void server_register_get_code_config(char *code7, int32_t *period, int32_t *remain);
// Sets code (a valid 6-character code), period and remaining time in
// memory only. 0 or -1.
int server_register_set_code(const char *code, int32_t period);

// A non-empty code must be a valid code and is fixed with the period; a
// period other than 0 then draws a fresh code and starts rotation. Each
// change is saved in the restart image before it takes effect. An empty
// code with period 0 changes nothing. A negative period is refused. 0 or -1.
int server_register_change_auth_config(const char *code, int32_t period);

// Rotation step of the periodic pass: lowers the remaining time by the
// seconds since the previous step (0 at the first) and draws and saves a
// fresh code when it falls below 0. Nothing happens with period 0.
void task_tm_update_register(void);
// Forgets the previous rotation step (start of a controller).
void server_register_reset_rotation(void);

// Restart image: code at offset 72, period at offset 80. Save: 0 or -1.
// Load: 0 when the image holds a valid code (task gets code, period and,
// for a rotating code, the full period as remaining time); -1 otherwise,
// the task unchanged.
int save_auth_code_to_disk(task_cfg_t *task);
int load_auth_code_from_disk(task_cfg_t *task);

// The code the registration service starts with, first that applies: the
// code given to the daemon (when valid), the valid code stored in the
// restart image (with its period), a fresh code saved at once. 0 or -1.
int server_register_prepare_code(const char *given);

// Fills the zeroed 1744-byte block (with the counts of failed registration
// attempts of server_guard.h). 0, or -1 for a null area.
int server_register_get_mng_info(void *out);

#ifdef __cplusplus
}
#endif

#endif

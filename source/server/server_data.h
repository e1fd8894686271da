// Data channel service, topic 103, on the control port + 2: an agent
// authenticates like on the control channel (challenge, signed request)
// and gets the connection key SM2-encrypted to it; then each of its
// AES-encrypted requests is handed to the plug-in module its sub-code
// names (sub-code 100 + module id) and answered with the module's output.
#ifndef VR_SERVER_DATA_H
#define VR_SERVER_DATA_H

#include "server_tcp.h"
#include "task_cfg.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Protocol states of a data connection.
#define SRV_DATA_NEW 0
#define SRV_DATA_CHALLENGED 1
#define SRV_DATA_AUTHED 2

// Name of the module directory under the installation root.
#define SRV_DATA_MODULE_DIR "modules"

// The handler of topic 103.
int server_topic_json_content(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len);
// Configuration of the data service: type 4, topic 103, this handler.
void server_data_svc_cfg(st_tcp_svc_cfg *out);

// Starts the data service on the task's control port + 2 (the task's type
// becomes 4): 0 when it runs, -1 otherwise (also when it already runs, or
// the control port is 65534 or above). Modules are loaded before it.
int server_data_comm_start(task_cfg_t *task);
// Stops it and waits for its thread; modules may be unloaded afterwards.
void server_data_comm_stop(void);
// The port it listens on, 0 when it does not run.
uint16_t server_data_get_port(void);

// Controller start-up: when <root>/modules exists, loads its modules and,
// when at least one loaded, starts the data service on a copy of the
// control task. 0 started, 1 not offered (no directory or no module), -1
// failed (logged; the modules are unloaded again).
int server_data_start_with_modules(const task_cfg_t *control_task);

#ifdef __cplusplus
}
#endif

#endif

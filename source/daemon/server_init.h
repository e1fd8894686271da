// Controller initialisation: brings up the rule engine, the device registry
// and the key pool, keeps the rule configuration buffer, loads rules and
// devices from their files, and answers the management plane's reload and
// server-information requests.
#ifndef VR_SERVER_INIT_H
#define VR_SERVER_INIT_H

#include "dev_rule_ini.h"
#include "mng_proto.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Initialises the controller's state in its fixed order; in server type the
// rules are in the engine when it returns. 0, or -1 with everything it
// allocated released (server_init_error says why).
int server_init(void);
// Takes queueWorkers from the main configuration file (one loop when the
// file does not load: the start then fails on it). Called by the entry
// before the daemon's processes fork, so the check process installs and
// watches the queue rules for the loops the main process binds.
void server_load_queue_workers(void);
// Why the last server_init failed: one line naming the cause and the fix
// (empty after a success), valid until the calling thread's next call.
const char *server_init_error(void);
// 1 once server_init has finished successfully, else 0. Requests that read
// the controller's tables must wait for it.
int server_is_init(void);
// Releases what server_init allocated (tests, orderly stop).
void server_release(void);

// Rule configuration buffers: header plus SRV_MAX_RULES_SEC zeroed
// sections. A copy replaces header and sections but keeps the
// destination's own section storage.
st_rule_ini *malloc_mem_for_rule_ini(void);
void copy_mem_for_rule_ini(st_rule_ini *dst, const st_rule_ini *src);
void free_mem_for_rule_ini(st_rule_ini *buf);
// The process's rule configuration buffer (null before server_init). Read
// or change it only between server_rule_buf_lock and server_rule_buf_unlock,
// or take a copy with server_copy_rule_buf.
st_rule_ini *server_get_rule_buf(void);
void server_rule_buf_lock(void);
void server_rule_buf_unlock(void);
// Copies the buffer into dst under its lock. 0, or -1 when there is none.
int server_copy_rule_buf(st_rule_ini *dst);

// Parses the rule file into a scratch buffer; a parse error logs
// "Load rule error: %s". 0 or -1.
int check_rules_from_ini(void);
// Parses the rule file, copies it into the rule configuration buffer and
// swaps it into the rule engine. On failure the text says why (cut to
// capacity) and the rules in force stay. 0 or -1.
int load_rules_from_ini(char *text, size_t capacity);
// 1 once any rule load has succeeded since server_init.
int server_rules_loaded(void);
// Reads the device list and rebuilds the registry from it. 0 or -1 with
// the reason in text.
int load_client_from_ini(char *text, size_t capacity);

// Rules, then devices; "reload server ok." on success. 0, or -1 with the
// failing step's text.
int server_mng_reload(char *text, size_t capacity);
// Fills record (9504 bytes) from the identity, the registration state and
// code, the statistics and the listening-port state; bit 0 of the flags is
// left to the management service. 0, or -1 before server_init finished.
int server_mng_get_info(st_mng_server_info *record);

#ifdef __cplusplus
}
#endif

#endif

// Steps the agent's client modules (online, registration, data) share on
// top of the client framework: the reply-header gate, the challenge and
// authentication steps of the online and data exchanges, and sending with
// the module's log line.
#ifndef VR_DEV_CLI_EXCH_H
#define VR_DEV_CLI_EXCH_H

#include "dev_cli_tcp.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the connection's code (force as for cli_tcp_set_error) and ends it.
void cli_exch_end(st_cli_tcp *conn, int code, int force);
// Writes the send buffer; logs the topic and sub code on failure. 0 or -1.
int cli_exch_send(st_cli_tcp *conn, uint16_t topic, uint16_t sub);
// The reply header of a received message for topic: its sub code in *sub
// and 0, or -1 after ending the connection as malformed.
int cli_exch_reply_sub(st_cli_tcp *conn, const uint8_t *msg, size_t len, uint16_t topic, uint16_t *sub);
// The remote IPv4 text of a task argument in host order, 0 when it is none.
uint32_t cli_exch_task_addr(const st_task_arg *arg);
// First message of the online and data exchanges: the challenge request.
int cli_exch_snd_challenge_req(st_cli_tcp *conn, uint16_t topic);
// The first message of those exchanges, sent only when may_send (the
// module is at its start): 0 when sent; otherwise the connection ends as
// CLI_TCP_ERR_FIRST_MSG and -1.
int cli_exch_first_challenge(st_cli_tcp *conn, uint16_t topic, int may_send);
// The center's challenge: keeps the nonce (and the version text, when the
// answer carries one, in version of version_size bytes) and sends the
// authentication request. 0 or -1.
int cli_exch_answer_challenge(st_cli_tcp *conn, uint16_t topic, const uint8_t *msg, size_t len,
                              uint8_t challenge[MSG_NONCE_LEN], char *version, size_t version_size);
// The center's verdict on the authentication: 0 when accepted; otherwise
// logs it, marks an unknown or paused device on the connection, and -1.
int cli_exch_auth_result(st_cli_tcp *conn, int32_t result);
// Body of a module task: runs one connection with init and marks the
// task's progress done. Returns the progress.
void *cli_exch_run_task(st_cli_tcp *conn, st_task_arg *arg, cli_module_init_t init);

#ifdef __cplusplus
}
#endif

#endif

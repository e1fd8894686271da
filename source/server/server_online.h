// Online (control) channel service, topic 101: a registered device proves
// its identity (challenge, then a signed authentication request) and gets
// its device id, the controller's addresses and statistics, and the token
// key pool encrypted under a fresh connection key that is SM2-encrypted to
// the device.
#ifndef VR_SERVER_ONLINE_H
#define VR_SERVER_ONLINE_H

#include "server_dev.h"
#include "server_tcp.h"
#include "task_cfg.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Challenges of one fingerprint from one address allowed per window.
#define SRV_CHAL_WINDOW 30
#define SRV_CHAL_MAX 30

// Protocol states of a control connection.
#define SRV_ONLINE_NEW 0
#define SRV_ONLINE_CHALLENGED 1
#define SRV_ONLINE_DONE 2

// What a control or data connection remembers: the challenge it was
// sent and, in the second protocol version, the exchange so far and the
// keys of its data requests and answers. Wiped when the connection goes.
typedef struct st_online_conn {
    uint8_t challenge[16];
    uint8_t sent;
    uint8_t version;          // of its challenge request: 1, or 2 when answered in version 2
    uint8_t authed;           // the device was accepted
    uint8_t pad;
    uint32_t dev_id;          // the accepted device
    uint8_t transcript[32];   // version 2: hash of the messages so far
    uint8_t na[16];           // version 2: the agent's nonce
    uint8_t key_req[32];      // version 2, data channel: key of the requests
    uint8_t key_ans[32];      // and of the answers
    uint32_t seq;             // sequence number of the next data request
} st_online_conn;

// The handler of topic 101 (the control service dispatches to it).
int server_topic_light_online(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len);
// Configuration of the control service: type control, topic 101, this
// handler, st_online_conn per connection.
void server_online_svc_cfg(st_tcp_svc_cfg *out);
// Wipes a connection's st_online_conn (the services' user_data_free).
void server_online_conn_wipe(void *data);

// Shared with the data channel, which authenticates its devices the same
// way. The connection's data must start with st_online_conn.
// Challenge step: an unknown fingerprint gets the fixed challenge (status
// word 2), a known one with the right digest 16 random bytes; limit applies
// the per-fingerprint challenge window. A request of header version 2 is
// answered in version 2 (the controller's key with it); one of the first
// version while first-version agents are not taken gets the fixed
// challenge, its authentication then result 10. 0 answered, -1 refused
// (no reply).
int server_auth_challenge_step(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len,
                               uint16_t topic, int limit);
// The connection's key (TCP_SVC_KEY_LEN bytes into key) and its ciphertext
// under the device's public key (at most 256 bytes, the accepted reply's
// field) into key_ct of 512 bytes, *ct_len its length. 0, or -1 with key
// wiped.
int server_auth_wrap_key(st_tcp_svc *svc, uv_tcp_t *handle, const st_srv_finger_rec *rec, uint8_t *key,
                         uint8_t *key_ct, int *ct_len);
// Replies of the authentication step: the acceptance for the device's
// record, or the refusal with its result. The send's 0 or -1.
typedef int (*srv_auth_ok_fn)(st_tcp_svc *svc, uv_tcp_t *handle, const st_srv_finger_rec *rec);
typedef int (*srv_auth_err_fn)(st_tcp_svc *svc, uv_tcp_t *handle, uint32_t result);
// Authentication step of a connection whose challenge was of the first
// version: checks the request (result 1 accepted, 2, 5, 6, 9, or 10 for a
// first-version request the controller no longer takes), records the last
// online time, address and version of an accepted device and sends ok's
// reply, or err's for a refusal. Returns the send's 0 or -1; -1 without a
// reply when the peer's address is over its rate of signature checks
// (server_guard.h).
int server_auth_step(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len, srv_auth_ok_fn ok,
                     srv_auth_err_fn err, uint32_t *result);
// The same in the second version (the connection's challenge was answered
// in version 2): the request of header 2.0 whose signature covers the
// exchange, the replies built by ok and err in the send area and then
// signed here over the transcript (results 1, 5 and 6; the others change
// nothing on the agent and go unsigned). ok and err build, this sends.
typedef int (*srv_auth_ok_v2_fn)(st_tcp_svc *svc, uv_tcp_t *handle, const st_srv_finger_rec *rec,
                                 st_online_conn *conn, uint16_t topic);
typedef int (*srv_auth_err_v2_fn)(st_tcp_svc *svc, uv_tcp_t *handle, uint32_t result);
int server_auth_step_v2(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len, srv_auth_ok_v2_fn ok,
                        srv_auth_err_v2_fn err, uint32_t *result);
// 1 when an authentication request is of the version its connection's
// challenge was answered in, else 0 (the connection is then closed).
int server_auth_version_ok(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len);

// Starts the control service on the task's control port: 0 when it runs,
// -1 otherwise (also when it already runs).
int server_control_start(task_cfg_t *task);
// Stops it and waits for its thread.
void server_control_stop(void);
// The port it listens on, 0 when it does not run.
uint16_t server_control_get_port(void);

#ifdef __cplusplus
}
#endif

#endif

// The registration service of a controller: one connection carries one
// registration (first request and reply, second request and result
// reply). It checks the registration code against the registration state,
// checks the registrant's data, enrols the device in the device files and
// the registry, and creates its online record.
//
// A first request of header version 2 is answered in version 2: the reply
// carries the controller's key instead of a fresh key pair, the agent
// sends a transfer secret encrypted to that key and its registration data
// sealed under a key derived from it, and an acceptance is signed by the
// controller's key over the exchange. First-version registrations are
// taken only while legacy_peers is on.
#ifndef VR_SERVER_REGISTER_H
#define VR_SERVER_REGISTER_H

#include "server_tcp.h"
#include "task_cfg.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_REG_USER_DATA_SIZE 824
#define SERVER_REG_CLOCK_SKEW 300     // seconds the agent's clock may differ
#define SERVER_REG_WAIT_MS 1000       // the connection's life after a second request

#pragma pack(push, 1)
// Per-connection registration data, zeroed when the connection is accepted.
typedef struct st_reg_user_data {
    char machine_code[32];
    uint8_t challenge[16];
    uint32_t pri_key_len;
    char pri_key[512];            // PEM of the connection's ephemeral key (first version)
    uint8_t version;              // 2 when the first request was answered in version 2
    uint8_t na[16];               // version 2: the agent's nonce
    uint8_t transcript[32];       // version 2: hash of the messages so far
    uint8_t reserved[211];
} st_reg_user_data;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_reg_user_data) == SERVER_REG_USER_DATA_SIZE, "registration data per connection");
static_assert(offsetof(st_reg_user_data, pri_key_len) == 48, "registration data per connection");
static_assert(offsetof(st_reg_user_data, version) == 564, "registration data per connection");
#endif

// What the handler needs of the connection it runs on.
typedef struct st_reg_conn_io {
    void *ctx;
    st_reg_user_data *user;
    // Sends a whole reply. 0 or -1.
    int (*send)(void *ctx, const uint8_t *data, size_t len);
    // Starts closing the connection.
    void (*close)(void *ctx);
    int (*get_fsm)(void *ctx);
    void (*set_fsm)(void *ctx, int value);
    // Key of the peer's rates (its IPv4 address, host order; for an IPv6
    // peer the key of tcp_server_get_source) and its port. 0 or -1.
    int (*peer)(void *ctx, uint32_t *addr, uint16_t *port);
    uint16_t cmd_port;            // control port told to the agent
    // Closes the connection seconds from now without holding the service;
    // null: the wait after a second request is skipped.
    void (*close_after)(void *ctx, unsigned seconds);
} st_reg_conn_io;

// Handles one complete message of len bytes (header included) on a
// registration connection. 0, or -1 when the connection must be closed.
int server_register_handle_msg(const uint8_t *msg, size_t len, const st_reg_conn_io *io);

// The registration handler of the service (topic 102 only).
int server_topic_register(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len);
// The service's configuration: type 2, topic 102, this handler and the
// 824-byte per-connection data (wiped before it is freed).
void server_register_svc_cfg(st_tcp_svc_cfg *cfg);
// Starts the registration service on the task's registration port. 0 when
// it runs, -1 otherwise (nothing left running).
int server_register_start(task_cfg_t *task);
// Stops the service started by server_register_start and frees it.
void server_register_stop(void);
// Port the running service listens on (0 when none).
uint16_t server_register_get_bind_port(void);

// How long a connection stays after its second request was answered
// (whole seconds, rounded up; 0 closes at once). Tests shorten it.
void server_register_set_wait_ms(unsigned ms);

#ifdef __cplusplus
}
#endif

#endif

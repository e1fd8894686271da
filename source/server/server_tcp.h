// TCP service framework of the controller's channels. One implementation,
// one instance per service (control, registration, data): each instance
// has its own thread and event loop, listening socket, table of open
// connections, message reassembly, send area and idle timer. What a
// service does is given at creation: the one topic it dispatches, its
// handler and the size of its per-connection data. Handlers are told the
// instance they run on and reach everything through it.
//
// Strangers are bounded before they have proven anything: connections
// over the service's limit, over the limit of one address or over the
// process's descriptor budget are closed at accept; a message's receive
// area is allocated when its header announces its length, which must not
// exceed what the service accepts on that connection (its longest message
// before and after authentication); a message must be complete within its
// time from its first byte, and a connection must authenticate within its
// time from acceptance. Whatever is refused is counted (server_guard.h)
// and logged at most once a second per cause.
//
// A service of another channel is made the same way, for example:
//   st_tcp_svc_cfg cfg = {TASK_TYPE_REGISTER, MSG_TOPIC_REGISTER, my_handler, sizeof(my_conn), my_free, ctx,
//                         my_longest_message, my_longest_before_authentication};
//   st_tcp_svc *svc = NULL;
//   int rc = tcp_svc_launch(&cfg, task, &svc); // 0 running, -1 failed (nothing left over)
//   ...
//   tcp_svc_shutdown(svc);
#ifndef VR_SERVER_TCP_H
#define VR_SERVER_TCP_H

#include "msg_header.h"
#include "task_cfg.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uv_tcp_s uv_tcp_t;
typedef struct st_tcp_svc st_tcp_svc;

// Connection states kept by the framework.
#define TCP_CONN_ACCEPTED 1
#define TCP_CONN_READ 2
#define TCP_CONN_WRITTEN 3

#define TCP_SVC_BACKLOG 128
#define TCP_SVC_RCV_AREA MSG_MAX_LEN // longest message any service accepts
#define TCP_SVC_KEY_LEN 24
// Descriptors the services leave to the rest of the process (management
// service, configuration reads, packet path, the agent's exchanges).
#define TCP_SVC_FD_RESERVE 256

// A complete message of the service's topic: 24 bytes up to the service's
// longest, header checksum verified, length equal to its header's length
// field. 0 keeps
// the connection; anything else closes it.
typedef int (*tcp_svc_handler_fn)(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len);

typedef struct st_tcp_svc_cfg {
    int32_t type;             // TASK_TYPE_CONTROL, _REGISTER or _DATA: port and log name
    uint16_t topic;           // the only topic dispatched
    tcp_svc_handler_fn handler;
    uint32_t user_data_size;  // per-connection area, zeroed at accept; 0 for none
    void (*user_data_free)(void *data); // called before the area is freed, or null
    void *ctx;                // the service's own context (tcp_svc_get_ctx)
    uint32_t max_msg;         // longest message accepted; 0 for TCP_SVC_RCV_AREA
    uint32_t max_msg_unauth;  // the same before the connection authenticated; 0 for max_msg
} st_tcp_svc_cfg;

// Limits; the defaults are the production values.
typedef struct st_tcp_svc_limits {
    uint32_t tick_ms;          // timer period: 1000
    uint32_t idle_accepted;    // seconds after acceptance without data: 10
    uint32_t idle_read;        // seconds after the last read without reply: 10
    uint32_t idle_written;     // seconds after the last reply without data: 20
    uint32_t start_wait_ms;    // longest wait of the starter: 2000
    uint32_t max_close_per_tick; // 1024
    uint32_t report_every;     // seconds between connection-count lines: 300
    uint32_t max_conns;        // open connections of the service: 256
    uint32_t max_conns_per_source; // of them from one address: 8
    uint32_t msg_deadline;     // seconds from a message's first byte to its last: 10
    uint32_t auth_deadline;    // seconds from acceptance to authentication: 15
} st_tcp_svc_limits;

// The built-in limits, or those of tcp_svc_set_process_limits.
void tcp_svc_default_limits(st_tcp_svc_limits *out);
// Limits every service made afterwards starts with (the daemon's
// settings); null restores the built-in ones.
void tcp_svc_set_process_limits(const st_tcp_svc_limits *limits);
// Connections all services of the process may hold together; 0 (the
// start) means the descriptor soft limit less TCP_SVC_FD_RESERVE, read
// when the first service is made.
void tcp_svc_set_fd_budget(uint32_t budget);
uint32_t tcp_svc_get_fd_budget(void);
// Connections the services of the process hold now.
uint32_t tcp_svc_total_conns(void);

// A service on the task record (type from the configuration; the port
// from the task: control port, registration port, or control port + 2;
// port 0, or control port 0 for the data service, binds an ephemeral port;
// a data service on control port 65534 or above does not start). Null for
// a bad configuration.
st_tcp_svc *tcp_svc_new(const st_tcp_svc_cfg *cfg, task_cfg_t *task);
// Before the service starts.
void tcp_svc_set_limits(st_tcp_svc *svc, const st_tcp_svc_limits *limits);

// Runs the service on the calling thread until it stops; the task's result
// word is -1 afterwards (also when it could not start). Returns -1.
int tcp_server_start(st_tcp_svc *svc);
// Starter: result word 0, a thread running tcp_server_start, then waits
// until the service listens or has ended (at most start_wait_ms) and
// returns the result word: 0 running, -1 failed (bind, listen, port in
// use). After a failure, join and free the instance.
int tcp_svc_start_thread(st_tcp_svc *svc);
// Asks the service to stop (any thread): it closes its listener and every
// connection and its loop ends. The task's stop flag at a tick does the same.
void tcp_svc_stop(st_tcp_svc *svc);
// Waits for the thread of tcp_svc_start_thread.
void tcp_svc_join(st_tcp_svc *svc);
// Frees a stopped (or never started) instance.
void tcp_svc_free(st_tcp_svc *svc);

// tcp_svc_new and tcp_svc_start_thread together: 0 with the running
// service in *out, or -1 with everything released (*out null).
int tcp_svc_launch(const st_tcp_svc_cfg *cfg, task_cfg_t *task, st_tcp_svc **out);
// tcp_svc_stop, tcp_svc_join and tcp_svc_free together (null is ignored).
void tcp_svc_shutdown(st_tcp_svc *svc);

// The port the service listens on (0 before it does).
uint16_t tcp_svc_get_bind_port(const st_tcp_svc *svc);
task_cfg_t *tcp_svc_get_task(st_tcp_svc *svc);
void *tcp_svc_get_ctx(st_tcp_svc *svc);
int tcp_svc_conn_count(st_tcp_svc *svc);

// For handlers, on the service's thread.
// The service's send area (capacity MSG_MAX_LEN in size on return); the
// handler builds its reply there, sets size and calls tcp_server_snd.
st_msg_buf *tcp_server_get_snd_buf(st_tcp_svc *svc);
// Sends a copy of the send area's size bytes. 0 or -1 (size 0, no
// connection, write refused).
int tcp_server_snd(st_tcp_svc *svc, uv_tcp_t *handle);
// Peer address and port, host order (address 0 for an IPv6 peer). 0, or -1
// when unknown.
int tcp_server_get_remote_ip(st_tcp_svc *svc, uv_tcp_t *handle, uint32_t *addr, uint16_t *port);
// Key of the peer's per-source limits and rates: its IPv4 address (host
// order), or for an IPv6 peer a key of its /64 in 1-0xFFFFFF. 0, or -1
// when unknown.
int tcp_server_get_source(st_tcp_svc *svc, uv_tcp_t *handle, uint32_t *source);
// The key of an IPv6 peer (16 bytes): one per /64, 1-0xFFFFFF (inside
// 0.0.0.0/8, which no IPv4 peer has), from seeds drawn once per process.
uint32_t tcp_svc_source_key6(const uint8_t *addr);
// The connection's 24-byte key (drawn at acceptance) into out (capacity
// at least 24); *len = 24, or 0 and -1 when the handle has no record.
int tcp_server_get_en_key(st_tcp_svc *svc, uv_tcp_t *handle, uint8_t *out, int *len);
void *tcp_server_get_user_data(st_tcp_svc *svc, uv_tcp_t *handle);
// Protocol state owned by the handlers (0 when the handle has no record).
void tcp_server_set_cli_fsm(st_tcp_svc *svc, uv_tcp_t *handle, int value);
int tcp_server_get_cli_fsm(st_tcp_svc *svc, uv_tcp_t *handle);
uint16_t tcp_server_get_control_port(st_tcp_svc *svc);
void tcp_server_close_client(st_tcp_svc *svc, uv_tcp_t *handle);
// The connection has authenticated: its time to authenticate no longer
// runs and it may send messages up to the service's max_msg.
void tcp_server_set_authed(st_tcp_svc *svc, uv_tcp_t *handle);
// Closes the connection at the first tick at least seconds from now (what
// was sent has gone out by then); it accepts no message meanwhile.
void tcp_server_close_after(st_tcp_svc *svc, uv_tcp_t *handle, uint32_t seconds);

// Driving a service without sockets (tests, fuzzing): the same tables,
// reassembly, dispatch and handlers; replies go to the sink, and a closed
// connection is gone when tcp_svc_detached_read returns.
typedef void (*tcp_svc_sink_fn)(void *arg, uv_tcp_t *handle, const uint8_t *data, uint32_t len);
st_tcp_svc *tcp_svc_new_detached(const st_tcp_svc_cfg *cfg, task_cfg_t *task, tcp_svc_sink_fn sink, void *arg);
// A new connection from peer (host order). Null on failure or when a
// connection limit refuses it.
uv_tcp_t *tcp_svc_detached_accept(st_tcp_svc *svc, uint32_t peer_addr, uint16_t peer_port);
// One read of n bytes (n < 0: end of stream). 0 while the connection stays
// open, -1 once it is closed (or unknown).
int tcp_svc_detached_read(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *data, ssize_t n);
// One timer tick at the current time.
void tcp_svc_detached_tick(st_tcp_svc *svc);

#ifdef __cplusplus
}
#endif

#endif

// Client side of the agent-controller channels: one short TCP connection
// per exchange on its own libuv loop (run on the calling thread), framing
// of the center's replies, time limits and result codes. Each client
// module (online, registration, data) owns one instance; the module's
// handlers are told which instance they run on.
#ifndef VR_DEV_CLI_TCP_H
#define VR_DEV_CLI_TCP_H

#include "msg_header.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of a connection (the numbering of msg_get_err kind 1).
#define CLI_TCP_OK 0
#define CLI_TCP_ERR_GAVE_UP 1     // another connection of the module kept it busy
#define CLI_TCP_ERR_CONNECT 2     // bad address, refused, or no connection in time
#define CLI_TCP_ERR_STREAM 3      // overall limit, silence, read error or end of stream
#define CLI_TCP_ERR_NO_ANSWER 4   // the answer to a sent message did not come in time
#define CLI_TCP_ERR_MALFORMED 13  // framing or reply header refused
#define CLI_TCP_ERR_REJECTED 20   // the module's receive handler refused the message
#define CLI_TCP_ERR_FIRST_MSG 21  // the module could not build or send its first message
#define CLI_TCP_ERR_UNKNOWN_DEV 22
#define CLI_TCP_ERR_REFUSED_DEV 23

// Connection states.
#define CLI_TCP_CONNECTING 1
#define CLI_TCP_CONNECTED 2
#define CLI_TCP_PIECES 3
#define CLI_TCP_RECEIVED 4
#define CLI_TCP_SENT 5

#define CLI_TCP_BUF_SIZE MSG_MAX_LEN           // send and receive buffers
#define CLI_TCP_REPLY_HDR_LEN MSG_REPLY_HDR_LEN // a reply is never shorter than its header
#define CLI_TASK_TEXT_SIZE 128

// Progress of a module task (shared with the scheduler). running and done
// are read and written with __atomic builtins.
typedef struct st_progress {
    char name[CLI_TASK_TEXT_SIZE]; // "lightOnline" or "register"
    int32_t running;
    int32_t done; // set to 1 by the task body when it ends
} st_progress;

typedef struct st_cli_tcp st_cli_tcp; // connection state of one module
typedef struct st_task_arg st_task_arg;

// Called after the module's busy flag is taken: sets the handlers and the
// module's exchange state from the task argument.
typedef void (*cli_module_init_t)(st_cli_tcp *conn, st_task_arg *arg);
// A whole message of len bytes (len >= CLI_TCP_REPLY_HDR_LEN).
typedef void (*cli_rcv_func_t)(st_cli_tcp *conn, const uint8_t *msg, size_t len);
// The connection stands: send the first message.
typedef void (*cli_snd_first_func_t)(st_cli_tcp *conn);

// The connection has ended with code (the busy flag is still held).
typedef void (*cli_end_func_t)(st_cli_tcp *conn, st_task_arg *arg, int code);

// Task argument: filled by the scheduler or the registration, read and
// completed by the module.
struct st_task_arg {
    uint64_t thread;  // the task thread (informational)
    int32_t result;   // CLI_TCP_* result of the connection
    int32_t center_id;
    char addr[CLI_TASK_TEXT_SIZE];   // IPv4 text of the center
    char domain[CLI_TASK_TEXT_SIZE]; // domain the address came from, or empty
    uint16_t port;
    char message[CLI_TASK_TEXT_SIZE]; // module's result text (out)
    cli_module_init_t module_init;
    uint32_t local_addr; // host order (out)
    uint16_t local_port; // (out)
    st_progress *progress;
    uint32_t center_gen; // the center slot's generation when the task was made
    // Registration: the controller key's fingerprint the operator gave
    // (key_given 1), which the controller must prove.
    int32_t key_given;
    uint8_t key_finger[32];
};

// Time limits and waits of an instance, in milliseconds.
typedef struct st_cli_tcp_limits {
    uint32_t connect_ms;      // no connection within: 2
    uint32_t total_ms;        // whole connection: 3
    uint32_t silence_ms;      // a message in pieces or unanswered received data: 3
    uint32_t answer_ms;       // answer to a message of at most 4 KiB: 4
    uint32_t answer_per_kib_ms; // answer to a larger message, per KiB: 4
    uint32_t tick_ms;         // timer period
    uint32_t busy_checks;     // waits for a busy module
    uint32_t busy_wait_ms;    // between two of them
} st_cli_tcp_limits;

// A new instance with the default limits (10 s, 180 s, 60 s, 60 s, 2 s,
// 1 s, 31 checks, 1 s). Lives until the process ends.
st_cli_tcp *cli_tcp_new(const char *module_name);
void cli_tcp_get_limits(const st_cli_tcp *conn, st_cli_tcp_limits *out);
void cli_tcp_set_limits(st_cli_tcp *conn, const st_cli_tcp_limits *limits);

// Runs one connection on the calling thread and returns its result code.
// While another connection of the same module runs, waits for it up to
// busy_checks times; then logs and returns CLI_TCP_ERR_GAVE_UP without
// touching the running connection.
int to_server(st_cli_tcp *conn, st_task_arg *arg);
void set_handle_func(st_cli_tcp *conn, cli_rcv_func_t rcv, cli_snd_first_func_t snd_first);
// Optional, from the module init: told the connection's final code while
// the module is still held, to hand module results to the task argument.
void set_end_func(st_cli_tcp *conn, cli_end_func_t end);
// Clears the send buffer; its capacity becomes the whole buffer.
void init_snd_buf(st_cli_tcp *conn);
// The send buffer (a message area of the builders of msg_header.h): a
// builder writes the message and sets its size.
st_msg_buf *cli_tcp_snd_buf(st_cli_tcp *conn);
// Writes the send buffer's message. 0 or -1.
int to_uv_snd(st_cli_tcp *conn);
// Ends the connection (idempotent).
void close_socket(st_cli_tcp *conn);

// The connection's result code. force replaces any earlier code;
// otherwise the code is set only while none is.
void cli_tcp_set_error(st_cli_tcp *conn, int code, int force);
int cli_tcp_get_error(const st_cli_tcp *conn);
// The task argument of the running connection.
st_task_arg *cli_tcp_task_arg(st_cli_tcp *conn);
// The remote address and port of the running connection.
const char *cli_tcp_remote_addr(const st_cli_tcp *conn);
uint16_t cli_tcp_remote_port(const st_cli_tcp *conn);
// Framing of the center's replies: bytes of the stream are appended until
// the message announced by its length field (bytes 4..7) is whole.
typedef struct st_cli_frame {
    uint8_t *buf;    // receive area
    size_t cap;      // its capacity
    size_t len;      // bytes of the current message so far
    size_t expected; // its total length, 0 while the length field is not in
} st_cli_frame;
// Appends n bytes: 1 when buf holds a whole message of len bytes (reset
// before the next one), 0 when more bytes are needed, -1 when the stream
// is malformed (a total below the reply header or above cap, or more bytes
// than the message announced).
int cli_tcp_frame_put(st_cli_frame *f, const uint8_t *data, size_t n);
void cli_tcp_frame_reset(st_cli_frame *f);

// 1 while a connection of the module runs.
int cli_tcp_is_busy(const st_cli_tcp *conn);

#ifdef __cplusplus
}
#endif

#endif

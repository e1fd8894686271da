/*
 * Runs one blocking TCP exchange per call on a private libuv loop. to_server takes the
 * connection's busy flag and run_connection resets the per-call state, then lets the module's init
 * register its handlers. It then allocates the send and frame buffers, connects, and runs the loop
 * until the socket closes. on_connected calls the first-send handler and starts reading. Incoming
 * bytes are framed by the 32-bit little-endian length at offset 4, and each complete message goes
 * to the receive handler. A periodic timer enforces the connect, total, silence and answer limits.
 * Outcomes accumulate in error through cli_tcp_set_error, which to_server returns after the
 * handles are closed and end_func has run.
 */
#include "dev_cli_tcp.h"

#include "dev_log.h"
#include "msg_wire.h"

#include <uv.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

struct st_cli_tcp {
    std::string name;
    st_cli_tcp_limits limits;
    // 0 while idle, 1 while to_server is running a connection on this instance.
    std::atomic<int> busy{0};

    // Embedded handles, re-initialised each run; each data field points back to this connection.
    uv_loop_t loop;
    uv_timer_t timer;
    uv_tcp_t tcp;
    uv_connect_t connect_req;

    st_msg_buf snd{};
    st_cli_frame frame{};

    // CLI_TCP_* step of the current connection; the timer picks its check by it.
    int state = 0;
    // Reset to 0 at each run; cli_tcp_set_error decides when it is replaced.
    int error = 0;
    uint64_t start_ms = 0;
    uint64_t last_rcv_ms = 0;
    uint64_t last_snd_ms = 0;
    // Size of the last completed write, which scales the answer timeout.
    size_t last_snd_size = 0;

    char remote_addr[CLI_TASK_TEXT_SIZE] = "";
    uint16_t remote_port = 0;
    // Host-order local IPv4 address; it stays 0 when the socket is IPv6.
    uint32_t local_addr = 0;
    uint16_t local_port = 0;

    cli_rcv_func_t rcv_func = nullptr;
    cli_snd_first_func_t snd_first_func = nullptr;
    cli_end_func_t end_func = nullptr;
    st_task_arg *arg = nullptr;
};

namespace {

constexpr st_cli_tcp_limits k_default_limits = {10000, 180000, 60000, 60000, 2000, 1000, 31, 1000};
// Upper bound on loop passes spent waiting for close callbacks.
constexpr int k_close_rounds = 100000;

// One allocation holds the write request and a private copy of the bytes (data extends past its
// declared size); on_write_callback frees it.
struct write_job {
    uv_write_t req;
    st_cli_tcp *conn;
    size_t size;
    uint8_t data[1];
};

st_cli_tcp *of(uv_handle_t *h)
{
    return static_cast<st_cli_tcp *>(h->data);
}

void deliver(st_cli_tcp *c)
{
    c->state = CLI_TCP_RECEIVED;
    // The length is read before the reset zeroes it. The bytes stay in frame.buf for the handler.
    size_t len = c->frame.len;
    // The next read starts a new message, whatever the handler does.
    cli_tcp_frame_reset(&c->frame);
    if (!c->rcv_func) {
        dev_log_err(LOG_CODE_ERROR, "rcv_func is null");
        return;
    }
    c->rcv_func(c, c->frame.buf, len);
}

void take_bytes(st_cli_tcp *c, const uint8_t *data, size_t n)
{
    // The result is -1 for a bad frame, 0 while more bytes are needed, and 1 for a complete
    // message.
    int rc = cli_tcp_frame_put(&c->frame, data, n);
    if (rc < 0) {
        cli_tcp_set_error(c, CLI_TCP_ERR_MALFORMED, 0);
        close_socket(c);
    } else if (rc == 0) {
        c->state = CLI_TCP_PIECES;
    } else {
        deliver(c);
    }
}

void on_close(uv_handle_t *) {}

void on_read_alloc(uv_handle_t *, size_t suggested, uv_buf_t *buf)
{
    buf->base = static_cast<char *>(malloc(suggested));
    // A failed allocation yields a zero-length buffer, which libuv reports to the read callback as
    // an error, closing the stream.
    buf->len = buf->base ? suggested : 0;
}

void on_read_data(uv_stream_t *stream, ssize_t count, const uv_buf_t *buf)
{
    st_cli_tcp *c = of(reinterpret_cast<uv_handle_t *>(stream));
    // A negative count covers end of stream as well as read errors; both end the connection with a
    // forced stream error.
    if (count < 0) {
        cli_tcp_set_error(c, CLI_TCP_ERR_STREAM, 1);
        close_socket(c);
    } else if (count > 0) {
        c->last_rcv_ms = uv_now(&c->loop);
        // Bytes that arrive after a close has begun are dropped.
        if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&c->tcp)))
            take_bytes(c, reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(count));
    }
    // free also covers the zero-count and failed-allocation cases.
    free(buf->base);
}

void on_connected(uv_connect_t *req, int status)
{
    st_cli_tcp *c = static_cast<st_cli_tcp *>(req->data);
    if (status < 0) {
        // A connect cancelled by our own close keeps the reason of that close.
        if (status != UV_ECANCELED) {
            dev_log_err(LOG_CODE_ERROR, "Failed to connect to the service: %s:%d, %s", c->remote_addr,
                        c->remote_port, uv_strerror(status));
            cli_tcp_set_error(c, CLI_TCP_ERR_CONNECT, 1);
        }
        close_socket(c);
        return;
    }
    c->state = CLI_TCP_CONNECTED;
    struct sockaddr_storage ss;
    int len = sizeof(ss);
    // Only an IPv4 socket records its local address; an IPv6 socket records just its port.
    if (uv_tcp_getsockname(&c->tcp, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0 &&
        ss.ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
        c->local_addr = ntohl(sin->sin_addr.s_addr);
        c->local_port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        c->local_port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_port);
    }
    // The silence and answer timers start counting from the moment of connection.
    c->last_rcv_ms = c->last_snd_ms = uv_now(&c->loop);
    if (c->snd_first_func)
        c->snd_first_func(c);
    else
        dev_log_err(LOG_CODE_ERROR, "snd_msg_func is null");
    // Reading starts only if the first-send handler did not already end the connection.
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&c->tcp)))
        uv_read_start(reinterpret_cast<uv_stream_t *>(&c->tcp), on_read_alloc, on_read_data);
}

void on_write_callback(uv_write_t *req, int status)
{
    write_job *job = static_cast<write_job *>(req->data);
    st_cli_tcp *c = job->conn;
    if (status < 0) {
        dev_log_err(LOG_CODE_ERROR, "failed to write hello to server, err: %s", uv_strerror(status));
        close_socket(c);
    }
    c->state = CLI_TCP_SENT;
    c->last_snd_ms = uv_now(&c->loop);
    // The timer's answer limit is computed from this size.
    c->last_snd_size = job->size;
    free(job);
}

void on_timer_call(uv_timer_t *timer)
{
    st_cli_tcp *c = of(reinterpret_cast<uv_handle_t *>(timer));
    uint64_t now = uv_now(&c->loop);
    const st_cli_tcp_limits &l = c->limits;
    // While connecting, only connect_ms applies, counted from the start.
    if (c->state == CLI_TCP_CONNECTING) {
        if (now - c->start_ms > l.connect_ms) {
            cli_tcp_set_error(c, CLI_TCP_ERR_CONNECT, 1);
            close_socket(c);
        }
        return;
    }
    if (now - c->start_ms > l.total_ms) {
        dev_log_err(LOG_CODE_ERROR, "TCP链接整体时间超过%d分钟", static_cast<int>(l.total_ms / 60000));
        cli_tcp_set_error(c, CLI_TCP_ERR_STREAM, 1);
        close_socket(c);
        return;
    }
    // Silence is measured while part of a message is in, or after a delivery, until the module
    // sends again.
    if ((c->state == CLI_TCP_PIECES || c->state == CLI_TCP_RECEIVED) && now - c->last_rcv_ms > l.silence_ms) {
        cli_tcp_set_error(c, CLI_TCP_ERR_STREAM, 1);
        close_socket(c);
        return;
    }
    if (c->state == CLI_TCP_SENT) {
        // Writes under 1024 bytes count as 1 KiB. A 10240-byte write gives kib 10, so the limit is
        // answer_per_kib_ms times 10. A 3000-byte write gives kib 2, so the limit is answer_ms.
        // Only more than 4 KiB scales.
        size_t size = c->last_snd_size < 1024 ? 1024 : c->last_snd_size;
        uint64_t kib = size / 1024;
        uint64_t limit = kib > 4 ? uint64_t(l.answer_per_kib_ms) * kib : l.answer_ms;
        if (now - c->last_snd_ms > limit) {
            cli_tcp_set_error(c, CLI_TCP_ERR_NO_ANSWER, 1);
            close_socket(c);
        }
    }
}

void on_uv_walk(uv_handle_t *h, void *)
{
    // Every handle still open is closed so that uv_loop_close can succeed.
    if (!uv_is_closing(h))
        uv_close(h, on_close);
}

bool take_busy(st_cli_tcp *c)
{
    // At most busy_checks + 1 attempts, sleeping busy_wait_ms between them; with busy_checks 0
    // there is one attempt and no sleep.
    for (uint32_t i = 0;; ++i) {
        int idle = 0;
        if (c->busy.compare_exchange_strong(idle, 1))
            return true;
        if (i >= c->limits.busy_checks)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(c->limits.busy_wait_ms));
    }
}

// Steps 2 to 11 of a connection; the busy flag is held.
void run_connection(st_cli_tcp *c, st_task_arg *arg)
{
    // All per-call state is reset before module init, so init starts from a clean connection and
    // its handlers are the ones used.
    c->error = 0;
    c->state = CLI_TCP_CONNECTING;
    c->start_ms = c->last_rcv_ms = c->last_snd_ms = 0;
    c->last_snd_size = 0;
    c->local_addr = 0;
    c->local_port = 0;
    c->rcv_func = nullptr;
    c->snd_first_func = nullptr;
    c->end_func = nullptr;
    c->arg = arg;
    if (arg->module_init)
        arg->module_init(c, arg);

    // Fresh buffers each run. If either allocation fails, the loop never starts and the state left
    // at connecting becomes a connect error.
    c->snd.msg = static_cast<uint8_t *>(calloc(1, CLI_TCP_BUF_SIZE));
    c->snd.size = c->snd.msg ? CLI_TCP_BUF_SIZE : 0;
    c->frame.buf = static_cast<uint8_t *>(calloc(1, CLI_TCP_BUF_SIZE));
    c->frame.cap = c->frame.buf ? CLI_TCP_BUF_SIZE : 0;
    cli_tcp_frame_reset(&c->frame);
    bool loop_up = false;
    if (c->snd.msg && c->frame.buf && uv_loop_init(&c->loop) == 0) {
        loop_up = true;
        uv_update_time(&c->loop);
        c->start_ms = uv_now(&c->loop);
        uv_timer_init(&c->loop, &c->timer);
        c->timer.data = c;
        uv_tcp_init(&c->loop, &c->tcp);
        c->tcp.data = c;
        // The address text is cut to 127 characters.
        snprintf(c->remote_addr, sizeof(c->remote_addr), "%.127s", arg->addr);
        c->remote_port = arg->port;
        // The center's address of either family.
        struct sockaddr_storage sa {};
        // IPv4 text is tried first, then IPv6; the error logged is the IPv6 parser's.
        int rc = uv_ip4_addr(c->remote_addr, c->remote_port, reinterpret_cast<struct sockaddr_in *>(&sa));
        if (rc != 0)
            rc = uv_ip6_addr(c->remote_addr, c->remote_port, reinterpret_cast<struct sockaddr_in6 *>(&sa));
        if (rc != 0) {
            dev_log_err(LOG_CODE_ERROR, "服务器地址错误, err: %s", uv_strerror(rc));
            c->error = CLI_TCP_ERR_CONNECT;
        } else {
            c->connect_req.data = c;
            rc = uv_tcp_connect(&c->connect_req, &c->tcp, reinterpret_cast<const struct sockaddr *>(&sa),
                                on_connected);
            if (rc != 0) {
                c->error = CLI_TCP_ERR_CONNECT;
            } else {
                // The first tick fires at once, then every tick_ms; a tick_ms of 0 becomes 1 ms.
                uv_timer_start(&c->timer, on_timer_call, 0, c->limits.tick_ms ? c->limits.tick_ms : 1);
                // The loop returns once the tcp handle is closing and the timer is stopped by
                // close_socket.
                uv_run(&c->loop, UV_RUN_DEFAULT);
            }
        }
    }
    // Never getting past connecting forces a connect error: allocation, address or connect
    // failure, or a loop that ended first.
    if (c->state == CLI_TCP_CONNECTING)
        c->error = CLI_TCP_ERR_CONNECT;
    // Reported even on failure, as 0 when no connection was made.
    arg->local_addr = c->local_addr;
    arg->local_port = c->local_port;

    if (loop_up) {
        uv_walk(&c->loop, on_uv_walk, nullptr);
        // Close callbacks run only inside the loop, so it is stepped until no handles remain or
        // the round limit is hit.
        for (int i = 0; i < k_close_rounds && uv_run(&c->loop, UV_RUN_ONCE) != 0; ++i) {
        }
        int rc = uv_loop_close(&c->loop);
        if (rc != 0)
            dev_log_err(LOG_CODE_ERROR, "loop close error, %d", rc);
    }
    // The end handler sees the final code after the loop is closed but while the buffers still
    // exist.
    if (c->end_func)
        c->end_func(c, arg, c->error);
    free(c->snd.msg);
    c->snd.msg = nullptr;
    c->snd.size = 0;
    free(c->frame.buf);
    c->frame.buf = nullptr;
    c->frame.cap = 0;
    c->arg = nullptr;
}

} // namespace

extern "C" {

st_cli_tcp *cli_tcp_new(const char *module_name)
{
    st_cli_tcp *c = new (std::nothrow) st_cli_tcp;
    if (!c)
        return nullptr;
    c->name = module_name ? module_name : "";
    c->limits = k_default_limits;
    return c;
}

void cli_tcp_get_limits(const st_cli_tcp *conn, st_cli_tcp_limits *out)
{
    if (conn && out)
        *out = conn->limits;
}

void cli_tcp_set_limits(st_cli_tcp *conn, const st_cli_tcp_limits *limits)
{
    // A null limits pointer restores the defaults.
    if (conn)
        conn->limits = limits ? *limits : k_default_limits;
}

int to_server(st_cli_tcp *conn, st_task_arg *arg)
{
    // Null arguments give up without touching the busy flag.
    if (!conn || !arg)
        return CLI_TCP_ERR_GAVE_UP;
    if (!take_busy(conn)) {
        dev_log_err(LOG_CODE_ERROR, "in tcp task control is 1");
        return CLI_TCP_ERR_GAVE_UP;
    }
    run_connection(conn, arg);
    // The code is read before busy is released, so the next run cannot reset it first.
    int code = conn->error;
    conn->busy.store(0);
    return code;
}

void set_handle_func(st_cli_tcp *conn, cli_rcv_func_t rcv, cli_snd_first_func_t snd_first)
{
    if (!conn)
        return;
    conn->rcv_func = rcv;
    conn->snd_first_func = snd_first;
}

void set_end_func(st_cli_tcp *conn, cli_end_func_t end)
{
    if (conn)
        conn->end_func = end;
}

void init_snd_buf(st_cli_tcp *conn)
{
    if (!conn || !conn->snd.msg)
        return;
    memset(conn->snd.msg, 0, CLI_TCP_BUF_SIZE);
    // to_uv_snd writes exactly snd.size bytes, so this restores the full capacity.
    conn->snd.size = CLI_TCP_BUF_SIZE;
}

st_msg_buf *cli_tcp_snd_buf(st_cli_tcp *conn)
{
    return conn ? &conn->snd : nullptr;
}

int to_uv_snd(st_cli_tcp *conn)
{
    // The size must be 1 to CLI_TCP_BUF_SIZE, and nothing is written once the socket is closing.
    if (!conn || !conn->snd.msg || conn->snd.size == 0 || conn->snd.size > CLI_TCP_BUF_SIZE ||
        uv_is_closing(reinterpret_cast<uv_handle_t *>(&conn->tcp)))
        return -1;
    // Each write owns a copy, so the module may build its next message at once.
    size_t size = conn->snd.size;
    write_job *job = static_cast<write_job *>(malloc(sizeof(write_job) + size));
    if (!job)
        return -1;
    job->conn = conn;
    job->size = size;
    memcpy(job->data, conn->snd.msg, size);
    job->req.data = job;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(job->data), static_cast<unsigned>(size));
    int rc = uv_write(&job->req, reinterpret_cast<uv_stream_t *>(&conn->tcp), &buf, 1, on_write_callback);
    if (rc != 0) {
        dev_log_err(LOG_CODE_ERROR, "发送初始化验证报文错误: %s", uv_strerror(rc));
        // A write that failed to queue never calls back, so its job is freed here.
        free(job);
        return -1;
    }
    return 0;
}

void close_socket(st_cli_tcp *conn)
{
    if (!conn)
        return;
    uv_handle_t *h = reinterpret_cast<uv_handle_t *>(&conn->tcp);
    // A second close is a no-op, which lets several error paths call it.
    if (uv_is_closing(h))
        return;
    // Stopping the timer leaves the loop with no active handles once the socket has closed.
    uv_timer_stop(&conn->timer);
    uv_read_stop(reinterpret_cast<uv_stream_t *>(&conn->tcp));
    uv_close(h, on_close);
}

void cli_tcp_set_error(st_cli_tcp *conn, int code, int force)
{
    // Unforced codes only fill an empty slot, while forced codes always replace. A malformed code
    // set first survives an unforced rejection, but a forced CLI_TCP_OK replaces it.
    if (conn && (force || conn->error == 0))
        conn->error = code;
}

int cli_tcp_get_error(const st_cli_tcp *conn)
{
    return conn ? conn->error : CLI_TCP_ERR_GAVE_UP;
}

st_task_arg *cli_tcp_task_arg(st_cli_tcp *conn)
{
    return conn ? conn->arg : nullptr;
}

const char *cli_tcp_remote_addr(const st_cli_tcp *conn)
{
    return conn ? conn->remote_addr : "";
}

uint16_t cli_tcp_remote_port(const st_cli_tcp *conn)
{
    return conn ? conn->remote_port : 0;
}

int cli_tcp_frame_put(st_cli_frame *f, const uint8_t *data, size_t n)
{
    // A null data pointer is allowed only with n of 0.
    if (!f || !f->buf || (!data && n))
        return -1;
    // Once the length is known, bytes beyond the announced message are refused instead of being
    // kept for a next one.
    if (f->expected && f->len + n > f->expected) {
        dev_log_err(LOG_CODE_ERROR, "写入大消息缓存的长度超过消息长度");
        return -1;
    }
    if (n > f->cap - f->len)
        return -1;
    memcpy(f->buf + f->len, data, n);
    f->len += n;
    if (!f->expected) {
        uint32_t total = 0;
        st_wire_reader r = wire_reader_make(f->buf, f->len);
        // The length field is the 32-bit little-endian value at offset 4. A first piece of 3 bytes
        // just waits; the length is read once 8 bytes are in.
        if (wire_le32(&r, 4, &total) != 0)
            return 0; // the length field is not in yet
        // The announced total must cover at least the reply header, fit in the buffer and not be
        // below the bytes already held.
        if (total < CLI_TCP_REPLY_HDR_LEN || total > f->cap || total < f->len)
            return -1;
        f->expected = total;
    }
    // Complete exactly when the bytes held reach the announced total.
    return f->len == f->expected ? 1 : 0;
}

void cli_tcp_frame_reset(st_cli_frame *f)
{
    if (f)
        f->len = f->expected = 0;
}

int cli_tcp_is_busy(const st_cli_tcp *conn)
{
    return conn && conn->busy.load() ? 1 : 0;
}

} // extern "C"

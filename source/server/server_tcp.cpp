/*
 * Runs a TCP service on its own libuv loop. tcp_server_start listens on one port over IPv4 and,
 * where the host has it, IPv6, admits connections within per-service, per-source and process-wide
 * limits, and keeps one record per connection in a hashmap under mu. Reads are reassembled by the
 * length in each message's header, and every whole message goes to cfg.handler, which replies
 * through tcp_server_get_snd_buf and tcp_server_snd. A timer tick closes connections that sit idle
 * or run past their deadlines, and counts task->countdown down. tcp_svc_stop wakes the loop
 * through the async handle, begin_shutdown closes every handle, and tcp_server_start returns;
 * tcp_svc_shutdown stops, joins and frees in that order. The detached mode drives the same
 * records, reassembly and tick from its caller with no sockets, sending to a sink and freeing
 * closed handles through pending_free.
 */
#include "server_tcp.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "hashmap.h"
#include "server_guard.h"
#include "zut.h"

#include <uv.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Capacity argument given to hashmap_new for the connection table; admission is bounded by
// lim.max_conns and the descriptor budget, not by this value.
constexpr size_t k_table_cap = 51200;
// Seeds of the connection table's hash.
constexpr uint64_t k_seed0 = 0x1234;
constexpr uint64_t k_seed1 = 0xABCD;
// Wildcard addresses: the listeners accept on every local IPv4 and IPv6 address.
constexpr char k_any_addr[] = "0.0.0.0";
constexpr char k_any_addr6[] = "::";

// Size of the one read area each service hands to libuv; a longer message simply arrives over
// several reads.
constexpr size_t k_read_area = 65536;

// Element of the connection table, keyed by the handle's address.
struct st_tcp_conn_rec {
    // Must stay the first member: conn_hash and conn_compare look only at the first pointer-sized
    // bytes of an element, and lookups pass the address of a handle pointer as the key.
    uv_tcp_t *handle;
    uint8_t *rcv;         // the current message: its header's 24 bytes until the header
                          // is complete, then its length; null between messages
    void *user_data;
    uint32_t received;    // bytes of the current message so far
    uint32_t expected;    // its length from the header; 0 while the header is incomplete
    // Seconds of the last write, read and accept; the tick compares against the one that matches
    // state.
    uint32_t t_written;
    uint32_t t_read;
    uint32_t t_accepted;
    uint32_t t_msg;       // first byte of the current message
    uint32_t close_at;    // closed at the first tick after this second; 0 when not asked
    uint32_t peer_addr;   // host order
    uint16_t peer_port;
    uint8_t state;        // TCP_CONN_*
    uint8_t fsm;          // protocol state of the handlers
    // Set once by call_tcp_offline; reads, sends and the tick then skip the connection until its
    // record is removed.
    uint8_t closing;
    // Whether the peer's address was read at accept; it gates the per-source limit and the
    // remote-address and source getters.
    uint8_t peer_ok;
    // Set by tcp_server_set_authed; until then auth_deadline applies, and longest_msg may allow
    // only shorter messages.
    uint8_t authed;
    // Random per connection, drawn by gen_rand_info at accept and handed out by
    // tcp_server_get_en_key.
    uint8_t en_key[TCP_SVC_KEY_LEN];
    uint8_t peer6[16];    // an IPv6 peer's address (peer_addr is then 0)
    uint8_t peer_is_v6;
    // Padding that keeps the record at the size the static_assert pins.
    uint8_t reserved[4];
    uint32_t source;      // key of the peer's limits and rates (source_key)
};
static_assert(sizeof(st_tcp_conn_rec) == 112, "connection record is 112 bytes");

// Why a connection is refused or closed, for counts and log causes.
enum close_why { k_why_idle, k_why_deadline, k_why_asked };
// Values also index the texts of log_refused and serve as log-limit causes; deadline closes use
// k_refuse_source + 1 as their cause.
enum refuse_why { k_refuse_none, k_refuse_service, k_refuse_budget, k_refuse_source };
// Log causes: per service type, one per line.
enum event_cause { k_ev_accept, k_ev_close, k_ev_piece, k_ev_msg, k_ev_eof, k_ev_timer, k_ev_read_err };
enum framing_cause { k_fr_short, k_fr_sum, k_fr_length, k_fr_overrun, k_fr_topic, k_fr_handler };

// Process-wide: the limits new services start with, and the descriptor
// budget all of them share.
std::mutex s_proc_mu;
// Limits copied into each new service by tcp_svc_default_limits; when none were set,
// builtin_limits fills them.
st_tcp_svc_limits s_proc_lim{};
bool s_proc_lim_set = false;
// Descriptor budget shared by all services; it is 0 until tcp_svc_set_fd_budget or the first
// tcp_svc_new sets it from the descriptor limit.
std::atomic<uint32_t> s_fd_budget{0};
// Records across all services, raised on insert in conn_create and lowered in source_release;
// over_limit compares it with the budget.
std::atomic<uint32_t> s_total_conns{0};

void builtin_limits(st_tcp_svc_limits *out)
{
    // Fields ending in _ms are milliseconds; the idle times and deadlines are whole seconds,
    // compared with zut_get_cur_timestamp.
    out->tick_ms = 1000;
    out->idle_accepted = 10;
    out->idle_read = 10;
    out->idle_written = 20;
    out->start_wait_ms = 2000;
    out->max_close_per_tick = 1024;
    out->report_every = 300;
    out->max_conns = 256;
    out->max_conns_per_source = 8;
    out->msg_deadline = 10;
    out->auth_deadline = 15;
}

uint32_t budget_from_rlimit()
{
    // The budget is the soft descriptor limit less TCP_SVC_FD_RESERVE. A limit that cannot be read
    // counts as 1024, and an unlimited or larger limit is capped at 2^30. When the soft limit is
    // at most twice the reserve, half of it is used instead, so any limit of 2 or more leaves a
    // budget above zero.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024 - TCP_SVC_FD_RESERVE;
    rlim_t soft = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (rlim_t(1) << 30) ? (rlim_t(1) << 30) : rl.rlim_cur;
    if (soft > 2 * TCP_SVC_FD_RESERVE)
        return static_cast<uint32_t>(soft - TCP_SVC_FD_RESERVE);
    return static_cast<uint32_t>(soft / 2);
}

enum run_state { k_starting, k_running, k_ended };

const char *type_name(int32_t type)
{
    switch (type) {
    case TASK_TYPE_CONTROL:
        return "control";
    case TASK_TYPE_REGISTER:
        return "register";
    case TASK_TYPE_DATA:
        return "rcv-server-data";
    default:
        return "unknown";
    }
}

// Hashes and compares only the handle pointer at the start of a record, so a key of &h finds the
// record of h.
uint64_t conn_hash(const void *item, uint64_t s0, uint64_t s1)
{
    return hashmap_sip(item, sizeof(uv_tcp_t *), s0, s1);
}

int conn_compare(const void *a, const void *b, void *)
{
    return memcmp(a, b, sizeof(uv_tcp_t *));
}

// req comes first so the uv_write_t that libuv returns can be cast back; the bytes to send follow
// the struct in the same allocation, so one free releases both.
struct st_write_req {
    uv_write_t req;
    uv_buf_t buf;
    st_tcp_svc *svc;
};

} // namespace

struct st_tcp_svc {
    st_tcp_svc_cfg cfg{};
    task_cfg_t *task = nullptr;
    st_tcp_svc_limits lim{};

    std::mutex mu; // connection table
    // Connection records keyed by handle; read and written only under mu.
    struct hashmap *table = nullptr;
    // MSG_MAX_LEN bytes where handlers build a reply; snd describes it.
    uint8_t *snd_area = nullptr;
    st_msg_buf snd{};

    // Allocated and freed by tcp_server_start; null outside it.
    uv_loop_t *loop = nullptr;
    uv_tcp_t listener{};
    uv_tcp_t listener6{}; // the same port over IPv6, when the host has it
    uv_timer_t timer{};
    uv_async_t async{};
    // Set when each handle is initialised, so begin_shutdown closes only handles that exist.
    bool listener_init = false;
    bool listener6_init = false;
    bool timer_init = false;
    bool shutting_down = false;
    // Atomic because other threads read it through tcp_svc_get_bind_port while the loop thread
    // sets it.
    std::atomic<uint16_t> bind_port{0};
    uint32_t start_time = 0;
    uint32_t last_report = 0;
    // Second of the previous countdown step, and whether one has happened, for tm_refresh_tcp.
    uint32_t last_countdown = 0;
    bool countdown_started = false;

    std::mutex state_mu; // run state, stop request, async handle
    std::condition_variable state_cv;
    // Moves from k_starting to k_running or k_ended; tcp_svc_start_thread waits on state_cv for
    // that change.
    run_state state = k_starting;
    bool stop_req = false;
    // True only between uv_async_init and begin_shutdown, so tcp_svc_stop signals only a live
    // async handle.
    bool async_ready = false;
    uv_thread_t thread{};
    bool thread_started = false;
    // tcp_server_start runs once per service; a second call returns -1.
    bool ran = false;

    // No sockets: bytes come in through tcp_svc_detached_read, and sends go to sink.
    bool detached = false;
    tcp_svc_sink_fn sink = nullptr;
    void *sink_arg = nullptr;
    // Detached handles whose connections were closed, freed by flush_pending.
    std::vector<uv_tcp_t *> pending_free;

    // Open connections per peer address (under mu).
    std::unordered_map<uint32_t, uint32_t> per_source;
    // One read at a time on the loop thread: one area serves every read.
    char *read_area = nullptr;
    bool read_area_busy = false;
};

namespace {

void set_result(task_cfg_t *task, int32_t v)
{
    // Sequentially consistent so that tcp_svc_start_thread on another thread sees the value
    // written during start-up.
    __atomic_store_n(&task->result, v, __ATOMIC_SEQ_CST);
}

// buf holds at least ZUT_IP6_TEXT_SIZE bytes.
const char *peer_text(const st_tcp_conn_rec &r, char *buf)
{
    return r.peer_is_v6 ? zut_ip6_addr_to_str(r.peer6, buf) : zut_ip_addr_to_str(r.peer_addr, buf);
}

// Each service type owns eight log-limit slots, so index times 8 plus a cause gives a distinct
// slot; for example, register (1) with k_ev_eof (4) is slot 12.
unsigned type_index(const st_tcp_svc *svc)
{
    switch (svc->cfg.type) {
    case TASK_TYPE_CONTROL:
        return 0;
    case TASK_TYPE_REGISTER:
        return 1;
    default:
        return 2;
    }
}

// Whether a line of a kind that strangers can repeat is written now.
bool log_now(const st_tcp_svc *svc, int kind, unsigned cause)
{
    return dev_log_limit(kind, type_index(svc) * 8 + cause) != 0;
}

// A framing error: counted, logged at most once a second.
bool framing(st_tcp_svc *svc, framing_cause cause, int counted_as)
{
    server_guard_count(counted_as);
    return log_now(svc, DEV_LOG_KIND_FRAMING, cause);
}

// max_msg counts only when set and within TCP_SVC_RCV_AREA. Before authentication, max_msg_unauth,
// when set, can only lower it: max_msg 0 and max_msg_unauth 4096 give min(TCP_SVC_RCV_AREA, 4096)
// until tcp_server_set_authed, then TCP_SVC_RCV_AREA.
uint32_t longest_msg(const st_tcp_svc *svc, bool authed)
{
    uint32_t all = svc->cfg.max_msg && svc->cfg.max_msg <= TCP_SVC_RCV_AREA ? svc->cfg.max_msg : TCP_SVC_RCV_AREA;
    if (authed || !svc->cfg.max_msg_unauth)
        return all;
    return std::min(all, svc->cfg.max_msg_unauth);
}

// Copy of a handle's record. false when it has none.
bool conn_copy(st_tcp_svc *svc, uv_tcp_t *h, st_tcp_conn_rec *out)
{
    // The record is copied so the caller reads it after the lock is released; rcv and user_data in
    // the copy still belong to the record.
    std::lock_guard<std::mutex> g(svc->mu);
    auto *r = static_cast<st_tcp_conn_rec *>(hashmap_get(svc->table, &h));
    if (!r)
        return false;
    *out = *r;
    return true;
}

// Applies fn to a handle's record under the table lock. false without one.
template <class Fn> bool conn_update(st_tcp_svc *svc, uv_tcp_t *h, Fn fn)
{
    // fn runs with mu held, so it must not call anything that takes mu.
    std::lock_guard<std::mutex> g(svc->mu);
    auto *r = static_cast<st_tcp_conn_rec *>(hashmap_get(svc->table, &h));
    if (!r)
        return false;
    fn(*r);
    return true;
}

void release_record(st_tcp_svc *svc, st_tcp_conn_rec &rec)
{
    // user_data_free releases what the block holds; the block itself is then freed here.
    if (rec.user_data && svc->cfg.user_data_free)
        svc->cfg.user_data_free(rec.user_data);
    free(rec.user_data);
    free(rec.rcv);
}

// Caller holds mu.
void source_release(st_tcp_svc *svc, uint32_t addr)
{
    // Lowers the count of the peer's source, dropping the entry at zero, and lowers the
    // process-wide total.
    auto it = svc->per_source.find(addr);
    if (it != svc->per_source.end() && --it->second == 0)
        svc->per_source.erase(it);
    s_total_conns.fetch_sub(1, std::memory_order_relaxed);
}

// Drops a handle's record and frees it and the handle.
void conn_remove(st_tcp_svc *svc, uv_tcp_t *h)
{
    // The record is taken out under the lock; user_data_free and the frees run after it is
    // released. The handle is freed even when it had no record.
    st_tcp_conn_rec rec{};
    bool found = false;
    {
        std::lock_guard<std::mutex> g(svc->mu);
        auto *r = static_cast<st_tcp_conn_rec *>(hashmap_delete(svc->table, &h));
        if (r) {
            rec = *r;
            found = true;
            source_release(svc, rec.source);
        }
    }
    if (found)
        release_record(svc, rec);
    free(h);
}

void on_close_client(uv_handle_t *handle)
{
    // Close callback of uv_close: the handle's memory and record go only once libuv is done with
    // it.
    auto *svc = static_cast<st_tcp_svc *>(handle->data);
    conn_remove(svc, reinterpret_cast<uv_tcp_t *>(handle));
}

void free_handle_cb(uv_handle_t *handle)
{
    // For handles closed before they got a record.
    free(handle);
}

// Closes a connection once; its record and handle go when the close is done.
void call_tcp_offline(st_tcp_svc *svc, uv_tcp_t *h)
{
    st_tcp_conn_rec rec{};
    // rec keeps the record as it was before marking, so a set rec.closing means an earlier call
    // has already begun the close and this one does nothing; an unknown handle does nothing too.
    bool first = conn_update(svc, h, [&](st_tcp_conn_rec &r) {
        rec = r;
        if (!r.closing)
            r.closing = 1;
    });
    if (!first || rec.closing)
        return;
    char ip[ZUT_IP6_TEXT_SIZE];
    if (log_now(svc, DEV_LOG_KIND_CONN_EVENT, k_ev_close))
        dev_log_info(LOG_CODE_INFO, "server close connect，local: %d, remote: %s:%d", svc->bind_port.load(),
                     peer_text(rec, ip), rec.peer_port);
    // Without a loop there is no uv_close: the handle waits in pending_free until flush_pending
    // removes it.
    if (svc->detached) {
        svc->pending_free.push_back(h);
        return;
    }
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(h)))
        uv_close(reinterpret_cast<uv_handle_t *>(h), on_close_client);
}

// Whether the limits leave room for one more connection from source.
// Caller holds mu.
refuse_why over_limit(st_tcp_svc *svc, uint32_t source, bool peer_ok)
{
    // Checked in order: the service's own cap, then the shared budget, then the per-source cap.
    // The last applies only when the peer's address is known.
    if (hashmap_count(svc->table) >= svc->lim.max_conns)
        return k_refuse_service;
    if (s_total_conns.load(std::memory_order_relaxed) >= s_fd_budget.load(std::memory_order_relaxed))
        return k_refuse_budget;
    if (peer_ok) {
        auto it = svc->per_source.find(source);
        if (it != svc->per_source.end() && it->second >= svc->lim.max_conns_per_source)
            return k_refuse_source;
    }
    return k_refuse_none;
}

void log_refused(st_tcp_svc *svc, refuse_why why, const st_tcp_conn_rec &rec)
{
    server_guard_count(why == k_refuse_source ? SRV_REFUSED_CONN_SOURCE : SRV_REFUSED_CONN_SERVICE);
    if (!log_now(svc, DEV_LOG_KIND_CONN_REFUSED, why))
        return;
    // Indexed by refuse_why; k_refuse_none is never logged here.
    static const char *const texts[] = {"", "service full", "descriptor budget", "too many from one address"};
    char ip[ZUT_IP6_TEXT_SIZE];
    dev_log_err(LOG_CODE_ERROR, "connection refused (%s), local: %d, remote: %s:%d", texts[why],
                svc->bind_port.load(), peer_text(rec, ip), rec.peer_port);
}

// A new record for a handle (peer6: an IPv6 peer's address, else null).
// 0, or -1 with *why set when a limit refuses it (k_refuse_none for a
// failure).
int conn_create(st_tcp_svc *svc, uv_tcp_t *h, uint32_t peer_addr, uint16_t peer_port, bool peer_ok, refuse_why *why,
                const uint8_t *peer6 = nullptr)
{
    *why = k_refuse_none;
    st_tcp_conn_rec rec{};
    rec.peer_addr = peer_addr;
    rec.peer_port = peer_port;
    if (peer6) {
        memcpy(rec.peer6, peer6, sizeof(rec.peer6));
        rec.peer_is_v6 = 1;
    }
    // rec.source is the IPv4 address, or for IPv6 a key from tcp_svc_source_key6; for a peer whose
    // address was not read it is 0.
    rec.source = peer6 ? tcp_svc_source_key6(peer6) : peer_addr;
    {
        // Limits are checked under one lock and the record inserted under another; user data and
        // the key are made in between, outside it.
        std::lock_guard<std::mutex> g(svc->mu);
        *why = over_limit(svc, rec.source, peer_ok);
    }
    if (*why != k_refuse_none) {
        log_refused(svc, *why, rec);
        return -1;
    }
    rec.handle = h;
    if (svc->cfg.user_data_size)
        rec.user_data = calloc(1, svc->cfg.user_data_size);
    if ((svc->cfg.user_data_size && !rec.user_data) || gen_rand_info(rec.en_key, TCP_SVC_KEY_LEN) != 0) {
        free(rec.user_data);
        return -1;
    }
    rec.state = TCP_CONN_ACCEPTED;
    rec.t_accepted = zut_get_cur_timestamp();
    rec.peer_ok = peer_ok ? 1 : 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(svc->mu);
        // A handle that already has a record is left as is, and the call fails.
        if (!hashmap_get(svc->table, &h)) {
            try {
                // operator[] may add an entry at 0; if the insert fails, that entry is erased so
                // no zero counts stay behind. A thrown allocation failure counts as a failed
                // insert.
                uint32_t &n = svc->per_source[rec.source];
                hashmap_set(svc->table, &rec);
                ok = !hashmap_oom(svc->table);
                if (ok) {
                    ++n;
                    s_total_conns.fetch_add(1, std::memory_order_relaxed);
                } else if (n == 0) {
                    svc->per_source.erase(rec.source);
                }
            } catch (...) {
                ok = false;
            }
        }
    }
    // On failure the caller closes the handle; why is k_refuse_none here, so no reset is forced.
    if (!ok) {
        free(rec.user_data);
        return -1;
    }
    char ip[ZUT_IP6_TEXT_SIZE];
    if (log_now(svc, DEV_LOG_KIND_CONN_EVENT, k_ev_accept))
        dev_log_info(LOG_CODE_INFO, "accept new connect，local: %d, remote: %s:%d", svc->bind_port.load(),
                     peer_text(rec, ip), peer_port);
    return 0;
}

void msg_handle_main(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len, const st_tcp_conn_rec &rec)
{
    // msg belongs to process_read, which frees it after this returns, so the handler must not keep
    // it.
    msg_header hd{};
    msg_header_parse(msg, len, &hd);
    char ip[ZUT_IP6_TEXT_SIZE];
    if (log_now(svc, DEV_LOG_KIND_CONN_EVENT, k_ev_msg))
        dev_log_info(LOG_CODE_INFO, "rcv new msg: len %d, topic %d, type %d, local %d, remote %s:%d",
                     static_cast<int>(hd.length), hd.topic, hd.sub_code, svc->bind_port.load(), peer_text(rec, ip),
                     rec.peer_port);
    // Each service serves only its own channel: another topic's handler
    // would work on per-connection data this service does not have.
    if (hd.topic != svc->cfg.topic || !svc->cfg.handler) {
        if (framing(svc, k_fr_topic, SRV_REFUSED_FRAMING))
            dev_log_err(LOG_CODE_ERROR, "未识别的消息...");
        call_tcp_offline(svc, h);
        return;
    }
    // A non-zero return from the handler closes the connection.
    if (svc->cfg.handler(svc, h, msg, len) != 0) {
        if (log_now(svc, DEV_LOG_KIND_FRAMING, k_fr_handler))
            dev_log_err(LOG_CODE_ERROR, "handle msg error, close socket");
        call_tcp_offline(svc, h);
    }
}

// Stores the message state of a connection (the area, if changed, too).
void store_progress(st_tcp_svc *svc, uv_tcp_t *h, uint8_t *area, uint32_t received, uint32_t expected)
{
    // The record may be gone already; then nothing is stored.
    conn_update(svc, h, [&](st_tcp_conn_rec &r) {
        r.rcv = area;
        r.received = received;
        r.expected = expected;
    });
}

// One read of n bytes on a connection: reassembly by the header's length.
// The area of a message is allocated when its first byte comes (the 24
// header bytes) and grown to the length its header announces, which must
// not exceed what the service accepts on this connection.
void process_read(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *data, ssize_t n)
{
    st_tcp_conn_rec rec{};
    uint32_t now = zut_get_cur_timestamp();
    // A closing connection gets no new times; the copy still tells whether it is closing.
    bool found = conn_update(svc, h, [&](st_tcp_conn_rec &r) {
        if (!r.closing) {
            r.state = TCP_CONN_READ;
            r.t_read = now;
            if (r.received == 0 && n > 0)
                r.t_msg = now;
        }
        rec = r;
    });
    if (!found || rec.closing)
        return;
    // Negative n is EOF or a read error from libuv, and either closes the connection.
    if (n < 0) {
        if (rec.received > 0 && rec.received < MSG_HDR_LEN && framing(svc, k_fr_short, SRV_REFUSED_FRAMING))
            dev_log_err(LOG_CODE_ERROR, "消息头长度错误...");
        if (n == UV_EOF) {
            if (log_now(svc, DEV_LOG_KIND_CONN_EVENT, k_ev_eof))
                dev_log_info(0, "close socket on reading data");
        } else if (log_now(svc, DEV_LOG_KIND_CONN_EVENT, k_ev_read_err)) {
            dev_log_err(LOG_CODE_ERROR, "failed to read msg from server, err: %s", uv_strerror(static_cast<int>(n)));
        }
        call_tcp_offline(svc, h);
        return;
    }
    // Asked to close: whatever comes meanwhile is not served.
    if (n == 0 || !data || rec.close_at)
        return;
    size_t count = static_cast<size_t>(n);
    size_t off = 0;
    uint32_t received = rec.received;
    uint32_t expected = rec.expected;
    uint8_t *area = rec.rcv;
    // Only the service thread writes the receive area, so it is filled
    // outside the lock.
    if (received < MSG_HDR_LEN) {
        if (!area) {
            area = static_cast<uint8_t *>(malloc(MSG_HDR_LEN));
            if (!area) {
                call_tcp_offline(svc, h);
                return;
            }
        }
        // Trace of a 100-byte message: a 10-byte read stores 10; a 50-byte read takes 14 to finish
        // the header, grows the area to 100 and keeps 36, making 60; a 40-byte read reaches 100,
        // and the message is handled.
        size_t take = std::min<size_t>(MSG_HDR_LEN - received, count);
        memcpy(area + received, data, take);
        received += static_cast<uint32_t>(take);
        off = take;
        if (received < MSG_HDR_LEN) {
            store_progress(svc, h, area, received, 0);
            if (log_now(svc, DEV_LOG_KIND_CONN_EVENT, k_ev_piece))
                dev_log_info(LOG_CODE_INFO, "rcv msg, len is %zd", n);
            return;
        }
        // The area belongs to the record from here on: a close frees it.
        store_progress(svc, h, area, received, 0);
        if (check_rcv_msg_hdr(area) != 0) {
            if (framing(svc, k_fr_sum, SRV_REFUSED_FRAMING))
                dev_log_err(LOG_CODE_ERROR, "消息头校验错误...");
            call_tcp_offline(svc, h);
            return;
        }
        msg_header hd{};
        msg_header_parse(area, MSG_HDR_LEN, &hd);
        uint32_t longest = longest_msg(svc, rec.authed != 0);
        // A length below the header size or above longest_msg closes the connection; oversize
        // counts separately from other framing errors.
        if (hd.length < MSG_HDR_LEN || hd.length > longest) {
            if (framing(svc, k_fr_length, hd.length > longest ? SRV_REFUSED_OVERSIZE : SRV_REFUSED_FRAMING))
                dev_log_err(LOG_CODE_ERROR, "消息头中的长度不正确: %u", hd.length);
            call_tcp_offline(svc, h);
            return;
        }
        expected = hd.length;
        // A message of exactly MSG_HDR_LEN keeps its header-sized area and is handled at once,
        // with no body bytes needed.
        if (expected > MSG_HDR_LEN) {
            auto *grown = static_cast<uint8_t *>(realloc(area, expected));
            if (!grown) {
                call_tcp_offline(svc, h);
                return;
            }
            area = grown;
            store_progress(svc, h, area, received, expected);
        }
    }
    size_t rest = count - off;
    // One read may not carry bytes past the announced length, including the start of a next
    // message; such a read closes the connection.
    if (received + rest > expected) {
        if (framing(svc, k_fr_overrun, SRV_REFUSED_FRAMING))
            dev_log_err(LOG_CODE_ERROR, "收到的报文长度不正确: %d-%d-%d", static_cast<int>(rec.received),
                        static_cast<int>(n), static_cast<int>(expected));
        call_tcp_offline(svc, h);
        return;
    }
    memcpy(area + received, data + off, rest);
    received += static_cast<uint32_t>(rest);
    if (received == expected) {
        // The message leaves the record before the handler runs: whatever
        // the handler does to the connection, the area is freed here.
        store_progress(svc, h, nullptr, 0, 0);
        msg_handle_main(svc, h, area, received, rec);
        free(area);
        return;
    }
    // A partial body stays in the record until the next read, or until the close frees it.
    store_progress(svc, h, area, received, expected);
    if (log_now(svc, DEV_LOG_KIND_CONN_EVENT, k_ev_piece))
        dev_log_info(LOG_CODE_INFO, "rcv msg, len is %zd", n);
}

void flush_pending(st_tcp_svc *svc)
{
    // pending_free is emptied before the removals, so the list being walked cannot change under
    // them.
    std::vector<uv_tcp_t *> list;
    list.swap(svc->pending_free);
    for (uv_tcp_t *h : list)
        conn_remove(svc, h);
}

void tm_refresh_tcp(st_tcp_svc *svc)
{
    // Reports the count every report_every seconds, closes up to max_close_per_tick overdue
    // connections, then steps task->countdown.
    uint32_t now = zut_get_cur_timestamp();
    dev_log_limit_flush();
    if (now - svc->last_report > svc->lim.report_every) {
        svc->last_report = now;
        dev_log_info(LOG_CODE_INFO, "Total TCP connections: %d, (task id %d)", tcp_svc_conn_count(svc),
                     svc->cfg.type);
    }
    std::vector<std::pair<uv_tcp_t *, close_why>> stale;
    {
        std::lock_guard<std::mutex> g(svc->mu);
        size_t i = 0;
        void *item = nullptr;
        // Handles are only gathered under mu; call_tcp_offline takes mu itself, so closing happens
        // after the lock is released. Overdue connections beyond max_close_per_tick wait for the
        // next tick.
        while (stale.size() < svc->lim.max_close_per_tick && hashmap_iter(svc->table, &i, &item)) {
            auto *r = static_cast<st_tcp_conn_rec *>(item);
            if (r->closing)
                continue;
            // Whole seconds: strictly after the second asked for, so at
            // least that long has passed.
            if (r->close_at && static_cast<int32_t>(now - r->close_at) > 0) {
                stale.emplace_back(r->handle, k_why_asked);
                continue;
            }
            // Absolute times, taken unsigned like the idle times (a time
            // after now counts as passed): a trickle of bytes does not
            // extend them.
            if ((r->rcv && now - r->t_msg > svc->lim.msg_deadline) ||
                (!r->authed && now - r->t_accepted > svc->lim.auth_deadline)) {
                stale.emplace_back(r->handle, k_why_deadline);
                continue;
            }
            bool old;
            // An unknown state counts as idle and closes.
            switch (r->state) {
            case TCP_CONN_ACCEPTED:
                old = now - r->t_accepted > svc->lim.idle_accepted;
                break;
            case TCP_CONN_READ:
                old = now - r->t_read > svc->lim.idle_read;
                break;
            case TCP_CONN_WRITTEN:
                old = now - r->t_written > svc->lim.idle_written;
                break;
            default:
                old = true;
            }
            if (old)
                stale.emplace_back(r->handle, k_why_idle);
        }
    }
    for (auto &[h, why] : stale) {
        if (why == k_why_deadline) {
            server_guard_count(SRV_REFUSED_DEADLINE);
            st_tcp_conn_rec rec{};
            // The record is read again only for the log line, and may be gone by then.
            if (log_now(svc, DEV_LOG_KIND_CONN_REFUSED, k_refuse_source + 1) && conn_copy(svc, h, &rec)) {
                char ip[32];
                dev_log_err(LOG_CODE_ERROR, "connection past its time, closed: local %d, remote %s:%d",
                            svc->bind_port.load(), peer_text(rec, ip), rec.peer_port);
            }
        } else if (why == k_why_idle && log_now(svc, DEV_LOG_KIND_CONN_EVENT, k_ev_timer)) {
            dev_log_info(LOG_CODE_INFO, "closed socket by timer.");
        }
        call_tcp_offline(svc, h);
    }
    // Other threads may set the countdown meanwhile: one atomic step.
    task_cfg_t *task = svc->task;
    // Seconds since the previous tick; 0 on the first tick, or if the clock went backwards.
    uint32_t step = svc->countdown_started && now >= svc->last_countdown ? now - svc->last_countdown : 0;
    int32_t cur = __atomic_load_n(&task->countdown, __ATOMIC_SEQ_CST);
    // Trace: countdown 30 with step 2 stores 28; 1 with step 3 stores 0; 0 or below stores 0. If
    // another thread changed it meanwhile, the exchange fails, cur takes the new value, and the
    // step is applied to that.
    for (;;) {
        int64_t left = cur <= 0 ? 0 : static_cast<int64_t>(cur) - step;
        int32_t next = left > 0 ? static_cast<int32_t>(left) : 0;
        if (next == cur || __atomic_compare_exchange_n(&task->countdown, &cur, next, false, __ATOMIC_SEQ_CST,
                                                       __ATOMIC_SEQ_CST))
            break;
    }
    svc->last_countdown = now;
    svc->countdown_started = true;
}

void begin_shutdown(st_tcp_svc *svc);

void tm_task_main(uv_timer_t *t)
{
    auto *svc = static_cast<st_tcp_svc *>(t->data);
    tm_refresh_tcp(svc);
    // A stop_flag of 1 in the task record stops the service just as tcp_svc_stop does.
    if (__atomic_load_n(&svc->task->stop_flag, __ATOMIC_SEQ_CST) == 1)
        begin_shutdown(svc);
}

void on_async(uv_async_t *a)
{
    auto *svc = static_cast<st_tcp_svc *>(a->data);
    bool stop;
    {
        std::lock_guard<std::mutex> g(svc->state_mu);
        stop = svc->stop_req;
    }
    if (stop)
        begin_shutdown(svc);
}

void close_if_open(uv_handle_t *h)
{
    if (!uv_is_closing(h))
        uv_close(h, nullptr);
}

// Closes the listener, the timer, the wake-up handle and every connection;
// the loop ends when the last close is done.
void begin_shutdown(st_tcp_svc *svc)
{
    // Runs once; the timer, on_async and the end of tcp_server_start may each call it.
    if (svc->shutting_down)
        return;
    svc->shutting_down = true;
    if (svc->listener_init)
        close_if_open(reinterpret_cast<uv_handle_t *>(&svc->listener));
    if (svc->listener6_init)
        close_if_open(reinterpret_cast<uv_handle_t *>(&svc->listener6));
    if (svc->timer_init) {
        uv_timer_stop(&svc->timer);
        close_if_open(reinterpret_cast<uv_handle_t *>(&svc->timer));
    }
    {
        // Cleared under state_mu before the async handle closes, so tcp_svc_stop sends nothing
        // more to it.
        std::lock_guard<std::mutex> g(svc->state_mu);
        svc->async_ready = false;
    }
    close_if_open(reinterpret_cast<uv_handle_t *>(&svc->async));
    // Handles are gathered under mu and closed afterwards, as call_tcp_offline takes mu.
    std::vector<uv_tcp_t *> all;
    {
        std::lock_guard<std::mutex> g(svc->mu);
        size_t i = 0;
        void *item = nullptr;
        while (hashmap_iter(svc->table, &i, &item))
            all.push_back(static_cast<st_tcp_conn_rec *>(item)->handle);
    }
    for (uv_tcp_t *h : all)
        call_tcp_offline(svc, h);
}

void on_read_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf)
{
    buf->base = nullptr;
    buf->len = 0;
    // A request for 0 bytes closes the connection and returns an empty buffer.
    if (suggested == 0) {
        call_tcp_offline(static_cast<st_tcp_svc *>(handle->data), reinterpret_cast<uv_tcp_t *>(handle));
        return;
    }
    auto *svc = static_cast<st_tcp_svc *>(handle->data);
    // Each read is handed over before the next is asked for: one area
    // serves them all, so reads allocate nothing.
    if (svc->read_area && !svc->read_area_busy) {
        svc->read_area_busy = true;
        buf->base = svc->read_area;
        buf->len = k_read_area;
        return;
    }
    // The area is busy only while a read is still in hand; a malloc'd buffer serves then, and
    // on_read_data frees it. A failed malloc leaves the buffer empty.
    buf->base = static_cast<char *>(malloc(suggested));
    if (buf->base)
        buf->len = suggested;
}

void on_read_data(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *svc = static_cast<st_tcp_svc *>(stream->data);
    process_read(svc, reinterpret_cast<uv_tcp_t *>(stream), reinterpret_cast<const uint8_t *>(buf->base), nread);
    // The shared area is marked free again; any other buffer was malloc'd in on_read_alloc and is
    // freed.
    if (buf->base && buf->base == svc->read_area)
        svc->read_area_busy = false;
    else
        free(buf->base);
}

void on_write_callback(uv_write_t *req, int status)
{
    auto *w = reinterpret_cast<st_write_req *>(req);
    st_tcp_svc *svc = w->svc;
    auto *h = reinterpret_cast<uv_tcp_t *>(req->handle);
    // A failed write closes the connection; a finished one moves it to the written state, so
    // idle_written applies.
    if (status < 0) {
        dev_log_err(LOG_CODE_ERROR, "failed to write hello to server, err: %s", uv_strerror(status));
        call_tcp_offline(svc, h);
    } else {
        uint32_t now = zut_get_cur_timestamp();
        conn_update(svc, h, [&](st_tcp_conn_rec &r) {
            r.state = TCP_CONN_WRITTEN;
            r.t_written = now;
        });
    }
    // Frees the request and the copied bytes with it.
    free(w);
}

void on_new_connection(uv_stream_t *server, int status)
{
    auto *svc = static_cast<st_tcp_svc *>(server->data);
    if (status < 0) {
        dev_log_err(LOG_CODE_ERROR, "accept error: %s", uv_strerror(status));
        return;
    }
    auto *client = static_cast<uv_tcp_t *>(calloc(1, sizeof(uv_tcp_t)));
    if (!client)
        return;
    // The handle is allocated here and is freed by free_handle_cb until it has a record, and by
    // on_close_client after.
    uv_tcp_init(svc->loop, client);
    client->data = svc;
    if (uv_accept(server, reinterpret_cast<uv_stream_t *>(client)) != 0) {
        uv_close(reinterpret_cast<uv_handle_t *>(client), free_handle_cb);
        return;
    }
    sockaddr_storage ss{};
    int ss_len = sizeof(ss);
    uint32_t addr = 0;
    uint16_t port = 0;
    const uint8_t *addr6 = nullptr;
    // A peer address that cannot be read, or belongs to another family, leaves ok false and addr
    // and port 0; the connection still goes through the service and budget limits, without the
    // per-source one.
    bool ok = uv_tcp_getpeername(client, reinterpret_cast<sockaddr *>(&ss), &ss_len) == 0 &&
              (ss.ss_family == AF_INET || ss.ss_family == AF_INET6);
    if (ok && ss.ss_family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        addr = ntohl(sin->sin_addr.s_addr);
        port = ntohs(sin->sin_port);
    } else if (ok) {
        // An IPv6 peer has no IPv4 address: 0 where one is asked for.
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        addr6 = sin6->sin6_addr.s6_addr;
        port = ntohs(sin6->sin6_port);
    }
    refuse_why why = k_refuse_none;
    if (conn_create(svc, client, addr, port, ok, &why, addr6) != 0) {
        // A reset: the peer learns at once, and no closing state stays here.
        uv_os_fd_t fd;
        // Only limit refusals are reset: a zero linger makes the close send a reset instead of a
        // normal shutdown.
        if (why != k_refuse_none && uv_fileno(reinterpret_cast<uv_handle_t *>(client), &fd) == 0) {
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        uv_close(reinterpret_cast<uv_handle_t *>(client), free_handle_cb);
        return;
    }
    // A failure to start reading closes through the record, which now exists.
    if (uv_read_start(reinterpret_cast<uv_stream_t *>(client), on_read_alloc, on_read_data) != 0)
        call_tcp_offline(svc, client);
}

// The same port on every IPv6 address. A host without IPv6 keeps the
// service on IPv4 (logged); a port taken over IPv6 stops the service as
// one taken over IPv4 does. 0 or -1.
int listen_ipv6(st_tcp_svc *svc)
{
    sockaddr_in6 addr6{};
    int rc = uv_ip6_addr(k_any_addr6, svc->bind_port.load(), &addr6);
    if (rc == 0) {
        uv_tcp_init(svc->loop, &svc->listener6);
        svc->listener6.data = svc;
        // Marked before bind so begin_shutdown closes the handle even when bind or listen fails.
        svc->listener6_init = true;
        // IPv6-only, so this socket and the IPv4 listener can share the port.
        rc = uv_tcp_bind(&svc->listener6, reinterpret_cast<const sockaddr *>(&addr6), UV_TCP_IPV6ONLY);
        if (rc == 0)
            rc = uv_listen(reinterpret_cast<uv_stream_t *>(&svc->listener6), TCP_SVC_BACKLOG, on_new_connection);
    }
    if (rc == 0) {
        dev_log_info(0, "listening: [%s]:%d", k_any_addr6, svc->bind_port.load());
        return 0;
    }
    // These two errors mean the host has no usable IPv6; any other failure, such as the port in
    // use, returns -1.
    if (rc == UV_EAFNOSUPPORT || rc == UV_EADDRNOTAVAIL) {
        dev_log_info(0, "no IPv6 on this host: port %d listens on IPv4 only", svc->bind_port.load());
        return 0;
    }
    dev_log_err(LOG_CODE_ERROR, "监听本地地址失败, err: %s", uv_strerror(rc));
    return -1;
}

uint16_t service_port(const st_tcp_svc *svc)
{
    // The data service listens two above the control port; for example, control 7000 gives data
    // 7002.
    switch (svc->cfg.type) {
    case TASK_TYPE_CONTROL:
        return svc->task->cmd_port;
    case TASK_TYPE_REGISTER:
        return svc->task->reg_port;
    case TASK_TYPE_DATA:
        // Control port 0 (tests) stays ephemeral; 65534 and up would wrap
        // and are refused at start.
        return svc->task->cmd_port == 0 ? 0 : static_cast<uint16_t>(svc->task->cmd_port + 2);
    default:
        return 0;
    }
}

void walk_close(uv_handle_t *h, void *)
{
    close_if_open(h);
}

void thread_main(void *arg)
{
    // The return value is always -1; the outcome is read from task->result.
    tcp_server_start(static_cast<st_tcp_svc *>(arg));
}

void set_run_state(st_tcp_svc *svc, run_state s)
{
    std::lock_guard<std::mutex> g(svc->state_mu);
    svc->state = s;
    // Wakes tcp_svc_start_thread, which waits for the service to leave k_starting.
    svc->state_cv.notify_all();
}

} // namespace

extern "C" void tcp_svc_default_limits(st_tcp_svc_limits *out)
{
    if (!out)
        return;
    std::lock_guard<std::mutex> g(s_proc_mu);
    // Process limits when set, otherwise the built-in ones.
    if (s_proc_lim_set)
        *out = s_proc_lim;
    else
        builtin_limits(out);
}

extern "C" void tcp_svc_set_process_limits(const st_tcp_svc_limits *limits)
{
    std::lock_guard<std::mutex> g(s_proc_mu);
    // A null pointer drops the process limits, so new services get the built-in ones again.
    s_proc_lim_set = limits != nullptr;
    if (limits)
        s_proc_lim = *limits;
}

extern "C" void tcp_svc_set_fd_budget(uint32_t budget)
{
    // 0 asks for the budget derived from the descriptor limit.
    s_fd_budget.store(budget ? budget : budget_from_rlimit());
}

extern "C" uint32_t tcp_svc_get_fd_budget(void)
{
    return s_fd_budget.load();
}

extern "C" uint32_t tcp_svc_total_conns(void)
{
    return s_total_conns.load();
}

extern "C" st_tcp_svc *tcp_svc_new(const st_tcp_svc_cfg *cfg, task_cfg_t *task)
{
    if (!cfg || !task || !cfg->handler)
        return nullptr;
    auto *svc = new (std::nothrow) st_tcp_svc;
    if (!svc)
        return nullptr;
    svc->cfg = *cfg;
    svc->task = task;
    tcp_svc_default_limits(&svc->lim);
    svc->table = hashmap_new(sizeof(st_tcp_conn_rec), k_table_cap, k_seed0, k_seed1, conn_hash, conn_compare,
                             nullptr, nullptr);
    svc->snd_area = static_cast<uint8_t *>(calloc(1, MSG_MAX_LEN));
    svc->read_area = static_cast<char *>(malloc(k_read_area));
    uint32_t none = 0;
    // Sets the budget only if it is still 0, so an explicit budget is kept.
    s_fd_budget.compare_exchange_strong(none, budget_from_rlimit());
    // tcp_svc_free copes with any of these being null, so a partly built service is released
    // through it.
    if (!svc->table || !svc->snd_area || !svc->read_area) {
        tcp_svc_free(svc);
        return nullptr;
    }
    svc->snd.msg = svc->snd_area;
    svc->snd.size = 0;
    return svc;
}

extern "C" void tcp_svc_set_limits(st_tcp_svc *svc, const st_tcp_svc_limits *limits)
{
    // Replaces all limits at once; tick_ms is read when the loop starts and start_wait_ms when
    // tcp_svc_start_thread waits, so those two count only from the next start.
    if (svc && limits)
        svc->lim = *limits;
}

extern "C" int tcp_server_start(st_tcp_svc *svc)
{
    // Runs the loop on the calling thread and returns only after it is torn down, always with -1
    // and task->result -1.
    if (!svc || svc->detached || svc->ran)
        return -1;
    svc->ran = true;
    task_cfg_t *task = svc->task;
    const char *name = type_name(svc->cfg.type);
    uint16_t port = service_port(svc);
    sockaddr_in addr{};
    int rc = 0;
    svc->loop = static_cast<uv_loop_t *>(calloc(1, sizeof(uv_loop_t)));
    if (!svc->loop || uv_loop_init(svc->loop) != 0) {
        free(svc->loop);
        svc->loop = nullptr;
        set_result(task, -1);
        set_run_state(svc, k_ended);
        return -1;
    }
    uv_tcp_init(svc->loop, &svc->listener);
    svc->listener.data = svc;
    svc->listener_init = true;
    uv_timer_init(svc->loop, &svc->timer);
    svc->timer.data = svc;
    svc->timer_init = true;
    uv_async_init(svc->loop, &svc->async, on_async);
    svc->async.data = svc;
    bool stop_now;
    {
        // async_ready is set and stop_req read under the same lock: a stop asked for before this
        // is seen here, and one asked for after reaches the loop through the async handle.
        std::lock_guard<std::mutex> g(svc->state_mu);
        svc->async_ready = true;
        stop_now = svc->stop_req;
    }
    if (svc->cfg.type != TASK_TYPE_CONTROL && svc->cfg.type != TASK_TYPE_REGISTER &&
        svc->cfg.type != TASK_TYPE_DATA) {
        dev_log_err(LOG_CODE_ERROR, "unknown service type %d", svc->cfg.type);
        goto end;
    }
    if (stop_now)
        goto end;
    // cmd_port + 2 must fit in 16 bits, so 65534 and 65535 are refused.
    if (svc->cfg.type == TASK_TYPE_DATA && svc->task->cmd_port >= 65534) {
        dev_log_err(LOG_CODE_ERROR, "data port out of range: control port %u + 2", svc->task->cmd_port);
        goto end;
    }
    if ((rc = uv_ip4_addr(k_any_addr, port, &addr)) != 0) {
        dev_log_err(LOG_CODE_ERROR, "本地服务的地址格式错误, err: %s\n", uv_strerror(rc));
        goto end;
    }
    if ((rc = uv_tcp_bind(&svc->listener, reinterpret_cast<const sockaddr *>(&addr), 0)) != 0) {
        dev_log_err(LOG_CODE_ERROR, "bind地址失败, err: %s\n", uv_strerror(rc));
        goto end;
    }
    // A port in use shows here, not at bind: the service cannot run.
    if ((rc = uv_listen(reinterpret_cast<uv_stream_t *>(&svc->listener), TCP_SVC_BACKLOG, on_new_connection)) != 0) {
        dev_log_err(LOG_CODE_ERROR, "监听本地地址失败, err: %s", uv_strerror(rc));
        goto end;
    }
    {
        sockaddr_in bound{};
        int blen = sizeof(bound);
        // With port 0 the kernel picks one; that port is recorded so the IPv6 listener and
        // tcp_svc_get_bind_port use it.
        if (uv_tcp_getsockname(&svc->listener, reinterpret_cast<sockaddr *>(&bound), &blen) == 0)
            svc->bind_port = ntohs(bound.sin_port);
        else
            svc->bind_port = port;
    }
    if (listen_ipv6(svc) != 0)
        goto end;
    dev_log_info(0, "listening: %s:%d, task type is %s(%d)", k_any_addr, svc->bind_port.load(), name,
                 svc->cfg.type);
    svc->start_time = zut_get_cur_timestamp();
    svc->last_report = svc->start_time;
    // With a timeout of 0, the first tick runs as soon as the loop starts, then every tick_ms.
    uv_timer_start(&svc->timer, tm_task_main, 0, svc->lim.tick_ms);
    set_run_state(svc, k_running);
    uv_run(svc->loop, UV_RUN_DEFAULT);
// Once the loop exists, every path ends here, whether a failed start or a stop: close all handles,
// drain their close callbacks, close any left, and drain again before the loop is closed.
end:
    begin_shutdown(svc);
    uv_run(svc->loop, UV_RUN_DEFAULT);
    // Anything still open (nothing should be) is closed before the loop goes.
    uv_walk(svc->loop, walk_close, nullptr);
    uv_run(svc->loop, UV_RUN_DEFAULT);
    uv_loop_close(svc->loop);
    free(svc->loop);
    svc->loop = nullptr;
    set_result(task, -1);
    set_run_state(svc, k_ended);
    return -1;
}

extern "C" int tcp_svc_start_thread(st_tcp_svc *svc)
{
    if (!svc || svc->detached || svc->thread_started)
        return -1;
    // result is set to 0 first; tcp_server_start sets -1 if it ends.
    set_result(svc->task, 0);
    if (uv_thread_create(&svc->thread, thread_main, svc) != 0) {
        set_result(svc->task, -1);
        return -1;
    }
    svc->thread_started = true;
    std::unique_lock<std::mutex> g(svc->state_mu);
    // Waits up to start_wait_ms for the loop to run or end; after a timeout the service is still
    // starting, and 0 is returned.
    svc->state_cv.wait_for(g, std::chrono::milliseconds(svc->lim.start_wait_ms),
                           [&] { return svc->state != k_starting; });
    g.unlock();
    return __atomic_load_n(&svc->task->result, __ATOMIC_SEQ_CST);
}

extern "C" void tcp_svc_stop(st_tcp_svc *svc)
{
    if (!svc)
        return;
    std::lock_guard<std::mutex> g(svc->state_mu);
    // stop_req stays set, so a service not yet started stops at once in tcp_server_start.
    svc->stop_req = true;
    if (svc->async_ready)
        uv_async_send(&svc->async);
}

extern "C" void tcp_svc_join(st_tcp_svc *svc)
{
    if (!svc || !svc->thread_started)
        return;
    // Clears thread_started, so a second join does nothing.
    uv_thread_join(&svc->thread);
    svc->thread_started = false;
}

extern "C" void tcp_svc_free(st_tcp_svc *svc)
{
    if (!svc)
        return;
    // Must follow tcp_svc_join: the records and handles still in the table are freed directly,
    // with no uv_close.
    if (svc->table) {
        // Connections left only in the socket-less mode.
        flush_pending(svc);
        std::vector<uv_tcp_t *> left;
        size_t i = 0;
        void *item = nullptr;
        while (hashmap_iter(svc->table, &i, &item))
            left.push_back(static_cast<st_tcp_conn_rec *>(item)->handle);
        for (uv_tcp_t *h : left)
            conn_remove(svc, h);
        hashmap_free(svc->table);
    }
    free(svc->snd_area);
    free(svc->read_area);
    delete svc;
}

extern "C" int tcp_svc_launch(const st_tcp_svc_cfg *cfg, task_cfg_t *task, st_tcp_svc **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    st_tcp_svc *svc = tcp_svc_new(cfg, task);
    if (!svc) {
        if (task)
            set_result(task, -1);
        return -1;
    }
    // A failed start is stopped, joined and freed here, and *out stays null.
    if (tcp_svc_start_thread(svc) != 0) {
        tcp_svc_shutdown(svc);
        return -1;
    }
    *out = svc;
    return 0;
}

extern "C" void tcp_svc_shutdown(st_tcp_svc *svc)
{
    if (!svc)
        return;
    // Order matters: stop wakes the loop, join waits for its end, and only then is the memory
    // freed.
    tcp_svc_stop(svc);
    tcp_svc_join(svc);
    tcp_svc_free(svc);
}

extern "C" uint16_t tcp_svc_get_bind_port(const st_tcp_svc *svc)
{
    return svc ? svc->bind_port.load() : 0;
}

extern "C" task_cfg_t *tcp_svc_get_task(st_tcp_svc *svc)
{
    return svc ? svc->task : nullptr;
}

extern "C" void *tcp_svc_get_ctx(st_tcp_svc *svc)
{
    return svc ? svc->cfg.ctx : nullptr;
}

extern "C" int tcp_svc_conn_count(st_tcp_svc *svc)
{
    if (!svc)
        return 0;
    std::lock_guard<std::mutex> g(svc->mu);
    return static_cast<int>(hashmap_count(svc->table));
}

extern "C" st_msg_buf *tcp_server_get_snd_buf(st_tcp_svc *svc)
{
    if (!svc)
        return nullptr;
    // Resets the buffer to the start of snd_area, with size MSG_MAX_LEN as its capacity;
    // tcp_server_snd sends snd.size bytes, so the caller sets size to the message length first.
    svc->snd.msg = svc->snd_area;
    svc->snd.size = MSG_MAX_LEN;
    return &svc->snd;
}

extern "C" int tcp_server_snd(st_tcp_svc *svc, uv_tcp_t *handle)
{
    if (!svc)
        return -1;
    uint32_t size = svc->snd.size;
    if (size == 0 || size > MSG_MAX_LEN) {
        dev_log_err(LOG_CODE_ERROR, "发送缓冲区数据不正确");
        return -1;
    }
    st_tcp_conn_rec rec{};
    // Nothing is sent to a closing or unknown connection.
    if (!conn_copy(svc, handle, &rec) || rec.closing)
        return -1;
    if (svc->detached) {
        // Detached: the sink gets the bytes at once, and the connection counts as written.
        if (svc->sink)
            svc->sink(svc->sink_arg, handle, svc->snd_area, size);
        uint32_t now = zut_get_cur_timestamp();
        conn_update(svc, handle, [&](st_tcp_conn_rec &r) {
            r.state = TCP_CONN_WRITTEN;
            r.t_written = now;
        });
        return 0;
    }
    // The bytes are copied into the request, so snd_area is free for the next reply as soon as
    // this returns.
    auto *w = static_cast<st_write_req *>(malloc(sizeof(st_write_req) + size));
    if (!w)
        return -1;
    memset(w, 0, sizeof(*w));
    auto *copy = reinterpret_cast<char *>(w + 1);
    memcpy(copy, svc->snd_area, size);
    w->buf = uv_buf_init(copy, size);
    w->svc = svc;
    int rc = uv_write(&w->req, reinterpret_cast<uv_stream_t *>(handle), &w->buf, 1, on_write_callback);
    if (rc != 0) {
        dev_log_err(LOG_CODE_ERROR, "发送报文: %s", uv_strerror(rc));
        free(w);
        return -1;
    }
    return 0;
}

// An IPv6 peer reports address 0 along with its port.
extern "C" int tcp_server_get_remote_ip(st_tcp_svc *svc, uv_tcp_t *handle, uint32_t *addr, uint16_t *port)
{
    st_tcp_conn_rec rec{};
    if (!svc || !conn_copy(svc, handle, &rec) || !rec.peer_ok)
        return -1;
    if (addr)
        *addr = rec.peer_addr;
    if (port)
        *port = rec.peer_port;
    return 0;
}

// An IPv6 peer is limited by its /64, which one host or attacker usually
// holds whole (a key per address would let it open connections without
// end), hashed with secret seeds so that no one can aim at another's key.
extern "C" uint32_t tcp_svc_source_key6(const uint8_t *addr)
{
    // Seeds are drawn once per process.
    static const std::array<uint64_t, 2> seeds = [] {
        std::array<uint64_t, 2> s{};
        if (gen_rand_info(s.data(), sizeof(s)) != 0)
            s = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full}; // still one key per /64
        return s;
    }();
    // Only the first 8 bytes, the /64 prefix, are hashed; the key lies in 1..0xFFFFFF, never 0,
    // which is the key of a peer whose address could not be read.
    return static_cast<uint32_t>(hashmap_sip(addr, 8, seeds[0], seeds[1]) % 0xFFFFFFu) + 1;
}

extern "C" int tcp_server_get_source(st_tcp_svc *svc, uv_tcp_t *handle, uint32_t *source)
{
    st_tcp_conn_rec rec{};
    if (!svc || !conn_copy(svc, handle, &rec) || !rec.peer_ok)
        return -1;
    if (source)
        *source = rec.source;
    return 0;
}

extern "C" int tcp_server_get_en_key(st_tcp_svc *svc, uv_tcp_t *handle, uint8_t *out, int *len)
{
    // *len is 0 unless the key is copied; out must hold TCP_SVC_KEY_LEN bytes.
    if (len)
        *len = 0;
    st_tcp_conn_rec rec{};
    if (!svc || !out || !conn_copy(svc, handle, &rec))
        return -1;
    memcpy(out, rec.en_key, TCP_SVC_KEY_LEN);
    if (len)
        *len = TCP_SVC_KEY_LEN;
    return 0;
}

extern "C" void *tcp_server_get_user_data(st_tcp_svc *svc, uv_tcp_t *handle)
{
    st_tcp_conn_rec rec{};
    if (!svc || !conn_copy(svc, handle, &rec))
        return nullptr;
    // The pointer stays owned by the record and is freed when the connection closes.
    return rec.user_data;
}

extern "C" void tcp_server_set_cli_fsm(st_tcp_svc *svc, uv_tcp_t *handle, int value)
{
    if (svc)
        conn_update(svc, handle, [&](st_tcp_conn_rec &r) { r.fsm = static_cast<uint8_t>(value); });
}

extern "C" int tcp_server_get_cli_fsm(st_tcp_svc *svc, uv_tcp_t *handle)
{
    st_tcp_conn_rec rec{};
    // 0 for an unknown handle, the same as a new record's state.
    if (!svc || !conn_copy(svc, handle, &rec))
        return 0;
    return rec.fsm;
}

extern "C" uint16_t tcp_server_get_control_port(st_tcp_svc *svc)
{
    return svc && svc->task ? svc->task->cmd_port : 0;
}

extern "C" void tcp_server_close_client(st_tcp_svc *svc, uv_tcp_t *handle)
{
    if (svc)
        call_tcp_offline(svc, handle);
}

extern "C" void tcp_server_set_authed(st_tcp_svc *svc, uv_tcp_t *handle)
{
    if (svc)
        conn_update(svc, handle, [](st_tcp_conn_rec &r) { r.authed = 1; });
}

extern "C" void tcp_server_close_after(st_tcp_svc *svc, uv_tcp_t *handle, uint32_t seconds)
{
    if (!svc)
        return;
    // Trace: at second 100 with 5, the record gets 105 and closes at the first tick from 106; 0
    // seconds counts as 1. A sum that wraps to 0 is stored as 1, since 0 means not asked.
    uint32_t at = zut_get_cur_timestamp() + (seconds ? seconds : 1);
    conn_update(svc, handle, [&](st_tcp_conn_rec &r) { r.close_at = at ? at : 1; });
}

extern "C" st_tcp_svc *tcp_svc_new_detached(const st_tcp_svc_cfg *cfg, task_cfg_t *task, tcp_svc_sink_fn sink,
                                            void *arg)
{
    st_tcp_svc *svc = tcp_svc_new(cfg, task);
    if (!svc)
        return nullptr;
    // Same table, limits and reassembly as a socket service, with the loop replaced by calls from
    // the owner.
    svc->detached = true;
    svc->sink = sink;
    svc->sink_arg = arg;
    return svc;
}

extern "C" uv_tcp_t *tcp_svc_detached_accept(st_tcp_svc *svc, uint32_t peer_addr, uint16_t peer_port)
{
    if (!svc || !svc->detached)
        return nullptr;
    // Stands for a handle; never given to libuv.
    auto *h = static_cast<uv_tcp_t *>(calloc(1, sizeof(uv_tcp_t)));
    if (!h)
        return nullptr;
    // IPv4 peers only, always with a known address; a refused or failed record frees the block and
    // returns null.
    refuse_why why = k_refuse_none;
    if (conn_create(svc, h, peer_addr, peer_port, true, &why) != 0) {
        free(h);
        return nullptr;
    }
    return h;
}

extern "C" int tcp_svc_detached_read(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *data, ssize_t n)
{
    if (!svc || !svc->detached)
        return -1;
    process_read(svc, handle, data, n);
    // Checked before flush_pending frees closed handles: -1 means the connection was closed by
    // this read, its handle now freed, or was unknown.
    bool closed = std::find(svc->pending_free.begin(), svc->pending_free.end(), handle) != svc->pending_free.end();
    st_tcp_conn_rec rec{};
    bool known = conn_copy(svc, handle, &rec);
    flush_pending(svc);
    return known && !closed ? 0 : -1;
}

extern "C" void tcp_svc_detached_tick(st_tcp_svc *svc)
{
    if (!svc || !svc->detached)
        return;
    // Runs the same tick as the timer; connections it closes are freed at once.
    tm_refresh_tcp(svc);
    flush_pending(svc);
}

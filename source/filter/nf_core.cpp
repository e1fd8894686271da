#include "nf_core.h"
#include "zut_sleep.h"

#include "dev_log.h"
#include "listen_port_table.h"
#include "ip_core_flow.h"
#include "ip_core_input.h"
#include "ip_core_csum.h"
#include "ip_core_output.h"
#include "ip_wire.h"
#include "nf_queue_stat.h"
#include "nf_verdict_batch.h"
#include "nf_worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr const char *k_product_word = "voderiv";

// One netlink socket per receive loop, bound to that loop's inbound and
// outbound queue. With several loops the queue rules spread new connections
// by the CPU that queued them, and each loop runs on those CPUs: a packet
// is decided where it was queued, without waking another CPU.
struct queue_pair {
    nfq_handle *h = nullptr;
    nfq_q_handle *in = nullptr;
    nfq_q_handle *out = nullptr;
    uint16_t in_num = NF_QUEUE_INPUT;
    uint16_t out_num = NF_QUEUE_OUTPUT;
};
queue_pair s_pairs[NF_QUEUE_WORKERS_MAX];
unsigned s_pair_count = 0;
// Resolved once, when set: a CPU added later must not change the rules'
// form under a running daemon.
std::atomic<uint32_t> s_workers{1};
int s_ker_dev_fd = -1;

// Why the filter could not start, as an operator reads it.
char s_sz_start_error[256];

// The queue socket as the status reports see it; the management threads
// read these, never the handle.
std::atomic<uint32_t> s_rcvbuf_want{NF_SOCKET_RCVBUF};
std::atomic<bool> s_queues_bound{false};
// The loops' count and netlink ports as the status reports see them.
std::atomic<uint32_t> s_bound_loops{0};
std::atomic<uint32_t> s_loop_portid[NF_QUEUE_WORKERS_MAX];
std::atomic<uint32_t> s_rcvbuf_effect{0};
std::atomic<bool> s_rcvbuf_forced{false};
std::atomic<uint32_t> s_enobufs{0};

// The receive loop's verdicts wait here until its read is handled and go
// out in one datagram; elsewhere (no loop on this thread) each verdict is
// sent alone.
thread_local st_nf_verdict_batch *s_p_batch = nullptr;
thread_local int s_batch_fd = -1;

// followed: the caller sends something that must come after the verdict.
int give_verdict(nfq_q_handle *qh, uint16_t queue, uint32_t id, uint32_t verdict, const void *packet = nullptr,
                 size_t len = 0, bool followed = false)
{
    if (!s_p_batch)
        return nfq_set_verdict(qh, id, verdict, static_cast<uint32_t>(len), static_cast<const unsigned char *>(packet));
    return nf_verdict_give(s_p_batch, s_batch_fd, queue, id, verdict, packet, len, followed ? 1 : 0);
}

// The socket's receive buffer: SO_RCVBUFFORCE (root, not bound by
// net.core.rmem_max), else SO_RCVBUF, which the kernel caps there. Logged
// once with what took effect.
void set_rcvbuf(int fd, bool report)
{
    uint32_t want32 = s_rcvbuf_want.load(std::memory_order_relaxed);
    int want = want32 > INT32_MAX / 2 ? INT32_MAX / 2 : static_cast<int>(want32);
    bool forced = setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) == 0;
    int force_err = errno;
    if (!forced)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    int got = 0;
    socklen_t got_len = sizeof(got);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &got_len) != 0)
        got = 0;
    s_rcvbuf_effect.store(got > 0 ? static_cast<uint32_t>(got) : 0, std::memory_order_relaxed);
    s_rcvbuf_forced.store(forced, std::memory_order_relaxed);
    if (!report)
        return;
    if (forced)
        dev_log_info(LOG_CODE_INFO, "queue socket receive buffer: %d bytes asked, %d in effect (SO_RCVBUFFORCE)", want,
                     got);
    else
        dev_log_err(LOG_CODE_ERROR,
                    "queue socket receive buffer: %d bytes asked, %d in effect (SO_RCVBUF: SO_RCVBUFFORCE refused: %s; "
                    "net.core.rmem_max caps it)",
                    want, got, strerror(force_err));
}

// The netlink port the kernel gave the queue socket, as its table names
// the program bound to a queue.
uint32_t socket_portid(int fd)
{
    sockaddr_nl a{};
    socklen_t a_len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &a_len) != 0 || a.nl_family != AF_NETLINK)
        return 0;
    return a.nl_pid;
}

void set_start_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_start_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_sz_start_error, sizeof(s_sz_start_error), fmt, ap);
    va_end(ap);
}

// The task record's words are naturally aligned (see task_cfg.h).
int32_t load_word(const int32_t *w)
{
    return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

int stop_flag_set(const void *word)
{
    return load_word(static_cast<const int32_t *>(word)) != 0;
}

void store_word(int32_t *w, int32_t v)
{
    __atomic_store_n(w, v, __ATOMIC_SEQ_CST);
}

bool packet_id(nfq_data *nfa, uint32_t *id)
{
    nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph)
        return false;
    *id = ntohl(ph->packet_id);
    return true;
}

// MTU of the route toward dst (host order), as the kernel would use it for
// a packet sent there now (learned path MTU included); 0 when unknown.
unsigned route_mtu_ask(uint32_t dst)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(dst);
    int mtu = 0;
    socklen_t mtu_len = sizeof(mtu);
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) == 0 &&
              getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &mtu_len) == 0 && mtu > 0;
    close(fd);
    return ok ? static_cast<unsigned>(mtu) : 0;
}

// The route's MTU, asked of the kernel at most once a second per
// destination: four system calls stay off the path of every token.
unsigned route_mtu(uint32_t dst)
{
    struct cached {
        uint32_t dst;
        unsigned mtu;
        int64_t until_ms;
    };
    thread_local cached s_cache[64] = {};
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    cached &c = s_cache[(dst ^ (dst >> 8) ^ (dst >> 16)) % 64];
    if (c.mtu != 0 && c.dst == dst && now_ms < c.until_ms)
        return c.mtu;
    unsigned mtu = route_mtu_ask(dst);
    // A failed question is asked again next time.
    c = cached{dst, mtu, now_ms + NF_ROUTE_MTU_CACHE_MS};
    return mtu;
}

// MTU of the IPv6 route toward dst, as route_mtu_ask; 0 when unknown.
unsigned route_mtu6_ask(const uint8_t *dst)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    memcpy(&to.sin6_addr, dst, 16);
    int mtu = 0;
    socklen_t mtu_len = sizeof(mtu);
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) == 0 &&
              getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &mtu_len) == 0 && mtu > 0;
    close(fd);
    return ok ? static_cast<unsigned>(mtu) : 0;
}

// The same cache for IPv6 routes.
unsigned route_mtu6(const uint8_t *dst)
{
    struct cached {
        uint8_t dst[16];
        unsigned mtu;
        int64_t until_ms;
    };
    thread_local cached s_cache[64] = {};
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    unsigned h = 0;
    for (int i = 0; i < 16; ++i)
        h = h * 31 + dst[i];
    cached &c = s_cache[h % 64];
    if (c.mtu != 0 && memcmp(c.dst, dst, 16) == 0 && now_ms < c.until_ms)
        return c.mtu;
    unsigned mtu = route_mtu6_ask(dst);
    memcpy(c.dst, dst, 16);
    c.mtu = mtu;
    c.until_ms = now_ms + NF_ROUTE_MTU_CACHE_MS;
    return mtu;
}

int ip_header_len(const unsigned char *payload, int len)
{
    return len > 0 ? (payload[0] & 0x0F) * 4 : 0;
}

// Raw socket that sends complete packets of the family as they are (an
// IPv6 raw socket of protocol IPPROTO_RAW takes the header from the data).
int raw_open(int family)
{
    int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return -1;
    int on = 1;
    if (family == AF_INET && setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Where a raw send takes a packet: its family, destination and length.
struct raw_target {
    int family = AF_INET;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    size_t total = 0;
};

// A packet that a raw send can take: its header and total length inside
// the bytes given.
bool sendable(const void *packet, size_t len, raw_target *t)
{
    if (!packet)
        return false;
    *t = raw_target{};
    if (ip_packet_version(packet, len) == 6) {
        st_ip6_view v6;
        if (ip6_view_parse(packet, len, &v6) != 0)
            return false;
        auto *to = reinterpret_cast<sockaddr_in6 *>(&t->to);
        to->sin6_family = AF_INET6;
        memcpy(&to->sin6_addr, v6.dst, 16);
        t->family = AF_INET6;
        t->to_len = sizeof(sockaddr_in6);
        t->total = v6.total_len;
        return true;
    }
    st_ip_view v;
    if (ip_view_parse(packet, len, &v) != 0)
        return false;
    auto *to = reinterpret_cast<sockaddr_in *>(&t->to);
    to->sin_family = AF_INET;
    to->sin_addr.s_addr = htonl(v.dst);
    t->to_len = sizeof(sockaddr_in);
    t->total = v.total_len;
    return true;
}

int raw_sendv(int fd, const raw_target &t, iovec *iov, size_t n)
{
    msghdr m{};
    m.msg_name = const_cast<sockaddr_storage *>(&t.to);
    m.msg_namelen = t.to_len;
    m.msg_iov = iov;
    m.msg_iovlen = n;
    size_t want = 0;
    for (size_t i = 0; i < n; ++i)
        want += iov[i].iov_len;
    ssize_t sent = sendmsg(fd, &m, 0);
    return sent == static_cast<ssize_t>(want) ? 0 : -1;
}

int raw_send(int fd, const void *packet, size_t len)
{
    raw_target t;
    if (!sendable(packet, len, &t))
        return -1;
    iovec iov{const_cast<void *>(packet), t.total};
    return raw_sendv(fd, t, &iov, 1);
}

// The untouched packet after its replacement, whole or in fragments that
// fit the route. 0, or -1 when any piece was not sent.
int resend_original(int fd, const void *packet, size_t len, const st_nf_out_plan *plan)
{
    if (plan->resend == NF_RESEND_WHOLE)
        return raw_send(fd, packet, len);
    raw_target t;
    st_ip_view v{};
    if (!sendable(packet, len, &t) || t.family != AF_INET || ip_view_parse(packet, len, &v) != 0)
        return -1;
    uint8_t hdr[IP_HDR_MAX];
    size_t hdr_len = 0, off = 0, n = 0;
    int rc = 0, more;
    for (size_t i = 0;
         (more = nf_fragment_header(packet, len, plan->frag_data, i, hdr, sizeof(hdr), &hdr_len, &off, &n)) == 0; ++i) {
        iovec iov[2] = {{hdr, hdr_len}, {const_cast<uint8_t *>(static_cast<const uint8_t *>(packet)) + off, n}};
        if (raw_sendv(fd, t, iov, 2) != 0)
            rc = -1;
    }
    return more == 1 ? rc : -1;
}

} // namespace

extern "C" {

const char *nf_start_error(void)
{
    return s_sz_start_error;
}

const char *get_mmap_cnode_name(void)
{
    thread_local char s_sz_node[64];
    char node[32];
    snprintf(node, sizeof(node), "%s-nod", k_product_word);
    snprintf(s_sz_node, sizeof(s_sz_node), "/dev/%s", node);
    return s_sz_node;
}

int snd_new_pack(const void *packet, size_t len)
{
    // The packet is looked at before any socket: a malformed one is refused
    // as such (EINVAL), whoever asks.
    raw_target t;
    if (!sendable(packet, len, &t)) {
        errno = EINVAL;
        return -1;
    }
    int fd = raw_open(t.family);
    if (fd < 0)
        return -1;
    int rc = raw_send(fd, packet, len);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

// IPv6: no router fragments and a raw send does not either, so the
// replacement and, when it follows, the original must both fit the route;
// else the packet leaves as it came.
static void nf_out_policy6(const void *packet, size_t len, const void *replacement, size_t new_len,
                           size_t buf_size, int resend, unsigned route_mtu, st_nf_out_plan *plan)
{
    st_ip6_view orig{}, repl{};
    if (!packet || len == 0 || ip6_view_parse(packet, len, &orig) != 0 || orig.total_len != len)
        return;
    if (!replacement || new_len == 0 || new_len > buf_size || ip_packet_version(replacement, new_len) != 6 ||
        ip6_view_parse(replacement, new_len, &repl) != 0 || repl.total_len != new_len)
        return;
    if (route_mtu == 0)
        route_mtu = NF_MTU6_FLOOR;
    if (new_len > route_mtu || (resend && len > route_mtu))
        return;
    plan->replace = 1;
    plan->resend = resend ? NF_RESEND_WHOLE : NF_RESEND_NONE;
}

void nf_out_policy(const void *packet, size_t len, const void *replacement, size_t new_len, size_t buf_size,
                   int resend, unsigned route_mtu, st_nf_out_plan *plan)
{
    if (!plan)
        return;
    *plan = st_nf_out_plan{};
    if (ip_packet_version(packet, len) == 6) {
        nf_out_policy6(packet, len, replacement, new_len, buf_size, resend, route_mtu, plan);
        return;
    }
    st_ip_view orig{}, repl{};
    // No packet, no replacement, or one that is not a whole IPv4 packet:
    // the packet leaves as it came.
    if (!packet || len == 0 || ip_view_parse(packet, len, &orig) != 0 || orig.total_len != len)
        return;
    if (!replacement || new_len == 0 || new_len > buf_size || ip_view_parse(replacement, new_len, &repl) != 0 ||
        repl.total_len != new_len)
        return;
    // When the kernel could not be asked (out of descriptors, say), only
    // what any IPv4 route carries is counted on.
    if (route_mtu == 0)
        route_mtu = NF_MTU_FLOOR;
    // A replacement the kernel may not fragment must fit the route: a token
    // that turns a packet that fits into one that does not is not made.
    if (new_len > route_mtu && (repl.frag & IP_FRAG_DF))
        return;
    if (!resend) {
        plan->replace = 1;
        return;
    }
    // The original follows the replacement through a raw socket, which
    // never fragments: whole when it fits, else in fragments of our own.
    if (len <= route_mtu) {
        plan->replace = 1;
        plan->resend = NF_RESEND_WHOLE;
        return;
    }
    // A packet that may not be fragmented, whose header options would need
    // sorting per fragment, or that is itself a later fragment, leaves as
    // it came (without the token).
    size_t room = route_mtu > orig.hdr_len ? (route_mtu - orig.hdr_len) & ~static_cast<size_t>(7) : 0;
    if ((orig.frag & IP_FRAG_DF) || orig.hdr_len != IP_HDR_MIN || ip_view_is_later_fragment(&orig) || room == 0)
        return;
    plan->replace = 1;
    plan->resend = NF_RESEND_FRAGMENTS;
    plan->frag_data = room;
}

int nf_fragment_header(const void *packet, size_t len, size_t frag_data, size_t index, void *hdr, size_t hdr_size,
                       size_t *hdr_len, size_t *data_off, size_t *data_len)
{
    st_ip_view v{};
    if (!packet || !hdr || !hdr_len || !data_off || !data_len || frag_data == 0 || frag_data % 8 != 0 ||
        ip_view_parse(packet, len, &v) != 0 || hdr_size < v.hdr_len)
        return -1;
    size_t payload = static_cast<size_t>(v.total_len) - v.hdr_len;
    size_t count = payload == 0 ? 1 : (payload + frag_data - 1) / frag_data;
    if (index >= count)
        return 1;
    size_t start = index * frag_data;
    size_t n = payload - start < frag_data ? payload - start : frag_data;
    size_t offset_units = (v.frag & IP_FRAG_OFFSET_MASK) + start / 8;
    if (offset_units > IP_FRAG_OFFSET_MASK)
        return -1;
    // More fragments follow this piece, or followed the packet itself.
    bool more = index + 1 < count || (v.frag & IP_FRAG_MF);
    auto *h = static_cast<uint8_t *>(hdr);
    st_wire_reader r = wire_reader_make(packet, len);
    if (wire_bytes(&r, 0, h, v.hdr_len) != 0)
        return -1;
    wire_put_be16(h + IP_OFF_TOTAL_LEN, static_cast<uint16_t>(v.hdr_len + n));
    wire_put_be16(h + IP_OFF_FRAG, static_cast<uint16_t>((v.frag & ~(IP_FRAG_MF | IP_FRAG_OFFSET_MASK)) |
                                                         (more ? IP_FRAG_MF : 0) | offset_units));
    h[IP_OFF_CSUM] = 0;
    h[IP_OFF_CSUM + 1] = 0;
    uint16_t csum = compute_ip_checksum(h, v.hdr_len);
    memcpy(h + IP_OFF_CSUM, &csum, 2);
    *hdr_len = v.hdr_len;
    *data_off = v.hdr_len + start;
    *data_len = n;
    return 0;
}

// The id and IPv4 packet of a queued message. False with *rc set when the
// callback is done: no id (no verdict can be given, 1), or no packet to
// look at, which is let through rather than left to clog the queue.
static bool queued_packet(nfq_q_handle *qh, uint16_t queue, nfq_data *nfa, uint32_t *id, unsigned char **payload,
                          int *len, int *rc)
{
    if (!packet_id(nfa, id)) {
        *rc = 1;
        return false;
    }
    *len = nfq_get_payload(nfa, payload);
    if (*len <= 0 || !*payload) {
        *rc = give_verdict(qh, queue, *id, NF_ACCEPT);
        return false;
    }
    return true;
}

int handle_packet_in(nfq_q_handle *qh, nfgenmsg *msg, nfq_data *nfa, void *data)
{
    (void)msg;
    uint16_t queue = data ? static_cast<const queue_pair *>(data)->in_num : NF_QUEUE_INPUT;
    uint32_t id = 0;
    unsigned char *payload = nullptr;
    int len = 0, rc = 0;
    if (!queued_packet(qh, queue, nfa, &id, &payload, &len, &rc))
        return rc;
    int drop = 0;
    ip_input_handle(payload, static_cast<size_t>(len), ip_header_len(payload, len), &drop);
    return give_verdict(qh, queue, id, drop ? NF_DROP : NF_ACCEPT);
}

int handle_packet_out(nfq_q_handle *qh, nfgenmsg *msg, nfq_data *nfa, void *data)
{
    (void)msg;
    uint16_t queue = data ? static_cast<const queue_pair *>(data)->out_num : NF_QUEUE_OUTPUT;
    uint32_t id = 0;
    unsigned char *payload = nullptr;
    int len = 0, rc = 0;
    if (!queued_packet(qh, queue, nfa, &id, &payload, &len, &rc))
        return rc;
    unsigned char buf[NF_REPLACE_BUF_SIZE];
    size_t new_len = 0;
    int resend = 0;
    st_flow_info token;
    flow_clear(&token);
    ip_output_decide(payload, static_cast<size_t>(len), ip_header_len(payload, len), buf, sizeof(buf), &new_len,
                     &resend, &token);
    // The route is asked only for packets that would change.
    unsigned mtu = 0;
    if (new_len) {
        st_ip_view v{};
        st_ip6_view v6{};
        if (ip_packet_version(payload, static_cast<size_t>(len)) == 6) {
            if (ip6_view_parse(payload, static_cast<size_t>(len), &v6) == 0)
                mtu = route_mtu6(v6.dst);
        } else if (ip_view_parse(payload, static_cast<size_t>(len), &v) == 0) {
            mtu = route_mtu(v.dst);
        }
    }
    st_nf_out_plan plan{};
    nf_out_policy(payload, static_cast<size_t>(len), buf, new_len, sizeof(buf), resend, mtu, &plan);
    if (!plan.replace)
        return give_verdict(qh, queue, id, NF_ACCEPT);
    // The socket is opened first, so a host out of sockets lets the
    // original leave unchanged instead of losing it.
    int fd = -1;
    int family = ip_packet_version(payload, static_cast<size_t>(len)) == 6 ? AF_INET6 : AF_INET;
    if (plan.resend != NF_RESEND_NONE && (fd = raw_open(family)) < 0) {
        dev_log_err(LOG_CODE_ERROR, "no raw socket for the resend: packet left without its token");
        return give_verdict(qh, queue, id, NF_ACCEPT);
    }
    // The untouched packet follows its replacement, sent after the verdict:
    // the replacement's connection-tracking entry is then confirmed and the
    // copy joins it. Sent before, the copy makes an entry of its own that
    // clashes with the replacement's, and the kernel drops an echo request
    // that loses that race. Such a verdict leaves at once; one with nothing
    // to follow waits for the rest of its read.
    rc = give_verdict(qh, queue, id, NF_ACCEPT, buf, new_len, fd >= 0);
    if (rc >= 0)
        ip_output_log_token(&token);
    if (fd >= 0) {
        if (rc < 0 || resend_original(fd, payload, static_cast<size_t>(len), &plan) != 0)
            dev_log_err(LOG_CODE_ERROR, "resend of the original packet failed");
        close(fd);
    }
    return rc;
}

void nf_set_queue_rcvbuf(uint32_t bytes)
{
    s_rcvbuf_want.store(bytes ? bytes : NF_SOCKET_RCVBUF, std::memory_order_relaxed);
}

int nf_queue_counts(st_nf_queue_counts *out)
{
    if (!out)
        return -1;
    *out = st_nf_queue_counts{};
    if (!s_queues_bound.load(std::memory_order_acquire))
        return -1;
    out->bound = 1;
    out->rcvbuf = s_rcvbuf_effect.load(std::memory_order_relaxed);
    out->forced = s_rcvbuf_forced.load(std::memory_order_relaxed) ? 1 : 0;
    out->enobufs = s_enobufs.load(std::memory_order_relaxed);
    unsigned loops = s_bound_loops.load(std::memory_order_relaxed);
    out->workers = loops;
    out->known = loops > 0;
    for (unsigned k = 0; k < loops; ++k) {
        uint16_t in = 0, outq = 0;
        nf_queue_numbers(loops, k, &in, &outq);
        const uint32_t queues[] = {in, outq};
        st_nf_queue_line sum{};
        size_t found = 0;
        if (nf_queue_stat_read(NF_QUEUE_STAT_PATH, s_loop_portid[k].load(std::memory_order_relaxed), queues, 2, &sum,
                               &found) != 0 ||
            found != 2) {
            out->known = 0;
            break;
        }
        out->waiting += sum.waiting;
        out->queue_dropped += sum.queue_dropped;
        out->user_dropped += sum.user_dropped;
    }
    if (!out->known)
        out->waiting = out->queue_dropped = out->user_dropped = 0;
    return 0;
}

void nf_set_queue_workers(uint32_t n)
{
    s_workers.store(nf_queue_workers_for(n, get_nprocs_conf()), std::memory_order_relaxed);
}

unsigned nf_queue_workers_for(uint32_t setting, long cpus)
{
    // More loops than CPUs would wait on queues no CPU feeds.
    long cap = cpus < 1 ? 1 : cpus > NF_QUEUE_WORKERS_MAX ? NF_QUEUE_WORKERS_MAX : cpus;
    long n = setting == 0 ? 1 : static_cast<long>(setting > NF_QUEUE_WORKERS_MAX ? NF_QUEUE_WORKERS_MAX : setting);
    return static_cast<unsigned>(n > cap ? cap : n);
}

unsigned nf_queue_workers(void)
{
    return s_workers.load(std::memory_order_relaxed);
}

int nf_queue_numbers(unsigned workers, unsigned k, uint16_t *in, uint16_t *out)
{
    if (workers < 1 || workers > NF_QUEUE_WORKERS_MAX || k >= workers || !in || !out)
        return -1;
    if (workers == 1) {
        *in = NF_QUEUE_INPUT;
        *out = NF_QUEUE_OUTPUT;
    } else {
        *in = static_cast<uint16_t>(NF_QUEUE_INPUT_FANOUT + k);
        *out = static_cast<uint16_t>(NF_QUEUE_OUTPUT_FANOUT + k);
    }
    return 0;
}

void nf_release(void)
{
    s_queues_bound.store(false, std::memory_order_release);
    s_bound_loops.store(0, std::memory_order_relaxed);
    if (s_ker_dev_fd > 0)
        close(s_ker_dev_fd);
    s_ker_dev_fd = -1;
    for (unsigned k = 0; k < NF_QUEUE_WORKERS_MAX; ++k) {
        queue_pair &p = s_pairs[k];
        if (p.in)
            nfq_destroy_queue(p.in);
        if (p.out)
            nfq_destroy_queue(p.out);
        if (p.h)
            nfq_close(p.h);
        p = queue_pair{};
    }
    s_pair_count = 0;
}

int nf_init(void)
{
    // Optional: held open while the filter runs, nothing is exchanged.
    s_ker_dev_fd = open(get_mmap_cnode_name(), O_RDWR | O_SYNC | O_CLOEXEC);
    unsigned workers = nf_queue_workers();
    const char *err = nullptr;
    int queue = 0;      // the queue that could not be bound
    bool opened = true; // false: no netlink socket could be had at all
    for (unsigned k = 0; k < workers && !err; ++k) {
        queue_pair &p = s_pairs[k];
        nf_queue_numbers(workers, k, &p.in_num, &p.out_num);
        s_pair_count = k + 1;
        errno = 0;
        p.h = nfq_open();
        if (!p.h) {
            err = "Error opening nfq library\n";
            opened = false;
            break;
        }
        if (k == 0) {
            if (nfq_unbind_pf(p.h, AF_INET) < 0)
                err = "Error nfq_unbind_pf\n";
            else if (nfq_bind_pf(p.h, AF_INET) < 0)
                err = "Error nfq_bind_pf\n";
            // IPv6 packets come through the same queues; on current kernels
            // the binding is implied, on a host without IPv6 it fails
            // harmlessly.
            if (!err) {
                nfq_unbind_pf(p.h, AF_INET6);
                nfq_bind_pf(p.h, AF_INET6);
            }
        }
        if (err)
            break;
        errno = 0;
        if (!(p.in = nfq_create_queue(p.h, p.in_num, handle_packet_in, &p)))
            err = "Error creating the inbound queue\n", queue = p.in_num;
        else if (!(p.out = nfq_create_queue(p.h, p.out_num, handle_packet_out, &p)))
            err = "Error creating the outbound queue\n", queue = p.out_num;
        else if (nfq_set_mode(p.in, NFQNL_COPY_PACKET, NF_COPY_RANGE) < 0 ||
                 nfq_set_mode(p.out, NFQNL_COPY_PACKET, NF_COPY_RANGE) < 0)
            err = "Error setting copy mode\n";
    }
    if (err) {
        int e = errno;
        if (!opened)
            set_start_error("The netfilter queues cannot be opened (%s): this host needs nfnetlink_queue and root.",
                            strerror(e));
        else if (queue != 0 && (e == EPERM || e == EBUSY)) // root is refused only a queue held by another
            set_start_error("Netfilter queue %d is already bound by another program (%s): stop that program "
                            "(another daemon?), then start again.",
                            queue, strerror(e));
        else if (queue != 0)
            set_start_error("Netfilter queue %d cannot be bound (%s): see the error log.", queue, strerror(e));
        else
            set_start_error("The netfilter queues cannot be set up (%s): see the error log.", strerror(e));
        fputs(err, stderr);
        nf_release();
        return -1;
    }
    for (unsigned k = 0; k < s_pair_count; ++k) {
        queue_pair &p = s_pairs[k];
        // Without them the filter still works, with less room for a burst.
        if (nfq_set_queue_maxlen(p.in, NF_QUEUE_MAXLEN) < 0 || nfq_set_queue_maxlen(p.out, NF_QUEUE_MAXLEN) < 0)
            dev_log_err(LOG_CODE_ERROR, "queue length not set: %s", strerror(errno));
        int fd = nfq_fd(p.h);
        set_rcvbuf(fd, k == 0);
        s_loop_portid[k].store(socket_portid(fd), std::memory_order_relaxed);
    }
    s_bound_loops.store(s_pair_count, std::memory_order_relaxed);
    if (s_pair_count > 1)
        dev_log_info(LOG_CODE_INFO, "packet queues: %u receive loops, queues %u-%u inbound and %u-%u outbound by CPU",
                     s_pair_count, s_pairs[0].in_num, s_pairs[s_pair_count - 1].in_num, s_pairs[0].out_num,
                     s_pairs[s_pair_count - 1].out_num);
    s_enobufs.store(0, std::memory_order_relaxed);
    s_queues_bound.store(true, std::memory_order_release);
    return 0;
}

void start_nf_task(void *arg)
{
    unsigned k = arg ? static_cast<const st_nf_worker_arg *>(arg)->index : 0;
    if (k >= s_pair_count || !s_pairs[k].h)
        return;
    nfq_handle *h = s_pairs[k].h;
    int fd = nfq_fd(h);
    if (fd < 0)
        return;
    // The queue rules hand this loop the packets queued on CPUs k, k + n,
    // ...: it runs there, so their wake-up finds a CPU that is awake.
    if (s_pair_count > 1) {
        cpu_set_t allowed, mine;
        CPU_ZERO(&mine);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
            for (unsigned c = k; c < CPU_SETSIZE; c += s_pair_count)
                if (CPU_ISSET(c, &allowed))
                    CPU_SET(c, &mine);
            if (CPU_COUNT(&mine) > 0)
                pthread_setaffinity_np(pthread_self(), sizeof(mine), &mine);
        }
    }
    // Whole messages: a cut one carries no verdict and would stay queued.
    // One read takes up to NF_RECV_BATCH queued packets (one message each);
    // buffer pages a packet never reached are not touched.
    std::unique_ptr<char[]> bufs(new (std::nothrow) char[static_cast<size_t>(NF_RECV_BATCH) * NF_RECV_BUF_SIZE]);
    std::unique_ptr<st_nf_verdict_batch> batch(new (std::nothrow) st_nf_verdict_batch);
    if (!bufs || !batch)
        return;
    nf_verdict_batch_init(batch.get());
    iovec iov[NF_RECV_BATCH];
    mmsghdr msgs[NF_RECV_BATCH];
    timeval tv{};
    tv.tv_sec = NF_RECV_TIMEOUT_MS / 1000;
    tv.tv_usec = (NF_RECV_TIMEOUT_MS % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    s_p_batch = batch.get();
    s_batch_fd = fd;
    // Log lines of the decisions are printed when no packet waits, so the
    // verdicts never wait for the daemon's output.
    dev_log_defer_print(1);
    while (!nf_worker_should_stop(arg)) {
        for (int i = 0; i < NF_RECV_BATCH; i++) {
            iov[i].iov_base = bufs.get() + static_cast<size_t>(i) * NF_RECV_BUF_SIZE;
            iov[i].iov_len = NF_RECV_BUF_SIZE;
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_len = 0;
        }
        int n = recvmmsg(fd, msgs, NF_RECV_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Counts of suppressed drop lines are written within about a
            // second too when the flood has stopped.
            dev_log_limit_flush();
            dev_log_flush_deferred();
            // Sleeps for the first packet only, then takes what came with it.
            n = recvmmsg(fd, msgs, NF_RECV_BATCH, MSG_WAITFORONE, nullptr);
        }
        if (n < 0) {
            // The kernel could not hand over packets: it dropped them
            // (counted in its table as user drops).
            if (errno == ENOBUFS) {
                s_enobufs.fetch_add(1, std::memory_order_relaxed);
                if (dev_log_limit(DEV_LOG_KIND_QUEUE_OVERFLOW, 0))
                    dev_log_err(LOG_CODE_ERROR, "queue socket overflowed: the kernel dropped packets (queueRcvBuf)");
            }
            continue;
        }
        for (int i = 0; i < n; i++)
            nfq_handle_packet(h, static_cast<char *>(iov[i].iov_base), static_cast<int>(msgs[i].msg_len));
        // The read's verdicts leave before the next read can sleep.
        if (nf_verdict_batch_send(batch.get(), fd) != 0)
            dev_log_err(LOG_CODE_ERROR, "verdicts not sent: %s", strerror(errno));
    }
    s_p_batch = nullptr;
    s_batch_fd = -1;
    dev_log_defer_print(0);
}

void voderiv_firewall_main(task_cfg_t *task_record)
{
    if (!task_record)
        return;
    bool ok = false;
    s_sz_start_error[0] = '\0';
    if (ip_core_init() != 0)
        puts("ip core init error.");
    else if (nf_init() != 0)
        puts("nf init error.");
    else if (dev_process_init() != 0)
        puts("dev process init error.");
    else
        ok = true;

    // The workers follow the task's stop flag through a flag of their own,
    // so a half-started filter can stop them without stopping the daemon.
    int32_t workers_stop = 0;
    st_nf_worker_arg worker_arg{&workers_stop, 0};
    std::vector<st_nf_worker_arg> loop_args;
    for (unsigned k = 0; k < s_pair_count; ++k)
        loop_args.push_back(st_nf_worker_arg{&workers_stop, k});
    std::vector<std::thread> workers;
    if (ok) {
        try {
            for (auto &a : loop_args)
                workers.emplace_back(start_nf_task, &a);
            workers.emplace_back(dev_process_task_cb, &worker_arg);
            workers.emplace_back(ip_core_tm_task, &worker_arg);
        } catch (...) {
            puts("nf task start error.");
            ok = false;
        }
    }
    if (!ok && !s_sz_start_error[0])
        set_start_error("The packet filter could not start: see the error log.");
    // The queues are bound: packets wait in them until the receive loop
    // reads them, so the filter counts as running at once.
    if (ok) {
        store_word(&task_record->result, 0);
        while (!stop_flag_set(&task_record->stop_flag))
            zut_sleep_ms(60000, stop_flag_set, &task_record->stop_flag);
    }
    store_word(&workers_stop, 1);
    // The workers use the tables and queues: they end before those go.
    for (auto &t : workers)
        t.join();
    ip_core_release();
    nf_release();
    dev_process_release();
    if (!ok)
        store_word(&task_record->result, -1);
}

} // extern "C"

#include "dev_mgt.h"

#include "dev_device_ini.h"
#include "device_ops.h"
#include "dev_log.h"
#include "dev_path.h"
#include "filter_stats.h"
#include "dev_register.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "drop_reasons.h"
#include "ip_core_flow.h"
#include "ip_core_input.h"
#include "nf_core.h"
#include "queue_rules.h"
#include "server_rule.h"
#include "mng_proto.h"
#include "server_cmd_device.h"
#include "server_cmd_rule.h"
#include "server_dev.h"
#include "server_init.h"
#include "server_register_state.h"
#include "server_timer.h"
#include "sock_owner.h"
#include "zut.h"
#include "zut_keys.h"

#include <uv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char k_proc_net_udp[] = "/proc/net/udp";
constexpr char k_proc_net_udp6[] = "/proc/net/udp6";
constexpr size_t k_proc_line_max = 1023;
constexpr auto k_start_wait = std::chrono::seconds(5);
constexpr size_t k_rcv_size = MNG_UDP_MAX + 1; // one byte more: a longer datagram shows as cut
constexpr int k_reads_per_wake = 64;           // then the other socket gets its turn
constexpr uint32_t k_lookups_per_second = 50;  // owner lookups of UDP senders (a few ms each with many sockets)
constexpr uint32_t k_default_max_age_ms = 100; // a UDP datagram's arrival to the end of its owner lookup
constexpr uint32_t k_default_report_ms = 60000;
constexpr size_t k_slow_max = 16;  // long requests (exchanges with centers) at once
constexpr size_t k_owner_cap = 16; // sockets on one port we look at
// A local datagram stays charged to the daemon's socket until its console
// reads it, and a table reply is ~41 KB: room for many consoles at once.
constexpr int k_reply_sndbuf = 4 << 20;
constexpr size_t k_pending_max = 64; // replies waiting for room, beyond that dropped
// A console whose own queue is full makes our socket writable yet refuses:
// its reply is given up after this many wake-ups.
constexpr uint32_t k_pending_tries = 1000;
constexpr uint32_t k_lookups_per_port = 5; // of those, for one sender port
constexpr size_t k_port_slots = 64;

enum svc_state { k_idle, k_starting, k_running, k_ended };

// Why a datagram was dropped without an answer.
enum refusal { r_short, r_header, r_not_root, r_stale, r_rate, r_count };
const char *const k_refusal_names[r_count] = {"cut or short", "bad header", "not from root", "too old to check",
                                              "over the rate"};

// Handle object of the statistics thread; its stop word ends the loop.
struct st_mgt_timer_arg {
    std::atomic<uint32_t> stop{0};
};

// The management service: one instance, reached by its handlers through
// the handles' data pointers.
struct st_mgt_svc {
    uv_loop_t loop{};
    uv_poll_t unix_poll{};
    uv_poll_t udp_poll{};
    uv_timer_t report{};
    uv_async_t wake{}; // stop request from another thread
    std::thread thread;
    std::thread stat_thread;
    st_mgt_timer_arg stat_arg;
    std::mutex m;
    std::condition_variable cv;
    svc_state state = k_idle;
    // Settings (under s_ctl_mutex).
    uint16_t want_port = MGT_LISTEN_PORT;
    std::string want_path; // empty: mng_unix_path()
    uint32_t report_ms = k_default_report_ms;
    uint32_t max_age_ms = k_default_max_age_ms;
    // Bound endpoints: made before the service starts (also by the
    // launcher, before the daemon's processes exist) and closed at its end.
    int unix_fd = -1;
    int udp_fd = -1;
    std::string unix_path;
    dev_t unix_dev = 0;
    ino_t unix_ino = 0;
    std::atomic<uint16_t> port{0};
    // Loop thread only.
    uint8_t *rcv = nullptr;
    uint8_t *reply = nullptr;
    uint64_t refused[r_count] = {};
    bool told_first = false; // a refusal of this interval has been logged
    uint64_t lookup_second = 0;
    uint32_t lookups = 0;
    size_t slow_jobs = 0;
    // Replies the kernel had no room for yet, sent in order once it has.
    struct pending_reply {
        int fd;
        sockaddr_storage to;
        socklen_t to_len;
        std::vector<uint8_t> bytes;
        uint32_t tries;
    };
    std::deque<pending_reply> pending;
    struct port_lookup {
        uint16_t port;
        uint64_t second;
        uint32_t count;
    };
    port_lookup port_lookups[k_port_slots] = {};
    size_t port_next = 0;
};

// Allocated once and never freed: the threads may still run while the
// process exits, so no destructor may touch them.
st_mgt_svc *mgt()
{
    static st_mgt_svc *s_p_mgt = new st_mgt_svc;
    return s_p_mgt;
}
std::mutex s_ctl_mutex; // bind, init, stop and release one at a time

void report_state(st_mgt_svc *svc, svc_state st)
{
    {
        std::lock_guard<std::mutex> g(svc->m);
        svc->state = st;
    }
    svc->cv.notify_all();
}

std::string errno_text(int e)
{
    char buf[128];
    return std::string(strerror_r(e, buf, sizeof(buf)));
}

// ---- endpoints ----------------------------------------------------------------

// The datagram socket in its directory, which only the daemon's user may
// enter: nobody else can reach it, take its place or read its path.
bool bind_unix(st_mgt_svc *svc, const std::string &path, std::string &err)
{
    std::string head = "Cannot bind the management socket " + path + ": ";
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || path.size() >= sizeof(sockaddr_un::sun_path)) {
        err = head + "not a usable path.";
        return false;
    }
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = head + "cannot make " + dir + ": " + errno_text(errno) + ".";
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        err = head + dir + " is not a directory of the daemon's own user.";
        return false;
    }
    if ((st.st_mode & 077) && chmod(dir.c_str(), 0700) != 0) {
        err = head + "cannot close " + dir + " to others: " + errno_text(errno) + ".";
        return false;
    }
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.data(), path.size());
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = head + "something that is not a socket is in its place.";
            return false;
        }
        // A socket that still answers belongs to a running daemon.
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            err = head + "another process serves it.";
            return false;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || chmod(path.c_str(), 0600) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 || lstat(path.c_str(), &st) != 0) {
        err = head + errno_text(errno) + ".";
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &k_reply_sndbuf, sizeof(k_reply_sndbuf)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &k_reply_sndbuf, sizeof(k_reply_sndbuf));
    svc->unix_fd = fd;
    svc->unix_path = path;
    svc->unix_dev = st.st_dev;
    svc->unix_ino = st.st_ino;
    return true;
}

// The UDP service for consoles that speak only UDP: loopback only, never
// shared with another socket, every datagram stamped on arrival.
bool bind_udp(st_mgt_svc *svc, uint16_t port, std::string &err)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int e = errno;
        err = "Cannot bind the management endpoint " MGT_LISTEN_ADDR ":" + std::to_string(port) +
              " (UDP): " + errno_text(e) + ".";
        if (e == EADDRINUSE)
            err += " Another program holds it: stop that program, or turn the UDP service off with "
                   "mng_udp = off in keys.conf.";
        if (fd >= 0)
            close(fd);
        return false;
    }
    svc->udp_fd = fd;
    svc->port.store(ntohs(a.sin_port));
    return true;
}

void close_endpoints(st_mgt_svc *svc)
{
    if (svc->udp_fd >= 0)
        close(svc->udp_fd);
    if (svc->unix_fd >= 0) {
        close(svc->unix_fd);
        // Only our own socket file goes: a newer one in its place stays.
        struct stat st;
        if (lstat(svc->unix_path.c_str(), &st) == 0 && st.st_dev == svc->unix_dev && st.st_ino == svc->unix_ino)
            unlink(svc->unix_path.c_str());
    }
    svc->udp_fd = svc->unix_fd = -1;
    svc->unix_path.clear();
    svc->port.store(0);
}

// Both endpoints (the UDP one unless switched off). Caller holds s_ctl_mutex.
bool bind_endpoints(st_mgt_svc *svc, std::string &err)
{
    if (svc->unix_fd >= 0)
        return true;
    std::string path = svc->want_path;
    if (path.empty()) {
        char buf[DEV_PATH_SIZE + 32];
        if (mng_unix_path(buf, sizeof(buf)) != 0) {
            err = "Cannot bind the management socket: its path is too long.";
            return false;
        }
        path = buf;
    }
    if (!bind_unix(svc, path, err))
        return false;
    if (zut_keys_get()->mng_udp && !bind_udp(svc, svc->want_port, err)) {
        close_endpoints(svc);
        return false;
    }
    return true;
}

// ---- refusals -------------------------------------------------------------------

// Refused datagrams get no answer. The first of an interval is logged at
// once, the rest only counted and reported when the interval ends, so a
// flood can neither fill the error ring nor cost more than a counter.
std::atomic<uint64_t> g_refused_total{0}; // since start, for the status report

void refuse(st_mgt_svc *svc, refusal why, const char *who)
{
    ++svc->refused[why];
    g_refused_total.fetch_add(1, std::memory_order_relaxed);
    if (svc->told_first)
        return;
    svc->told_first = true;
    dev_log_err(LOG_CODE_ERROR,
                "management: refused a datagram from %s (%s); more are counted and reported every %u s", who,
                k_refusal_names[why], svc->report_ms / 1000);
}

void on_report(uv_timer_t *t)
{
    auto *svc = static_cast<st_mgt_svc *>(t->data);
    uint64_t total = 0;
    for (uint64_t n : svc->refused)
        total += n;
    if (total == 0) {
        svc->told_first = false; // a quiet interval: the next refusal is told at once
        return;
    }
    std::string parts;
    for (int i = 0; i < r_count; ++i) {
        if (!svc->refused[i])
            continue;
        parts += parts.empty() ? "" : ", ";
        parts += std::string(k_refusal_names[i]) + " " + std::to_string(svc->refused[i]);
        svc->refused[i] = 0;
    }
    dev_log_err(LOG_CODE_ERROR, "management: %llu datagrams refused in %u s (%s)",
                static_cast<unsigned long long>(total), svc->report_ms / 1000, parts.c_str());
}

// Owner lookups cost a query of the kernel each: a budget per second.
bool lookup_allowed(st_mgt_svc *svc)
{
    uint64_t now = uv_now(&svc->loop) / 1000;
    if (now != svc->lookup_second) {
        svc->lookup_second = now;
        svc->lookups = 0;
    }
    return ++svc->lookups <= k_lookups_per_second;
}

// A budget per sender port too: a flood from one port spends a few
// lookups a second, not the budget that root's console needs.
bool port_lookup_allowed(st_mgt_svc *svc, uint16_t port)
{
    uint64_t now = uv_now(&svc->loop) / 1000;
    for (auto &r : svc->port_lookups)
        if (r.port == port && r.second == now)
            return ++r.count <= k_lookups_per_port;
    svc->port_lookups[svc->port_next] = {port, now, 1};
    svc->port_next = (svc->port_next + 1) % k_port_slots;
    return true;
}

// ---- requests --------------------------------------------------------------------

// The reply to one request into reply (MNG_UDP_MAX bytes): its length.
size_t answer(const uint8_t *req, size_t len, uint8_t *reply)
{
    size_t body = 0;
    if (mng_msg_handle(req, len, reply, MNG_UDP_MAX, &body) != 0) {
        // A header that does not verify says so: the console can name the
        // salt as the cause instead of a refusal of the command.
        bool bad_hdr = mng_hdr_verify(req, len, mng_salt()) != 0;
        mng_reply_hdr(reply, req, bad_hdr ? MNG_STATUS_BAD_HDR : MNG_STATUS_FAIL);
        return MNG_HDR_LEN;
    }
    return MNG_HDR_LEN + body;
}

void on_unix_event(uv_poll_t *h, int status, int events);
void on_udp_event(uv_poll_t *h, int status, int events);

// Readable always; writable too while replies wait for room.
void watch(st_mgt_svc *svc, int fd)
{
    bool waiting = false;
    for (const auto &p : svc->pending)
        waiting = waiting || p.fd == fd;
    int events = UV_READABLE | (waiting ? UV_WRITABLE : 0);
    uv_poll_t *h = fd == svc->unix_fd ? &svc->unix_poll : &svc->udp_poll;
    if (!h->loop || uv_is_closing(reinterpret_cast<uv_handle_t *>(h)))
        return; // stopping: what waits goes with the loop
    uv_poll_start(h, events, fd == svc->unix_fd ? on_unix_event : on_udp_event);
}

void send_reply(st_mgt_svc *svc, int fd, const uint8_t *reply, size_t len, const sockaddr *to, socklen_t to_len)
{
    bool queued_before = false;
    for (const auto &p : svc->pending)
        queued_before = queued_before || p.fd == fd;
    if (!queued_before && sendto(fd, reply, len, MSG_DONTWAIT | MSG_NOSIGNAL, to, to_len) >= 0)
        return;
    if (!queued_before && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
        dev_log_err(LOG_CODE_ERROR, "Send error %s\n", strerror(errno));
        return;
    }
    // No room now (consoles that have not read their replies yet): the
    // reply waits its turn instead of being lost to a console that waits.
    if (svc->pending.size() >= k_pending_max || to_len > sizeof(sockaddr_storage)) {
        dev_log_err(LOG_CODE_ERROR, "management: no room for a reply; dropped");
        return;
    }
    svc->pending.push_back({fd, {}, to_len, std::vector<uint8_t>(reply, reply + len), 0});
    memcpy(&svc->pending.back().to, to, to_len);
    watch(svc, fd);
}

// Sends what waited for room on fd, in order, while the kernel takes it.
void flush_pending(st_mgt_svc *svc, int fd)
{
    for (auto it = svc->pending.begin(); it != svc->pending.end();) {
        if (it->fd != fd) {
            ++it;
            continue;
        }
        if (sendto(fd, it->bytes.data(), it->bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&it->to), it->to_len) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && ++it->tries < k_pending_tries)
            break;
        it = svc->pending.erase(it); // sent, or its console has gone
    }
    watch(svc, fd);
}

// A request that runs an exchange with a center: carried out on the
// loop's worker threads, so the service answers others meanwhile.
struct st_slow_job {
    uv_work_t work;
    st_mgt_svc *svc;
    int fd;
    sockaddr_storage to;
    socklen_t to_len;
    size_t req_len;
    size_t reply_len;
    uint8_t *req;
    uint8_t *reply;
};

void slow_work(uv_work_t *w)
{
    auto *job = static_cast<st_slow_job *>(w->data);
    job->reply_len = answer(job->req, job->req_len, job->reply);
}

void slow_done(uv_work_t *w, int status)
{
    auto *job = static_cast<st_slow_job *>(w->data);
    if (status == 0)
        send_reply(job->svc, job->fd, job->reply, job->reply_len, reinterpret_cast<sockaddr *>(&job->to), job->to_len);
    --job->svc->slow_jobs;
    free(job->req);
    free(job->reply);
    delete job;
}

bool queue_slow(st_mgt_svc *svc, int fd, size_t len, const sockaddr *to, socklen_t to_len)
{
    if (svc->slow_jobs >= k_slow_max || to_len > sizeof(sockaddr_storage))
        return false;
    auto *job = new (std::nothrow) st_slow_job();
    if (!job)
        return false;
    job->req = static_cast<uint8_t *>(malloc(len));
    job->reply = static_cast<uint8_t *>(malloc(MNG_UDP_MAX));
    if (!job->req || !job->reply) {
        free(job->req);
        free(job->reply);
        delete job;
        return false;
    }
    memcpy(job->req, svc->rcv, len);
    job->svc = svc;
    job->fd = fd;
    job->req_len = len;
    memcpy(&job->to, to, to_len);
    job->to_len = to_len;
    job->work.data = job;
    if (uv_queue_work(&svc->loop, &job->work, slow_work, slow_done) != 0) {
        free(job->req);
        free(job->reply);
        delete job;
        return false;
    }
    ++svc->slow_jobs;
    return true;
}

// A request from a sender that passed its checks (len bytes in svc->rcv).
void serve(st_mgt_svc *svc, int fd, size_t len, const sockaddr *to, socklen_t to_len, const char *who)
{
    dev_log_debug(LOG_CODE_INFO, "Received manage %zu bytes from %s", len, who);
    uint32_t code;
    memcpy(&code, svc->rcv + 4, sizeof(code));
    const st_mng_code_info *info = mng_code_info(code);
    if (info && (info->flags & MNG_CODE_SLOW) && mng_hdr_verify(svc->rcv, len, mng_salt()) == 0) {
        if (queue_slow(svc, fd, len, to, to_len))
            return;
        dev_log_err(LOG_CODE_ERROR, "management: too many long requests at once; request %u refused", code);
        mng_reply_hdr(svc->reply, svc->rcv, MNG_STATUS_FAIL);
        send_reply(svc, fd, svc->reply, MNG_HDR_LEN, to, to_len);
        return;
    }
    send_reply(svc, fd, svc->reply, answer(svc->rcv, len, svc->reply), to, to_len);
}

// The local socket: the kernel tells who sent each datagram.
void on_unix_event(uv_poll_t *h, int status, int events)
{
    auto *svc = static_cast<st_mgt_svc *>(h->data);
    if (status < 0)
        return;
    if (events & UV_WRITABLE)
        flush_pending(svc, svc->unix_fd);
    if (!(events & UV_READABLE))
        return;
    for (int i = 0; i < k_reads_per_wake; ++i) {
        sockaddr_un from;
        iovec iov = {svc->rcv, k_rcv_size};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
        msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_name = &from;
        mh.msg_namelen = sizeof(from);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof(ctl);
        ssize_t n = recvmsg(svc->unix_fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        const ucred *cred = nullptr;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
                cred = reinterpret_cast<const ucred *>(CMSG_DATA(c));
        char who[64];
        snprintf(who, sizeof(who), "local socket of pid %d", cred ? static_cast<int>(cred->pid) : 0);
        if (!cred || cred->uid != 0) {
            refuse(svc, r_not_root, who);
            continue;
        }
        // Without an address of its own the sender could not be answered.
        if ((mh.msg_flags & MSG_TRUNC) || n < MNG_HDR_LEN || mh.msg_namelen <= offsetof(sockaddr_un, sun_path)) {
            refuse(svc, r_short, who);
            continue;
        }
        serve(svc, svc->unix_fd, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&from), mh.msg_namelen, who);
    }
}

// Milliseconds from a datagram's arrival to now (both wall clock, as the
// kernel stamps it).
int64_t age_ms(const timespec &arrival)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(now.tv_sec) - arrival.tv_sec) * 1000 + (now.tv_nsec - arrival.tv_nsec) / 1000000;
}

// The UDP socket: anybody on the host can send, so only a sender whose
// port no other user shares is served, and only while its datagram is
// fresh enough that the port cannot have changed hands since it was sent.
void on_udp_event(uv_poll_t *h, int status, int events)
{
    auto *svc = static_cast<st_mgt_svc *>(h->data);
    if (status < 0)
        return;
    if (events & UV_WRITABLE)
        flush_pending(svc, svc->udp_fd);
    if (!(events & UV_READABLE))
        return;
    for (int i = 0; i < k_reads_per_wake; ++i) {
        sockaddr_in from;
        iovec iov = {svc->rcv, k_rcv_size};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(timespec))];
        msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_name = &from;
        mh.msg_namelen = sizeof(from);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof(ctl);
        ssize_t n = recvmsg(svc->udp_fd, &mh, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        timespec arrival;
        bool stamped = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                memcpy(&arrival, CMSG_DATA(c), sizeof(arrival));
                stamped = true;
            }
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        uint16_t port = ntohs(from.sin_port);
        char who[48];
        snprintf(who, sizeof(who), "%s:%u", ip, static_cast<unsigned>(port));
        if ((mh.msg_flags & MSG_TRUNC) || n < MNG_HDR_LEN || mh.msg_namelen < sizeof(from) ||
            from.sin_family != AF_INET) {
            refuse(svc, r_short, who);
            continue;
        }
        if (mng_hdr_verify(svc->rcv, static_cast<size_t>(n), mng_salt()) != 0) {
            refuse(svc, r_header, who);
            continue;
        }
        if (!port_lookup_allowed(svc, port) || !lookup_allowed(svc)) {
            refuse(svc, r_rate, who);
            continue;
        }
        if (!dev_mgt_sender_is_root(ntohl(from.sin_addr.s_addr), port)) {
            refuse(svc, r_not_root, who);
            continue;
        }
        int64_t age = stamped ? age_ms(arrival) : 0;
        if (!stamped || age > svc->max_age_ms || age < -static_cast<int64_t>(svc->max_age_ms)) {
            refuse(svc, r_stale, who);
            continue;
        }
        serve(svc, svc->udp_fd, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&from), sizeof(from), who);
    }
}

void close_if_open(uv_handle_t *h)
{
    if (h->loop && !uv_is_closing(h))
        uv_close(h, nullptr);
}

void on_wake(uv_async_t *a)
{
    auto *svc = static_cast<st_mgt_svc *>(a->data);
    close_if_open(reinterpret_cast<uv_handle_t *>(&svc->unix_poll));
    close_if_open(reinterpret_cast<uv_handle_t *>(&svc->udp_poll));
    close_if_open(reinterpret_cast<uv_handle_t *>(&svc->report));
    close_if_open(reinterpret_cast<uv_handle_t *>(&svc->wake));
}

// Management thread: serves the bound endpoints until stopped (the stop
// closes them once the thread has ended).
void mng_task_cb(st_mgt_svc *svc)
{
    svc->unix_poll = uv_poll_t{};
    svc->udp_poll = uv_poll_t{};
    svc->report = uv_timer_t{};
    svc->wake = uv_async_t{};
    for (uint64_t &n : svc->refused)
        n = 0;
    svc->told_first = false;
    svc->slow_jobs = 0;
    svc->pending.clear();
    svc->port_next = 0;
    for (auto &r : svc->port_lookups)
        r = {};
    bool ok = uv_loop_init(&svc->loop) == 0;
    if (!ok) {
        dev_log_err(LOG_CODE_ERROR, "management service: no event loop");
    } else {
        svc->unix_poll.data = svc->udp_poll.data = svc->report.data = svc->wake.data = svc;
        ok = uv_async_init(&svc->loop, &svc->wake, on_wake) == 0 &&
             uv_timer_init(&svc->loop, &svc->report) == 0 &&
             uv_timer_start(&svc->report, on_report, svc->report_ms, svc->report_ms) == 0 &&
             uv_poll_init(&svc->loop, &svc->unix_poll, svc->unix_fd) == 0 &&
             uv_poll_start(&svc->unix_poll, UV_READABLE, on_unix_event) == 0;
        if (ok && svc->udp_fd >= 0)
            ok = uv_poll_init(&svc->loop, &svc->udp_poll, svc->udp_fd) == 0 &&
                 uv_poll_start(&svc->udp_poll, UV_READABLE, on_udp_event) == 0;
        if (!ok) {
            dev_log_err(LOG_CODE_ERROR, "management service not started");
            on_wake(&svc->wake);
        } else {
            report_state(svc, k_running);
        }
        uv_run(&svc->loop, UV_RUN_DEFAULT);
        uv_loop_close(&svc->loop);
    }
    report_state(svc, k_ended);
}

// Statistics thread: rolls the filter statistics every 3 s until stopped.
void mng_timer_cb(st_mgt_timer_arg *arg)
{
    if (!arg) {
        dev_log_err(LOG_CODE_ERROR, "mng_timer_cb 入口参数为NULL...");
        return;
    }
    st_mgt_svc *svc = mgt();
    std::unique_lock<std::mutex> lk(svc->m);
    while (arg->stop.load() == 0) {
        lk.unlock();
        stat_update_log_in_tm();
        lk.lock();
        svc->cv.wait_for(lk, std::chrono::milliseconds(MGT_STAT_PERIOD_MS),
                             [arg] { return arg->stop.load() != 0; });
    }
}

// ---- dispatcher ------------------------------------------------------------

// Body of the reply under construction, bounded by what one datagram holds.
struct body_writer {
    uint8_t *p;
    size_t cap;
    size_t len = 0;
    bool put(size_t off, const void *data, size_t n)
    {
        if (off > cap || n > cap - off)
            return false;
        memcpy(p + off, data, n);
        if (off + n > len)
            len = off + n;
        return true;
    }
    bool put_i32(size_t off, int32_t v) { return put(off, &v, sizeof(v)); }
    // A text field of width bytes, always terminated inside it.
    bool put_text(size_t off, size_t width, const char *text)
    {
        if (off > cap || width > cap - off || width == 0)
            return false;
        memset(p + off, 0, width);
        if (text)
            memcpy(p + off, text, strnlen(text, width - 1));
        if (off + width > len)
            len = off + width;
        return true;
    }
};

template <class T> bool fixed_req(const void *req, size_t len, uint32_t code, T *out)
{
    memset(out, 0, sizeof(*out));
    return mng_parse_req_fixed(req, len, code, out, sizeof(*out)) == 0;
}

bool do_version(body_writer &w)
{
    st_mng_version_rsp v;
    memset(&v, 0, sizeof(v));
    snprintf(v.version, sizeof(v.version), "%s", zut_sys_get_version());
    if (const st_dev_sys_info *sys = dev_sys_get_info()) {
        snprintf(v.uuid, sizeof(v.uuid), "%.*s", static_cast<int>(sizeof(sys->uuid) - 1), sys->uuid);
        snprintf(v.finger, sizeof(v.finger), "%.*s", static_cast<int>(sizeof(sys->finger) - 1), sys->finger);
        // At most 511 characters and the terminator.
        size_t n = strnlen(sys->pub_key, sizeof(sys->pub_key));
        if (n > sizeof(v.pubkey) - 1)
            n = sizeof(v.pubkey) - 1;
        memcpy(v.pubkey, sys->pub_key, n);
    }
    return w.put(0, &v, sizeof(v));
}

bool do_device_list(const st_mng_dev_list_req &q, body_writer &w)
{
    st_mng_dev_list_rsp head;
    memset(&head, 0, sizeof(head));
    head.total = server_get_total_dev_nums();
    char code[TASK_AUTH_CODE_LEN + 1] = "";
    if (server_register_get_auth_code(code, sizeof(code)) == 0)
        memcpy(head.auth_code, code, strnlen(code, sizeof(head.auth_code) - 1));
    int n = 0;
    st_srv_dev_view_rec *list = server_get_client_list_buf(&n, q.max_count, q.start_id, q.key_type, q.key);
    if (!list)
        return w.put_i32(0, head.total);
    bool ok = w.put(0, &head, sizeof(head));
    size_t bytes = n > 0 ? static_cast<size_t>(n) * sizeof(st_srv_dev_view_rec) : 0;
    // More records than one datagram holds: the head alone.
    if (ok && bytes <= w.cap - sizeof(head))
        ok = w.put(sizeof(head), list, bytes);
    free(list);
    return ok;
}

bool do_device_summary(body_writer &w)
{
    int n = 0;
    std::vector<char> tails(SERVER_DEV_SLOTS * SERVER_DEV_CODE_TAIL);
    st_srv_dev_summary *all = server_get_all_client_summary_tails(&n, tails.data());
    if (!all)
        return true; // empty body
    bool ok = w.put_i32(0, n);
    size_t bytes = n > 0 ? static_cast<size_t>(n) * sizeof(st_srv_dev_summary) : 0;
    size_t tail_bytes = n > 0 ? static_cast<size_t>(n) * MNG_SUMMARY_TAIL : 0;
    // Too many for one datagram: the count alone. The codes' tails follow
    // the records only where a console of an earlier build still takes
    // the reply.
    if (ok && bytes <= w.cap - 4) {
        ok = w.put(4, all, bytes);
        if (ok && 4 + bytes + tail_bytes <= std::min<size_t>(w.cap, MNG_SUMMARY_AREA))
            ok = w.put(4 + bytes, tails.data(), tail_bytes);
    }
    free(all);
    return ok;
}

bool do_server_info(body_writer &w)
{
    st_mng_server_info info;
    memset(&info, 0, sizeof(info));
    if (server_mng_get_info(&info) == 0)
        info.flags |= MNG_SRV_INFO_VALID;
    else
        memset(&info, 0, sizeof(info));
    return w.put(0, &info, sizeof(info));
}

// Code 18's 8-byte field cannot carry the ten-character code a device
// gets now: a console of an earlier build is told so, and nothing is added.
bool do_device_add(body_writer &w)
{
    st_mng_dev_add_rsp r;
    memset(&r, 0, sizeof(r));
    snprintf(r.msg, sizeof(r.msg), "%s", "device codes have 10 characters now: add devices with do-dur of this version");
    return w.put(0, &r, sizeof(r));
}

bool do_device_add_group(int32_t group, body_writer &w)
{
    char msg[512] = "";
    st_srv_client_rec rec;
    memset(&rec, 0, sizeof(rec));
    st_mng_dev_add_group_rsp r;
    memset(&r, 0, sizeof(r));
    if (dev_srv_device_precreate(msg, sizeof(msg), group, &rec) == 0) {
        r.dev_id = static_cast<int32_t>(rec.dev_id);
        memcpy(r.uid, rec.uid, std::min(sizeof(r.uid) - 1, strnlen(rec.uid, sizeof(rec.uid))));
        r.group = static_cast<int32_t>(rec.group);
        dev_log_info(LOG_CODE_INFO, "device %u added, waiting for registration, group %u", rec.dev_id, rec.group);
    }
    snprintf(r.msg, sizeof(r.msg), "%s", msg);
    return w.put(0, &r, sizeof(r));
}

bool do_rule_show(const st_mng_rule_show_req &q, body_writer &w)
{
    if (w.cap < 5)
        return false;
    size_t len = w.cap - 4;
    int rc = server_cmd_rule_print_info(q.rule_id, q.page, q.json, reinterpret_cast<char *>(w.p + 4), &len);
    if (len > w.cap - 4)
        return false;
    w.put_i32(0, rc);
    w.len = 4 + len;
    return true;
}

bool do_rule_edit(const void *req, size_t len, body_writer &w)
{
    st_mng_rule_edit e;
    if (mng_parse_rule_edit_req(req, len, &e) != 0)
        return false;
    st_mng_rule_edit_rsp r;
    memset(&r, 0, sizeof(r));
    const char *const *s = e.str;
    r.result = server_cmd_rule_add_new(e.op, e.rule_id, &r.rule_id, s[MNG_RULE_STR_PROTOCOL], s[MNG_RULE_STR_PORT],
                                       s[MNG_RULE_STR_WHITE_DEV], s[MNG_RULE_STR_BLACK_DEV],
                                       s[MNG_RULE_STR_WHITE_IP], s[MNG_RULE_STR_BLACK_IP], s[MNG_RULE_STR_REMARK],
                                       r.msg, sizeof(r.msg));
    return w.put(0, &r, sizeof(r));
}

// ---- one handler per command code ------------------------------------------
// Each gets the whole datagram (its body already known to be long enough)
// and writes the reply body; false answers with status 0xFFFF.

using handler_fn = bool (*)(const void *req, size_t len, body_writer &w);

bool h_log_read(const void *req, size_t len, body_writer &w)
{
    st_mng_log_read_req q;
    if (!fixed_req(req, len, MNG_LOG_READ, &q))
        return false;
    size_t n = 0;
    if (log_read_from_ring(q.skip, q.ring, q.code_filter, w.p, w.cap, &n) != 0)
        return false;
    w.len = n;
    return true;
}

bool h_version(const void *, size_t, body_writer &w)
{
    return do_version(w);
}

bool h_nothing(const void *, size_t, body_writer &)
{
    return true;
}

bool h_log_save(const void *req, size_t len, body_writer &w)
{
    st_mng_log_save_req q;
    if (mng_parse_log_save_req(req, len, &q) != 0)
        return false;
    uint32_t count = 0;
    if (log_write_all_to_files(q.ring, q.path, &count) != 0)
        return false;
    return w.put(0, &count, sizeof(count));
}

bool h_center_connect(const void *req, size_t len, body_writer &w)
{
    st_mng_word_req q;
    if (!fixed_req(req, len, MNG_CENTER_CONNECT, &q))
        return false;
    st_mng_center_connect_rsp r;
    memset(&r, 0, sizeof(r));
    r.result = dev_connect_centers(q.value, r.msg, sizeof(r.msg));
    return w.put(0, &r, sizeof(r));
}

bool h_center_stat(const void *, size_t, body_writer &w)
{
    const st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys)
        return false;
    if (w.cap < sizeof(st_dev_center_tbl)) {
        dev_log_err(LOG_CODE_ERROR, "MNG_CENTER_STAT: 发送缓存不够...");
        return false;
    }
    return w.put(0, &sys->centers, sizeof(sys->centers));
}

bool h_center_del(const void *req, size_t len, body_writer &w)
{
    st_mng_word_req q;
    if (!fixed_req(req, len, MNG_CENTER_DEL, &q))
        return false;
    return w.put_i32(0, dev_cli_del_center_v2(q.value));
}

bool h_center_update(const void *req, size_t len, body_writer &w)
{
    st_mng_center_update_req q;
    if (mng_parse_center_update_req(req, len, &q) != 0)
        return false;
    return w.put_i32(0, dev_cli_update_center_v2(q.slot, q.host, q.port));
}

bool h_center_reg(const void *req, size_t len, body_writer &w)
{
    st_mng_center_reg_req q;
    if (mng_parse_center_reg_req(req, len, &q) != 0)
        return false;
    st_mng_center_reg_rsp r;
    memset(&r, 0, sizeof(r));
    int slot = 0;
    r.result = dev_register_task(q.auth_code, q.dev_name, q.host, q.port, r.msg, &slot);
    r.msg[sizeof(r.msg) - 1] = 0;
    r.slot = slot;
    return w.put(0, &r, sizeof(r));
}

// Code 10 with the controller key's fingerprint the operator gave.
bool h_center_reg_key(const void *req, size_t len, body_writer &w)
{
    st_mng_center_reg_key_req q;
    if (mng_parse_center_reg_key_req(req, len, &q) != 0)
        return false;
    st_mng_center_reg_rsp r;
    memset(&r, 0, sizeof(r));
    int slot = 0;
    r.result = dev_register_task_key(q.reg.auth_code, q.reg.dev_name, q.reg.host, q.reg.port, q.key_finger, r.msg,
                                     &slot);
    r.msg[sizeof(r.msg) - 1] = 0;
    r.slot = slot;
    return w.put(0, &r, sizeof(r));
}

bool h_register_info(const void *, size_t, body_writer &w)
{
    st_mng_reg_info info;
    memset(&info, 0, sizeof(info));
    if (server_register_get_mng_info(&info) != 0)
        return true; // no service: empty body
    return w.put(0, &info, sizeof(info));
}

bool h_register_auth_code(const void *req, size_t len, body_writer &w)
{
    st_mng_auth_code_req q;
    if (mng_parse_auth_code_req(req, len, &q) != 0)
        return false;
    st_mng_auth_code_rsp r;
    memset(&r, 0, sizeof(r));
    r.result = server_register_change_auth_config(q.code, q.interval);
    return w.put(0, &r, sizeof(r));
}

bool h_device_list(const void *req, size_t len, body_writer &w)
{
    st_mng_dev_list_req q;
    if (mng_parse_dev_list_req(req, len, &q) != 0)
        return false;
    return do_device_list(q, w);
}

bool h_device_del(const void *req, size_t len, body_writer &w)
{
    st_mng_word_req q;
    if (!fixed_req(req, len, MNG_DEVICE_DEL, &q))
        return false;
    // Deleting an id that holds no device is no success.
    if (q.value < 1 || server_dev_get_state_by_id(static_cast<uint32_t>(q.value)) > 2)
        return w.put_i32(0, -1);
    return w.put_i32(0, server_cmd_device_delete(q.value));
}

bool h_device_state(const void *req, size_t len, body_writer &w)
{
    st_mng_dev_state_req q;
    if (!fixed_req(req, len, MNG_DEVICE_STATE, &q))
        return false;
    return w.put_i32(0, dev_srv_device_update_state(q.dev_id, q.state));
}

bool h_server_info(const void *, size_t, body_writer &w)
{
    return do_server_info(w);
}

bool h_device_add(const void *, size_t, body_writer &w)
{
    return do_device_add(w);
}

bool h_device_add_group(const void *req, size_t len, body_writer &w)
{
    st_mng_dev_add_group_req q;
    if (!fixed_req(req, len, MNG_DEVICE_ADD_GROUP, &q))
        return false;
    return do_device_add_group(q.group, w);
}

bool h_device_group(const void *req, size_t len, body_writer &w)
{
    st_mng_dev_group_req q;
    if (!fixed_req(req, len, MNG_DEVICE_GROUP, &q))
        return false;
    int rc = dev_srv_device_set_group(q.dev_id, q.group);
    if (rc == 0)
        dev_log_info(LOG_CODE_INFO, "device %d: group set to %d", q.dev_id, q.group);
    return w.put_i32(0, rc);
}

bool h_server_reload(const void *, size_t, body_writer &w)
{
    st_mng_result_msg_rsp r;
    memset(&r, 0, sizeof(r));
    r.result = server_mng_reload(r.msg, sizeof(r.msg));
    return w.put(0, &r, sizeof(r));
}

bool h_register_state(const void *req, size_t len, body_writer &w)
{
    st_mng_word_req q;
    if (!fixed_req(req, len, MNG_REGISTER_STATE, &q))
        return false;
    return w.put_i32(0, server_register_set_state(q.value));
}

bool h_rule_show(const void *req, size_t len, body_writer &w)
{
    st_mng_rule_show_req q;
    if (!fixed_req(req, len, MNG_RULE_SHOW, &q))
        return false;
    return do_rule_show(q, w);
}

bool h_rule_device(const void *req, size_t len, body_writer &w)
{
    st_mng_rule_dev_req q;
    if (!fixed_req(req, len, MNG_RULE_DEVICE, &q))
        return false;
    st_mng_result_msg_rsp r;
    memset(&r, 0, sizeof(r));
    r.result = server_cmd_rules_update_dev(q.rule_id, q.list, q.op, q.dev_id, r.msg, sizeof(r.msg));
    return w.put(0, &r, sizeof(r));
}

bool h_rule_edit(const void *req, size_t len, body_writer &w)
{
    return do_rule_edit(req, len, w);
}

bool h_rule_global(const void *req, size_t len, body_writer &w)
{
    st_mng_word_req q;
    if (!fixed_req(req, len, MNG_RULE_GLOBAL, &q))
        return false;
    st_mng_result_msg_rsp r;
    memset(&r, 0, sizeof(r));
    r.result = server_cmd_global_action(q.value, r.msg, sizeof(r.msg));
    return w.put(0, &r, sizeof(r));
}

bool h_device_summary(const void *, size_t, body_writer &w)
{
    return do_device_summary(w);
}

bool h_server_name(const void *req, size_t len, body_writer &)
{
    st_mng_server_name_req q;
    if (mng_parse_server_name_req(req, len, &q) != 0)
        return false;
    return dev_srv_update_server_name(q.a, q.b, q.name) == 0;
}

bool h_hash_find(const void *req, size_t len, body_writer &w)
{
    st_mng_hash_find_req q;
    if (!fixed_req(req, len, MNG_HASH_FIND, &q))
        return false;
    uint32_t dev = ip_core_find_hash(q.remote_ip, q.remote_port, q.local_ip, q.local_port, q.proto);
    return w.put_i32(0, static_cast<int32_t>(dev));
}

bool h_hash_find6(const void *req, size_t len, body_writer &w)
{
    st_mng_hash_find6_req q;
    if (!fixed_req(req, len, MNG_HASH_FIND6, &q))
        return false;
    uint32_t dev = ip_core_find_hash6(q.remote_ip, q.remote_port, q.local_ip, q.local_port, q.proto);
    return w.put_i32(0, static_cast<int32_t>(dev));
}

static_assert(DROP_REASON_SLOTS == MNG_DROP_SLOTS && DROP_REASON_NO_RULES == MNG_DROP_NO_RULES,
              "drop slots of the status record");
static_assert(QRULES_PRESENT == MNG_QRULES_PRESENT && QRULES_ABSENT == MNG_QRULES_ABSENT &&
                  QRULES_UNKNOWN == MNG_QRULES_UNKNOWN,
              "queue rule states of the status record");

std::atomic<uint32_t> s_start_time{0}; // when the management service was first set up

// Device counts of the controller's registry.
void count_devices(st_mng_status &st, uint32_t now)
{
    st.dev_registered = server_get_total_dev_nums();
    int n = 0;
    st_srv_dev_view_rec *all = server_get_client_list_buf(&n, SRV_MAX_DEVICES - 1, 1, MNG_KEY_NONE, nullptr);
    for (int i = 0; all && i < n; ++i) {
        const st_srv_dev_view_rec &d = all[i];
        if (d.state == 1)
            ++st.dev_disabled;
        else if (d.state == 2)
            ++st.dev_waiting;
        if (d.last_online_time && d.last_online_time <= now && now - d.last_online_time < MNG_ONLINE_RECENT)
            ++st.dev_online;
    }
    free(all);
}

// Runs on a worker thread (the firewall is asked).
bool h_status(const void *, size_t, body_writer &w)
{
    st_mng_status st;
    memset(&st, 0, sizeof(st));
    uint32_t now = zut_get_cur_timestamp();
    bool agent = zut_sys_is_client_type() != 0;
    st.rec_version = MNG_STATUS_REC_VERSION;
    st.type = agent ? MNG_TYPE_AGENT : MNG_TYPE_CONTROLLER;
    st.started = server_is_init() ? 1 : 0;
    st.start_time = s_start_time.load();
    st.now = now;
    st.host_uptime = zut_get_sys_start_time();
    st.boot_window_len = agent ? 0 : input_get_boot_window();
    st.boot_window = st.boot_window_len && st.host_uptime < st.boot_window_len ? 1 : 0;
    int v4 = QRULES_UNKNOWN, v6 = QRULES_UNKNOWN;
    queue_rules_state(&v4, &v6);
    st.rules_v4 = static_cast<uint8_t>(v4);
    st.rules_v6 = static_cast<uint8_t>(v6);
    st_nf_queue_counts q;
    if (nf_queue_counts(&q) == 0) {
        st.queue_flags = static_cast<uint8_t>(MNG_QUEUE_BOUND | (q.known ? MNG_QUEUE_KNOWN : 0) |
                                              (q.forced ? MNG_QUEUE_FORCED : 0));
        st.queue_loops = static_cast<uint8_t>(q.workers > 255 ? 255 : q.workers);
        st.queue_rcvbuf = q.rcvbuf;
        st.queue_waiting = q.waiting;
        st.queue_dropped = q.queue_dropped;
        st.queue_user_dropped = q.user_dropped;
        st.queue_enobufs = q.enobufs;
    }
    if (!agent && st.started) {
        count_devices(st, now);
        st.rules = server_rule_get_count();
        st.global_action = server_rule_get_global_action() ? 1 : 0;
        st.reg_state = static_cast<uint8_t>(server_register_get_state(nullptr, 0));
        server_register_get_code_config(nullptr, &st.code_period, &st.code_left);
        drop_reason_minute(now, st.drops_minute);
    }
    return w.put(0, &st, sizeof(st));
}

// The handler of every code of the protocol's code table.
struct st_mgt_handler {
    uint32_t code;
    handler_fn run;
};
const st_mgt_handler k_handlers[] = {
    {MNG_LOG_READ, h_log_read},
    {MNG_SYS_VERSION, h_version},
    {MNG_CHECK_STATE, h_nothing},
    {MNG_LOG_SAVE, h_log_save},
    {MNG_CENTER_CONNECT, h_center_connect},
    {MNG_CENTER_STAT, h_center_stat},
    {MNG_CENTER_DEL, h_center_del},
    {MNG_CENTER_UPDATE, h_center_update},
    {MNG_CENTER_REG, h_center_reg},
    {MNG_REGISTER_INFO, h_register_info},
    {MNG_REGISTER_AUTH_CODE, h_register_auth_code},
    {MNG_DEVICE_LIST, h_device_list},
    {MNG_DEVICE_DEL, h_device_del},
    {MNG_DEVICE_STATE, h_device_state},
    {MNG_SERVER_INFO, h_server_info},
    {MNG_DEVICE_ADD, h_device_add},
    {MNG_SERVER_RELOAD, h_server_reload},
    {MNG_REGISTER_STATE, h_register_state},
    {MNG_RULE_SHOW, h_rule_show},
    {MNG_RULE_DEVICE, h_rule_device},
    {MNG_RULE_EDIT, h_rule_edit},
    {MNG_RULE_GLOBAL, h_rule_global},
    {MNG_DEVICE_SUMMARY, h_device_summary},
    {MNG_SERVER_NAME, h_server_name},
    {MNG_SYS_QUIT, h_nothing},
    {MNG_HASH_FIND, h_hash_find},
    {MNG_HASH_FIND6, h_hash_find6},
    {MNG_CENTER_REG_KEY, h_center_reg_key},
    {MNG_STATUS, h_status},
    {MNG_DEVICE_ADD_GROUP, h_device_add_group},
    {MNG_DEVICE_GROUP, h_device_group},
};

handler_fn handler_of(uint32_t code)
{
    for (const st_mgt_handler &h : k_handlers)
        if (h.code == code)
            return h.run;
    return nullptr;
}

// Carries out one request whose header is good. false: status 0xFFFF.
bool dispatch(uint32_t code, const void *req, size_t len, body_writer &w)
{
    const st_mng_code_info *info = mng_code_info(code);
    handler_fn run = info ? handler_of(code) : nullptr;
    if (!run) {
        dev_log_err(LOG_CODE_ERROR, "mng_msg_handle收到未知的消息");
        return false;
    }
    if (len - MNG_HDR_LEN < info->body_size) {
        dev_log_err(LOG_CODE_ERROR, "mng_msg_handle: request %u too short (%zu bytes)", code, len);
        return false;
    }
    return run(req, len, w);
}

// One line of /proc/net/udp or /proc/net/udp6: the local address (an IPv4
// address as ::ffff:a.b.c.d), port and owner. false for a heading or a
// malformed line.
struct proc_udp_sock {
    uint8_t addr[16];
    uint16_t port;
    uint8_t remote_addr[16];
    uint16_t remote_port;
    uint32_t uid;
};

bool hex_value(const char *p, size_t n, uint32_t *out)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        int d;
        char c = p[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// An "ADDRESS:PORT" column of n characters: IPv4 (8 hexadecimal digits,
// as ::ffff:a.b.c.d) or IPv6 (32), the port 4 digits.
bool address_column(const char *col, size_t n, uint8_t addr[16], uint16_t *port)
{
    const char *colon = static_cast<const char *>(memchr(col, ':', n));
    if (!colon)
        return false;
    size_t alen = static_cast<size_t>(colon - col);
    uint32_t p, w;
    if ((alen != 8 && alen != 32) || n - alen - 1 != 4 || !hex_value(colon + 1, 4, &p))
        return false;
    memset(addr, 0, 16);
    if (alen == 8) {
        addr[10] = addr[11] = 0xFF;
        if (!hex_value(col, 8, &w))
            return false;
        memcpy(addr + 12, &w, 4); // the kernel prints the word in the host's order
    } else {
        for (int i = 0; i < 4; ++i) {
            if (!hex_value(col + 8 * i, 8, &w))
                return false;
            memcpy(addr + 4 * i, &w, 4);
        }
    }
    *port = static_cast<uint16_t>(p);
    return true;
}

bool parse_udp_line(const char *line, proc_udp_sock *out)
{
    // sl, local address:port, remote, st, tx:rx, tr:when, retrnsmt, uid.
    const char *col[8];
    size_t len[8];
    const char *p = line;
    for (int i = 0; i < 8; ++i) {
        while (*p == ' ' || *p == '\t')
            ++p;
        col[i] = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            ++p;
        len[i] = static_cast<size_t>(p - col[i]);
        if (!len[i])
            return false;
    }
    uint16_t port = 0, remote_port = 0;
    if (!address_column(col[1], len[1], out->addr, &port) ||
        !address_column(col[2], len[2], out->remote_addr, &remote_port))
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long uid = strtoul(col[7], &end, 10);
    if (end != col[7] + len[7] || errno != 0 || uid > UINT32_MAX)
        return false;
    out->port = port;
    out->remote_port = remote_port;
    out->uid = static_cast<uint32_t>(uid);
    return true;
}

// Calls fn for every socket line of the file. false when it cannot be read.
template <class Fn> bool scan_proc_udp(const char *path, Fn fn)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    char line[k_proc_line_max + 1];
    while (fgets(line, sizeof(line), f)) {
        size_t n = strlen(line);
        if (n && line[n - 1] != '\n' && !feof(f)) {
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            continue; // an overlong line is no socket of ours
        }
        proc_udp_sock s;
        if (parse_udp_line(line, &s))
            fn(s);
    }
    fclose(f);
    return true;
}

bool is_v4_of(const uint8_t a[16], uint32_t addr)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    uint32_t net = htonl(addr);
    return memcmp(a, prefix, 12) == 0 && memcmp(a + 12, &net, 4) == 0;
}

bool is_wildcard(const uint8_t a[16])
{
    static const uint8_t zero[16] = {};
    return memcmp(a, zero, 16) == 0 || is_v4_of(a, 0);
}

} // namespace

extern "C" {

int mng_msg_handle(const void *request, size_t len, void *reply, size_t reply_cap, size_t *body_len)
{
    if (!request || !reply || !body_len || len < MNG_HDR_LEN || reply_cap < MNG_HDR_LEN)
        return -1;
    *body_len = 0;
    if (mng_hdr_verify(request, len, mng_salt()) != 0) {
        dev_log_err(LOG_CODE_ERROR, "hash calc error");
        return -1;
    }
    mng_reply_hdr(reply, request, MNG_STATUS_OK);
    uint32_t code;
    memcpy(&code, static_cast<const uint8_t *>(request) + 4, sizeof(code));
    // The controller's tables exist only once initialisation has finished;
    // the server information says so itself (its record is then not valid).
    if (!server_is_init() && code != MNG_SERVER_INFO && code != MNG_STATUS)
        return -1;
    size_t cap = reply_cap < MNG_UDP_MAX ? reply_cap : MNG_UDP_MAX;
    body_writer w{static_cast<uint8_t *>(reply) + MNG_HDR_LEN, cap - MNG_HDR_LEN};
    // Runs under the event loop's callback: nothing may escape.
    try {
        if (!dispatch(code, request, len, w))
            return -1;
    } catch (...) {
        dev_log_err(LOG_CODE_ERROR, "mng_msg_handle: request %u failed", code);
        return -1;
    }
    *body_len = w.len;
    return 0;
}

int dev_mgt_udp_owner(const char *path, uint32_t addr, uint16_t port, uint32_t *uid)
{
    if (!path || !uid)
        return -1;
    int found = 0;
    uint32_t owner = 0;
    bool differ = false;
    bool read = scan_proc_udp(path, [&](const proc_udp_sock &s) {
        if (s.port != port || !(is_v4_of(s.addr, addr) || is_wildcard(s.addr)))
            return;
        if (found && s.uid != owner)
            differ = true;
        owner = s.uid;
        found = 1;
    });
    if (!read || !found || differ)
        return -1;
    *uid = owner;
    return 0;
}

int dev_mgt_sender_is_root(uint32_t addr, uint16_t port)
{
    (void)addr; // every socket on the port counts, whatever its address
    // A socket a console opened for us is connected to us. A port that
    // holds anything else, or more than that socket, may have been shared
    // with the sender (SO_REUSEADDR needs no common owner): refused.
    uint16_t service = mgt()->port.load();
    uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    auto console_of_root = [&](uint32_t uid, uint16_t rport, const uint8_t raddr[16]) {
        return uid == 0 && rport == service && memcmp(raddr, loopback, 16) == 0;
    };
    st_sock_owner owners[k_owner_cap];
    size_t n = 0;
    if (sock_udp_port_owners(port, owners, k_owner_cap, &n) == 0)
        return n == 1 && console_of_root(owners[0].uid, owners[0].remote_port, owners[0].remote_addr) ? 1 : 0;
    // Without socket diagnostics in the kernel: both tables of /proc.
    size_t found = 0;
    bool ok = true;
    for (const char *path : {k_proc_net_udp, k_proc_net_udp6})
        scan_proc_udp(path, [&](const proc_udp_sock &s) {
            if (s.port != port)
                return;
            ++found;
            ok = ok && console_of_root(s.uid, s.remote_port, s.remote_addr);
        });
    return found == 1 && ok ? 1 : 0;
}

int dev_mgt_bind_endpoints(char *err, size_t err_size)
{
    std::lock_guard<std::mutex> ctl(s_ctl_mutex);
    std::string why;
    if (bind_endpoints(mgt(), why))
        return 0;
    if (err && err_size)
        snprintf(err, err_size, "%s", why.c_str());
    return -1;
}

void dev_mgt_set_port(uint16_t port)
{
    std::lock_guard<std::mutex> g(s_ctl_mutex);
    mgt()->want_port = port;
}

void dev_mgt_set_unix_path(const char *path)
{
    std::lock_guard<std::mutex> g(s_ctl_mutex);
    mgt()->want_path = path ? path : "";
}

void dev_mgt_set_limits(uint32_t report_ms, uint32_t max_age_ms)
{
    std::lock_guard<std::mutex> g(s_ctl_mutex);
    mgt()->report_ms = report_ms ? report_ms : k_default_report_ms;
    mgt()->max_age_ms = max_age_ms ? max_age_ms : k_default_max_age_ms;
}

uint16_t dev_mgt_get_port(void)
{
    return mgt()->port.load();
}

uint64_t dev_mgt_refused_total(void)
{
    return g_refused_total.load(std::memory_order_relaxed);
}

int dev_mgt_is_running(void)
{
    st_mgt_svc *svc = mgt();
    std::lock_guard<std::mutex> g(svc->m);
    return svc->state == k_running;
}

int dev_mgt_init(void)
{
    if (log_init_buffer() != 0) {
        printf("alloc log buffer failed.\n");
        return -1;
    }
    uint32_t unset = 0;
    s_start_time.compare_exchange_strong(unset, zut_get_cur_timestamp());
    std::lock_guard<std::mutex> ctl(s_ctl_mutex);
    st_mgt_svc *svc = mgt();
    if (svc->thread.joinable() || svc->stat_thread.joinable()) {
        dev_log_set_mod_init(1);
        return 0;
    }
    // Without its management endpoint the daemon does not run: a stranger
    // holding it would otherwise hear the console's requests.
    std::string why;
    if (!bind_endpoints(svc, why)) {
        dev_log_set_mod_init(1);
        dev_log_err(LOG_CODE_ERROR, "%s", why.c_str());
        fprintf(stderr, "%s\n", why.c_str());
        return -1;
    }
    if (!svc->rcv)
        svc->rcv = static_cast<uint8_t *>(malloc(k_rcv_size));
    if (!svc->reply)
        svc->reply = static_cast<uint8_t *>(malloc(MNG_UDP_MAX));
    if (!svc->rcv || !svc->reply) {
        close_endpoints(svc);
        return -1;
    }
    st_filter_stat today{}, yesterday{};
    if (server_load_stat_info_from_disk(&today, &yesterday) == 0)
        dev_srv_set_state(&today, &yesterday);

    report_state(svc, k_starting);
    svc->stat_arg.stop.store(0);
    try {
        svc->thread = std::thread(mng_task_cb, svc);
        svc->stat_thread = std::thread(mng_timer_cb, &svc->stat_arg);
    } catch (...) {
        dev_log_err(LOG_CODE_ERROR, "management service: thread not started");
    }
    bool running;
    {
        // The service reports once it serves or has given up.
        std::unique_lock<std::mutex> lk(svc->m);
        svc->cv.wait_for(lk, k_start_wait, [svc] { return svc->state != k_starting; });
        running = svc->state == k_running;
    }
    dev_log_set_mod_init(1);
    return running ? 0 : -1;
}

void dev_mgt_stop(void)
{
    std::lock_guard<std::mutex> ctl(s_ctl_mutex);
    st_mgt_svc *svc = mgt();
    if (svc->thread.joinable()) {
        {
            std::unique_lock<std::mutex> lk(svc->m);
            svc->cv.wait_for(lk, k_start_wait, [svc] { return svc->state != k_starting; });
            if (svc->state == k_running)
                uv_async_send(&svc->wake);
        }
        svc->thread.join();
    }
    if (svc->stat_thread.joinable()) {
        {
            std::lock_guard<std::mutex> g(svc->m);
            svc->stat_arg.stop.store(1);
        }
        svc->cv.notify_all();
        svc->stat_thread.join();
    }
    close_endpoints(svc);
    report_state(svc, k_idle);
}

void dev_mgt_release(void)
{
    std::lock_guard<std::mutex> ctl(s_ctl_mutex);
    // The management and statistics threads read and write the rings for
    // the daemon's life: they go only once both threads have ended.
    if (mgt()->thread.joinable() || mgt()->stat_thread.joinable())
        return;
    log_release_buffer();
}

} // extern "C"

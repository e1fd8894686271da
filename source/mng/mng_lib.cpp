/*
 * Talks to the daemon's management endpoint: typed calls fill a fixed request body, exchange puts
 * a header in front of it, and cmd_snd does the round trip. cmd_snd picks the wait for the
 * request's code, then opens either the local datagram socket or, when an address was set, a UDP
 * socket. It refuses endpoints not owned by root, seals the header with mng_salt(), sends, and
 * waits for a reply that mng_reply_accept takes as the answer. Endpoint addresses, wait limits and
 * the last error are file-wide state: setters must run before the calls they should affect, and
 * after a -1 mng_last_error gives the cause.
 */
#include "mng_lib.h"

#include "sock_owner.h"
#include "zut.h"
#include "zut_i18n.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Endpoint from the command line; when set, it wins over the default address and brings its own
// port.
char s_sz_cmd_remote_addr[64];
uint16_t s_cmd_remote_port;
char s_sz_default_addr[64];      // empty: the default endpoint is the local socket
uint16_t s_default_port = MNG_DEFAULT_PORT;
char s_sz_unix_path[256];        // empty: mng_unix_path()
// Wait limits for quick, ordinary and slow codes; mng_code_wait_ms picks one for each request.
int s_wait_short_ms = MNG_WAIT_SHORT_MS;
int s_wait_long_ms = MNG_WAIT_LONG_MS;
int s_wait_slow_ms = MNG_WAIT_SLOW_MS;
// Cause of the last failure. cmd_snd overwrites it on every call, so a call that got an answer
// leaves MNG_ERR_NONE even when the daemon's result was a failure.
int s_last_error = MNG_ERR_NONE;
// Filled by udp_init, then used both for connecting and for the owner check after the reply.
sockaddr_in s_mng_udp_server_addr;

// Owners recorded per port check; when more owners than this exist, they cannot all be checked,
// and the endpoint counts as untrusted.
constexpr size_t k_owner_cap = 16;

int64_t now_ms()
{
    // Monotonic, so deadlines do not move when the wall clock is set: 12 s and 345678901 ns give
    // 12345 ms.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void copy_text(char *dst, size_t cap, const char *src)
{
    if (!dst || cap == 0)
        return;
    // Cuts the text to cap - 1 characters; a null source gives an empty text.
    snprintf(dst, cap, "%s", src ? src : "");
}

int errno_error(int e)
{
    // ENOENT and ECONNREFUSED mean no socket or nobody reading it; EAGAIN and ETIMEDOUT count as a
    // busy daemon.
    switch (e) {
    case ENOENT:
    case ECONNREFUSED:
        return MNG_ERR_NOT_RUNNING;
    case EACCES:
    case EPERM:
        return MNG_ERR_ACCESS;
    case EAGAIN:
    case ETIMEDOUT:
        return MNG_ERR_BUSY;
    default:
        return MNG_ERR_LOCAL;
    }
}

// The local socket may be used only when root alone can have made it: a
// directory of root's that nobody else may write, and root's socket in it.
int unix_endpoint_check(const char *path)
{
    // A path with no slash, or whose last slash is its first character, has no directory to check
    // and is refused.
    const char *slash = strrchr(path, '/');
    if (!slash || slash == path)
        return MNG_ERR_LOCAL;
    char dir[sizeof(s_sz_unix_path)];
    // The directory is the path up to its last slash: "/run/x/mng.sock" gives "/run/x".
    snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(slash - path), path);
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the directory or the socket
    // fails the type test.
    if (lstat(dir, &st) != 0)
        return errno_error(errno);
    // 022 covers the group and other write bits.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
        return MNG_ERR_UNTRUSTED;
    if (lstat(path, &st) != 0)
        return errno_error(errno);
    if (!S_ISSOCK(st.st_mode) || st.st_uid != 0)
        return MNG_ERR_UNTRUSTED;
    return MNG_ERR_NONE;
}

// An explicit UDP endpoint is used only on this host's loopback and only
// when every socket bound to its port is root's.
int udp_endpoint_check(const sockaddr_in &to)
{
    if ((ntohl(to.sin_addr.s_addr) >> 24) != 127)
        return MNG_ERR_UNTRUSTED;
    st_sock_owner owners[k_owner_cap];
    size_t n = 0;
    if (sock_udp_port_owners(ntohs(to.sin_port), owners, k_owner_cap, &n) != 0)
        return MNG_ERR_LOCAL;
    // No socket on the port means nobody can answer.
    if (n == 0)
        return MNG_ERR_NOT_RUNNING;
    // The helper found more owners than it could store, so not all of them can be checked.
    if (n > k_owner_cap)
        return MNG_ERR_UNTRUSTED;
    for (size_t i = 0; i < n; ++i)
        if (owners[i].uid != 0)
            return MNG_ERR_UNTRUSTED;
    return MNG_ERR_NONE;
}

bool use_udp()
{
    // Setting either address switches every request to UDP.
    return s_sz_cmd_remote_addr[0] || s_sz_default_addr[0];
}

// Waits for the reply to request on the connected socket fd until
// deadline: MNG_ERR_NONE with the body taken, or the error. On the local
// socket only a datagram the kernel says root sent counts.
int receive_reply(int fd, bool local, const void *request, uint8_t *buf, int64_t deadline, void *out,
                  size_t out_cap, size_t *got)
{
    for (;;) {
        // The time left is computed anew on each pass, so retries after EINTR or a foreign
        // datagram never extend the deadline.
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return MNG_ERR_BUSY;
        pollfd p = {fd, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr == 0)
            return MNG_ERR_BUSY;
        if (pr < 0)
            return MNG_ERR_LOCAL;
        // The datagram is read into buf, up to MNG_BUF_SIZE bytes.
        iovec iov = {buf, MNG_BUF_SIZE};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
        msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        // Credentials are asked for only on the local socket, where open_endpoint set SO_PASSCRED.
        mh.msg_control = local ? ctl : nullptr;
        mh.msg_controllen = local ? sizeof(ctl) : 0;
        ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            // EAGAIN is retried as well, and the deadline still bounds the loop.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno_error(errno);
        }
        if (local) {
            const ucred *cred = nullptr;
            for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
                    cred = reinterpret_cast<const ucred *>(CMSG_DATA(c));
            // A datagram without credentials, or sent by anyone but uid 0, is ignored and the wait
            // goes on.
            if (!cred || cred->uid != 0)
                continue;
        }
        // mng_reply_accept also gets the request, so it can tell this request's answer from
        // others.
        int a = mng_reply_accept(request, buf, static_cast<size_t>(n), out, out_cap, got);
        if (a == 1)
            continue; // not the reply to this request
        if (a == 0)
            return MNG_ERR_NONE;
        // A refusal says status 0xFFFF; anything else is a reply that does
        // not fit its request.
        uint16_t status = 0;
        // The status is read from bytes 2 and 3 in host order, and stays 0 for a reply shorter
        // than 4 bytes.
        if (n >= 4)
            memcpy(&status, buf + 2, 2);
        if (status == MNG_STATUS_BAD_HDR)
            return MNG_ERR_SALT;
        return status != MNG_STATUS_OK ? MNG_ERR_REFUSED : MNG_ERR_REPLY;
    }
}

// Opens and connects the socket of the endpoint in use: the local socket
// unless an address was given. MNG_ERR_NONE with *fd, or the error.
int open_endpoint(int *fd, bool *local)
{
    *local = !use_udp();
    // For UDP, udp_init fills s_mng_udp_server_addr, the port owners are checked, and connect
    // makes the socket take datagrams only from that peer.
    if (!*local) {
        if (udp_init(fd) != 0)
            return MNG_ERR_LOCAL;
        int e = udp_endpoint_check(s_mng_udp_server_addr);
        if (e == MNG_ERR_NONE &&
            connect(*fd, reinterpret_cast<sockaddr *>(&s_mng_udp_server_addr), sizeof(s_mng_udp_server_addr)) != 0)
            e = errno_error(errno);
        // On a failed check the socket stays open in *fd, and cmd_snd closes it.
        return e;
    }
    char path[sizeof(s_sz_unix_path)];
    // A path set by mng_set_unix_path wins over mng_unix_path().
    if (s_sz_unix_path[0])
        copy_text(path, sizeof(path), s_sz_unix_path);
    else if (mng_unix_path(path, sizeof(path)) != 0)
        return MNG_ERR_LOCAL;
    int e = unix_endpoint_check(path);
    if (e != MNG_ERR_NONE)
        return e;
    sockaddr_un to;
    memset(&to, 0, sizeof(to));
    to.sun_family = AF_UNIX;
    // sun_path must leave room for the null the memset put there, so a path of sizeof(sun_path)
    // characters or more is refused.
    if (strlen(path) >= sizeof(to.sun_path))
        return MNG_ERR_LOCAL;
    memcpy(to.sun_path, path, strlen(path));
    *fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*fd < 0)
        return MNG_ERR_LOCAL;
    // An address of our own (the kernel picks one) for the answer, and the
    // sender's credentials on every datagram that comes.
    int on = 1;
    sockaddr_un me;
    memset(&me, 0, sizeof(me));
    me.sun_family = AF_UNIX;
    // An early return here leaves *fd open, and cmd_snd closes it.
    if (setsockopt(*fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        bind(*fd, reinterpret_cast<sockaddr *>(&me), sizeof(sa_family_t)) != 0)
        return MNG_ERR_LOCAL;
    if (connect(*fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0)
        return errno_error(errno);
    return MNG_ERR_NONE;
}

// A text into its request field: false (and the reason set) when it does
// not fit; a text is never cut.
template <size_t N> bool put_field(char (&field)[N], const char *text)
{
    size_t n = text ? strlen(text) : 0;
    // The text must leave one zero byte from the caller's memset: with N of 64, 63 characters fit
    // and 64 fail.
    if (n >= N) {
        s_last_error = MNG_ERR_TOO_LONG;
        return false;
    }
    if (n)
        memcpy(field, text, n);
    return true;
}

// An answer that came but does not parse: -1.
int reply_unfit()
{
    s_last_error = MNG_ERR_REPLY;
    return -1;
}

// Fixed request of header plus body; the reply body goes to out.
int exchange(uint32_t code, const void *body, size_t body_len, void *out, int out_cap, int *out_len)
{
    uint8_t req[MNG_HDR_LEN + 512];
    // Bodies up to 512 bytes; a longer one fails before anything is sent.
    if (body_len > sizeof(req) - MNG_HDR_LEN) {
        s_last_error = MNG_ERR_LOCAL;
        return -1;
    }
    memset(req, 0, sizeof(req));
    mng_hdr_init(req, code);
    if (body_len)
        memcpy(req + MNG_HDR_LEN, body, body_len);
    // cmd_snd seals the header and does the round trip.
    return cmd_snd(req, static_cast<int>(MNG_HDR_LEN + body_len), out, out_cap, out_len);
}

// Exchanges whose reply body carries nothing the caller needs (at most
// 256 bytes).
int exchange_ack(uint32_t code, const void *body, size_t body_len)
{
    // The reply body is read into a buffer that is then dropped.
    uint8_t out[256];
    int len = 0;
    return exchange(code, body, body_len, out, sizeof(out), &len);
}

// Exchanges whose reply (at most cap bytes) is one result word: 0 and the
// word in *result, or -1.
int exchange_word(uint32_t code, const void *body, size_t body_len, int32_t *result, size_t cap = 256)
{
    uint8_t out[1024];
    int len = 0;
    // A cap above the 1024-byte buffer fails without sending a request.
    if (cap > sizeof(out) || exchange(code, body, body_len, out, static_cast<int>(cap), &len) != 0)
        return -1;
    if (mng_parse_result(out, static_cast<size_t>(len), result) != 0) {
        s_last_error = MNG_ERR_REPLY;
        return -1;
    }
    return 0;
}

// Exchanges whose reply is one result word: failure unless it is 0.
int exchange_result(uint32_t code, const void *body, size_t body_len)
{
    int32_t result;
    // A failed exchange and a non-zero result both give -1; in the second case mng_last_error is
    // MNG_ERR_NONE.
    return exchange_word(code, body, body_len, &result) == 0 && result == 0 ? 0 : -1;
}

// Exchanges whose reply is a result word and a text: the text to message,
// the word returned; -1 and fail_text when no such reply came.
int exchange_result_msg(uint32_t code, const void *body, size_t body_len, char *message, size_t cap,
                        const char *fail_text)
{
    uint8_t out[1024];
    int len = 0;
    st_mng_result_msg_rsp r;
    // On success the daemon's result word is returned as it stands, so a caller uses
    // mng_last_error to tell whether the exchange itself failed.
    if (exchange(code, body, body_len, out, sizeof(out), &len) != 0) {
        copy_text(message, cap, fail_text);
        return -1;
    }
    if (mng_parse_result_msg_rsp(out, static_cast<size_t>(len), &r) != 0) {
        s_last_error = MNG_ERR_REPLY;
        copy_text(message, cap, fail_text);
        return -1;
    }
    copy_text(message, cap, r.msg);
    return r.result;
}

// Exchanges whose reply is one record of T, parsed into *out (the raw
// reply lives on the heap: the records are large).
template <class T> int exchange_record(uint32_t code, int (*parse)(const void *, size_t, T *), T *out)
{
    if (!out)
        return -1;
    // The reply may be at most sizeof(T) bytes, the size of the parsed record.
    void *raw = malloc(sizeof(T));
    if (!raw)
        return -1;
    int len = 0;
    int rc = exchange(code, nullptr, 0, raw, sizeof(T), &len);
    if (rc == 0 && parse(raw, static_cast<size_t>(len), out) != 0) {
        s_last_error = MNG_ERR_REPLY;
        rc = -1;
    }
    free(raw);
    return rc;
}

} // namespace

// An empty address falls back to the default endpoint, and to the local socket when that is empty
// too.
void mng_set_remote_addr(const char *addr, uint16_t port)
{
    copy_text(s_sz_cmd_remote_addr, sizeof(s_sz_cmd_remote_addr), addr);
    s_cmd_remote_port = port;
}

void mng_set_default_remote(const char *addr, uint16_t port)
{
    copy_text(s_sz_default_addr, sizeof(s_sz_default_addr), addr);
    // Port 0 means MNG_DEFAULT_PORT.
    s_default_port = port ? port : MNG_DEFAULT_PORT;
}

void mng_set_unix_path(const char *path)
{
    // An empty path returns to mng_unix_path().
    copy_text(s_sz_unix_path, sizeof(s_sz_unix_path), path);
}

void mng_set_wait_limits(int short_ms, int long_ms)
{
    // A limit of 0 or less restores the built-in value.
    s_wait_short_ms = short_ms > 0 ? short_ms : MNG_WAIT_SHORT_MS;
    s_wait_long_ms = long_ms > 0 ? long_ms : MNG_WAIT_LONG_MS;
}

void mng_set_slow_wait(int ms)
{
    s_wait_slow_ms = ms > 0 ? ms : MNG_WAIT_SLOW_MS;
}

int mng_last_error(void)
{
    return s_last_error;
}

void mng_clear_error(void)
{
    s_last_error = MNG_ERR_NONE;
}

// N_ only marks the texts, which come back untranslated; cmd_print_text translates them when they
// are printed.
const char *mng_error_text(int err)
{
    switch (err) {
    case MNG_ERR_NONE: return "";
    case MNG_ERR_NOT_RUNNING: return MNG_NOT_STARTED_TEXT;
    case MNG_ERR_BUSY: return N_("The daemon did not answer in time: it is busy. Try again.");
    case MNG_ERR_UNTRUSTED: return N_("The management endpoint is not root's alone; the console does not use it.");
    case MNG_ERR_ACCESS: return N_("Only root may reach the daemon: run do-dur as root.");
    case MNG_ERR_REFUSED: return N_("The daemon refused the request.");
    case MNG_ERR_REPLY: return N_("The daemon's answer does not fit the request.");
    case MNG_ERR_TOO_LONG: return N_("A text is longer than its field.");
    case MNG_ERR_SALT:
        return N_("The daemon refused the request header: mng_salt in keys.conf differs from the daemon's "
                  "(restart the daemon after changing keys.conf).");
    default: return N_("The request could not be sent.");
    }
}

int udp_init(int *fd)
{
    if (!fd)
        return -1;
    memset(&s_mng_udp_server_addr, 0, sizeof(s_mng_udp_server_addr));
    s_mng_udp_server_addr.sin_family = AF_INET;
    // The command-line address brings its own port, otherwise the default port is used; a port of
    // 0 falls back to MNG_DEFAULT_PORT.
    uint16_t port = s_sz_cmd_remote_addr[0] ? s_cmd_remote_port : s_default_port;
    s_mng_udp_server_addr.sin_port = htons(port ? port : MNG_DEFAULT_PORT);
    const char *addr = s_sz_cmd_remote_addr[0] ? s_sz_cmd_remote_addr
                       : s_sz_default_addr[0]  ? s_sz_default_addr
                                               : MNG_DEFAULT_ADDR;
    // Only a numeric IPv4 address is accepted; a host name fails here.
    if (inet_pton(AF_INET, addr, &s_mng_udp_server_addr.sin_addr) != 1)
        return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    *fd = s;
    return 0;
}

void udp_release(int fd)
{
    if (fd > 0)
        close(fd);
}

int mng_code_wait_ms(uint32_t code)
{
    const st_mng_code_info *info = mng_code_info(code);
    // Codes without an entry get the long wait; QUICK is tested before SLOW.
    return !info                           ? s_wait_long_ms
           : (info->flags & MNG_CODE_QUICK) ? s_wait_short_ms
           : (info->flags & MNG_CODE_SLOW)  ? s_wait_slow_ms
                                            : s_wait_long_ms;
}

int cmd_snd(void *request, int request_len, void *out, int out_cap, int *out_len)
{
    // Set first, so every early return reports MNG_ERR_LOCAL.
    s_last_error = MNG_ERR_LOCAL;
    if (!request || request_len < MNG_HDR_LEN || out_cap < 0)
        return -1;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, MNG_BUF_SIZE));
    if (!buf)
        return -1;
    uint32_t code;
    // The request code sits in bytes 4 to 7 and is read in host order.
    memcpy(&code, static_cast<uint8_t *>(request) + 4, 4);
    int wait_ms = mng_code_wait_ms(code);
    // The deadline is counted from before the endpoint opens, so opening, sending and waiting all
    // use up the same time.
    int64_t deadline = now_ms() + wait_ms;
    int fd = -1;
    bool local = true;
    size_t got = 0;
    int e = open_endpoint(&fd, &local);
    // Sealing comes after the endpoint opens and before the send; a header the daemon refuses
    // comes back as MNG_ERR_SALT through receive_reply.
    if (e == MNG_ERR_NONE && mng_hdr_seal(request, mng_salt()) != 0)
        e = MNG_ERR_LOCAL;
    if (e == MNG_ERR_NONE) {
        // A full queue of the daemon's socket holds the sender until the
        // daemon reads: that wait counts against the time limit too.
        timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
        // 2500 ms gives 2 s and 500000 µs.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        // MSG_NOSIGNAL keeps a broken endpoint from raising SIGPIPE.
        ssize_t sent = send(fd, request, static_cast<size_t>(request_len), MSG_NOSIGNAL);
        // A short send counts as a local error.
        if (sent != request_len)
            e = sent < 0 ? errno_error(errno) : MNG_ERR_LOCAL;
    }
    if (e == MNG_ERR_NONE)
        e = receive_reply(fd, local, request, buf, deadline, out, static_cast<size_t>(out_cap), &got);
    // The port of a UDP endpoint must still be root's alone when its answer
    // has come.
    if (e == MNG_ERR_NONE && !local && udp_endpoint_check(s_mng_udp_server_addr) != MNG_ERR_NONE)
        e = MNG_ERR_UNTRUSTED;
    // The socket is closed on every path, also when open_endpoint failed after creating it.
    if (fd >= 0)
        close(fd);
    free(buf);
    s_last_error = e;
    if (e != MNG_ERR_NONE)
        return -1;
    // out_len is written only on success.
    if (out_len)
        *out_len = static_cast<int>(got);
    return 0;
}

int cmd_get_log(int ring, int code_filter, int skip, void *out, int out_cap, int *out_len)
{
    st_mng_log_read_req b = {ring, code_filter, skip};
    return exchange(MNG_LOG_READ, &b, sizeof(b), out, out_cap, out_len);
}

int mng_get_err_log(int skip, void *out, int cap, int *len) { return cmd_get_log(LOG_RING_ERROR, 0, skip, out, cap, len); }
int mng_get_info_log(int skip, void *out, int cap, int *len) { return cmd_get_log(LOG_RING_INFO, 0, skip, out, cap, len); }
int mng_get_in_acl(int skip, void *out, int cap, int *len) { return cmd_get_log(LOG_RING_INFO, 1, skip, out, cap, len); }
int mng_get_out_acl(int skip, void *out, int cap, int *len) { return cmd_get_log(LOG_RING_INFO, 2, skip, out, cap, len); }
int mng_get_hashmap_log(int skip, void *out, int cap, int *len) { return cmd_get_log(LOG_RING_INFO, 6, skip, out, cap, len); }

namespace {

int save_log(int ring, const char *path, uint32_t *count)
{
    st_mng_log_save_req b;
    memset(&b, 0, sizeof(b));
    // The path must fit its field along with a null, else MNG_ERR_TOO_LONG.
    if (!path || strlen(path) >= sizeof(b.path)) {
        s_last_error = MNG_ERR_TOO_LONG;
        return -1;
    }
    b.ring = ring;
    memcpy(b.path, path, strlen(path));
    int n = 0;
    // No reply body is kept; *count gets the reply length that cmd_snd reports.
    if (exchange(MNG_LOG_SAVE, &b, sizeof(b), nullptr, 0, &n) != 0)
        return -1;
    if (count)
        *count = static_cast<uint32_t>(n);
    return 0;
}

} // namespace

int mng_save_err_log(const char *path, uint32_t *count) { return save_log(LOG_RING_ERROR, path, count); }
int mng_save_acl_in_log(const char *path, uint32_t *count) { return save_log(LOG_RING_FILTER, path, count); }

int mng_sys_version_get(char *version, char *uuid, char *finger, char *pubkey)
{
    uint8_t out[1024];
    int len = 0;
    // om_cmd_main's probe: a daemon that cannot answer this fails every console command.
    if (exchange(MNG_SYS_VERSION, nullptr, 0, out, sizeof(out), &len) != 0)
        return -1;
    if (mng_parse_version_rsp(out, static_cast<size_t>(len), version, uuid, finger, pubkey) != 0)
        return reply_unfit();
    return 0;
}

int mng_check_voderiv_state(void)
{
    return exchange_ack(MNG_CHECK_STATE, nullptr, 0);
}

int mng_center_connect(int slot)
{
    return mng_center_connect_msg(slot, nullptr, 0);
}

int mng_center_connect_msg(int slot, char *message, size_t cap)
{
    // message is cleared first, so it stays empty when the exchange fails.
    copy_text(message, cap, "");
    st_mng_word_req b = {slot};
    uint8_t out[256];
    int len = 0;
    st_mng_center_connect_rsp r;
    if (exchange(MNG_CENTER_CONNECT, &b, sizeof(b), out, sizeof(out), &len) != 0)
        return -1;
    if (mng_parse_center_connect_rsp(out, static_cast<size_t>(len), &r) != 0)
        return reply_unfit();
    copy_text(message, cap, r.msg);
    // Only result 0 is success; the daemon's message is kept either way.
    return r.result == 0 ? 0 : -1;
}

int mng_center_get_stats(st_dev_center_tbl *out)
{
    return exchange_record(MNG_CENTER_STAT, dev_center_tbl_parse, out);
}

int mng_center_del(int slot)
{
    st_mng_word_req b = {slot};
    return exchange_result(MNG_CENTER_DEL, &b, sizeof(b));
}

int mng_center_update(int slot, const char *host, int port)
{
    st_mng_center_update_req b;
    memset(&b, 0, sizeof(b));
    b.slot = slot;
    b.port = port;
    if (!put_field(b.host, host))
        return -1;
    return exchange_result(MNG_CENTER_UPDATE, &b, sizeof(b));
}

int mng_center_register(const char *auth_code, const char *device_name, const char *host, uint16_t port,
                        char *message, size_t msg_cap, int *slot)
{
    return mng_center_register_key(auth_code, device_name, host, port, nullptr, message, msg_cap, slot);
}

int mng_center_register_key(const char *auth_code, const char *device_name, const char *host, uint16_t port,
                            const char *key_finger, char *message, size_t msg_cap, int *slot)
{
    st_mng_center_reg_key_req k;
    memset(&k, 0, sizeof(k));
    st_mng_center_reg_req &b = k.reg;
    // A null or empty fingerprint selects the request without a key.
    bool keyed = key_finger && key_finger[0];
    // All fields are checked before anything is sent; a text that does not fit puts the TOO_LONG
    // text in message.
    if (!put_field(b.auth_code, auth_code) || !put_field(b.host, host) || !put_field(b.dev_name, device_name) ||
        (keyed && !put_field(k.key_finger, key_finger))) {
        copy_text(message, msg_cap, mng_error_text(MNG_ERR_TOO_LONG));
        return -1;
    }
    b.port = port;
    uint8_t out[1024];
    int len = 0;
    st_mng_center_reg_rsp r;
    // Without a fingerprint the first request of code 10, which daemons of
    // every build take.
    int rc = keyed ? exchange(MNG_CENTER_REG_KEY, &k, sizeof(k), out, sizeof(out), &len)
                   : exchange(MNG_CENTER_REG, &b, sizeof(b), out, sizeof(out), &len);
    if (rc != 0) {
        // Any failed exchange puts the same fixed text in message; mng_last_error keeps the real
        // cause.
        copy_text(message, msg_cap, N_("服务请求超时"));
        return -1;
    }
    if (mng_parse_center_reg_rsp(out, static_cast<size_t>(len), &r) != 0) {
        copy_text(message, msg_cap, N_("服务请求超时"));
        return reply_unfit();
    }
    copy_text(message, msg_cap, r.msg);
    if (slot)
        *slot = r.slot;
    // The daemon's result word is returned as it stands.
    return r.result;
}

int mng_register_get_info(st_mng_reg_info *out)
{
    uint8_t buf[4096];
    int len = 0;
    if (!out || exchange(MNG_REGISTER_INFO, nullptr, 0, buf, sizeof(buf), &len) != 0)
        return -1;
    // The parser's return is passed on, and a parse failure does not set the last error.
    return mng_parse_reg_info(buf, static_cast<size_t>(len), out);
}

int mng_register_set_auth_code(const char *code, int interval)
{
    st_mng_auth_code_req b;
    memset(&b, 0, sizeof(b));
    if (!put_field(b.code, code))
        return -1;
    b.interval = interval;
    int32_t result;
    // The reply to this code may take up to 1024 bytes.
    return exchange_word(MNG_REGISTER_AUTH_CODE, &b, sizeof(b), &result, 1024) == 0 ? result : -1;
}

int mng_device_get_info(void *out, int *cap_len, int max, int start, int key_type, const char *key)
{
    // *cap_len is the capacity on entry and the reply length on return.
    if (!out || !cap_len || *cap_len < 0)
        return -1;
    st_mng_dev_list_req b;
    memset(&b, 0, sizeof(b));
    b.max_count = max;
    b.start_id = start;
    b.key_type = key_type;
    if (!put_field(b.key, key))
        return -1;
    int len = 0;
    if (exchange(MNG_DEVICE_LIST, &b, sizeof(b), out, *cap_len, &len) != 0)
        return -1;
    *cap_len = len;
    return 0;
}

int mng_device_get_all_summary(void *out, int *cap_len)
{
    if (!out || !cap_len || *cap_len < 0)
        return -1;
    int len = 0;
    if (exchange(MNG_DEVICE_SUMMARY, nullptr, 0, out, *cap_len, &len) != 0)
        return -1;
    *cap_len = len;
    return 0;
}

int mng_device_del_by_id(int id)
{
    st_mng_word_req b = {id};
    return exchange_result(MNG_DEVICE_DEL, &b, sizeof(b));
}

int mng_device_update_state(int id, int state)
{
    st_mng_dev_state_req b = {id, state};
    return exchange_result(MNG_DEVICE_STATE, &b, sizeof(b));
}

int mng_device_add_only(int *id, char *uid, char *message, size_t message_cap)
{
    if (id)
        *id = 0;
    uint8_t out[1024];
    int len = 0;
    st_mng_dev_add_rsp r;
    if (exchange(MNG_DEVICE_ADD, nullptr, 0, out, sizeof(out), &len) != 0)
        return -1;
    if (mng_parse_dev_add_rsp(out, static_cast<size_t>(len), &r) != 0)
        return reply_unfit();
    if (id)
        *id = r.dev_id;
    // uid receives sizeof(r.uid) bytes, so the caller's buffer must hold that many.
    if (uid)
        memcpy(uid, r.uid, sizeof(r.uid));
    // message is written only when message_cap reaches sizeof(r.msg).
    if (message && message_cap >= sizeof(r.msg))
        copy_text(message, message_cap, r.msg);
    // Success means a non-zero device id.
    return r.dev_id != 0 ? 0 : -1;
}

int mng_device_add_in_group(int group, int *id, char *uid, int *group_out, char *message, size_t message_cap)
{
    if (id)
        *id = 0;
    uint8_t out[1024];
    int len = 0;
    st_mng_dev_add_group_req q = {group};
    st_mng_dev_add_group_rsp r;
    if (exchange(MNG_DEVICE_ADD_GROUP, &q, sizeof(q), out, sizeof(out), &len) != 0)
        return -1;
    if (mng_parse_dev_add_group_rsp(out, static_cast<size_t>(len), &r) != 0)
        return reply_unfit();
    if (id)
        *id = r.dev_id;
    if (uid)
        memcpy(uid, r.uid, sizeof(r.uid));
    if (group_out)
        *group_out = r.group;
    if (message && message_cap >= sizeof(r.msg))
        copy_text(message, message_cap, r.msg);
    return r.dev_id != 0 ? 0 : -1;
}

int mng_device_set_group(int id, int group)
{
    st_mng_dev_group_req b = {id, group};
    return exchange_result(MNG_DEVICE_GROUP, &b, sizeof(b));
}

int mng_server_get_info(st_mng_server_info *out)
{
    return exchange_record(MNG_SERVER_INFO, mng_parse_server_info, out);
}

int mng_server_reload(char *message, size_t cap)
{
    return exchange_result_msg(MNG_SERVER_RELOAD, nullptr, 0, message, cap, "ipc error");
}

int mng_server_register_set_state(int state)
{
    st_mng_word_req b = {state};
    int32_t result;
    // The daemon's result word is returned, or -1 when no usable answer came.
    return exchange_word(MNG_REGISTER_STATE, &b, sizeof(b), &result) == 0 ? result : -1;
}

int mng_server_update_ini_info(uint16_t a, uint16_t b, const char *name)
{
    st_mng_server_name_req r;
    memset(&r, 0, sizeof(r));
    if (!put_field(r.name, name))
        return -1;
    r.a = a;
    r.b = b;
    return exchange_ack(MNG_SERVER_NAME, &r, sizeof(r));
}

int mng_rule_show_info(int rule_id, int page, int json, char *out, size_t cap)
{
    if (!out || cap == 0)
        return -1;
    // out starts empty, so it stays empty on any failure.
    out[0] = 0;
    st_mng_rule_show_req b = {json, rule_id, page};
    uint8_t *raw = static_cast<uint8_t *>(malloc(MNG_BUF_SIZE));
    if (!raw)
        return -1;
    int len = 0;
    int32_t result = -1;
    if (exchange(MNG_RULE_SHOW, &b, sizeof(b), raw, MNG_BUF_SIZE, &len) != 0) {
        free(raw);
        return -1;
    }
    if (mng_parse_result(raw, static_cast<size_t>(len), &result) != 0) {
        free(raw);
        return reply_unfit();
    }
    st_wire_reader r = wire_reader_make(raw, static_cast<size_t>(len));
    // The text follows the 4-byte result word and runs to the reply's end; mng_rd_text copies it
    // into out within cap.
    size_t text_len = static_cast<size_t>(len) - 4;
    mng_rd_text(&r, 4, text_len, out, cap);
    free(raw);
    // The daemon's result is returned, with out holding its text.
    return result;
}

int mng_rules_update_dev(int rule_id, int list, int op, int device_id, char *message, size_t cap)
{
    st_mng_rule_dev_req b = {rule_id, list, op, device_id};
    return exchange_result_msg(MNG_RULE_DEVICE, &b, sizeof(b), message, cap, "");
}

int mng_rules_add_new(int op, int rule_id, int *new_id, const char *protocol, const char *port,
                      const char *white_dev, const char *black_dev, const char *white_ip, const char *black_ip,
                      const char *remark, char *message, size_t cap)
{
    copy_text(message, cap, "");
    const char *str[MNG_RULE_STR_COUNT] = {protocol, port, white_dev, black_dev, white_ip, black_ip, remark};
    // The request holds texts of varying length, so mng_build_rule_edit_req builds header and
    // body, and cmd_snd sends them directly, past exchange's 512-byte body limit.
    uint8_t *req = static_cast<uint8_t *>(calloc(1, MNG_RULE_EDIT_MAX));
    if (!req)
        return -1;
    long n = mng_build_rule_edit_req(req, MNG_RULE_EDIT_MAX, op, rule_id, str);
    uint8_t out[1024];
    int len = 0;
    st_mng_rule_edit_rsp r;
    int rc = -1;
    // A negative length means the texts do not fit within MNG_RULE_EDIT_MAX.
    if (n < 0) {
        s_last_error = MNG_ERR_LOCAL;
        copy_text(message, cap, "The rule's texts are too long.");
    } else if (cmd_snd(req, static_cast<int>(n), out, sizeof(out), &len) == 0) {
        if (mng_parse_rule_edit_rsp(out, static_cast<size_t>(len), &r) == 0) {
            copy_text(message, cap, r.msg);
            if (new_id)
                *new_id = r.rule_id;
            // The daemon's result; rc stays -1 when no answer, or an unfit one, came.
            rc = r.result;
        } else {
            reply_unfit();
        }
    }
    free(req);
    return rc;
}

int mng_rule_global_act(int action, char *message, size_t cap)
{
    st_mng_word_req b = {action};
    return exchange_result_msg(MNG_RULE_GLOBAL, &b, sizeof(b), message, cap, "ipc err");
}

int mng_sys_hash_find(const char *remote_ip, const char *local_ip, uint16_t remote_port, uint16_t local_port,
                      uint8_t proto, int *result)
{
    if (!remote_ip || !local_ip)
        return -1;
    int32_t v;
    st_mng_hash_find6_req b6;
    memset(&b6, 0, sizeof(b6));
    // When zut_ip6_str_to_addr returns 0 for either address, both must return 0, or the call
    // fails; otherwise both are converted as IPv4 below.
    if (zut_ip6_str_to_addr(remote_ip, b6.remote_ip) == 0 || zut_ip6_str_to_addr(local_ip, b6.local_ip) == 0) {
        // Both ends of a flow are of one family.
        if (zut_ip6_str_to_addr(remote_ip, b6.remote_ip) != 0 || zut_ip6_str_to_addr(local_ip, b6.local_ip) != 0)
            return -1;
        b6.remote_port = remote_port;
        b6.local_port = local_port;
        b6.proto = proto;
        // The daemon's result word goes to *result; the return value only says that an answer
        // came.
        if (exchange_word(MNG_HASH_FIND6, &b6, sizeof(b6), &v) != 0)
            return -1;
        if (result)
            *result = v;
        return 0;
    }
    st_mng_hash_find_req b;
    memset(&b, 0, sizeof(b));
    uint32_t rip, lip;
    if (zut_ip_str_to_addr(remote_ip, &rip) != 0 || zut_ip_str_to_addr(local_ip, &lip) != 0)
        return -1;
    b.remote_ip = rip;
    b.remote_port = remote_port;
    b.local_ip = lip;
    b.local_port = local_port;
    b.proto = proto;
    if (exchange_word(MNG_HASH_FIND, &b, sizeof(b), &v) != 0)
        return -1;
    if (result)
        *result = v;
    return 0;
}

int mng_sys_qv_quit(void)
{
    return exchange_ack(MNG_SYS_QUIT, nullptr, 0);
}

int mng_status_get(st_mng_status *out)
{
    return exchange_record(MNG_STATUS, mng_parse_status, out);
}

#include "mng_lib.h"

#include "zut.h"
#include "zut_i18n.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char s_sz_cmd_remote_addr[64];
uint16_t s_cmd_remote_port;
char s_sz_default_addr[64] = MNG_DEFAULT_ADDR;
uint16_t s_default_port = MNG_DEFAULT_PORT;
int s_wait_short_ms = MNG_WAIT_SHORT_MS;
int s_wait_long_ms = MNG_WAIT_LONG_MS;
sockaddr_in s_mng_udp_server_addr;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void copy_text(char *dst, size_t cap, const char *src)
{
    if (!dst || cap == 0)
        return;
    snprintf(dst, cap, "%s", src ? src : "");
}

// Fixed request of header plus body; the reply body goes to out.
int exchange(uint32_t code, const void *body, size_t body_len, void *out, int out_cap, int *out_len)
{
    uint8_t req[MNG_HDR_LEN + 512];
    if (body_len > sizeof(req) - MNG_HDR_LEN)
        return -1;
    memset(req, 0, sizeof(req));
    mng_hdr_init(req, code);
    if (body_len)
        memcpy(req + MNG_HDR_LEN, body, body_len);
    return cmd_snd(req, static_cast<int>(MNG_HDR_LEN + body_len), out, out_cap, out_len);
}

// Exchanges whose reply body carries nothing the caller needs (at most
// 256 bytes).
int exchange_ack(uint32_t code, const void *body, size_t body_len)
{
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
    if (cap > sizeof(out) || exchange(code, body, body_len, out, static_cast<int>(cap), &len) != 0 ||
        mng_parse_result(out, static_cast<size_t>(len), result) != 0)
        return -1;
    return 0;
}

// Exchanges whose reply is one result word: failure unless it is 0.
int exchange_result(uint32_t code, const void *body, size_t body_len)
{
    int32_t result;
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
    if (exchange(code, body, body_len, out, sizeof(out), &len) != 0 ||
        mng_parse_result_msg_rsp(out, static_cast<size_t>(len), &r) != 0) {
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
    void *raw = malloc(sizeof(T));
    if (!raw)
        return -1;
    int len = 0;
    int rc = exchange(code, nullptr, 0, raw, sizeof(T), &len);
    if (rc == 0)
        rc = parse(raw, static_cast<size_t>(len), out);
    free(raw);
    return rc;
}

} // namespace

void mng_set_remote_addr(const char *addr, uint16_t port)
{
    copy_text(s_sz_cmd_remote_addr, sizeof(s_sz_cmd_remote_addr), addr);
    s_cmd_remote_port = port;
}

void mng_set_default_remote(const char *addr, uint16_t port)
{
    copy_text(s_sz_default_addr, sizeof(s_sz_default_addr), addr && *addr ? addr : MNG_DEFAULT_ADDR);
    s_default_port = port ? port : MNG_DEFAULT_PORT;
}

void mng_set_wait_limits(int short_ms, int long_ms)
{
    s_wait_short_ms = short_ms > 0 ? short_ms : MNG_WAIT_SHORT_MS;
    s_wait_long_ms = long_ms > 0 ? long_ms : MNG_WAIT_LONG_MS;
}

int udp_init(int *fd)
{
    if (!fd)
        return -1;
    memset(&s_mng_udp_server_addr, 0, sizeof(s_mng_udp_server_addr));
    s_mng_udp_server_addr.sin_family = AF_INET;
    s_mng_udp_server_addr.sin_port = htons(s_cmd_remote_port ? s_cmd_remote_port : s_default_port);
    const char *addr = s_sz_cmd_remote_addr[0] ? s_sz_cmd_remote_addr : s_sz_default_addr;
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

int cmd_snd(void *request, int request_len, void *out, int out_cap, int *out_len)
{
    if (!request || request_len < MNG_HDR_LEN || out_cap < 0)
        return -1;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, MNG_BUF_SIZE));
    if (!buf)
        return -1;
    int fd = -1;
    int rc = -1;
    uint32_t code;
    memcpy(&code, static_cast<uint8_t *>(request) + 4, 4);
    int wait_ms = (code == MNG_SYS_VERSION || code == MNG_HASH_FIND) ? s_wait_short_ms : s_wait_long_ms;
    if (udp_init(&fd) != 0)
        goto out;
    // A connected socket: the kernel delivers only the endpoint's datagrams,
    // and a refused port ends the wait at once.
    if (connect(fd, reinterpret_cast<sockaddr *>(&s_mng_udp_server_addr), sizeof(s_mng_udp_server_addr)) != 0)
        goto out;
    if (mng_hdr_seal(request, mng_salt()) != 0)
        goto out;
    if (send(fd, request, static_cast<size_t>(request_len), 0) != request_len)
        goto out;
    {
        int64_t deadline = now_ms() + wait_ms;
        for (;;) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                goto out;
            pollfd p = {fd, POLLIN, 0};
            int pr = poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR)
                continue;
            if (pr <= 0)
                goto out;
            sockaddr_in from;
            socklen_t from_len = sizeof(from);
            ssize_t n = recvfrom(fd, buf, MNG_BUF_SIZE, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                goto out;
            }
            if (from_len < sizeof(from) || from.sin_family != AF_INET ||
                from.sin_addr.s_addr != s_mng_udp_server_addr.sin_addr.s_addr ||
                from.sin_port != s_mng_udp_server_addr.sin_port)
                continue;
            size_t got = 0;
            int a = mng_reply_accept(request, buf, static_cast<size_t>(n), out, static_cast<size_t>(out_cap), &got);
            if (a == 1)
                continue; // not the reply to this request
            if (a == 0) {
                if (out_len)
                    *out_len = static_cast<int>(got);
                rc = 0;
            }
            goto out;
        }
    }
out:
    udp_release(fd);
    free(buf);
    return rc;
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
    if (!path || strlen(path) >= sizeof(b.path))
        return -1;
    b.ring = ring;
    memcpy(b.path, path, strlen(path));
    int n = 0;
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
    if (exchange(MNG_SYS_VERSION, nullptr, 0, out, sizeof(out), &len) != 0)
        return -1;
    return mng_parse_version_rsp(out, static_cast<size_t>(len), version, uuid, finger, pubkey);
}

int mng_check_voderiv_state(void)
{
    return exchange_ack(MNG_CHECK_STATE, nullptr, 0);
}

int mng_center_connect(int slot)
{
    st_mng_word_req b = {slot};
    uint8_t out[256];
    int len = 0;
    int32_t result;
    if (exchange(MNG_CENTER_CONNECT, &b, sizeof(b), out, sizeof(out), &len) != 0)
        return -1;
    // The reply has no body; a result word, when one comes, is examined.
    if (len >= 4 && mng_parse_result(out, static_cast<size_t>(len), &result) == 0 && result != 0)
        return -1;
    return 0;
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
    if (host)
        strncpy(b.host, host, sizeof(b.host) - 1);
    return exchange_result(MNG_CENTER_UPDATE, &b, sizeof(b));
}

int mng_center_register(const char *auth_code, const char *device_name, const char *host, uint16_t port,
                        char *message, size_t msg_cap, int *slot)
{
    st_mng_center_reg_req b;
    memset(&b, 0, sizeof(b));
    if (auth_code)
        strncpy(b.auth_code, auth_code, sizeof(b.auth_code) - 1);
    if (host)
        strncpy(b.host, host, sizeof(b.host) - 1);
    if (device_name)
        strncpy(b.dev_name, device_name, sizeof(b.dev_name) - 1);
    b.port = port;
    uint8_t out[1024];
    int len = 0;
    st_mng_center_reg_rsp r;
    if (exchange(MNG_CENTER_REG, &b, sizeof(b), out, sizeof(out), &len) != 0 ||
        mng_parse_center_reg_rsp(out, static_cast<size_t>(len), &r) != 0) {
        copy_text(message, msg_cap, N_("服务请求超时"));
        return -1;
    }
    copy_text(message, msg_cap, r.msg);
    if (slot)
        *slot = r.slot;
    return r.result;
}

int mng_register_get_info(st_mng_reg_info *out)
{
    uint8_t buf[4096];
    int len = 0;
    if (!out || exchange(MNG_REGISTER_INFO, nullptr, 0, buf, sizeof(buf), &len) != 0)
        return -1;
    return mng_parse_reg_info(buf, static_cast<size_t>(len), out);
}

int mng_register_set_auth_code(const char *code, int interval)
{
    st_mng_auth_code_req b;
    memset(&b, 0, sizeof(b));
    if (code)
        strncpy(b.code, code, sizeof(b.code) - 1);
    b.interval = interval;
    int32_t result;
    return exchange_word(MNG_REGISTER_AUTH_CODE, &b, sizeof(b), &result, 1024) == 0 ? result : -1;
}

int mng_device_get_info(void *out, int *cap_len, int max, int start, int key_type, const char *key)
{
    if (!out || !cap_len || *cap_len < 0)
        return -1;
    st_mng_dev_list_req b;
    memset(&b, 0, sizeof(b));
    b.max_count = max;
    b.start_id = start;
    b.key_type = key_type;
    if (key)
        strncpy(b.key, key, sizeof(b.key) - 1);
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
    if (exchange(MNG_DEVICE_ADD, nullptr, 0, out, sizeof(out), &len) != 0 ||
        mng_parse_dev_add_rsp(out, static_cast<size_t>(len), &r) != 0)
        return -1;
    if (id)
        *id = r.dev_id;
    if (uid)
        memcpy(uid, r.uid, sizeof(r.uid));
    if (message && message_cap >= sizeof(r.msg))
        copy_text(message, message_cap, r.msg);
    return r.dev_id != 0 ? 0 : -1;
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
    return exchange_word(MNG_REGISTER_STATE, &b, sizeof(b), &result) == 0 ? result : -1;
}

int mng_server_update_ini_info(uint16_t a, uint16_t b, const char *name)
{
    st_mng_server_name_req r;
    memset(&r, 0, sizeof(r));
    if (name)
        strncpy(r.name, name, sizeof(r.name) - 1);
    r.a = a;
    r.b = b;
    return exchange_ack(MNG_SERVER_NAME, &r, sizeof(r));
}

int mng_rule_show_info(int rule_id, int page, int json, char *out, size_t cap)
{
    if (!out || cap == 0)
        return -1;
    out[0] = 0;
    st_mng_rule_show_req b = {json, rule_id, page};
    uint8_t *raw = static_cast<uint8_t *>(malloc(MNG_BUF_SIZE));
    if (!raw)
        return -1;
    int len = 0;
    int32_t result = -1;
    if (exchange(MNG_RULE_SHOW, &b, sizeof(b), raw, MNG_BUF_SIZE, &len) != 0 ||
        mng_parse_result(raw, static_cast<size_t>(len), &result) != 0) {
        free(raw);
        return -1;
    }
    st_wire_reader r = wire_reader_make(raw, static_cast<size_t>(len));
    size_t text_len = static_cast<size_t>(len) - 4;
    mng_rd_text(&r, 4, text_len, out, cap);
    free(raw);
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
    uint8_t *req = static_cast<uint8_t *>(calloc(1, MNG_RULE_EDIT_MAX));
    if (!req)
        return -1;
    long n = mng_build_rule_edit_req(req, MNG_RULE_EDIT_MAX, op, rule_id, str);
    uint8_t out[1024];
    int len = 0;
    st_mng_rule_edit_rsp r;
    int rc = -1;
    if (n < 0)
        copy_text(message, cap, "The rule's texts are too long.");
    else if (cmd_snd(req, static_cast<int>(n), out, sizeof(out), &len) == 0 &&
             mng_parse_rule_edit_rsp(out, static_cast<size_t>(len), &r) == 0) {
        copy_text(message, cap, r.msg);
        if (new_id)
            *new_id = r.rule_id;
        rc = r.result;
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
    st_mng_hash_find_req b;
    memset(&b, 0, sizeof(b));
    uint32_t rip, lip;
    if (!remote_ip || !local_ip || zut_ip_str_to_addr(remote_ip, &rip) != 0 || zut_ip_str_to_addr(local_ip, &lip) != 0)
        return -1;
    b.remote_ip = rip;
    b.remote_port = remote_port;
    b.local_ip = lip;
    b.local_port = local_port;
    b.proto = proto;
    int32_t v;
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

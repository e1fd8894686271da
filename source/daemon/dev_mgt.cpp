#include "dev_mgt.h"

#include "dev_device_ini.h"
#include "device_ops.h"
#include "dev_log.h"
#include "filter_stats.h"
#include "listen_port_table.h"
#include "dev_register.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "ip_core_flow.h"
#include "mng_proto.h"
#include "server_cmd_device.h"
#include "server_cmd_rule.h"
#include "server_dev.h"
#include "server_init.h"
#include "server_register_state.h"
#include "server_timer.h"
#include "zut.h"

#include <uv.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr char k_proc_net_udp[] = "/proc/net/udp";
constexpr auto k_start_wait = std::chrono::seconds(5);

enum svc_state { k_idle, k_starting, k_running, k_ended };

// Handle object of the statistics thread; its stop word ends the loop.
struct st_mgt_timer_arg {
    std::atomic<uint32_t> stop{0};
};

// The management service: one instance, reached by its handlers through
// the handles' data pointers.
struct st_mgt_svc {
    uv_loop_t loop{};
    // s_mgt_rcv_socket. Replies leave from it too: the console takes a
    // reply only from the endpoint it sent its request to.
    uv_udp_t rcv{};
    uv_async_t wake{}; // stop request from another thread
    std::thread thread;
    std::thread stat_thread;
    st_mgt_timer_arg stat_arg;
    std::mutex m;
    std::condition_variable cv;
    svc_state state = k_idle;
    uint16_t want_port = MGT_LISTEN_PORT;
    std::atomic<uint16_t> port{0};
};

// Allocated once and never freed: the threads may still run while the
// process exits, so no destructor may touch them.
st_mgt_svc *mgt()
{
    static st_mgt_svc *s_p_mgt = new st_mgt_svc;
    return s_p_mgt;
}
std::mutex s_ctl_mutex; // init, stop and release one at a time

// One datagram's reply while its send is in flight.
struct st_mgt_send {
    uv_udp_send_t req;
    uint8_t *reply;
};

void report_state(st_mgt_svc *svc, svc_state st)
{
    {
        std::lock_guard<std::mutex> g(svc->m);
        svc->state = st;
    }
    svc->cv.notify_all();
}

void on_alloc(uv_handle_t *, size_t suggested, uv_buf_t *buf)
{
    buf->base = static_cast<char *>(malloc(suggested));
    buf->len = buf->base ? suggested : 0;
}

void on_send(uv_udp_send_t *req, int status)
{
    if (status < 0 && status != UV_ECANCELED)
        dev_log_err(LOG_CODE_ERROR, "Send error %s\n", uv_strerror(status));
    st_mgt_send *s = reinterpret_cast<st_mgt_send *>(req);
    free(s->reply);
    free(s);
}

void send_reply(uv_udp_t *h, const struct sockaddr *to, uint8_t *reply, size_t len)
{
    auto *s = static_cast<st_mgt_send *>(calloc(1, sizeof(st_mgt_send)));
    if (!s) {
        free(reply);
        return;
    }
    s->reply = reply;
    uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(reply), static_cast<unsigned>(len));
    int rc = uv_udp_send(&s->req, h, &b, 1, to, on_send);
    if (rc != 0) {
        dev_log_err(LOG_CODE_ERROR, "Send error %s\n", uv_strerror(rc));
        free(reply);
        free(s);
    }
}

void on_read(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *addr, unsigned)
{
    if (nread < 0) {
        dev_log_err(LOG_CODE_ERROR, "Read error %s\n", uv_err_name(static_cast<int>(nread)));
        free(buf->base);
        return;
    }
    // A datagram too short for a header has nothing to answer to.
    if (nread < MNG_HDR_LEN || !addr || addr->sa_family != AF_INET) {
        free(buf->base);
        return;
    }
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(addr);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
    uint16_t port = ntohs(sin->sin_port);
    dev_log_debug(LOG_CODE_INFO, "Received manage %zd bytes from %s:%d", nread, ip, port);

    auto *reply = static_cast<uint8_t *>(malloc(MNG_BUF_SIZE));
    if (!reply) {
        dev_log_err(LOG_CODE_ERROR, "mng_task_cb任务申请内存失败...");
        free(buf->base);
        return;
    }
    size_t len = MNG_HDR_LEN;
    if (!dev_mgt_sender_is_root(ntohl(sin->sin_addr.s_addr), port)) {
        // Any local user can reach the port; only root's console is served.
        dev_log_err(LOG_CODE_ERROR, "management request from %s:%d refused: not a socket of root", ip, port);
        mng_reply_hdr(reply, buf->base, MNG_STATUS_FAIL);
    } else {
        size_t body = 0;
        if (mng_msg_handle(buf->base, static_cast<size_t>(nread), reply, MNG_BUF_SIZE, &body) != 0)
            mng_reply_hdr(reply, buf->base, MNG_STATUS_FAIL);
        else
            len += body;
    }
    free(buf->base);
    send_reply(h, addr, reply, len);
}

void on_wake(uv_async_t *a)
{
    auto *svc = static_cast<st_mgt_svc *>(a->data);
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&svc->rcv)))
        uv_close(reinterpret_cast<uv_handle_t *>(&svc->rcv), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&svc->wake), nullptr);
}

// Management thread: binds, serves until stopped; a failed bind leaves the
// daemon without management service.
void mng_task_cb(st_mgt_svc *svc)
{
    if (uv_loop_init(&svc->loop) != 0) {
        dev_log_err(LOG_CODE_ERROR, "management service: no event loop");
        report_state(svc, k_ended);
        return;
    }
    struct sockaddr_in addr;
    uv_ip4_addr(MGT_LISTEN_ADDR, svc->want_port, &addr);
    svc->rcv.data = svc;
    svc->wake.data = svc;
    int rc = uv_udp_init(&svc->loop, &svc->rcv);
    bool rcv_open = rc == 0;
    if (rc == 0)
        rc = uv_udp_bind(&svc->rcv, reinterpret_cast<const struct sockaddr *>(&addr), 0);
    if (rc == 0)
        rc = uv_udp_recv_start(&svc->rcv, on_alloc, on_read);
    if (rc == 0)
        rc = uv_async_init(&svc->loop, &svc->wake, on_wake);
    if (rc != 0) {
        dev_log_err(LOG_CODE_ERROR, "management service on %s:%u not started: %s", MGT_LISTEN_ADDR,
                    static_cast<unsigned>(svc->want_port), uv_strerror(rc));
        if (rcv_open)
            uv_close(reinterpret_cast<uv_handle_t *>(&svc->rcv), nullptr);
        uv_run(&svc->loop, UV_RUN_DEFAULT);
        uv_loop_close(&svc->loop);
        report_state(svc, k_ended);
        return;
    }
    struct sockaddr_in bound;
    int blen = sizeof(bound);
    if (uv_udp_getsockname(&svc->rcv, reinterpret_cast<struct sockaddr *>(&bound), &blen) == 0)
        svc->port.store(ntohs(bound.sin_port));
    report_state(svc, k_running);
    uv_run(&svc->loop, UV_RUN_DEFAULT);
    uv_loop_close(&svc->loop);
    svc->port.store(0);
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
    st_srv_dev_summary *all = server_get_all_client_summary(&n);
    if (!all)
        return true; // empty body
    bool ok = w.put_i32(0, n);
    size_t bytes = n > 0 ? static_cast<size_t>(n) * sizeof(st_srv_dev_summary) : 0;
    // Too many for one datagram: the count alone.
    if (ok && bytes <= w.cap - 4)
        ok = w.put(4, all, bytes);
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

bool do_device_add(body_writer &w)
{
    char msg[512] = "";
    st_srv_client_rec rec;
    memset(&rec, 0, sizeof(rec));
    st_mng_dev_add_rsp r;
    memset(&r, 0, sizeof(r));
    if (dev_srv_device_add_new(msg, sizeof(msg), nullptr, 0, nullptr, nullptr, nullptr, &rec) == 0) {
        r.dev_id = static_cast<int32_t>(rec.dev_id);
        memcpy(r.uid, rec.uid, sizeof(r.uid));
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

// Carries out one request whose header is good. false: status 0xFFFF.
bool dispatch(uint32_t code, const void *req, size_t len, body_writer &w)
{
    long need = mng_req_body_size(code);
    if (need < 0) {
        dev_log_err(LOG_CODE_ERROR, "mng_msg_handle收到未知的消息");
        return false;
    }
    if (len - MNG_HDR_LEN < static_cast<size_t>(need)) {
        dev_log_err(LOG_CODE_ERROR, "mng_msg_handle: request %u too short (%zu bytes)", code, len);
        return false;
    }
    switch (code) {
    case MNG_LOG_READ: {
        st_mng_log_read_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        size_t n = 0;
        if (log_read_from_ring(q.skip, q.ring, q.code_filter, w.p, w.cap, &n) != 0)
            return false;
        w.len = n;
        return true;
    }
    case MNG_SYS_VERSION:
        return do_version(w);
    case MNG_CHECK_STATE:
    case MNG_SYS_QUIT:
        return true;
    case MNG_LOG_SAVE: {
        st_mng_log_save_req q;
        if (mng_parse_log_save_req(req, len, &q) != 0)
            return false;
        uint32_t count = 0;
        if (log_write_all_to_files(q.ring, q.path, &count) != 0)
            return false;
        return w.put(0, &count, sizeof(count));
    }
    case MNG_CENTER_CONNECT: {
        st_mng_word_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        dev_set_com_to_center(q.value);
        return true;
    }
    case MNG_CENTER_STAT: {
        const st_dev_sys_info *sys = dev_sys_get_info();
        if (!sys)
            return false;
        if (w.cap < sizeof(st_dev_center_tbl)) {
            dev_log_err(LOG_CODE_ERROR, "MNG_CENTER_STAT: 发送缓存不够...");
            return false;
        }
        return w.put(0, &sys->centers, sizeof(sys->centers));
    }
    case MNG_CENTER_DEL: {
        st_mng_word_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        return w.put_i32(0, dev_cli_del_center_v2(q.value));
    }
    case MNG_CENTER_UPDATE: {
        st_mng_center_update_req q;
        if (mng_parse_center_update_req(req, len, &q) != 0)
            return false;
        return w.put_i32(0, dev_cli_update_center_v2(q.slot, q.host, q.port));
    }
    case MNG_CENTER_REG: {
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
    case MNG_REGISTER_INFO: {
        st_mng_reg_info info;
        memset(&info, 0, sizeof(info));
        if (server_register_get_mng_info(&info) != 0)
            return true; // no service: empty body
        return w.put(0, &info, sizeof(info));
    }
    case MNG_REGISTER_AUTH_CODE: {
        st_mng_auth_code_req q;
        if (mng_parse_auth_code_req(req, len, &q) != 0)
            return false;
        st_mng_auth_code_rsp r;
        memset(&r, 0, sizeof(r));
        r.result = server_register_change_auth_config(q.code, q.interval);
        return w.put(0, &r, sizeof(r));
    }
    case MNG_DEVICE_LIST: {
        st_mng_dev_list_req q;
        if (mng_parse_dev_list_req(req, len, &q) != 0)
            return false;
        return do_device_list(q, w);
    }
    case MNG_DEVICE_DEL: {
        st_mng_word_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        return w.put_i32(0, server_cmd_device_delete(q.value));
    }
    case MNG_DEVICE_STATE: {
        st_mng_dev_state_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        return w.put_i32(0, dev_srv_device_update_state(q.dev_id, q.state));
    }
    case MNG_SERVER_INFO:
        return do_server_info(w);
    case MNG_DEVICE_ADD:
        return do_device_add(w);
    case MNG_SERVER_RELOAD: {
        st_mng_result_msg_rsp r;
        memset(&r, 0, sizeof(r));
        r.result = server_mng_reload(r.msg, sizeof(r.msg));
        return w.put(0, &r, sizeof(r));
    }
    case MNG_REGISTER_STATE: {
        st_mng_word_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        return w.put_i32(0, server_register_set_state(q.value));
    }
    case MNG_RULE_SHOW: {
        st_mng_rule_show_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        return do_rule_show(q, w);
    }
    case MNG_RULE_DEVICE: {
        st_mng_rule_dev_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        st_mng_result_msg_rsp r;
        memset(&r, 0, sizeof(r));
        r.result = server_cmd_rules_update_dev(q.rule_id, q.list, q.op, q.dev_id, r.msg, sizeof(r.msg));
        return w.put(0, &r, sizeof(r));
    }
    case MNG_RULE_EDIT:
        return do_rule_edit(req, len, w);
    case MNG_RULE_GLOBAL: {
        st_mng_word_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        st_mng_result_msg_rsp r;
        memset(&r, 0, sizeof(r));
        r.result = server_cmd_global_action(q.value, r.msg, sizeof(r.msg));
        return w.put(0, &r, sizeof(r));
    }
    case MNG_DEVICE_SUMMARY:
        return do_device_summary(w);
    case MNG_SERVER_NAME: {
        st_mng_server_name_req q;
        if (mng_parse_server_name_req(req, len, &q) != 0)
            return false;
        return dev_srv_update_server_name(q.a, q.b, q.name) == 0;
    }
    case MNG_HASH_FIND: {
        st_mng_hash_find_req q;
        if (!fixed_req(req, len, code, &q))
            return false;
        uint32_t dev = ip_core_find_hash(q.remote_ip, q.remote_port, q.local_ip, q.local_port, q.proto);
        return w.put_i32(0, static_cast<int32_t>(dev));
    }
    default:
        dev_log_err(LOG_CODE_ERROR, "mng_msg_handle收到未知的消息");
        return false;
    }
}

// Column 7 (uid) of a /proc/net/udp line, after the parser took the rest.
bool uid_column(const char *line, uint32_t *uid)
{
    const char *p = line;
    for (int col = 0; col < 7; ++col) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            return false;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(p, &end, 10);
    if (end == p || errno != 0 || v > UINT32_MAX || (*end != ' ' && *end != '\t'))
        return false;
    *uid = static_cast<uint32_t>(v);
    return true;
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
    if (!server_is_init() && code != MNG_SERVER_INFO)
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
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char line[DEV_PROC_LINE_MAX + 1];
    int found = 0;
    uint32_t owner = 0;
    bool differ = false;
    while (fgets(line, sizeof(line), f)) {
        size_t n = strlen(line);
        if (n && line[n - 1] != '\n' && !feof(f)) {
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        st_proc_net_sock s;
        uint32_t u;
        if (dev_proc_net_parse_line(line, n, &s) != 0 || s.local_port != port ||
            (s.local_addr != addr && s.local_addr != 0) || !uid_column(line, &u))
            continue;
        if (found && u != owner)
            differ = true;
        owner = u;
        found = 1;
    }
    fclose(f);
    if (!found || differ)
        return -1;
    *uid = owner;
    return 0;
}

int dev_mgt_sender_is_root(uint32_t addr, uint16_t port)
{
    uint32_t uid = 1;
    return dev_mgt_udp_owner(k_proc_net_udp, addr, port, &uid) == 0 && uid == 0;
}

void dev_mgt_set_port(uint16_t port)
{
    std::lock_guard<std::mutex> g(s_ctl_mutex);
    mgt()->want_port = port;
}

uint16_t dev_mgt_get_port(void)
{
    return mgt()->port.load();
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
    std::lock_guard<std::mutex> ctl(s_ctl_mutex);
    st_mgt_svc *svc = mgt();
    if (svc->thread.joinable() || svc->stat_thread.joinable()) {
        dev_log_set_mod_init(1);
        return 0;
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
    {
        // The service reports once it serves or has given up.
        std::unique_lock<std::mutex> lk(svc->m);
        svc->cv.wait_for(lk, k_start_wait, [svc] { return svc->state != k_starting; });
    }
    dev_log_set_mod_init(1);
    return 0;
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

/*
 * Runs the client side of the online exchange with a center over one TCP connection: it asks for a
 * challenge, answers it with an auth request, and from the auth reply decrypts a transfer key and
 * the key pool, then records the device's state, names, server version, addresses and id.
 * light_online_tcp_task sets custom_init as the module init; it resets the shared state and hooks
 * the first-send and receive handlers, which to_server then drives. The exchange state only moves
 * forward: start, challenge sent, auth sent. A reply out of that order, or any failure, closes the
 * connection with an error code. The exported parsers check lengths and field ends before copying.
 */
#include "dev_cli_online.h"

#include "auth_lib.h"
#include "cli_spa.h"
#include "dev_log.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "ip_wire.h"
#include "msg_online.h"
#include "msg_wire.h"
#include "zut.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint16_t k_topic = MSG_TOPIC_ONLINE;
constexpr size_t k_challenge_len = MSG_NONCE_LEN;
constexpr size_t k_version_len = MSG_VERSION_TEXT_SIZE;
// The decrypted transfer key must be exactly this long, or the auth reply is refused.
constexpr size_t k_transfer_key_len = 24;
constexpr size_t k_name_len = MSG_NAME_SIZE;

// Each reply is accepted only in the state left by the previous send; 0 means no exchange has
// started.
constexpr int k_exch_start = 1;
constexpr int k_exch_challenge_sent = 2;
constexpr int k_exch_auth_sent = 3;

// Module state; only the connection holding the module's busy flag uses it.
struct online_state {
    int exch_state = 0;
    int center_id = 0;
    uint32_t remote_addr = 0;
    uint8_t challenge[k_challenge_len] = {};
    char server_version[k_version_len] = "";
};
// One instance for the module; custom_init resets it to defaults at each new exchange.
online_state s_st;

// Made on the first call and shared afterwards by light_online_tcp_task and dev_cli_online_conn.
st_cli_tcp *conn_instance()
{
    static st_cli_tcp *s_p_conn = cli_tcp_new("online");
    return s_p_conn;
}

// A text field of n bytes at off, taken only when it ends inside the field.
int text_field(const st_pkt_reader *r, size_t off, size_t n, char *out)
{
    // The field must hold a NUL within its n bytes, so the copy is always terminated; a field
    // filled to the end with text is refused.
    if (!pkt_has(r, off, n) || !memchr(r->data + off, '\0', n))
        return -1;
    memcpy(out, r->data + off, n);
    return 0;
}

int snd_auth_challenge_req(st_cli_tcp *conn)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    // The send buffer must hold a whole challenge request before it is built.
    if (!sys || !buf || !buf->msg || buf->size < MSG_CHAL_REQ_LEN)
        return -1;
    if (msg_chal_request_build(buf, k_topic, sys->finger) != 0)
        return -1;
    if (to_uv_snd(conn) != 0) {
        dev_log_err(LOG_CODE_ERROR, "发送报文错误:%d-%d", k_topic, MSG_SUB_CHALLENGE);
        return -1;
    }
    return 0;
}

void snd_first_msg_to_peer(st_cli_tcp *conn)
{
    init_snd_buf(conn);
    // Only the start state sends; any other state, or a failed build or send, sets the
    // first-message error and closes.
    if (s_st.exch_state == k_exch_start) {
        if (snd_auth_challenge_req(conn) == 0) {
            s_st.exch_state = k_exch_challenge_sent;
            return;
        }
        dev_log_err(LOG_CODE_ERROR, "构造上线验证报文错误");
    }
    cli_tcp_set_error(conn, CLI_TCP_ERR_FIRST_MSG, 0);
    close_socket(conn);
}

int rcv_auth_challenge(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    st_cli_online_challenge ch;
    if (cli_online_parse_challenge(msg, len, &ch) != 0)
        return -1;
    // Kept for the auth request built just below, which is made from it.
    memcpy(s_st.challenge, ch.challenge, sizeof(s_st.challenge));
    if (ch.has_version)
        snprintf(s_st.server_version, sizeof(s_st.server_version), "%s", ch.version);
    init_snd_buf(conn);
    if (msg_get_auth_request_v2(cli_tcp_snd_buf(conn), k_topic, MSG_SUB_AUTH, 0, s_st.challenge) != 0) {
        dev_log_err(LOG_CODE_ERROR, "构造验证报文错误");
        return -1;
    }
    if (to_uv_snd(conn) != 0) {
        dev_log_err(LOG_CODE_ERROR, "发送报文错误:%d-%d", k_topic, MSG_SUB_AUTH);
        return -1;
    }
    return 0;
}

int rcv_auth_response(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    st_cli_online_auth a;
    // Needs status 1 and result 1; results 5 and 6 get their own error codes so the caller can
    // tell an unknown device from a paused one.
    if (cli_online_parse_auth(msg, len, &a) != 0 || a.status != 1)
        return -1;
    if (a.result == 5) {
        dev_log_err(LOG_CODE_ERROR, "服务器上没有这个终端的记录");
        cli_tcp_set_error(conn, CLI_TCP_ERR_UNKNOWN_DEV, 1);
        return -1;
    }
    if (a.result == 6) {
        dev_log_err(LOG_CODE_ERROR, "服务器暂停了这个终端的访问");
        cli_tcp_set_error(conn, CLI_TCP_ERR_REFUSED_DEV, 1);
        return -1;
    }
    if (a.result != 1) {
        dev_log_err(LOG_CODE_ERROR, "验证结果不正确");
        return -1;
    }
    uint8_t key[512];
    int key_len = sizeof(key);
    // The key ciphertext is decrypted with the private key into a 512-byte buffer, and only a
    // 24-byte result goes on.
    if (gen_decrypt_info_by_pri_key(a.key, a.key_len, key, &key_len) != 0 ||
        key_len != static_cast<int>(k_transfer_key_len)) {
        dev_log_err(LOG_CODE_ERROR, "解密密钥失败...");
        return -1;
    }
    // The exchange's own buffer: two exchanges never share a half-written pool.
    std::vector<uint8_t> plain(a.pool_len);
    int plain_len = static_cast<int>(plain.size());
    st_cli_online_pool pool;
    if (gen_aes_decrypt(a.pool, a.pool_len, key, plain.data(), &plain_len) != 0 ||
        cli_online_parse_pool(plain.data(), static_cast<size_t>(plain_len), &pool) != 0) {
        // The key is wiped on the failure path and, just after, on the success path.
        OPENSSL_cleanse(key, sizeof(key));
        dev_log_err(LOG_CODE_ERROR, "解码密钥池信息失败...");
        return -1;
    }
    OPENSSL_cleanse(key, sizeof(key));

    int center = s_st.center_id;
    dev_cli_update_state(center, a.today, a.yesterday);
    if (pool.has_names)
        dev_cli_up_center_remark_v2(center, pool.center_name, pool.dev_name);
    if (s_st.server_version[0])
        dev_cli_update_svr_version(center, s_st.server_version);
    // addr_count is 0 when the server sent too many, and then only the remote address is mapped.
    for (uint32_t i = 0; i < a.addr_count; ++i)
        cli_add_ip_to_map(a.addrs[i], a.dev_id, center);
    cli_add_ip_to_map(s_st.remote_addr, a.dev_id, center);
    // A failed pool update fails the exchange before the device id is set.
    if (cli_update_key_pool_from(center, pool.pool, CLI_ONLINE_POOL_LEN) != 0)
        return -1;
    cli_set_my_dev_id(a.dev_id, center);
    return 0;
}

void rcv_msg_from_peer(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    st_msg_buf rcv = {const_cast<uint8_t *>(msg), static_cast<uint32_t>(len)};
    if (msg_check_reply_header(&rcv, k_topic) != 0) {
        // A bad header marks the connection malformed and closes it without looking further.
        cli_tcp_set_error(conn, CLI_TCP_ERR_MALFORMED, 1);
        close_socket(conn);
        return;
    }
    msg_reply_header hdr;
    // A header that cannot be parsed gives sub code 0, which matches no branch and falls through
    // to rejection.
    uint16_t sub = msg_reply_header_parse(msg, len, &hdr) == 0 ? hdr.sub_code : 0;
    if (sub == MSG_SUB_CHALLENGE && s_st.exch_state == k_exch_challenge_sent) {
        if (rcv_auth_challenge(conn, msg, len) == 0) {
            s_st.exch_state = k_exch_auth_sent;
            return;
        }
    } else if (sub == MSG_SUB_AUTH && s_st.exch_state == k_exch_auth_sent) {
        if (rcv_auth_response(conn, msg, len) == 0) {
            // Success also closes: one connection carries a single exchange.
            cli_tcp_set_error(conn, CLI_TCP_OK, 1);
            close_socket(conn);
            return;
        }
    } else if (sub == MSG_SUB_CHALLENGE || sub == MSG_SUB_AUTH) {
        dev_log_err(LOG_CODE_ERROR, "状态机错误...");
    }
    cli_tcp_set_error(conn, CLI_TCP_ERR_REJECTED, 0);
    close_socket(conn);
}

void custom_init(st_cli_tcp *conn, st_task_arg *arg)
{
    s_st = online_state();
    s_st.exch_state = k_exch_start;
    s_st.center_id = arg->center_id;
    // Copied through snprintf so the text is terminated even when arg->addr fills its array; an
    // unparsable address leaves remote_addr 0.
    char addr[sizeof(arg->addr)];
    snprintf(addr, sizeof(addr), "%s", arg->addr);
    if (zut_ip_str_to_addr(addr, &s_st.remote_addr) != 0)
        s_st.remote_addr = 0;
    set_handle_func(conn, rcv_msg_from_peer, snd_first_msg_to_peer);
}

} // namespace

extern "C" {

int cli_online_parse_challenge(const void *msg, size_t len, st_cli_online_challenge *out)
{
    if (!msg || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    msg_reply_header hdr;
    char version[MSG_VERSION_TEXT_SIZE + 1] = "";
    if (msg_reply_header_parse(msg, len, &hdr) != 0 ||
        msg_chal_reply_parse(msg, len, out->challenge, version) != 0)
        return -1;
    out->status = hdr.status;
    // A version text exists only in a whole answer, and only ends inside
    // its field.
    if (len >= CLI_ONLINE_VERSION_REPLY_LEN && strlen(version) < sizeof(out->version)) {
        memcpy(out->version, version, strlen(version) + 1);
        out->has_version = 1;
    }
    return 0;
}

int cli_online_parse_auth(const void *msg, size_t len, st_cli_online_auth *out)
{
    if (!msg || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    st_auth_reply_view v;
    if (msg_auth_reply_parse(msg, len, &v) != 0)
        return -1;
    out->status = v.status;
    out->result = static_cast<int32_t>(v.result);
    if (v.result != MSG_AUTH_OK)
        return 0;
    const uint8_t *base = static_cast<const uint8_t *>(msg);
    // Refuses a key ciphertext that is empty or longer than MSG_AUTH_KEY_CT_MAX, and a pool that
    // is empty or runs past len; a pool at offset 100 of length 60 needs len of at least 160.
    if (v.ok.key_ct_len == 0 || v.ok.key_ct_len > MSG_AUTH_KEY_CT_MAX || v.ok.pool_ct_len == 0 || !v.pool_ct ||
        v.pool_ct < base || static_cast<size_t>(v.pool_ct - base) + v.ok.pool_ct_len > len)
        return -1;
    out->dev_id = static_cast<uint32_t>(v.ok.dev_id);
    // Too many addresses give a count of 0, though the array is still copied whole.
    out->addr_count = v.ok.ip_count > CLI_ONLINE_MAX_ADDRS ? 0 : v.ok.ip_count;
    memcpy(out->addrs, v.ok.ips, sizeof(out->addrs));
    memcpy(out->today, v.ok.today, sizeof(out->today));
    memcpy(out->yesterday, v.ok.yesterday, sizeof(out->yesterday));
    out->key_len = v.ok.key_ct_len;
    // key and pool point into msg, so they stay valid only as long as msg does.
    out->key = base + MSG_REPLY_HDR_LEN + offsetof(msg_auth_ok, key_ct);
    out->pool_len = v.ok.pool_ct_len;
    out->pool = v.pool_ct;
    return 0;
}

int cli_online_parse_pool(const void *plain, size_t len, st_cli_online_pool *out)
{
    if (!plain || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    // Shorter than the pool fails; the names are optional and need CLI_ONLINE_NAMES_LEN bytes and
    // both fields terminated, else both stay empty.
    if (len < CLI_ONLINE_POOL_LEN)
        return -1;
    st_pkt_reader r = pkt_reader_make(plain, len);
    out->pool = r.data;
    if (len >= CLI_ONLINE_NAMES_LEN && text_field(&r, CLI_ONLINE_POOL_LEN, k_name_len, out->center_name) == 0 &&
        text_field(&r, CLI_ONLINE_POOL_LEN + k_name_len, k_name_len, out->dev_name) == 0)
        out->has_names = 1;
    else
        out->center_name[0] = out->dev_name[0] = '\0';
    return 0;
}

void *light_online_tcp_task(st_task_arg *arg)
{
    if (!arg)
        return nullptr;
    arg->module_init = custom_init;
    arg->result = to_server(conn_instance(), arg);
    // done is stored atomically for a thread that watches progress; the returned pointer is
    // progress itself and may be null.
    if (arg->progress)
        __atomic_store_n(&arg->progress->done, 1, __ATOMIC_SEQ_CST);
    return arg->progress;
}

st_cli_tcp *dev_cli_online_conn(void)
{
    return conn_instance();
}

} // extern "C"

#include "dev_cli_online.h"

#include "auth_lib.h"
#include "cli_spa.h"
#include "dev_log.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "ip_wire.h"
#include "msg_header.h"
#include "zut.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint16_t k_topic = 101;
constexpr uint16_t k_sub_challenge = 1;
constexpr uint16_t k_sub_auth = 2;
constexpr uint32_t k_challenge_req_len = 72;
constexpr size_t k_hdr = 20; // reply header
constexpr size_t k_off_status = 12;
constexpr size_t k_off_sub = 10;
constexpr size_t k_challenge_len = 16;
constexpr size_t k_version_len = 64;
// Success answer, from the body start.
constexpr size_t k_b_result = 0;
constexpr size_t k_b_dev_id = 4;
constexpr size_t k_b_addr_count = 12;
constexpr size_t k_b_addrs = 16;
constexpr size_t k_b_today = 144;
constexpr size_t k_b_yesterday = 176;
constexpr size_t k_b_key_len = 224;
constexpr size_t k_b_key = 226;
constexpr size_t k_b_pool_len = 484;
constexpr size_t k_b_pool = 486;
constexpr size_t k_key_max = 256;
constexpr size_t k_transfer_key_len = 24;
constexpr size_t k_name_len = 64;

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
online_state s_st;

st_cli_tcp *conn_instance()
{
    static st_cli_tcp *s_p_conn = cli_tcp_new("online");
    return s_p_conn;
}

int le16(const st_pkt_reader *r, size_t off, uint16_t *v)
{
    uint8_t b[2];
    if (pkt_bytes(r, off, b, sizeof(b)) != 0)
        return -1;
    *v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return 0;
}

int le32(const st_pkt_reader *r, size_t off, uint32_t *v)
{
    uint8_t b[4];
    if (pkt_bytes(r, off, b, sizeof(b)) != 0)
        return -1;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return 0;
}

// A text field of n bytes at off, taken only when it ends inside the field.
int text_field(const st_pkt_reader *r, size_t off, size_t n, char *out)
{
    if (!pkt_has(r, off, n) || !memchr(r->data + off, '\0', n))
        return -1;
    memcpy(out, r->data + off, n);
    return 0;
}

int snd_auth_challenge_req(st_cli_tcp *conn)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    st_cli_msg_buf *buf = cli_tcp_snd_buf(conn);
    if (!sys || !buf || !buf->data || buf->size < k_challenge_req_len)
        return -1;
    uint8_t *m = buf->data;
    memset(m, 0, k_challenge_req_len);
    memcpy(m + 24, sys->finger, DEV_FINGER_LEN);
    if (gen_md5_and_salt(m + 24, DEV_FINGER_LEN, msg_get_hdr_salt(), m + 56, 16) != 0)
        return -1;
    if (msg_get_header_1_0(m, k_challenge_req_len, k_topic, k_sub_challenge, 0) != 0)
        return -1;
    buf->size = k_challenge_req_len;
    if (to_uv_snd(conn) != 0) {
        dev_log_err(LOG_CODE_ERROR, "发送报文错误:%d-%d", k_topic, k_sub_challenge);
        return -1;
    }
    return 0;
}

void snd_first_msg_to_peer(st_cli_tcp *conn)
{
    init_snd_buf(conn);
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
    memcpy(s_st.challenge, ch.challenge, sizeof(s_st.challenge));
    if (ch.has_version)
        snprintf(s_st.server_version, sizeof(s_st.server_version), "%s", ch.version);
    init_snd_buf(conn);
    if (msg_get_auth_request_v2(cli_tcp_snd_buf(conn), k_topic, k_sub_auth, 0, s_st.challenge) != 0) {
        dev_log_err(LOG_CODE_ERROR, "构造验证报文错误");
        return -1;
    }
    if (to_uv_snd(conn) != 0) {
        dev_log_err(LOG_CODE_ERROR, "发送报文错误:%d-%d", k_topic, k_sub_auth);
        return -1;
    }
    return 0;
}

int rcv_auth_response(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    st_cli_online_auth a;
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
    for (uint32_t i = 0; i < a.addr_count; ++i)
        cli_add_ip_to_map(a.addrs[i], a.dev_id, center);
    cli_add_ip_to_map(s_st.remote_addr, a.dev_id, center);
    if (cli_update_key_pool_from(center, pool.pool, CLI_ONLINE_POOL_LEN) != 0)
        return -1;
    cli_set_my_dev_id(a.dev_id, center);
    return 0;
}

void rcv_msg_from_peer(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    if (msg_check_reply_header(msg, len, k_topic) != 0) {
        cli_tcp_set_error(conn, CLI_TCP_ERR_MALFORMED, 1);
        close_socket(conn);
        return;
    }
    st_pkt_reader r = pkt_reader_make(msg, len);
    uint16_t sub = 0;
    le16(&r, k_off_sub, &sub);
    if (sub == k_sub_challenge && s_st.exch_state == k_exch_challenge_sent) {
        if (rcv_auth_challenge(conn, msg, len) == 0) {
            s_st.exch_state = k_exch_auth_sent;
            return;
        }
    } else if (sub == k_sub_auth && s_st.exch_state == k_exch_auth_sent) {
        if (rcv_auth_response(conn, msg, len) == 0) {
            cli_tcp_set_error(conn, CLI_TCP_OK, 1);
            close_socket(conn);
            return;
        }
    } else if (sub == k_sub_challenge || sub == k_sub_auth) {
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
    st_pkt_reader r = pkt_reader_make(msg, len);
    if (len < CLI_ONLINE_CHALLENGE_REPLY_MIN || le32(&r, k_off_status, &out->status) != 0 ||
        pkt_bytes(&r, k_hdr, out->challenge, k_challenge_len) != 0)
        return -1;
    if (len >= CLI_ONLINE_VERSION_REPLY_LEN &&
        text_field(&r, k_hdr + k_challenge_len, k_version_len, out->version) == 0)
        out->has_version = 1;
    else
        out->version[0] = '\0';
    return 0;
}

int cli_online_parse_auth(const void *msg, size_t len, st_cli_online_auth *out)
{
    if (!msg || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    st_pkt_reader all = pkt_reader_make(msg, len);
    uint32_t result = 0;
    if (le32(&all, k_off_status, &out->status) != 0)
        return -1;
    st_pkt_reader b = pkt_reader_sub(&all, k_hdr, len < k_hdr ? 0 : len - k_hdr);
    if (le32(&b, k_b_result, &result) != 0)
        return -1;
    out->result = static_cast<int32_t>(result);
    if (out->result != 1)
        return 0;
    uint32_t count = 0;
    if (le32(&b, k_b_dev_id, &out->dev_id) != 0 || le32(&b, k_b_addr_count, &count) != 0 ||
        pkt_bytes(&b, k_b_today, out->today, sizeof(out->today)) != 0 ||
        pkt_bytes(&b, k_b_yesterday, out->yesterday, sizeof(out->yesterday)) != 0 ||
        le16(&b, k_b_key_len, &out->key_len) != 0 || le16(&b, k_b_pool_len, &out->pool_len) != 0)
        return -1;
    if (out->key_len == 0 || out->key_len > k_key_max || !pkt_has(&b, k_b_key, out->key_len))
        return -1;
    if (out->pool_len == 0 || !pkt_has(&b, k_b_pool, out->pool_len))
        return -1;
    out->key = b.data + k_b_key;
    out->pool = b.data + k_b_pool;
    out->addr_count = count > CLI_ONLINE_MAX_ADDRS ? 0 : count;
    for (uint32_t i = 0; i < out->addr_count; ++i)
        le32(&b, k_b_addrs + 4 * i, &out->addrs[i]);
    return 0;
}

int cli_online_parse_pool(const void *plain, size_t len, st_cli_online_pool *out)
{
    if (!plain || !out)
        return -1;
    memset(out, 0, sizeof(*out));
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
    if (arg->progress)
        __atomic_store_n(&arg->progress->done, 1, __ATOMIC_SEQ_CST);
    return arg->progress;
}

st_cli_tcp *dev_cli_online_conn(void)
{
    return conn_instance();
}

} // extern "C"

/*
 * Agent side of the data channel: sends one request to a controller's data port and brings its
 * answer back into a caller's buffer. cli_snd_data_to_center checks sizes and the center entry,
 * records the answer area in the shared state under a mutex, and calls snd_pack_to_center_of,
 * which resets that state and runs to_server with custom_init as the module hook. The hook
 * installs snd_first_msg_to_peer and rcv_msg_from_peer, which step the exchange from start to
 * challenge sent, auth sent and data sent. The auth reply yields the keys: decrypted with the
 * private key in the older format, derived from the exchange in version 2. Key material is wiped
 * after each exchange.
 */
#include "dev_cli_data.h"

#include "auth_lib.h"
#include "agent_token_store.h"
#include "dev_cli_exch.h"
#include "dev_cli_online.h"
#include "dev_cli_v2.h"
#include "dev_log.h"
#include "dev_sys.h"
#include "msg_online.h"
#include "server_data_msg.h"
#include "zut.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint16_t k_topic = MSG_TOPIC_DATA;

// Exchange states in the order rcv_msg_from_peer advances them; 0 means no exchange is running.
// Each reply is accepted only in the state that expects it.
constexpr int k_exch_start = 1;
constexpr int k_exch_challenge_sent = 2;
constexpr int k_exch_auth_sent = 3;
constexpr int k_exch_data_sent = 4;

// Module state; one call at a time (s_call_mu) uses it.
struct data_state {
    int exch_state = 0;
    uint32_t remote_addr = 0;
    char server_version[MSG_VERSION_TEXT_SIZE] = "";
    // Key of the older format, decrypted from the auth reply; rcv_auth_response accepts only 16 to
    // 511 bytes.
    uint8_t key[512] = {};
    int key_len = 0;
    uint32_t dev_id = 0;
    int center = 0;
    // Version 2: the exchange and the keys of the request and the answer.
    st_cli_v2 v2 = {};
    uint8_t key_req[MSG_V2_KEY_LEN] = {};
    uint8_t key_ans[MSG_V2_KEY_LEN] = {};
    // Points into the caller's buffer and is used only while the call runs; cli_snd_data_to_center
    // clears it afterwards.
    const void *request = nullptr;
    size_t request_len = 0;
    uint16_t data_id = 0;
    // The caller's answer area.
    void *answer = nullptr;
    size_t answer_cap = 0;
    size_t *answer_len = nullptr;
    int *result_code = nullptr;
    // Set only by deliver when the body fit; without it cli_snd_data_to_center reports failure
    // even if the exchange ended OK.
    bool delivered = false;
};
data_state s_st;
std::mutex s_call_mu;

st_cli_tcp *conn_instance()
{
    // Created on first use as a function-local static and reused by every later exchange.
    static st_cli_tcp *s_p_conn = cli_tcp_new("data");
    return s_p_conn;
}

void snd_first_msg_to_peer(st_cli_tcp *conn)
{
    init_snd_buf(conn);
    // The first message goes out only from the start state; a failed begin or challenge ends the
    // exchange with CLI_TCP_ERR_FIRST_MSG.
    if (s_st.exch_state == k_exch_start && cli_v2_begin(&s_st.v2, s_st.center, k_topic) == 0 &&
        cli_v2_send_challenge(conn, &s_st.v2) == 0) {
        s_st.exch_state = k_exch_challenge_sent;
        return;
    }
    dev_log_err(LOG_CODE_ERROR, "构造上线验证报文错误");
    cli_exch_end(conn, CLI_TCP_ERR_FIRST_MSG, 0);
}

// Version 2: the request sealed under this exchange's request key.
int snd_data_req_v2(st_cli_tcp *conn)
{
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    if (!buf ||
        msg_v2_data_request_build(buf, s_st.data_id, s_st.key_req, 0, s_st.request, s_st.request_len) != 0) {
        dev_log_err(LOG_CODE_ERROR, "构造数据报文错误: %zu", s_st.request_len);
        return -1;
    }
    return cli_exch_send(conn, k_topic, s_st.data_id);
}

// Version 2: only an acceptance the controller signed over this exchange
// is answered; its keys come from the connection key it sent.
int rcv_auth_response_v2(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    st_v2_data_auth_view a{};
    if (msg_v2_data_auth_parse(msg, len, &a) != 0 || a.status != MSG_STATUS_OK)
        return -1;
    // Only these three results need the controller's signature over the exchange; other results
    // reach cli_exch_auth_result unchecked.
    bool changes = a.result == MSG_AUTH_OK || a.result == MSG_AUTH_UNKNOWN || a.result == MSG_AUTH_DISABLED;
    if (changes && !cli_v2_reply_signed(&s_st.v2, msg, len)) {
        dev_log_err(LOG_CODE_ERROR, "data channel: reply %u without the controller's signature: ignored", a.result);
        return -1;
    }
    // A nonzero verdict stops here, before any key is derived.
    if (cli_exch_auth_result(conn, static_cast<int32_t>(a.result)) != 0)
        return -1;
    // Both keys come from the same ciphertext under different labels: the request key seals what
    // is sent, the answer key opens the reply.
    if (cli_v2_exchange_key(&s_st.v2, a.key_ct, a.key_ct_len, MSG_V2_KEY_DATA_REQ, s_st.key_req) != 0 ||
        cli_v2_exchange_key(&s_st.v2, a.key_ct, a.key_ct_len, MSG_V2_KEY_DATA_ANS, s_st.key_ans) != 0) {
        dev_log_err(LOG_CODE_ERROR, "解密密钥失败...");
        return -1;
    }
    return snd_data_req_v2(conn);
}

int snd_data_req(st_cli_tcp *conn)
{
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    // The builder refuses a request whose 48 + padded bytes exceed the buffer.
    if (!buf || msg_data_request_build(buf, s_st.data_id, s_st.key, s_st.request, s_st.request_len) != 0) {
        dev_log_err(LOG_CODE_ERROR, "构造数据报文错误: %zu", s_st.request_len);
        return -1;
    }
    return cli_exch_send(conn, k_topic, s_st.data_id);
}

int rcv_auth_response(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    st_data_auth_view a;
    if (msg_data_auth_reply_parse(msg, len, &a) != 0 || a.status != MSG_STATUS_OK ||
        cli_exch_auth_result(conn, static_cast<int32_t>(a.result)) != 0)
        return -1;
    // In and out: the buffer capacity goes in, the decrypted length comes out.
    int key_len = sizeof(s_st.key);
    if (gen_decrypt_info_by_pri_key(a.key_ct, a.key_ct_len, s_st.key, &key_len) != 0) {
        dev_log_err(LOG_CODE_ERROR, "解密密钥失败...");
        return -1;
    }
    // The AES key is the first 16 bytes: a shorter key is no key.
    if (key_len != a.key_len || key_len < 16 || key_len >= static_cast<int>(sizeof(s_st.key))) {
        dev_log_err(LOG_CODE_ERROR, "密钥长度不正确...%d", a.key_len);
        return -1;
    }
    s_st.key_len = key_len;
    return snd_data_req(conn);
}

// 0 when the answer was taken (delivered or not), -1 when refused.
// The answer into the caller's area. 0 taken (delivered or not).
int deliver(uint32_t status, const void *body, size_t body_len)
{
    // The status is written even when the body does not fit, so the caller still sees the
    // controller's code.
    if (s_st.result_code)
        *s_st.result_code = static_cast<int>(status);
    if (!s_st.answer || !s_st.answer_len)
        return 0;
    // Strictly shorter than the capacity, as callers rely on.
    if (body_len < s_st.answer_cap) {
        memcpy(s_st.answer, body, body_len);
        *s_st.answer_len = body_len;
        s_st.delivered = true;
    } else {
        *s_st.answer_len = 0;
        // The exchange is still taken as answered, but delivered stays false, so
        // cli_snd_data_to_center returns -1.
        dev_log_err(LOG_CODE_ERROR, "data answer of %zu bytes does not fit %zu", body_len, s_st.answer_cap);
    }
    return 0;
}

int rcv_data_answer(const uint8_t *msg, size_t len)
{
    st_data_reply_view v;
    // The reply must carry the same data id as the request it answers.
    if (msg_data_reply_parse(msg, len, &v) != 0 || v.sub_code != s_st.data_id)
        return -1;
    return deliver(v.status, v.body, v.body_len);
}

// Version 2: the answer to this request (sequence 0), opened under the
// answer key; one that does not open is refused.
int rcv_data_answer_v2(const uint8_t *msg, size_t len)
{
    st_v2_sealed_view v{};
    if (msg_v2_data_reply_parse(msg, len, &v) != 0 || v.sub_code != s_st.data_id || v.seq != 0)
        return -1;
    // The ciphertext holds the plaintext plus the tag: ct_len 116 gives 100 plain bytes. The
    // vector keeps at least one byte so data() is usable for an empty answer.
    size_t plain_len = v.ct_len - MSG_V2_TAG_LEN;
    std::vector<uint8_t> plain(plain_len ? plain_len : 1);
    if (msg_v2_sealed_open(msg, &v, s_st.key_ans, plain.data()) != 0) {
        dev_log_err(LOG_CODE_ERROR, "data answer does not open");
        return -1;
    }
    int rc = deliver(v.status, plain.data(), plain_len);
    // The plaintext copy is wiped once it is in the caller's area.
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
}

void rcv_msg_from_peer(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    uint16_t sub = 0;
    // Replies not belonging to this topic are dropped without ending the exchange.
    if (cli_exch_reply_sub(conn, msg, len, k_topic, &sub) != 0)
        return;
    init_snd_buf(conn);
    if (sub == MSG_SUB_CHALLENGE && s_st.exch_state == k_exch_challenge_sent) {
        if (cli_v2_on_challenge(conn, &s_st.v2, msg, len, nullptr, s_st.server_version,
                                sizeof(s_st.server_version)) == 0) {
            s_st.exch_state = k_exch_auth_sent;
            return;
        }
    } else if (sub == MSG_SUB_AUTH && s_st.exch_state == k_exch_auth_sent) {
        bool v2 = s_st.v2.version == MSG_V2;
        if ((v2 ? rcv_auth_response_v2(conn, msg, len) : rcv_auth_response(conn, msg, len)) == 0) {
            s_st.exch_state = k_exch_data_sent;
            return;
        }
    } else if (sub >= MSG_SUB_DATA_BASE) {
        if (s_st.exch_state == k_exch_data_sent) {
            bool v2 = s_st.v2.version == MSG_V2;
            if ((v2 ? rcv_data_answer_v2(msg, len) : rcv_data_answer(msg, len)) == 0) {
                cli_exch_end(conn, CLI_TCP_OK, 1);
                return;
            }
        } else {
            dev_log_err(LOG_CODE_ERROR, "状态机错误...");
        }
    } else if (sub == MSG_SUB_CHALLENGE || sub == MSG_SUB_AUTH) {
        dev_log_err(LOG_CODE_ERROR, "状态机错误...");
    }
    // Every path that did not return above, parse failures included, ends the exchange as
    // rejected.
    cli_exch_end(conn, CLI_TCP_ERR_REJECTED, 0);
}

void custom_init(st_cli_tcp *conn, st_task_arg *arg)
{
    // Installed as module_init by snd_pack_to_center_of; it arms the state machine and records the
    // task's address.
    s_st.exch_state = k_exch_start;
    s_st.remote_addr = cli_exch_task_addr(arg);
    set_handle_func(conn, rcv_msg_from_peer, snd_first_msg_to_peer);
}

void wipe_v2()
{
    OPENSSL_cleanse(&s_st.v2, sizeof(s_st.v2));
    OPENSSL_cleanse(s_st.key_req, sizeof(s_st.key_req));
    OPENSSL_cleanse(s_st.key_ans, sizeof(s_st.key_ans));
}

// Everything of the exchange but the caller's answer area.
void reset_exchange()
{
    s_st.exch_state = 0;
    s_st.remote_addr = 0;
    s_st.server_version[0] = '\0';
    OPENSSL_cleanse(s_st.key, sizeof(s_st.key));
    s_st.key_len = 0;
    wipe_v2();
    s_st.delivered = false;
}

} // namespace

extern "C" {

int snd_pack_to_center(uint32_t dev_id, uint16_t data_id, const void *request, size_t request_len,
                       const char *address, uint16_t port)
{
    return snd_pack_to_center_of(0, dev_id, data_id, request, request_len, address, port);
}

int snd_pack_to_center_of(int center, uint32_t dev_id, uint16_t data_id, const void *request, size_t request_len,
                          const char *address, uint16_t port)
{
    // Refused before any state is touched: a null address, or a null request with a nonzero
    // length.
    if (!address || (!request && request_len))
        return CLI_TCP_ERR_FIRST_MSG;
    // Reset before the fields are filled, so nothing from the previous exchange carries into this
    // one.
    reset_exchange();
    s_st.exch_state = k_exch_start;
    st_task_arg arg;
    memset(&arg, 0, sizeof(arg));
    snprintf(arg.addr, sizeof(arg.addr), "%s", address);
    arg.port = port;
    arg.module_init = custom_init;
    s_st.dev_id = dev_id;
    s_st.center = center;
    s_st.request = request;
    s_st.request_len = request_len;
    s_st.data_id = data_id;
    int code = to_server(conn_instance(), &arg);
    // Key material is wiped whatever to_server returned.
    OPENSSL_cleanse(s_st.key, sizeof(s_st.key));
    s_st.key_len = 0;
    wipe_v2();
    return code;
}

int cli_snd_data_to_center(const void *request, size_t request_len, int center_index, uint16_t data_id,
                           void *answer, size_t *answer_len, int *result_code)
{
    if (!answer || !answer_len)
        return -1;
    // answer_len is in and out: the capacity is read before the length is cleared.
    size_t cap = *answer_len;
    // No stale length survives a failure.
    *answer_len = 0;
    // rcv_msg_from_peer treats only sub codes at or above MSG_SUB_DATA_BASE as data answers, so a
    // lower data_id could never be answered.
    if ((!request && request_len) || data_id < MSG_SUB_DATA_BASE)
        return -1;
    // Bounded by the older format's size: the fixed part plus the padded request must fit the
    // connection buffer.
    if (request_len > MSG_MAX_LEN || MSG_DATA_REQ_FIXED + msg_data_padded_len(request_len) > CLI_TCP_BUF_SIZE) {
        dev_log_err(LOG_CODE_ERROR, "data request too large: %zu", request_len);
        return -1;
    }
    st_dev_sys_info *sys = dev_sys_get_info();
    // Center entries are indexed from 1 here; index 0 is refused.
    if (!sys || center_index < 1 || center_index >= DEV_MAX_CENTERS)
        return -1;
    const st_dev_center_info &c = sys->centers.centers[center_index];
    char addr[sizeof(c.addr)];
    uint16_t port = c.port;
    if (c.used != 1)
        return -1;
    // The copy is always terminated, whatever the stored address holds.
    memcpy(addr, c.addr, sizeof(addr));
    addr[sizeof(addr) - 1] = '\0';
    // The data channel listens two ports above the online channel.
    if (port == 0 || port >= 65534)
        return -1;
    // Held for the whole exchange, since the handlers work on the shared s_st.
    std::lock_guard<std::mutex> g(s_call_mu);
    s_st.answer = answer;
    s_st.answer_cap = cap;
    s_st.answer_len = answer_len;
    s_st.result_code = result_code;
    // An online port of 8000 sends the exchange to 8002; 65534 and above were refused because
    // adding 2 would overflow 16 bits.
    int code = snd_pack_to_center_of(center_index, cli_get_my_dev_id(center_index), data_id, request, request_len,
                                     addr, static_cast<uint16_t>(port + 2));
    bool ok = code == CLI_TCP_OK && s_st.delivered;
    if (!ok)
        *answer_len = 0;
    // Cleared so a later exchange without an answer area never writes into this caller's buffer.
    s_st.answer = nullptr;
    s_st.answer_len = nullptr;
    s_st.result_code = nullptr;
    s_st.request = nullptr;
    return ok ? 0 : -1;
}

st_cli_tcp *dev_cli_data_conn(void)
{
    // The same connection object the exchanges use.
    return conn_instance();
}

} // extern "C"

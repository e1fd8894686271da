/*
 * Runs the agent's side of the online exchange with one center. All of it happens on a single
 * shared connection and a single module state, which custom_init resets at the start of each task.
 * The first-send handler sends the challenge request. The receive handler then dispatches on the
 * reply's sub code and the exchange step: challenge, then authentication request, then the
 * center's verdict. An accepted verdict is decoded in the version the challenge step recorded (the
 * signed, AEAD-sealed version 2, or the legacy private-key and AES form) and installed for the
 * center. Only after that does the connection end with CLI_TCP_OK. The extern C parsers turn the
 * legacy answers into bounds-checked views of the message.
 */
#include "dev_cli_online.h"

#include "auth_lib.h"
#include "agent_token_store.h"
#include "dev_cli_exch.h"
#include "dev_cli_v2.h"
#include "dev_log.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "wire.h"
#include "msg_online.h"
#include "msg_wire.h"
#include "safe_text.h"
#include "zut.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint16_t k_topic = MSG_TOPIC_ONLINE;
constexpr size_t k_version_len = MSG_VERSION_TEXT_SIZE;
// The legacy transfer key must decrypt to exactly this many bytes or the answer is refused.
constexpr size_t k_transfer_key_len = 24;
constexpr size_t k_name_len = MSG_NAME_SIZE;

// Exchange steps in order; 0 means the state has not been initialised for an exchange.
constexpr int k_exch_start = 1;
constexpr int k_exch_challenge_sent = 2;
constexpr int k_exch_auth_sent = 3;

// Module state; only the connection holding the module's busy flag uses it.
struct online_state {
    int exch_state = 0;
    int center_id = 0;
    // Slot generation captured when the task began; the install calls are given it so that an
    // answer is refused for a slot that changed meanwhile.
    uint32_t center_gen = 0;
    // Host-order IPv4 address the task connected to, or 0 when the task address was not IPv4 text.
    uint32_t remote_addr = 0;
    char server_version[k_version_len] = "";
    st_cli_v2 v2 = {};
};
// One instance for the module; to_server's busy flag keeps two connections from using it at once.
online_state s_st;

st_cli_tcp *conn_instance()
{
    // Created once, on first call, under C++ static-initialisation rules; null if the allocation
    // failed.
    static st_cli_tcp *s_p_conn = cli_tcp_new("online");
    return s_p_conn;
}

// A text field of n bytes at off, taken only when it ends inside the field.
int text_field(const st_wire_reader *r, size_t off, size_t n, char *out)
{
    // The field must lie inside the reader and contain a zero byte, so the n bytes copied into out
    // are always terminated. A 64-byte field with no zero is rejected.
    if (!wire_has(r, off, n) || !memchr(r->data + off, '\0', n))
        return -1;
    memcpy(out, r->data + off, n);
    return 0;
}

void snd_first_msg_to_peer(st_cli_tcp *conn)
{
    init_snd_buf(conn);
    // The challenge goes out only from the start step, and only when the version-2 helper could be
    // set up for this center and topic.
    if (s_st.exch_state == k_exch_start && cli_v2_begin(&s_st.v2, s_st.center_id, k_topic) == 0 &&
        cli_v2_send_challenge(conn, &s_st.v2) == 0) {
        s_st.exch_state = k_exch_challenge_sent;
        return;
    }
    dev_log_err(LOG_CODE_ERROR, "构造上线验证报文错误");
    cli_exch_end(conn, CLI_TCP_ERR_FIRST_MSG, 0);
}

// What an accepted device installs for its center, in either version.
struct online_grant {
    // Every pointer is borrowed from the parsed answer or the decrypted body and is valid only
    // while that buffer lives.
    uint32_t dev_id;
    uint32_t addr_count;
    const uint32_t *addrs;
    const st_filter_stat *today;
    const st_filter_stat *yesterday;
    const uint8_t *pool;
    int has_names;
    const char *center_name;
    const char *dev_name;
};

int install(const online_grant &g)
{
    // The answer's addresses and the one we reached are the center's; all
    // of it only while the slot is still the one this exchange began for.
    int center = s_st.center_id;
    // The extra slot holds the reached address after the up to 31 addresses taken from the answer.
    uint32_t addrs[CLI_ONLINE_MAX_ADDRS + 1];
    size_t n = 0;
    for (uint32_t i = 0; i < g.addr_count && i < CLI_ONLINE_MAX_ADDRS; ++i)
        addrs[n++] = g.addrs[i];
    // A center reached over IPv6 has no IPv4 address of ours to add.
    if (s_st.remote_addr != 0)
        addrs[n++] = s_st.remote_addr;
    // The answer names IPv4 addresses only: the center's IPv6 addresses are
    // those this agent keeps for it (the address it registered with, ip6).
    uint8_t v6[DEV_CENTER_IP6_MAX][16];
    // A negative count from the lookup is passed on as 0 addresses.
    int n6 = dev_cli_get_center_ip6(center, v6, DEV_CENTER_IP6_MAX);
    // The IPv6 list is installed first. The IPv4 list and pool are installed only if that
    // succeeds; either refusal returns -1 before statistics or names are touched.
    if (cli_install_center6(center, s_st.center_gen, g.dev_id, v6, static_cast<size_t>(n6 > 0 ? n6 : 0)) != 0 ||
        cli_install_center(center, s_st.center_gen, g.dev_id, addrs, n, g.pool, CLI_ONLINE_POOL_LEN) != 0) {
        dev_log_err(LOG_CODE_ERROR, "center %d changed during its online exchange: its answer is not installed",
                    center);
        return -1;
    }
    // Texts from the center are shown and stored only once made safe.
    dev_cli_update_state(center, g.today, g.yesterday);
    if (g.has_names)
        dev_cli_up_center_remark_v2(center, safe_text(g.center_name, MSG_NAME_SIZE).c_str(),
                                    safe_text(g.dev_name, MSG_NAME_SIZE).c_str());
    if (s_st.server_version[0])
        dev_cli_update_svr_version(center, safe_text(s_st.server_version, sizeof(s_st.server_version)).c_str());
    return 0;
}

// Version 2: nothing is installed nor deleted on a reply the controller
// has not signed over this exchange; the body opens only under the key of
// this exchange.
int rcv_auth_response_v2(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    st_v2_auth_reply_view a{};
    if (msg_v2_auth_reply_parse(msg, len, &a) != 0 || a.status != MSG_STATUS_OK)
        return -1;
    // These three verdicts change what the agent keeps (an install, or marking the device unknown
    // or disabled), so they count only when signed. Any other result goes straight to refusal
    // handling.
    bool changes = a.result == MSG_AUTH_OK || a.result == MSG_AUTH_UNKNOWN || a.result == MSG_AUTH_DISABLED;
    if (changes && !cli_v2_reply_signed(&s_st.v2, msg, len)) {
        dev_log_err(LOG_CODE_ERROR, "center %d: reply %u without the controller's signature: ignored",
                    s_st.center_id, a.result);
        return -1;
    }
    // For results 5 and 6 this records the forced device code, which outlasts the unforced
    // rejection set by the caller.
    if (cli_exch_auth_result(conn, static_cast<int32_t>(a.result)) != 0)
        return -1;
    uint8_t key[MSG_V2_KEY_LEN];
    // Heap buffers of fixed size, so every exit path can cleanse them.
    std::vector<uint8_t> plain(MSG_V2_ONLINE_BODY_LEN);
    auto body = std::make_unique<msg_v2_online_body>();
    // The exchange key is unwrapped from the pool, then the body is opened under it with the
    // reply's first MSG_V2_AUTH_REPLY_FIXED bytes passed in. The && chain stops at the first
    // failure.
    bool ok = cli_v2_exchange_key(&s_st.v2, a.key_ct, a.key_ct_len, MSG_V2_KEY_POOL, key) == 0 &&
              auth_aead_open(key, 0, msg, MSG_V2_AUTH_REPLY_FIXED, a.body_ct, a.body_ct_len, plain.data()) == 0 &&
              msg_v2_online_body_parse(plain.data(), plain.size(), body.get()) == 0;
    // The key and plaintext are wiped whether or not decoding succeeded; the parsed body is wiped
    // on each branch below.
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) {
        OPENSSL_cleanse(body.get(), sizeof(*body));
        dev_log_err(LOG_CODE_ERROR, "解码密钥池信息失败...");
        return -1;
    }
    online_grant g{};
    g.dev_id = a.dev_id;
    g.addr_count = body->ip_count;
    g.addrs = body->ips;
    g.today = &body->today;
    g.yesterday = &body->yesterday;
    g.pool = body->pool;
    g.has_names = 1;
    g.center_name = body->center_name;
    g.dev_name = body->dev_name;
    // Kept only for the slot the answer was installed for (a slot deleted
    // meanwhile gets nothing, not even the key).
    int rc = install(g) == 0 && cli_v2_keep_key(&s_st.v2) == 0 ? 0 : -1;
    OPENSSL_cleanse(body.get(), sizeof(*body));
    return rc;
}

int rcv_auth_response(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    st_cli_online_auth a;
    // Header status must be 1 and the verdict accepted; a refusal has no key or pool to read.
    if (cli_online_parse_auth(msg, len, &a) != 0 || a.status != 1 || cli_exch_auth_result(conn, a.result) != 0)
        return -1;
    uint8_t key[512];
    // On entry key_len is the output capacity (512); on return it is the decrypted length.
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

    online_grant g{};
    g.dev_id = a.dev_id;
    g.addr_count = a.addr_count;
    g.addrs = a.addrs;
    g.today = &a.today;
    g.yesterday = &a.yesterday;
    g.pool = pool.pool;
    g.has_names = pool.has_names;
    g.center_name = pool.center_name;
    g.dev_name = pool.dev_name;
    // The legacy answer has no exchange key to keep.
    return install(g);
}

void rcv_msg_from_peer(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    uint16_t sub = 0;
    // A malformed reply has already ended the connection.
    if (cli_exch_reply_sub(conn, msg, len, k_topic, &sub) != 0)
        return;
    // Each reply is accepted only in the step that expects it. A repeated or out-of-order
    // challenge or auth reply is logged and rejected.
    if (sub == MSG_SUB_CHALLENGE && s_st.exch_state == k_exch_challenge_sent) {
        if (cli_v2_on_challenge(conn, &s_st.v2, msg, len, nullptr, s_st.server_version,
                                sizeof(s_st.server_version)) == 0) {
            s_st.exch_state = k_exch_auth_sent;
            return;
        }
    } else if (sub == MSG_SUB_AUTH && s_st.exch_state == k_exch_auth_sent) {
        // The version recorded while handling the challenge decides how the verdict is decoded.
        int rc = s_st.v2.version == MSG_V2 ? rcv_auth_response_v2(conn, msg, len) : rcv_auth_response(conn, msg, len);
        if (rc == 0) {
            // Forced, so success replaces any code set earlier in the exchange.
            cli_exch_end(conn, CLI_TCP_OK, 1);
            return;
        }
    } else if (sub == MSG_SUB_CHALLENGE || sub == MSG_SUB_AUTH) {
        dev_log_err(LOG_CODE_ERROR, "状态机错误...");
    }
    // Every path that did not return ends here unforced, so a code set earlier (malformed, unknown
    // or refused device) is what to_server reports.
    cli_exch_end(conn, CLI_TCP_ERR_REJECTED, 0);
}

void custom_init(st_cli_tcp *conn, st_task_arg *arg)
{
    // Secrets left over from the previous exchange are wiped before the whole state is replaced.
    OPENSSL_cleanse(&s_st.v2, sizeof(s_st.v2));
    s_st = online_state();
    s_st.exch_state = k_exch_start;
    s_st.center_id = arg->center_id;
    s_st.center_gen = arg->center_gen;
    s_st.remote_addr = cli_exch_task_addr(arg);
    // The handlers are registered before run_connection connects, so on_connected finds the
    // first-send handler.
    set_handle_func(conn, rcv_msg_from_peer, snd_first_msg_to_peer);
}

} // namespace

extern "C" {

int cli_online_parse_challenge(const void *msg, size_t len, st_cli_online_challenge *out)
{
    if (!msg || !out)
        return -1;
    // Zeroed first, so has_version is 0 and version is empty on every path.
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
    // A refusal returns 0 with only status and result filled; callers must check result.
    if (v.result != MSG_AUTH_OK)
        return 0;
    const uint8_t *base = static_cast<const uint8_t *>(msg);
    // The key length must be 1 to MSG_AUTH_KEY_CT_MAX. The pool must start inside the message and
    // end within it: with len 500, a pool at offset 400 of 120 bytes ends at 520 and is refused.
    if (v.ok.key_ct_len == 0 || v.ok.key_ct_len > MSG_AUTH_KEY_CT_MAX || v.ok.pool_ct_len == 0 || !v.pool_ct ||
        v.pool_ct < base || static_cast<size_t>(v.pool_ct - base) + v.ok.pool_ct_len > len)
        return -1;
    out->dev_id = static_cast<uint32_t>(v.ok.dev_id);
    // More addresses than fit gives 0 addresses, not a truncated list.
    out->addr_count = v.ok.ip_count > CLI_ONLINE_MAX_ADDRS ? 0 : v.ok.ip_count;
    // The whole array is copied whatever the count; only the first addr_count entries count.
    memcpy(out->addrs, v.ok.ips, sizeof(out->addrs));
    out->today = v.ok.today;
    out->yesterday = v.ok.yesterday;
    out->key_len = v.ok.key_ct_len;
    // Points at the key field right after the reply header, inside msg; valid only while msg
    // lives.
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
    if (len < CLI_ONLINE_POOL_LEN)
        return -1;
    st_wire_reader r = wire_reader_make(plain, len);
    // Borrowed from plain; the first CLI_ONLINE_POOL_LEN bytes are the pool.
    out->pool = r.data;
    // Names need the longer block and both fields terminated. Otherwise both names are empty, even
    // when one of them was valid.
    if (len >= CLI_ONLINE_NAMES_LEN && text_field(&r, CLI_ONLINE_POOL_LEN, k_name_len, out->center_name) == 0 &&
        text_field(&r, CLI_ONLINE_POOL_LEN + k_name_len, k_name_len, out->dev_name) == 0)
        out->has_names = 1;
    else
        out->center_name[0] = out->dev_name[0] = '\0';
    return 0;
}

void *light_online_tcp_task(st_task_arg *arg)
{
    // Every task uses the single connection instance; a concurrent task waits on the busy flag in
    // to_server.
    return cli_exch_run_task(conn_instance(), arg, custom_init);
}

st_cli_tcp *dev_cli_online_conn(void)
{
    return conn_instance();
}

} // extern "C"

/*
 * Registers this agent with a center over one connection of the "register" module. The agent sends
 * a first request with its machine code and a nonce. The controller answers with a challenge and a
 * key, the agent sends its registration data encrypted to that key, and the controller gives its
 * verdict. The running exchange lives in s_st, which custom_init resets and on_end hands to the
 * task argument, while rcv_msg_from_peer moves exch_state from first-sent to pack-sent. A
 * version-2 answer checks the key against an operator-given fingerprint, seals the data under a
 * key derived from both nonces, and needs a signed acceptance before the center and its key are
 * saved.
 */
#include "dev_register.h"

#include "auth_lib.h"
#include "agent_token_store.h"
#include "dev_center_trust.h"
#include "dev_cli_exch.h"
#include "dev_log.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "wire.h"
#include "msg_v2.h"
#include "server_register_msg.h"
#include "safe_text.h"
#include "server_key_pool.h"
#include "zut.h"
#include "zut_i18n.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint16_t k_topic = MSG_TOPIC_REGISTER;
constexpr size_t k_machine_code_len = MSG_REG_MACHINE_LEN;
constexpr size_t k_challenge_len = MSG_NONCE_LEN;
constexpr size_t k_transfer_key_len = MSG_REG_TRANSFER_KEY_LEN;

// Values of exch_state: 0 before custom_init, then start, first request sent, registration data
// sent; rcv_msg_from_peer accepts each reply only in its matching state.
constexpr int k_exch_start = 1;
constexpr int k_exch_first_sent = 2;
constexpr int k_exch_pack_sent = 3;

// Everything one registration exchange learns. custom_init replaces it with these defaults, so
// nothing carries from one run to the next.
struct reg_state {
    int exch_state = 0;
    char addr[CLI_TASK_TEXT_SIZE] = "";
    char domain[CLI_TASK_TEXT_SIZE] = "";
    uint16_t port = 0;
    char result_text[CLI_TASK_TEXT_SIZE] = "";
    char machine_code[64] = "";
    uint8_t challenge[k_challenge_len] = {};
    uint32_t pub_key_len = 0;
    char pub_key[MSG_REG_PEM_AREA + 1] = "";
    // First-version transfer key, wiped both at custom_init and at on_end.
    uint8_t transfer_key[k_transfer_key_len] = {};
    int center_index = 0;
    // Version 2: the exchange, the controller's key and, when the operator
    // gave one, the fingerprint it must have.
    int version = 1;
    int want_given = 0;
    uint8_t want_kfp[MSG_V2_KFP_LEN] = {};
    uint8_t na[MSG_NONCE_LEN] = {};
    uint8_t t[MSG_V2_HASH_LEN] = {};
    uint8_t point[MSG_V2_POINT_LEN] = {};
    uint8_t kfp[MSG_V2_KFP_LEN] = {};
};
reg_state s_st; // used only by the connection holding the module's busy flag

// When set, this replaces auth_gen_machine_code; being atomic, a source stored from another thread
// is seen by the next machine_code call.
std::atomic<int (*)(char *, int)> s_machine_code_source{nullptr};

// Created on the first call and kept for the rest of the process as a function-local static.
st_cli_tcp *conn_instance()
{
    static st_cli_tcp *s_p_conn = cli_tcp_new("register");
    return s_p_conn;
}

int machine_code(char *out, int cap)
{
    auto source = s_machine_code_source.load();
    return source ? source(out, cap) : auth_gen_machine_code(out, cap);
}

// Needs a machine code of at least k_machine_code_len characters. It is kept in s_st because the
// first-version second request proves it against the controller's challenge.
int snd_auth1_req(st_cli_tcp *conn)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys) {
        dev_log_err(LOG_CODE_ERROR, "dev_sys_get_info error");
        return -1;
    }
    char code[sizeof(s_st.machine_code)] = "";
    if (machine_code(code, sizeof(code)) != 0 || strnlen(code, sizeof(code)) < k_machine_code_len) {
        dev_log_err(LOG_CODE_ERROR, "get machine code error");
        return -1;
    }
    snprintf(s_st.machine_code, sizeof(s_st.machine_code), "%s", code);
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    if (!buf || !buf->msg || buf->size < MSG_REG_FIRST_LEN)
        return -1;
    // No code: the code field carries the agent's nonce of version 2 (a
    // controller of the first version reads it as no code).
    if (gen_rand_info(s_st.na, sizeof(s_st.na)) != 0 ||
        msg_v2_reg_first_build(buf, s_st.machine_code, s_st.na, zut_get_cur_timestamp()) != 0 ||
        msg_v2_transcript(s_st.t, buf->msg, buf->size) != 0) {
        // result_text is what on_end later hands to the operator through the task argument.
        snprintf(s_st.result_text, sizeof(s_st.result_text), "gen md5 info error");
        return -1;
    }
    return cli_exch_send(conn, k_topic, MSG_SUB_REG_FIRST);
}

// First-version second request: a proof of the machine code over the challenge, a fresh transfer
// key encrypted with the controller's PEM public key, and the registration data encrypted under
// that transfer key.
int snd_reg_des_pack(st_cli_tcp *conn)
{
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    if (!buf || !buf->msg)
        return -1;
    uint8_t proof[16];
    if (msg_reg_proof(s_st.machine_code, s_st.challenge, proof) != 0) {
        dev_log_err(LOG_CODE_ERROR, "gen md5 info error");
        return -1;
    }
    int key_len = 0;
    if (server_gen_24bytes_key(s_st.transfer_key, sizeof(s_st.transfer_key), &key_len) != 0 ||
        key_len != static_cast<int>(k_transfer_key_len))
        return -1;
    uint8_t enc_key[1024];
    // enc_len goes in as the capacity and comes back as the length; the ciphertext must fit
    // MSG_REG_KEY_CT_MAX to be framed.
    int enc_len = sizeof(enc_key);
    if (auth_encrypt_info_by_pub_key(s_st.pub_key, static_cast<int>(s_st.pub_key_len), enc_key, &enc_len,
                                     s_st.transfer_key, key_len) != 0 ||
        enc_len <= 0 || enc_len > MSG_REG_KEY_CT_MAX)
        return -1;

    std::unique_ptr<uint8_t[]> pack(new (std::nothrow) uint8_t[MSG_REG_PLAIN_MAX]);
    // cipher has 16 bytes beyond MSG_REG_CIPHER_MAX, and that same total is passed to
    // gen_aes_encrypt as its capacity.
    std::unique_ptr<uint8_t[]> cipher(new (std::nothrow) uint8_t[MSG_REG_CIPHER_MAX + 16]);
    if (!pack || !cipher) {
        dev_log_err(LOG_CODE_ERROR, "malloc error");
        return -1;
    }
    st_dev_sys_info *sys = dev_sys_get_info();
    // With no system info a null code is passed, but get_request_pack then fails by itself, so the
    // request is not sent.
    int pack_len = get_request_pack(sys ? sys->auth_code : nullptr, pack.get(), MSG_REG_PLAIN_MAX);
    if (pack_len < 0)
        return -1;
    int cipher_len = 0;
    int rc = gen_aes_encrypt(pack.get(), pack_len, s_st.transfer_key, cipher.get(), MSG_REG_CIPHER_MAX + 16,
                             &cipher_len);
    // The plaintext is wiped before the encryption result is checked, so it is wiped on failure
    // too.
    OPENSSL_cleanse(pack.get(), MSG_REG_PLAIN_MAX);
    if (rc != 0 || cipher_len <= 0)
        return -1;
    if (msg_reg_second_request_build(buf, proof, enc_key, static_cast<uint16_t>(enc_len), cipher.get(),
                                     static_cast<uint32_t>(cipher_len)) != 0)
        return -1;
    return cli_exch_send(conn, k_topic, MSG_SUB_REG_DATA);
}

// The first request is sent only from the start state; any other state or a failed send ends the
// connection through cli_exch_end with CLI_TCP_ERR_FIRST_MSG.
void snd_first_msg_to_peer(st_cli_tcp *conn)
{
    init_snd_buf(conn);
    if (s_st.exch_state == k_exch_start && snd_auth1_req(conn) == 0) {
        s_st.exch_state = k_exch_first_sent;
        return;
    }
    cli_exch_end(conn, CLI_TCP_ERR_FIRST_MSG, 0);
}

// Version 2's second request: a fresh transfer secret encrypted to the
// controller's key, the registration data sealed under a key derived from
// it and both nonces. The code reaches only the holder of that key.
int snd_reg_des_pack_v2(st_cli_tcp *conn)
{
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    if (!buf || !buf->msg)
        return -1;
    uint8_t secret[MSG_V2_SECRET_LEN];
    uint8_t key[MSG_V2_KEY_LEN];
    uint8_t key_ct[512];
    int ct_len = sizeof(key_ct);
    std::unique_ptr<uint8_t[]> pack(new (std::nothrow) uint8_t[MSG_REG_PLAIN_MAX]);
    st_dev_sys_info *sys = dev_sys_get_info();
    int pack_len = pack ? get_request_pack(sys ? sys->auth_code : nullptr, pack.get(), MSG_REG_PLAIN_MAX) : -1;
    // Each step runs only if the one before succeeded. The key depends on the secret, both nonces,
    // the registration label, the topic and the controller key's fingerprint, which ties it to
    // this exchange and this key.
    bool ok = pack_len > 0 && gen_rand_info(secret, sizeof(secret)) == 0 &&
              auth_encrypt_to_point(s_st.point, secret, sizeof(secret), key_ct, &ct_len) == 0 && ct_len > 0 &&
              ct_len <= MSG_V2_CT_AREA &&
              msg_v2_derive_key(secret, sizeof(secret), s_st.na, s_st.challenge, MSG_V2_KEY_REG, k_topic, s_st.kfp,
                                key) == 0 &&
              msg_v2_reg_second_build(buf, key_ct, static_cast<uint16_t>(ct_len), key, pack.get(),
                                      static_cast<size_t>(pack_len)) == 0 &&
              msg_v2_transcript(s_st.t, buf->msg, buf->size) == 0;
    // Secret, key and plaintext are wiped after success and failure alike.
    OPENSSL_cleanse(secret, sizeof(secret));
    OPENSSL_cleanse(key, sizeof(key));
    if (pack)
        OPENSSL_cleanse(pack.get(), MSG_REG_PLAIN_MAX);
    if (!ok)
        return -1;
    return cli_exch_send(conn, k_topic, MSG_SUB_REG_DATA);
}

// The fingerprint is computed from the shown point. With an operator-given fingerprint, a mismatch
// is refused with CLI_REG_ERR_REFUSED, forced over any earlier code. version becomes 2 only after
// this check, and the answer joins the transcript before the second request is built.
int rcv_auth1_res_v2(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    if (msg_v2_reg_first_reply_parse(msg, len, s_st.challenge, s_st.point) != 0 ||
        auth_key_finger(s_st.point, s_st.kfp) != 0)
        return -1;
    if (s_st.want_given && CRYPTO_memcmp(s_st.kfp, s_st.want_kfp, MSG_V2_KFP_LEN) != 0) {
        char hex[AUTH_KEY_FINGER_HEX + 1];
        auth_key_finger_hex(s_st.kfp, hex);
        dev_log_err(LOG_CODE_ERROR, "registration refused: the controller's key %s is not the one given", hex);
        snprintf(s_st.result_text, sizeof(s_st.result_text), "controller key fingerprint does not match");
        cli_tcp_set_error(conn, CLI_REG_ERR_REFUSED, 1);
        return -1;
    }
    s_st.version = MSG_V2;
    if (msg_v2_transcript(s_st.t, msg, len) != 0)
        return -1;
    init_snd_buf(conn);
    return snd_reg_des_pack_v2(conn);
}

// A first-version answer carries a PEM key whose possession it cannot prove, so it is refused
// whenever the operator gave a fingerprint.
int rcv_auth1_res(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    if (msg_reply_is_v2(msg, len))
        return rcv_auth1_res_v2(conn, msg, len);
    // A given fingerprint asks for a controller that can prove its key.
    if (s_st.want_given) {
        snprintf(s_st.result_text, sizeof(s_st.result_text), "controller key fingerprint does not match");
        cli_tcp_set_error(conn, CLI_REG_ERR_REFUSED, 1);
        return -1;
    }
    uint32_t pem_len = 0;
    if (msg_reg_first_reply_parse(msg, len, s_st.challenge, s_st.pub_key, &pem_len) != 0)
        return -1;
    s_st.pub_key_len = pem_len;
    init_snd_buf(conn);
    return snd_reg_des_pack(conn);
}

// The runtime fields of a saved center's record start afresh: the index
// may have served another center in this process.
void reset_runtime_fields(int index)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    // Index 0 and indexes out of range leave every record untouched.
    if (!sys || index < 1 || index >= DEV_MAX_CENTERS)
        return;
    st_dev_center_info &c = sys->centers.centers[index];
    c.resolve_time = 0;
    c.refuse_cnt = c.delete_cnt = c.fail_cnt = 0;
    c.conn_state = DEV_CENTER_NOT_TRIED;
    c.last_time = c.last_ok_time = 0;
    c.local_id = 0;
    memset(c.dev_name, 0, sizeof(c.dev_name));
    c.today_times = c.today_permit_times = c.yesterday_times = c.yesterday_permit_times = 0;
    memset(c.server_version, 0, sizeof(c.server_version));
}

// A center of this address and port that keeps another key than the one
// this registration saw: its index, else 0.
int center_with_other_key(uint16_t cmd_port)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys)
        return 0;
    // Slot 0 is skipped. A matching record whose trust entry cannot be read counts as holding
    // another key, so the registration is refused rather than overwriting it.
    for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
        const st_dev_center_info &c = sys->centers.centers[i];
        st_center_trust t{};
        if (c.used == 1 && c.port == cmd_port && strncmp(c.addr, s_st.addr, sizeof(c.addr)) == 0 &&
            (dev_center_trust_get(i, &t) != 0 ||
             (t.used && CRYPTO_memcmp(t.point, s_st.point, MSG_V2_POINT_LEN) != 0)))
            return i;
    }
    return 0;
}

int rcv_reg_response(st_cli_tcp *conn, const uint8_t *msg, size_t len, bool final_step)
{
    st_reg_result_view r;
    // The parser follows the reply's own header, so a refusal is read in either version.
    bool v2 = msg_reply_is_v2(msg, len) != 0;
    if ((v2 ? msg_v2_reg_result_parse(msg, len, &r) : msg_reg_result_parse(msg, len, &r)) != 0)
        return -1;
    // The controller that was sent the data must also answer in version 2,
    // and a center that has spoken version 2 is not registered with again
    // in the first (s_st.point is then zero: any kept key differs).
    if (s_st.version == MSG_V2 && final_step && !v2)
        return -1;
    if (r.result == MSG_REG_OK && final_step && s_st.version != MSG_V2 && center_with_other_key(r.cmd_port) != 0) {
        snprintf(s_st.result_text, sizeof(s_st.result_text),
                 "the center at this address has spoken protocol version 2: first-version registration refused");
        dev_log_err(LOG_CODE_ERROR, "%s", s_st.result_text);
        cli_tcp_set_error(conn, CLI_REG_ERR_REFUSED, 1);
        return -1;
    }
    // A version-2 acceptance must carry the controller's signature over the transcript, made by
    // the key it showed. An unsigned one sets no code here; rcv_msg_from_peer then ends the
    // connection with CLI_TCP_ERR_REJECTED.
    if (r.result == MSG_REG_OK && final_step && s_st.version == MSG_V2) {
        if (!msg_v2_reply_signed_by(msg, len, s_st.t, s_st.point)) {
            dev_log_err(LOG_CODE_ERROR, "registration acceptance without the controller's signature: ignored");
            return -1;
        }
        // Another key at a known center is taken only when the operator
        // gave it; otherwise the center must be deleted first.
        if (!s_st.want_given && center_with_other_key(r.cmd_port) != 0) {
            snprintf(s_st.result_text, sizeof(s_st.result_text),
                     "the center at this address keeps another controller key: delete it first");
            dev_log_err(LOG_CODE_ERROR, "%s", s_st.result_text);
            cli_tcp_set_error(conn, CLI_REG_ERR_REFUSED, 1);
            return -1;
        }
    }
    // The controller's texts reach the file, the log and root's terminal:
    // only once made safe.
    std::string text = safe_text(r.text, sizeof(r.text));
    std::string name = safe_text(r.server_name, sizeof(r.server_name));
    // Only an acceptance after the data was sent saves the center; dev_cli_save_center_v2 reports
    // the slot it used.
    if (r.result == MSG_REG_OK && final_step) {
        int index = 0;
        if (dev_cli_save_center_v2(s_st.addr, s_st.domain, r.cmd_port, name.c_str(), &index) != 0) {
            dev_log_err(LOG_CODE_ERROR, "save center %s:%d error", s_st.addr, r.cmd_port);
            return -1;
        }
        reset_runtime_fields(index);
        s_st.center_index = index;
        if (s_st.version == MSG_V2) {
            char hex[AUTH_KEY_FINGER_HEX + 1];
            auth_key_finger_hex(s_st.kfp, hex);
            // The key is stored with the given flag. From then on, cli_v2_begin for this slot
            // requires version 2 and this key.
            if (dev_center_trust_set(index, s_st.point, s_st.want_given) != 0) {
                dev_log_err(LOG_CODE_ERROR, "center %d: its key could not be kept in %s", index,
                            dev_center_trust_path());
                return -1;
            }
            dev_log_info(LOG_CODE_INFO, "center %d: controller key %s %s", index, hex,
                         s_st.want_given ? "as given" : "trusted on first use");
        }
        // Forcing CLI_TCP_OK replaces any earlier code, so on_end sees success and reports
        // center_index.
        cli_tcp_set_error(conn, CLI_TCP_OK, 1);
        return 0;
    }
    if (r.result == MSG_REG_OK)
        return -1; // an acceptance before the registration data was sent
    // A refusal: the controller's text is logged after being made safe, then cut with
    // safe_text_cut so it fits result_text.
    dev_log_err(LOG_CODE_ERROR, "%s", text.c_str());
    snprintf(s_st.result_text, sizeof(s_st.result_text), "%.*s",
             static_cast<int>(safe_text_cut(text.c_str(), text.size(), sizeof(s_st.result_text) - 1)), text.c_str());
    cli_tcp_set_error(conn, CLI_REG_ERR_REFUSED, 1);
    return -1;
}

// Dispatches by sub-topic and exch_state. A first reply that is handled moves the state on, and an
// accepted registration closes the socket; both return early. Every other path (a refusal, an
// unexpected state or a failed step) ends with CLI_TCP_ERR_REJECTED, and a code forced earlier
// keeps its place.
void rcv_msg_from_peer(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    uint16_t sub = 0;
    // A reply that cli_exch_reply_sub does not accept for this topic returns here with no further
    // step.
    if (cli_exch_reply_sub(conn, msg, len, k_topic, &sub) != 0)
        return;
    if (sub == MSG_SUB_REG_FIRST && s_st.exch_state == k_exch_first_sent) {
        if (rcv_auth1_res(conn, msg, len) == 0) {
            s_st.exch_state = k_exch_pack_sent;
            return;
        }
    } else if (sub == MSG_SUB_REG_DATA && s_st.exch_state == k_exch_pack_sent) {
        if (rcv_reg_response(conn, msg, len, true) == 0) {
            close_socket(conn);
            return;
        }
    } else if (sub == MSG_SUB_REG_DATA && s_st.exch_state == k_exch_first_sent) {
        // The center refused the first request: its final word.
        rcv_reg_response(conn, msg, len, false);
    } else if (sub == MSG_SUB_REG_FIRST || sub == MSG_SUB_REG_DATA) {
        dev_log_err(LOG_CODE_ERROR, "状态机错误...");
    }
    cli_exch_end(conn, CLI_TCP_ERR_REJECTED, 0);
}

// A center that closes on the first request without a word: the control
// service does that for a topic it does not serve, and every service for a
// header made with another protocol_salt. The operator learns what to check.
const char *unanswered_text(uint16_t port)
{
    if (port == DEV_DEFAULT_CMD_PORT)
        return N_("39000 is the control port: register on the registration port, 39001 by default.");
    return N_("No answer: is this the registration port (39001 by default)? Is protocol_salt in keys.conf the same "
              "on both hosts?");
}

// A connect failure always sets its text. A broken, silent or malformed stream right after the
// first request gets the port hint only when no other text was set. The text, and the center index
// only on success, go to the task argument, and the transfer key is wiped.
void on_end(st_cli_tcp *, st_task_arg *arg, int code)
{
    if (code == CLI_TCP_ERR_CONNECT)
        snprintf(s_st.result_text, sizeof(s_st.result_text), "%s", N_("无法链接到服务器"));
    else if (!s_st.result_text[0] && s_st.exch_state == k_exch_first_sent &&
             (code == CLI_TCP_ERR_STREAM || code == CLI_TCP_ERR_NO_ANSWER || code == CLI_TCP_ERR_MALFORMED))
        snprintf(s_st.result_text, sizeof(s_st.result_text), "%s", unanswered_text(s_st.port));
    snprintf(arg->message, sizeof(arg->message), "%s", s_st.result_text);
    arg->center_id = code == CLI_TCP_OK ? s_st.center_index : 0;
    OPENSSL_cleanse(s_st.transfer_key, sizeof(s_st.transfer_key));
}

// Wipes the previous transfer key before resetting s_st. It then copies the target and the
// operator's fingerprint from the task argument and installs this module's handlers and end
// function.
void custom_init(st_cli_tcp *conn, st_task_arg *arg)
{
    OPENSSL_cleanse(s_st.transfer_key, sizeof(s_st.transfer_key));
    s_st = reg_state();
    s_st.want_given = arg->key_given ? 1 : 0;
    static_assert(sizeof(arg->key_finger) == sizeof(s_st.want_kfp), "key fingerprints");
    memcpy(s_st.want_kfp, arg->key_finger, sizeof(s_st.want_kfp));
    s_st.exch_state = k_exch_start;
    snprintf(s_st.addr, sizeof(s_st.addr), "%s", arg->addr);
    snprintf(s_st.domain, sizeof(s_st.domain), "%s", arg->domain);
    s_st.port = arg->port;
    set_handle_func(conn, rcv_msg_from_peer, snd_first_msg_to_peer);
    set_end_func(conn, on_end);
}

} // namespace

extern "C" {

// Builds the registration data from the shared system info, version and online details into buf;
// returns its length, or -1. A null auth_code sends an empty code, and a negative pub_key_len
// fails.
int get_request_pack(const char *auth_code, uint8_t *buf, size_t cap)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys || !buf || sys->pub_key_len < 0)
        return -1;
    st_dev_version_info version;
    if (dev_get_version_info(&version) != 0)
        return -1;
    std::unique_ptr<st_dev_online_info> online(new (std::nothrow) st_dev_online_info());
    if (!online || dev_get_online_info(online.get()) != 0)
        return -1;
    char code[MSG_REG_CODE_TEXT] = "";
    if (auth_code)
        snprintf(code, sizeof(code), "%s", auth_code);
    st_reg_data_fields f{};
    f.dev_name = sys->dev_name;
    f.domain = sys->domain;
    f.finger = sys->finger;
    f.code = code;
    f.version = &version;
    f.online = online.get();
    f.pub_key = sys->pub_key;
    f.key_len = static_cast<uint32_t>(sys->pub_key_len);
    size_t len = 0;
    if (msg_reg_data_build(&f, buf, cap, &len) != 0)
        return -1;
    return static_cast<int>(len);
}

void *client_register_tcp_task(st_task_arg *arg)
{
    if (!arg)
        return nullptr;
    // A caller that gave up on a busy module gets 1 and an empty text.
    arg->message[0] = '\0';
    arg->center_id = 0;
    // The connection runs on the calling thread through cli_exch_run_task, with custom_init as the
    // module init.
    return cli_exch_run_task(conn_instance(), arg, custom_init);
}

int dev_register_task(const char *auth_code, const char *dev_name, const char *host, int port, char *message,
                      int *index_out)
{
    return dev_register_task_key(auth_code, dev_name, host, port, nullptr, message, index_out);
}

// A fingerprint, when given, must parse as 64 hex characters. A host that is not an IPv4 or IPv6
// literal is resolved to an address and kept as the domain; a name that does not fit the domain
// field fails.
int dev_register_task_key(const char *auth_code, const char *dev_name, const char *host, int port,
                          const char *key_finger, char *message, int *index_out)
{
    if (message)
        message[0] = '\0';
    uint8_t want[MSG_V2_KFP_LEN] = {};
    if (key_finger && key_finger[0] && auth_key_finger_parse(key_finger, want) != 0) {
        if (message)
            snprintf(message, CLI_TASK_TEXT_SIZE, "controller key fingerprint: 64 hexadecimal characters");
        return -1;
    }
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys) {
        dev_log_err(LOG_CODE_ERROR, "get dev sys info error in dev_register_task");
        return -1;
    }
    if (!auth_code || !dev_name || !host || !host[0] || port < 1 || port > 65535)
        return -1;
    st_task_arg arg{};
    uint8_t addr6[16];
    bool v6 = zut_ip6_str_to_addr(host, addr6) == 0;
    if (zut_is_ip_v4_addr(host) == 0 || v6) {
        snprintf(arg.addr, sizeof(arg.addr), "%s", host);
    } else {
        if (strnlen(host, sizeof(arg.domain)) >= sizeof(arg.domain) ||
            task_dom_to_ip(host, arg.addr, sizeof(arg.addr)) != 0) {
            if (message)
                snprintf(message, CLI_TASK_TEXT_SIZE, "%s", N_("解析地址错误."));
            return -1;
        }
        snprintf(arg.domain, sizeof(arg.domain), "%s", host);
    }
    // The registration connection carries the control identity's token,
    // toward an IPv4 or an IPv6 address.
    uint32_t addr = 0;
    bool recorded = v6 ? cli_rec_reg_ip6(addr6, static_cast<uint16_t>(port)) == 0
                       : zut_ip_str_to_addr(arg.addr, &addr) == 0 &&
                             cli_rec_reg_ip(addr, static_cast<uint16_t>(port), arg.addr) == 0;
    if (!recorded) {
        if (message)
            snprintf(message, CLI_TASK_TEXT_SIZE, "%s", N_("给防火墙发送消息失败"));
        return -1;
    }
    arg.port = static_cast<uint16_t>(port);
    // auth_code and dev_name are written into the shared system info, cut to 63 characters,
    // because get_request_pack reads both from there.
    snprintf(sys->auth_code, sizeof(sys->auth_code), "%.63s", auth_code);
    snprintf(sys->dev_name, sizeof(sys->dev_name), "%.63s", dev_name);
    st_progress progress{};
    snprintf(progress.name, sizeof(progress.name), "register");
    // The progress record is named and marked running before the task starts.
    progress.running = 1;
    arg.progress = &progress;

    arg.key_given = key_finger && key_finger[0] ? 1 : 0;
    memcpy(arg.key_finger, want, sizeof(want));
    task_run(client_register_tcp_task, &arg);
    // The recorded registration address is cleared whatever the result.
    cli_clear_reg_ip();
    if (arg.result == CLI_TCP_OK) {
        // The new center is contacted at once, whatever its index served before.
        task_light_task(arg.center_id, 1);
        if (index_out)
            *index_out = arg.center_id;
        return 0;
    }
    if (message)
        snprintf(message, CLI_TASK_TEXT_SIZE, "%s", arg.message);
    return -1;
}

st_cli_tcp *dev_register_conn(void)
{
    return conn_instance();
}

void dev_register_set_machine_code_source(int (*source)(char *text_out, int capacity))
{
    // Later registrations take their machine code from source; storing null returns them to
    // auth_gen_machine_code.
    s_machine_code_source.store(source);
}

} // extern "C"

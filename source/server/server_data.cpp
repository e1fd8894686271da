/*
 * Serves the data channel. server_topic_json_content checks the header and walks each connection
 * through three states: new, challenged, authenticated. The challenge and authentication steps are
 * shared with the other channels. Requests, with sub-codes at or above MSG_SUB_DATA_BASE, are
 * taken only once authenticated and follow the version the connection authenticated in. Both
 * versions decrypt the request, hand it to the plug-in module its sub-code selects, and write the
 * module's output into the service's send buffer as the reply. The st_online_conn in each
 * connection's user data holds that version, the derived keys and the expected sequence number.
 * Start, stop and port lookups share s_data_mu and the single service pointer s_p_data.
 */
#include "server_data.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "dev_path.h"
#include "msg_online.h"
#include "server_data_msg.h"
#include "server_dev.h"
#include "server_online.h"
#include "server_plug.h"
#include "server_v2.h"

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Guards s_p_data so that start, stop and the port lookup never see a half-started or half-stopped
// service; s_st_data_task keeps, with static lifetime, the copy of the control task the service is
// started on.
std::mutex s_data_mu;
st_tcp_svc *s_p_data = nullptr;
task_cfg_t s_st_data_task;

int rcv_auth_challenge(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len)
{
    // The data channel keeps no per-fingerprint challenge count.
    return server_auth_challenge_step(svc, h, msg, len, MSG_TOPIC_DATA, 0);
}

// Writes the error reply into the service's shared send buffer and sends it; -1 without sending
// when the reply cannot be built.
int snd_auth_err(st_tcp_svc *svc, uv_tcp_t *h, uint32_t result)
{
    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    if (msg_data_auth_err_build(buf, result) != 0)
        return -1;
    return tcp_server_snd(svc, h);
}

int snd_auth_suc(st_tcp_svc *svc, uv_tcp_t *h, const st_srv_finger_rec *p_rec)
{
    const st_srv_finger_rec &rec = *p_rec;
    uint8_t key[TCP_SVC_KEY_LEN];
    uint8_t key_ct[512];
    int ct_len = 0;
    int rc = server_auth_wrap_key(svc, h, p_rec, key, key_ct, &ct_len);
    // Wiped before rc is checked, so the plain connection key leaves the stack on failure too;
    // only its ciphertext is sent.
    OPENSSL_cleanse(key, sizeof(key));
    // The data channel's field is as wide as the online channel's.
    static_assert(MSG_DATA_KEY_CT_MAX == MSG_AUTH_KEY_CT_MAX, "key ciphertext field");
    if (rc != 0)
        return -1;
    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    if (msg_data_auth_ok_build(buf, rec.dev_id, key_ct, static_cast<uint16_t>(ct_len)) != 0)
        return -1;
    return tcp_server_snd(svc, h);
}

// Version 2: the connection key to the device as in the first version,
// and the keys of this connection's requests and answers derived from it.
int snd_auth_suc_v2(st_tcp_svc *svc, uv_tcp_t *h, const st_srv_finger_rec *p_rec, st_online_conn *conn,
                    uint16_t topic)
{
    uint8_t key[TCP_SVC_KEY_LEN];
    uint8_t key_ct[512];
    int ct_len = 0;
    if (server_auth_wrap_key(svc, h, p_rec, key, key_ct, &ct_len) != 0)
        return -1;
    uint8_t kfp[MSG_V2_KFP_LEN];
    // The three steps are chained with &&, so the first failure skips the rest and rc becomes -1;
    // both derived keys come from the same connection key, nonce and challenge and differ only in
    // their purpose constant.
    int rc = server_v2_identity(nullptr, kfp) == 0 &&
                     msg_v2_derive_key(key, sizeof(key), conn->na, conn->challenge, MSG_V2_KEY_DATA_REQ, topic, kfp,
                                       conn->key_req) == 0 &&
                     msg_v2_derive_key(key, sizeof(key), conn->na, conn->challenge, MSG_V2_KEY_DATA_ANS, topic, kfp,
                                       conn->key_ans) == 0
                 ? 0
                 : -1;
    OPENSSL_cleanse(key, sizeof(key));
    // Reset so the first request after authentication must carry sequence number 0, which
    // rcv_req_data_v2 checks against.
    conn->seq = 0;
    if (rc != 0)
        return -1;
    return msg_v2_data_auth_build(tcp_server_get_snd_buf(svc), MSG_AUTH_OK, p_rec->dev_id, key_ct,
                                  static_cast<uint16_t>(ct_len));
}

// The error reply carries only the result code: device id 0 and no key ciphertext.
int snd_auth_err_v2(st_tcp_svc *svc, uv_tcp_t *, uint32_t result)
{
    return msg_v2_data_auth_build(tcp_server_get_snd_buf(svc), result, 0, nullptr, 0);
}

// The slot is sized to st_online_conn by server_data_svc_cfg; callers still treat a null result as
// a connection without state, which takes the first-version paths.
st_online_conn *conn_of(st_tcp_svc *svc, uv_tcp_t *h)
{
    return static_cast<st_online_conn *>(tcp_server_get_user_data(svc, h));
}

// 0 only when the device was accepted and told so.
int rcv_auth_pack(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len)
{
    // result stays 0 unless the auth step sets it, so a step that returns 0 after sending an error
    // reply still yields -1 here, and the dispatcher does not move the connection to the
    // authenticated state.
    uint32_t result = 0;
    st_online_conn *conn = conn_of(svc, h);
    int rc = conn && conn->version == MSG_V2
                 ? server_auth_step_v2(svc, h, msg, len, snd_auth_suc_v2, snd_auth_err_v2, &result)
                 : server_auth_step(svc, h, msg, len, snd_auth_suc, snd_auth_err, &result);
    return result == MSG_AUTH_OK ? rc : -1;
}

// Who called, for the modules of the second interface.
plug_caller caller_of(st_tcp_svc *svc, uv_tcp_t *h, const st_online_conn *conn)
{
    // Without connection state, dev_id is 0 and the protocol is reported as 1.
    plug_caller c{};
    c.dev_id = conn ? conn->dev_id : 0;
    c.proto = conn && conn->version == MSG_V2 ? MSG_V2 : 1;
    tcp_server_get_remote_ip(svc, h, &c.peer_addr, nullptr);
    return c;
}

// Version 2: the request opened under this connection's request key with
// the sequence number it expects next, the answer sealed under its answer
// key with the same number. -1 (no reply) for a request that does not
// open: a replayed, reordered or altered request never reaches a module.
int rcv_req_data_v2(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len, st_online_conn *conn)
{
    st_v2_sealed_view v{};
    // A replay is refused here: after three answered requests conn->seq is 3, so a resent request
    // carrying 2 gets no reply.
    if (msg_v2_data_request_parse(msg, len, &v) != 0 || v.seq != conn->seq) {
        dev_log_err(LOG_CODE_ERROR, "data request refused: length %u or sequence number", len);
        return -1;
    }
    // The ciphertext length includes the tag; the extra byte allocated below holds a terminator,
    // so modules may read the plain text as a string.
    size_t plain_len = v.ct_len - MSG_V2_TAG_LEN;
    std::vector<char> plain;
    try {
        plain.resize(plain_len + 1);
    } catch (...) {
        return -1;
    }
    if (msg_v2_sealed_open(msg, &v, conn->key_req, reinterpret_cast<uint8_t *>(plain.data())) != 0) {
        dev_log_err(LOG_CODE_ERROR, "data request does not open");
        return -1;
    }
    plain[plain_len] = '\0';
    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    // Room for the module's output: the send buffer less the fixed reply header and the tag the
    // seal adds, e.g. a 4096-byte buffer with a 32-byte header and a 16-byte tag leaves 4048; 0
    // when the buffer cannot even hold those.
    size_t cap = buf->size > MSG_V2_DATA_REPLY_FIXED + MSG_V2_TAG_LEN
                     ? buf->size - MSG_V2_DATA_REPLY_FIXED - MSG_V2_TAG_LEN
                     : 0;
    size_t out_len = cap;
    plug_caller caller = caller_of(svc, h, conn);
    // The module id is the sub-code's offset from MSG_SUB_DATA_BASE, so base + 3 goes to module 3;
    // the module writes straight into the reply body position, and out_len goes in as its capacity
    // and comes back as its length.
    int mod_rc = plug_process_message_from(static_cast<uint32_t>(v.sub_code - MSG_SUB_DATA_BASE), &caller,
                                           plain.data(), plain_len,
                                           reinterpret_cast<char *>(buf->msg + MSG_V2_DATA_REPLY_FIXED), &out_len);
    OPENSSL_cleanse(plain.data(), plain.size());
    // A failing module is still answered, with the failed status and an empty body, so the client
    // gets a reply for every request that opened.
    uint32_t status = mod_rc == 0 ? MSG_DATA_STATUS_OK : MSG_DATA_STATUS_FAILED;
    size_t r_len = mod_rc == 0 ? out_len : 0;
    if (msg_v2_data_reply_seal(buf, v.sub_code, status, v.seq, conn->key_ans, r_len) != 0)
        return -1;
    // Advanced only after the answer is sealed under the same number, so the next request must
    // carry seq + 1.
    ++conn->seq;
    return tcp_server_snd(svc, h);
}

// Digest, decryption, module, reply. -1 (no reply) for a request that does
// not hold together.
int rcv_req_data_pack(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len)
{
    st_data_request_view v{};
    if (msg_data_request_parse(msg, len, &v) != 0) {
        dev_log_err(LOG_CODE_ERROR, "data request length error: %u", len);
        return -1;
    }
    uint8_t digest[16];
    // The digest is MD5 over the ciphertext with the header salt; CRYPTO_memcmp compares in
    // constant time.
    if (gen_md5_and_salt(v.ct, static_cast<int>(v.ct_len), msg_get_hdr_salt(), digest, sizeof(digest)) != 0 ||
        CRYPTO_memcmp(digest, v.digest, sizeof(digest)) != 0) {
        dev_log_err(LOG_CODE_ERROR, "data request digest error");
        return -1;
    }
    uint8_t key[TCP_SVC_KEY_LEN];
    int key_len = 0;
    // Only a key of exactly TCP_SVC_KEY_LEN bytes is used; any other length drops the request.
    if (tcp_server_get_en_key(svc, h, key, &key_len) != 0 || key_len != TCP_SVC_KEY_LEN)
        return -1;
    // The plain text is never longer than the ciphertext; one more byte
    // terminates it. L is at most 1 MiB here, so nothing overflows.
    std::vector<char> plain;
    try {
        plain.resize(static_cast<size_t>(v.ct_len) + 1);
    } catch (...) {
        OPENSSL_cleanse(key, sizeof(key));
        return -1;
    }
    // In-out: the room the decryption may fill on entry, the plain length on return; the bounds
    // check below keeps the terminator write within the ct_len + 1 bytes allocated.
    int plain_len = static_cast<int>(v.ct_len);
    int rc = gen_aes_decrypt(v.ct, static_cast<int>(v.ct_len), key, reinterpret_cast<uint8_t *>(plain.data()),
                             &plain_len);
    OPENSSL_cleanse(key, sizeof(key));
    if (rc != 0 || plain_len < 0 || plain_len > static_cast<int>(v.ct_len)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        dev_log_err(LOG_CODE_ERROR, "data request decryption error");
        return -1;
    }
    plain[static_cast<size_t>(plain_len)] = '\0';

    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    // The module may write at most MSG_DATA_REPLY_BODY_MAX bytes, less when the send buffer is
    // smaller: a buffer of header + 100 bytes allows 100.
    size_t out_len = MSG_DATA_REPLY_BODY_MAX;
    if (buf->size < MSG_REPLY_HDR_LEN + out_len)
        out_len = buf->size > MSG_REPLY_HDR_LEN ? buf->size - MSG_REPLY_HDR_LEN : 0;
    char *body = reinterpret_cast<char *>(buf->msg + MSG_REPLY_HDR_LEN);
    plug_caller caller = caller_of(svc, h, conn_of(svc, h));
    int mod_rc = plug_process_message_from(static_cast<uint32_t>(v.sub_code - MSG_SUB_DATA_BASE), &caller,
                                           plain.data(), static_cast<size_t>(plain_len), body, &out_len);
    OPENSSL_cleanse(plain.data(), plain.size());
    uint32_t status = mod_rc == 0 ? MSG_DATA_STATUS_OK : MSG_DATA_STATUS_FAILED;
    uint32_t r_len = mod_rc == 0 ? static_cast<uint32_t>(out_len) : 0;
    // Writes the reply header in front of the body already in place, with the module's length or 0
    // on failure.
    if (msg_data_reply_finish(buf, v.sub_code, status, r_len) != 0)
        return -1;
    return tcp_server_snd(svc, h);
}

bool dir_exists(const std::string &dir)
{
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" {

int server_topic_json_content(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len)
{
    msg_header hd{};
    // The length is checked before parsing, so a message shorter than a header is refused without
    // being read.
    if (len < MSG_HDR_LEN || msg_header_parse(msg, len, &hd) != 0) {
        dev_log_err(LOG_CODE_ERROR, "json_content rcv len error.");
        return -1;
    }
    if (hd.topic != MSG_TOPIC_DATA) {
        dev_log_err(LOG_CODE_ERROR, "json_content msg topic error.");
        return -1;
    }
    int fsm = tcp_server_get_cli_fsm(svc, handle);
    // Requests are taken only in the authenticated state and only in the version that
    // authenticated, so a request arriving mid-handshake closes the connection with no reply.
    if (hd.sub_code >= MSG_SUB_DATA_BASE) {
        st_online_conn *conn = conn_of(svc, handle);
        // A request of the version the connection authenticated in.
        if (fsm != SRV_DATA_AUTHED || !server_auth_version_ok(svc, handle, msg, len))
            return -1;
        if (conn && conn->version == MSG_V2)
            return rcv_req_data_v2(svc, handle, msg, len, conn);
        return rcv_req_data_pack(svc, handle, msg, len);
    }
    // Each handshake step is taken only in the state before it: a challenge moves new to
    // challenged, an authentication moves challenged to authenticated; a repeated or out-of-order
    // step returns -1.
    switch (hd.sub_code) {
    case MSG_SUB_CHALLENGE:
        if (fsm != SRV_DATA_NEW || rcv_auth_challenge(svc, handle, msg, len) != 0)
            return -1;
        tcp_server_set_cli_fsm(svc, handle, SRV_DATA_CHALLENGED);
        return 0;
    case MSG_SUB_AUTH:
        // A refused device is closed after its error reply.
        if (fsm != SRV_DATA_CHALLENGED || !server_auth_version_ok(svc, handle, msg, len) ||
            rcv_auth_pack(svc, handle, msg, len) != 0)
            return -1;
        tcp_server_set_cli_fsm(svc, handle, SRV_DATA_AUTHED);
        // From here on requests up to the channel's longest are taken.
        tcp_server_set_authed(svc, handle);
        return 0;
    default:
        return -1;
    }
}

void server_data_svc_cfg(st_tcp_svc_cfg *out)
{
    if (!out)
        return;
    // Zeroed first, so every field not set below is 0.
    memset(out, 0, sizeof(*out));
    out->type = TASK_TYPE_DATA;
    out->topic = MSG_TOPIC_DATA;
    out->handler = server_topic_json_content;
    // The shared challenge step keeps the challenge sent here.
    out->user_data_size = sizeof(st_online_conn);
    // Wipes the connection's state, including its derived keys, when the connection's user data is
    // released.
    out->user_data_free = server_online_conn_wipe;
    // A stranger gets no more than an authentication request's room.
    out->max_msg = MSG_MAX_LEN;
    out->max_msg_unauth = MSG_ONLINE_MAX_LEN;
}

int server_data_comm_start(task_cfg_t *task)
{
    if (!task)
        return -1;
    std::lock_guard<std::mutex> g(s_data_mu);
    if (s_p_data)
        return -1;
    // The data port is the control port + 2 and must stay within 16 bits: 65533 gives 65535, while
    // 65534 would give 65536.
    if (task->cmd_port >= 65534) {
        dev_log_err(LOG_CODE_ERROR, "data service not started: control port %u + 2 is out of range", task->cmd_port);
        return -1;
    }
    task->type = TASK_TYPE_DATA;
    st_tcp_svc_cfg cfg;
    server_data_svc_cfg(&cfg);
    // Modules stay put while requests are served.
    plug_set_serving(1);
    if (tcp_svc_launch(&cfg, task, &s_p_data) != 0) {
        plug_set_serving(0);
        return -1;
    }
    return 0;
}

void server_data_comm_stop(void)
{
    std::lock_guard<std::mutex> g(s_data_mu);
    if (!s_p_data)
        return;
    // All three steps run under the lock, so a concurrent start sees either the running service or
    // none.
    tcp_svc_shutdown(s_p_data);
    s_p_data = nullptr;
    plug_set_serving(0);
}

uint16_t server_data_get_port(void)
{
    std::lock_guard<std::mutex> g(s_data_mu);
    return tcp_svc_get_bind_port(s_p_data);
}

int server_data_start_with_modules(const task_cfg_t *control_task)
{
    if (!control_task)
        return -1;
    // The module directory is looked for under the path dev_sys_get_ini_path returns.
    std::string dir = std::string(dev_sys_get_ini_path()) + "/" + SRV_DATA_MODULE_DIR;
    if (!dir_exists(dir))
        return 1;
    if (plug_load_all_modules(dir.c_str()) != 0) {
        dev_log_err(LOG_CODE_ERROR, "data service not started: modules of %s not loaded", dir.c_str());
        return -1;
    }
    uint32_t count = get_loaded_module_count();
    if (count == 0) {
        dev_log_info(LOG_CODE_INFO, "data service not started: no module in %s", dir.c_str());
        return 1;
    }
    // Logs each id from 1 to PLUG_MAX_MODULE_ID that plug_get_module reports as loaded, with its
    // name and version.
    for (uint32_t id = 1; id <= PLUG_MAX_MODULE_ID; ++id) {
        plug_module_reg reg;
        if (plug_get_module(id, &reg) == 0)
            dev_log_info(LOG_CODE_INFO, "data module %u: %s %d.%d.%d", id, reg.name, reg.ver_major, reg.ver_minor,
                         reg.ver_patch);
    }
    // The service runs on a copy of the control task with its result cleared;
    // server_data_comm_start then changes the copy's type, not the caller's task.
    memcpy(&s_st_data_task, control_task, sizeof(s_st_data_task));
    s_st_data_task.result = 0;
    if (server_data_comm_start(&s_st_data_task) != 0) {
        dev_log_err(LOG_CODE_ERROR, "data service not started on port %u + 2", control_task->cmd_port);
        // The modules were loaded only for this service, so a failed start unloads them again.
        plug_cleanup_all_modules();
        return -1;
    }
    dev_log_info(LOG_CODE_INFO, "data service started on port %u, %u modules", server_data_get_port(), count);
    return 0;
}

} // extern "C"

/*
 * Runs the control channel's two-step device authentication and offers the same steps to the data
 * channel. In server_topic_light_online a connection moves from new to challenged to done.
 * rcv_auth_challenge parses the challenge request and records its protocol version in the
 * connection's st_online_conn; in version 2 it also starts the transcript there.
 * snd_auth_challenge stores the challenge it sends. The authentication request then goes to
 * server_auth_step or server_auth_step_v2 by that stored version: the check compares the request's
 * nonce with the stored challenge and verifies the device's signature, and the accept reply wraps
 * the connection key to the device and carries its key pool. One control service at most is held
 * in s_p_control, under s_control_mu.
 */
#include "server_online.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "filter_stats.h"
#include "dev_sys.h"
#include "key_pool_entry.h"
#include "msg_online.h"
#include "server_dev.h"
#include "server_guard.h"
#include "server_key_pool.h"
#include "server_v2.h"
#include "zut.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Guards s_p_control for start, stop and the port query; a non-null pointer means the service was
// launched and not yet stopped.
std::mutex s_control_mu;
st_tcp_svc *s_p_control = nullptr;

// The pool block plus its padding.
constexpr int k_pool_ct_cap = MSG_POOL_BLOCK_LEN + 16;

// Log causes of the lines a stranger can repeat (the framework's are below 24).
constexpr unsigned k_cause_chal_len = 32;
constexpr unsigned k_cause_chal_digest = 33;
constexpr unsigned k_cause_nonce = 34;

// Whether a line a stranger can repeat is written now.
bool log_now(unsigned cause)
{
    // True only when the framework's limiter for framing-kind lines lets this cause through, so a
    // peer that repeats a bad message cannot flood the log.
    return dev_log_limit(DEV_LOG_KIND_FRAMING, cause) != 0;
}

// An authentication refused for its rate: closed without a reply.
constexpr uint32_t k_auth_over_rate = 0;

// Key of the peer's rates: its IPv4 address, or its IPv6 /64's key.
uint32_t peer_of(st_tcp_svc *svc, uv_tcp_t *h)
{
    // Starts at 0 so the key is defined even if the lookup writes nothing.
    uint32_t source = 0;
    tcp_server_get_source(svc, h, &source);
    return source;
}

st_online_conn *conn_of(st_tcp_svc *svc, uv_tcp_t *h)
{
    // The per-connection user data, sized to st_online_conn by server_online_svc_cfg; it can be
    // null, so every caller here checks it before use.
    return static_cast<st_online_conn *>(tcp_server_get_user_data(svc, h));
}

// Sends the challenge reply (in the connection's version) and remembers
// what was sent.
int snd_auth_challenge(st_tcp_svc *svc, uv_tcp_t *h, uint16_t topic, const uint8_t *challenge, uint32_t status)
{
    // The challenge is stored and marked sent before the reply is built, because the
    // authentication check later requires the request's nonce to equal exactly these bytes. This
    // holds for the fixed challenge too.
    st_online_conn *conn = conn_of(svc, h);
    if (conn) {
        memcpy(conn->challenge, challenge, sizeof(conn->challenge));
        conn->sent = 1;
    }
    char version[MSG_VERSION_TEXT_SIZE];
    // The version text is the build's major, minor and build numbers plus a fixed suffix, cut to
    // MSG_VERSION_TEXT_SIZE by snprintf.
    snprintf(version, sizeof(version), "%d.%d.%d.%s", ZUT_VER_MAJOR, ZUT_VER_MINOR, ZUT_VER_BUILD, "RAZ");
    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    // A version-2 reply carries the controller's identity point. The built reply is hashed into
    // the transcript that the authentication reply is later signed over, and any failure returns
    // -1 before anything is sent.
    if (conn && conn->version == MSG_V2) {
        uint8_t point[MSG_V2_POINT_LEN];
        if (server_v2_identity(point, nullptr) != 0 ||
            msg_v2_chal_reply_build(buf, topic, challenge, status, version, point) != 0 ||
            msg_v2_transcript(conn->transcript, buf->msg, buf->size) != 0)
            return -1;
    } else if (msg_chal_reply_build(buf, topic, challenge, status, version) != 0) {
        return -1;
    }
    return tcp_server_snd(svc, h);
}

int rcv_auth_challenge(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len, uint16_t topic, bool limit)
{
    char finger[MSG_FINGER_LEN + 1];
    uint8_t digest[16];
    if (msg_chal_request_parse(msg, len, finger, digest) != 0) {
        if (log_now(k_cause_chal_len))
            dev_log_err(LOG_CODE_ERROR, "挑战请求长度不正确: %u", len);
        return -1;
    }
    st_online_conn *conn = conn_of(svc, h);
    // The header's version is kept for the whole exchange; server_auth_version_ok later refuses an
    // authentication request of any other version. The transcript restarts from zeros, and only a
    // version-2 request is hashed into it.
    int version = msg_request_version(msg, len);
    if (conn) {
        conn->version = static_cast<uint8_t>(version);
        memset(conn->transcript, 0, sizeof(conn->transcript));
        if (version == MSG_V2 && msg_v2_transcript(conn->transcript, msg, len) != 0)
            return -1;
    }
    const uint8_t *fixed = reinterpret_cast<const uint8_t *>(MSG_FIXED_CHALLENGE);
    st_srv_finger_rec rec{};
    // The record is read only to learn whether the fingerprint is registered, and is released at
    // once; the checks below need only the fingerprint.
    if (server_finger_read(finger, &rec) != 0) {
        // An unknown device still gets an answer; it is refused later.
        snd_auth_challenge(svc, h, topic, fixed, MSG_STATUS_FIXED);
        return 0;
    }
    server_finger_release(&rec);
    // Counted per device and address: challenges from elsewhere, with the
    // fingerprint that every challenge carries in clear, never use up the
    // device's own window.
    if (limit && !server_guard_challenge(finger, peer_of(svc, h), SRV_CHAL_WINDOW, SRV_CHAL_MAX))
        return -1;
    // The request's digest must equal gen_md5_and_salt over the fingerprint with the header salt.
    // A mismatch is refused with no reply at all.
    uint8_t want[16];
    if (gen_md5_and_salt(finger, MSG_FINGER_LEN, msg_get_hdr_salt(), want, sizeof(want)) != 0 ||
        memcmp(want, digest, sizeof(want)) != 0) {
        if (log_now(k_cause_chal_digest))
            dev_log_err(LOG_CODE_ERROR, "challenge digest error: %.32s", finger);
        return -1;
    }
    // A first-version agent the controller no longer takes learns so from
    // its authentication's result (its challenges count all the same).
    if (version != MSG_V2 && !server_v2_legacy()) {
        snd_auth_challenge(svc, h, topic, fixed, MSG_STATUS_FIXED);
        return 0;
    }
    // A fresh random nonce for each challenge; if randomness fails, nothing is sent and the step
    // fails.
    uint8_t challenge[MSG_NONCE_LEN];
    if (gen_rand_info(challenge, sizeof(challenge)) != 0)
        return -1;
    snd_auth_challenge(svc, h, topic, challenge, MSG_STATUS_OK);
    return 0;
}

// First-version refusal, carrying only the result. It is built on the online topic whatever topic
// the caller serves.
int snd_auth_err(st_tcp_svc *svc, uv_tcp_t *h, uint32_t result)
{
    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    if (msg_auth_err_build(buf, MSG_TOPIC_ONLINE, result) != 0)
        return -1;
    return tcp_server_snd(svc, h);
}

// The pool block's parts: the device's own pool (keys derived for its id
// and fingerprint, so it cannot make another device's tokens), the
// controller's name, the device's.
int fill_pool_and_names(uint8_t *pool, char *center_name, char *dev_name, const st_srv_finger_rec &rec)
{
    // Only a failure to derive the pool is an error. Each name is copied with at most
    // MSG_NAME_SIZE - 1 bytes and is not terminated here, so callers pass zeroed areas whose last
    // byte stays 0. The controller's name stays empty when there is no system info.
    if (server_rule_key_get_dev_key_buf(rec.dev_id, rec.finger, pool, KEY_POOL_SIZE) != 0)
        return -1;
    if (st_dev_sys_info *sys = dev_sys_get_info())
        memcpy(center_name, sys->server_remark, strnlen(sys->server_remark, MSG_NAME_SIZE - 1));
    memcpy(dev_name, rec.name, strnlen(rec.name, MSG_NAME_SIZE - 1));
    return 0;
}

// The controller's addresses (at most 32, host order); their count.
uint32_t own_addresses(uint32_t *ips)
{
    // count enters as the capacity. A failure or a negative count gives 0, and a count above the
    // capacity is clamped: with a capacity of 32, a reported 40 becomes 32.
    int count = MSG_AUTH_MAX_IPS;
    if (get_ip_info(ips, &count) != 0 || count < 0)
        count = 0;
    return static_cast<uint32_t>(count > MSG_AUTH_MAX_IPS ? MSG_AUTH_MAX_IPS : count);
}

// First-version acceptance. It wraps the connection key to the device and AES-encrypts the pool
// block under that key, then sends the key's ciphertext, the encrypted block, the device id, the
// controller's addresses and its statistics.
int snd_auth_suc(st_tcp_svc *svc, uv_tcp_t *h, const st_srv_finger_rec *p_rec)
{
    const st_srv_finger_rec &rec = *p_rec;
    uint8_t key[TCP_SVC_KEY_LEN];
    uint8_t key_ct[512];
    int ct_len = 0;
    if (server_auth_wrap_key(svc, h, p_rec, key, key_ct, &ct_len) != 0)
        return -1;
    msg_auth_ok f{};
    f.result = MSG_AUTH_OK;
    f.key_ct_len = static_cast<uint16_t>(ct_len);
    // After server_auth_wrap_key succeeds, ct_len is between 1 and MSG_AUTH_KEY_CT_MAX, which
    // bounds this copy.
    memcpy(f.key_ct, key_ct, static_cast<size_t>(ct_len));

    // Block layout: KEY_POOL_SIZE bytes of pool, then the controller's name and the device's name
    // at MSG_NAME_SIZE bytes each. It is zero-filled so that both names end in a terminator.
    std::vector<uint8_t> block(MSG_POOL_BLOCK_LEN, 0);
    std::vector<uint8_t> pool_ct(k_pool_ct_cap);
    int pool_ct_len = 0;
    int rc = fill_pool_and_names(block.data(), reinterpret_cast<char *>(block.data() + KEY_POOL_SIZE),
                                 reinterpret_cast<char *>(block.data() + KEY_POOL_SIZE + MSG_NAME_SIZE), rec);
    if (rc == 0)
        rc = gen_aes_encrypt(block.data(), MSG_POOL_BLOCK_LEN, key, pool_ct.data(), k_pool_ct_cap, &pool_ct_len);
    // The plain block and the key are wiped on success and on failure alike, before rc decides the
    // outcome.
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(key, sizeof(key));
    if (rc != 0)
        return -1;

    f.dev_id = rec.dev_id;
    f.ip_count = own_addresses(f.ips);
    dev_srv_get_state(&f.today, &f.yesterday);
    f.dev_count = static_cast<uint32_t>(server_get_total_dev_nums());
    f.pool_count = KEY_POOL_ENTRIES;
    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    if (msg_auth_ok_build(buf, &f, pool_ct.data(), static_cast<uint16_t>(pool_ct_len)) != 0)
        return -1;
    return tcp_server_snd(svc, h);
}

// Version 2: the accepted device's reply, its body sealed under a key of
// this exchange.
int snd_auth_suc_v2(st_tcp_svc *svc, uv_tcp_t *h, const st_srv_finger_rec *p_rec, st_online_conn *conn,
                    uint16_t topic)
{
    const st_srv_finger_rec &rec = *p_rec;
    uint8_t key[TCP_SVC_KEY_LEN];
    uint8_t key_ct[512];
    int ct_len = 0;
    if (server_auth_wrap_key(svc, h, p_rec, key, key_ct, &ct_len) != 0)
        return -1;
    // The body is zeroed first: the name copies rely on zeros for their terminators, and fields
    // left unset go out as 0.
    auto body = std::make_unique<msg_v2_online_body>();
    std::vector<uint8_t> plain(MSG_V2_ONLINE_BODY_LEN);
    uint8_t kfp[MSG_V2_KFP_LEN];
    uint8_t seal_key[MSG_V2_KEY_LEN];
    memset(body.get(), 0, sizeof(*body));
    // A fill failure is kept in rc, so the other fields are still set but the sealing chain below
    // is skipped.
    int rc = fill_pool_and_names(body->pool, body->center_name, body->dev_name, rec);
    body->ip_count = own_addresses(body->ips);
    dev_srv_get_state(&body->today, &body->yesterday);
    body->dev_count = static_cast<uint32_t>(server_get_total_dev_nums());
    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    // The chain stops at its first failure. It gets the controller's key fingerprint and
    // serialises the body. It derives the seal key from the connection key, the agent's nonce, the
    // sent challenge, the topic and that fingerprint. It builds the reply header with room for
    // body plus tag, then seals the body right after the header's MSG_V2_AUTH_REPLY_FIXED bytes,
    // which serve as associated data.
    if (rc == 0)
        rc = server_v2_identity(nullptr, kfp) == 0 && msg_v2_online_body_build(body.get(), plain.data()) == 0 &&
                     msg_v2_derive_key(key, sizeof(key), conn->na, conn->challenge, MSG_V2_KEY_POOL, topic, kfp,
                                       seal_key) == 0 &&
                     msg_v2_auth_reply_build(buf, MSG_AUTH_OK, rec.dev_id, key_ct, static_cast<uint16_t>(ct_len),
                                             nullptr, MSG_V2_ONLINE_BODY_LEN + MSG_V2_TAG_LEN) == 0 &&
                     auth_aead_seal(seal_key, 0, buf->msg, MSG_V2_AUTH_REPLY_FIXED, plain.data(), plain.size(),
                                    buf->msg + MSG_V2_AUTH_REPLY_FIXED) == 0
                 ? 0
                 : -1;
    OPENSSL_cleanse(body.get(), sizeof(*body));
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(seal_key, sizeof(seal_key));
    // Nothing is sent here; server_auth_step_v2 signs and sends what the send area holds.
    return rc;
}

// Builds a version-2 refusal with no device id, key or body; server_auth_step_v2 signs or marks it
// and sends it.
int snd_auth_err_v2(st_tcp_svc *svc, uv_tcp_t *, uint32_t result)
{
    return msg_v2_auth_reply_build(tcp_server_get_snd_buf(svc), result, 0, nullptr, 0, nullptr, 0);
}

// The authentication result of a request: 1, 2, 5, 6, 9 or 10, or
// k_auth_over_rate when its address has used up its checks.
uint32_t check_auth(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len, st_srv_finger_rec *rec,
                    bool *have_rec)
{
    *have_rec = false;
    st_auth_request_view v{};
    // A parse result of -1 means the request is unusable. Another nonzero value still yields a
    // fingerprint, so the device's known or disabled state is answered before the request is
    // called bad.
    int parsed = msg_auth_request_parse(msg, len, &v);
    if (parsed == -1)
        return MSG_AUTH_BAD_REQUEST;
    // The first-version gate comes before any record lookup.
    if (!server_v2_first_version_ok(v.finger, "authentication", peer_of(svc, h)))
        return MSG_AUTH_OLD_VERSION;
    if (server_finger_read(v.finger, rec) != 0)
        return MSG_AUTH_UNKNOWN;
    *have_rec = true;
    if (rec->state != 0)
        return MSG_AUTH_DISABLED;
    if (parsed != 0 || v.sig_len >= MSG_AUTH_SIG_LIMIT)
        return MSG_AUTH_BAD_REQUEST;
    // The signature covers only its first 32 bytes (salt and the start of
    // the fingerprint), not the nonce: the nonce must be the challenge
    // this connection was sent.
    st_online_conn *conn = conn_of(svc, h);
    // Refused when no challenge was sent on this connection, or when the nonce differs from it in
    // any byte.
    if (!conn || !conn->sent || memcmp(conn->challenge, v.nonce, MSG_NONCE_LEN) != 0) {
        if (log_now(k_cause_nonce))
            dev_log_err(LOG_CODE_ERROR, "nonce is not the challenge sent: %s", rec->name);
        return MSG_AUTH_BAD_SIG;
    }
    // The signature check is the costly step a stranger can ask for.
    if (!server_guard_take(SRV_RATE_AUTH, peer_of(svc, h)))
        return k_auth_over_rate;
    // Sized for the signed data's four leading bytes plus fingerprint, domain and nonce; n is the
    // length written, or negative on failure.
    uint8_t data[4 + MSG_FINGER_LEN + MSG_DOMAIN_SIZE + MSG_NONCE_LEN];
    int n = msg_auth_signed_data(msg_get_hdr_salt(), v.finger, v.domain, v.nonce, data, sizeof(data));
    if (n < 0 || verify_none_with_ecdsa(rec->pub_key, data, n, v.sig, static_cast<int>(v.sig_len)) != 0)
        return MSG_AUTH_BAD_SIG;
    return MSG_AUTH_OK;
}

// Version 2: the signature is of the digest over the exchange (salt,
// fingerprint, domain, both nonces, topic and this controller's key), so a
// request captured elsewhere, for another challenge, topic or controller
// does not verify.
uint32_t check_auth_v2(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len, uint16_t topic,
                       st_online_conn *conn, st_srv_finger_rec *rec, bool *have_rec)
{
    *have_rec = false;
    st_auth_request_view v{};
    // Parsing is given the connection's na field, which the digest below binds in as the agent's
    // nonce.
    if (msg_v2_auth_request_parse(msg, len, &v, conn->na) != 0)
        return MSG_AUTH_BAD_REQUEST;
    if (server_finger_read(v.finger, rec) != 0)
        return MSG_AUTH_UNKNOWN;
    *have_rec = true;
    if (rec->state != 0)
        return MSG_AUTH_DISABLED;
    // Compared in constant time with CRYPTO_memcmp.
    if (!conn->sent || CRYPTO_memcmp(conn->challenge, v.nonce, MSG_NONCE_LEN) != 0) {
        if (log_now(k_cause_nonce))
            dev_log_err(LOG_CODE_ERROR, "nonce is not the challenge sent: %s", rec->name);
        return MSG_AUTH_BAD_SIG;
    }
    // The rate is spent only after the cheap checks pass, just before the digest and signature
    // work.
    if (!server_guard_take(SRV_RATE_AUTH, peer_of(svc, h)))
        return k_auth_over_rate;
    uint8_t kfp[MSG_V2_KFP_LEN];
    uint8_t digest[MSG_V2_HASH_LEN];
    if (server_v2_identity(nullptr, kfp) != 0 ||
        msg_v2_auth_digest(msg_get_hdr_salt(), topic, v.finger, v.domain, conn->na, v.nonce, kfp, digest) != 0 ||
        verify_none_with_ecdsa(rec->pub_key, digest, sizeof(digest), v.sig, static_cast<int>(v.sig_len)) != 0)
        return MSG_AUTH_BAD_SIG;
    return MSG_AUTH_OK;
}

// Last online time, address and protocol version of a device that has
// just authenticated.
void note_online(st_tcp_svc *svc, uv_tcp_t *h, const st_srv_finger_rec &rec, uint8_t version)
{
    // The remote address stays 0 if the framework reports none.
    uint32_t addr = 0;
    tcp_server_get_remote_ip(svc, h, &addr, nullptr);
    char finger[MSG_FINGER_LEN + 1];
    // The record's fingerprint is copied into a buffer with a terminator, because the disk-hash
    // updates take it as a string.
    memcpy(finger, rec.finger, MSG_FINGER_LEN);
    finger[MSG_FINGER_LEN] = '\0';
    server_hash_disk_update_last_online_time(finger, zut_get_cur_timestamp());
    server_hash_disk_update_online_ip(finger, addr);
    server_hash_disk_update_proto(finger, version);
}

int rcv_auth_pack(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len)
{
    uint32_t result = 0;
    st_online_conn *conn = conn_of(svc, h);
    // The path is chosen by the version stored at challenge time; a connection without data takes
    // the first-version path. The result is filled but not used here.
    if (conn && conn->version == MSG_V2)
        return server_auth_step_v2(svc, h, msg, len, snd_auth_suc_v2, snd_auth_err_v2, &result);
    return server_auth_step(svc, h, msg, len, snd_auth_suc, snd_auth_err, &result);
}

} // namespace

extern "C" int server_topic_light_online(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len)
{
    // Only messages of the online topic are taken, and every out-of-order step returns -1.
    msg_header hd{};
    if (msg_header_parse(msg, len, &hd) != 0) {
        dev_log_err(LOG_CODE_ERROR, "server_topic_online收到的报文长度不正确");
        return -1;
    }
    if (hd.topic != MSG_TOPIC_ONLINE) {
        dev_log_err(LOG_CODE_ERROR, "server_topic_online入口消息不正确");
        return -1;
    }
    int fsm = tcp_server_get_cli_fsm(svc, handle);
    switch (hd.sub_code) {
    case MSG_SUB_CHALLENGE:
        // A challenge is taken only in the new state, so a second challenge on the same connection
        // is refused.
        if (fsm != SRV_ONLINE_NEW || rcv_auth_challenge(svc, handle, msg, len, MSG_TOPIC_ONLINE, true) != 0)
            return -1;
        tcp_server_set_cli_fsm(svc, handle, SRV_ONLINE_CHALLENGED);
        return 0;
    case MSG_SUB_AUTH:
        // Authentication needs a prior challenge and the same protocol version as that challenge.
        if (fsm != SRV_ONLINE_CHALLENGED || !server_auth_version_ok(svc, handle, msg, len) ||
            rcv_auth_pack(svc, handle, msg, len) != 0)
            return -1;
        tcp_server_set_cli_fsm(svc, handle, SRV_ONLINE_DONE);
        // Answered (accepted or refused): nothing is waited for any more.
        tcp_server_set_authed(svc, handle);
        return 0;
    default:
        return -1;
    }
}

extern "C" int server_auth_challenge_step(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len,
                                          uint16_t topic, int limit)
{
    // Data-channel entry: checks the pointers, then runs the same challenge step, with the C int
    // limit turned into a bool.
    if (!svc || !handle || !msg)
        return -1;
    return rcv_auth_challenge(svc, handle, msg, len, topic, limit != 0);
}

extern "C" int server_auth_wrap_key(st_tcp_svc *svc, uv_tcp_t *handle, const st_srv_finger_rec *rec, uint8_t *key,
                                    uint8_t *key_ct, int *ct_len)
{
    int key_len = 0;
    // The connection key must be exactly TCP_SVC_KEY_LEN bytes; otherwise the key area is wiped
    // and -1 returned.
    if (tcp_server_get_en_key(svc, handle, key, &key_len) != 0 || key_len != TCP_SVC_KEY_LEN) {
        OPENSSL_cleanse(key, TCP_SVC_KEY_LEN);
        return -1;
    }
    *ct_len = 512;
    // ct_len enters as the 512-byte area's capacity. A ciphertext longer than MSG_AUTH_KEY_CT_MAX
    // is logged, then refused below. Every failure wipes the key, so a caller never holds it after
    // -1.
    int rc = gen_encrypt_info_by_pub_key(rec->enc_key, key_ct, ct_len, key, key_len);
    if (rc == 0 && *ct_len > MSG_AUTH_KEY_CT_MAX)
        dev_log_err(LOG_CODE_ERROR, "加密密钥长度不正确...%s,%d", rec->name, static_cast<int>(rec->dev_id));
    if (rc != 0 || *ct_len <= 0 || *ct_len > MSG_AUTH_KEY_CT_MAX) {
        OPENSSL_cleanse(key, TCP_SVC_KEY_LEN);
        return -1;
    }
    return 0;
}

extern "C" int server_auth_step(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len,
                                srv_auth_ok_fn ok, srv_auth_err_fn err, uint32_t *result)
{
    // The result defaults to a bad request so that it is defined on every early return.
    if (result)
        *result = MSG_AUTH_BAD_REQUEST;
    if (!svc || !handle || !msg || !ok || !err || !result)
        return -1;
    st_srv_finger_rec rec{};
    bool have_rec = false;
    *result = check_auth(svc, handle, msg, len, &rec, &have_rec);
    int rc;
    // Over the rate: -1 with no reply sent, and the result reported as a bad request.
    if (*result == k_auth_over_rate) {
        *result = MSG_AUTH_BAD_REQUEST;
        rc = -1;
    } else if (*result == MSG_AUTH_OK) {
        // The online record (protocol 1) and the accepted mark on the connection are written
        // before the reply, so they remain even if the send fails.
        note_online(svc, handle, rec, 1);
        if (st_online_conn *conn = conn_of(svc, handle)) {
            conn->authed = 1;
            conn->dev_id = rec.dev_id;
        }
        rc = ok(svc, handle, &rec);
    } else {
        rc = err(svc, handle, *result);
    }
    // The record is released whenever it was read, whatever branch ran.
    if (have_rec)
        server_finger_release(&rec);
    return rc;
}

extern "C" int server_auth_step_v2(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len,
                                   srv_auth_ok_v2_fn ok, srv_auth_err_v2_fn err, uint32_t *result)
{
    if (result)
        *result = MSG_AUTH_BAD_REQUEST;
    // The request is hashed into the transcript before it is checked, so the reply's signature
    // covers it whether it is accepted or refused.
    st_online_conn *conn = svc && handle ? conn_of(svc, handle) : nullptr;
    msg_header hd{};
    if (!conn || !msg || !ok || !err || !result || msg_header_parse(msg, len, &hd) != 0 ||
        msg_v2_transcript(conn->transcript, msg, len) != 0)
        return -1;
    st_srv_finger_rec rec{};
    bool have_rec = false;
    // ok and err build here; the size they leave is the reply's (asking
    // for the area again would reset it to the capacity).
    st_msg_buf *buf = tcp_server_get_snd_buf(svc);
    *result = check_auth_v2(svc, handle, msg, len, hd.topic, conn, &rec, &have_rec);
    int rc = -1;
    // Accepted, unknown and disabled are the results that get a signed reply. A signed refusal
    // spends one more rate token; when none is left, rc stays -1 and nothing is sent.
    bool sign = *result == MSG_AUTH_OK || *result == MSG_AUTH_UNKNOWN || *result == MSG_AUTH_DISABLED;
    // An address over its rate also leaves rc at -1: the connection gets no reply.
    if (*result == k_auth_over_rate) {
        *result = MSG_AUTH_BAD_REQUEST;
    } else if (sign && *result != MSG_AUTH_OK && !server_guard_take(SRV_RATE_AUTH, peer_of(svc, handle))) {
        // A signed refusal costs a signature: rated like a check.
    } else if (*result == MSG_AUTH_OK) {
        note_online(svc, handle, rec, MSG_V2);
        conn->authed = 1;
        conn->dev_id = rec.dev_id;
        rc = ok(svc, handle, &rec, conn, hd.topic);
    } else {
        rc = err(svc, handle, *result);
    }
    if (have_rec)
        server_finger_release(&rec);
    // Any failure of ok or err returns here, before signing, so a half-built reply is never sent.
    if (rc != 0)
        return -1;
    // Signs or marks the reply over exactly the size that ok or err left in the send area.
    if (sign) {
        if (msg_v2_sign_reply(buf->msg, buf->size, conn->transcript) != 0)
            return -1;
    } else {
        msg_v2_unsigned_reply(buf->msg, buf->size);
    }
    return tcp_server_snd(svc, handle);
}

extern "C" int server_auth_version_ok(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len)
{
    // Returns 0 when there is no connection data.
    st_online_conn *conn = svc && handle ? conn_of(svc, handle) : nullptr;
    int version = msg_request_version(msg, len);
    // An exchange keeps the version its challenge was answered in.
    return conn && conn->version == version ? 1 : 0;
}

extern "C" void server_online_conn_wipe(void *data)
{
    // Wipes the whole st_online_conn, including the challenge, the transcript and the data keys; a
    // null pointer is ignored.
    if (data)
        OPENSSL_cleanse(data, sizeof(st_online_conn));
}

extern "C" void server_online_svc_cfg(st_tcp_svc_cfg *out)
{
    if (!out)
        return;
    // Zeroed first, so every field not set here is 0.
    memset(out, 0, sizeof(*out));
    out->type = TASK_TYPE_CONTROL;
    out->topic = MSG_TOPIC_ONLINE;
    out->handler = server_topic_light_online;
    out->user_data_size = sizeof(st_online_conn);
    out->user_data_free = server_online_conn_wipe;
    out->max_msg = MSG_ONLINE_MAX_LEN;
}

extern "C" int server_control_start(task_cfg_t *task)
{
    if (!task)
        return -1;
    // The lock is held across the launch, so two concurrent starts cannot both launch.
    // tcp_svc_launch fills s_p_control through its pointer.
    std::lock_guard<std::mutex> g(s_control_mu);
    if (s_p_control)
        return -1;
    st_tcp_svc_cfg cfg;
    server_online_svc_cfg(&cfg);
    return tcp_svc_launch(&cfg, task, &s_p_control);
}

extern "C" void server_control_stop(void)
{
    std::lock_guard<std::mutex> g(s_control_mu);
    if (!s_p_control)
        return;
    // Shut down under the lock; the pointer is cleared afterwards, so a later start can launch
    // again.
    tcp_svc_shutdown(s_p_control);
    s_p_control = nullptr;
}

extern "C" uint16_t server_control_get_port(void)
{
    // Read under the lock so it cannot overlap a start or a stop.
    std::lock_guard<std::mutex> g(s_control_mu);
    return tcp_svc_get_bind_port(s_p_control);
}

/*
 * Carries one agent-side exchange with a center in the second protocol version, while still taking
 * first-version controllers for centers that have no kept key. cli_v2_begin fills st_cli_v2 from
 * the center's trust record. cli_v2_send_challenge sends the challenge request and starts the
 * transcript x->t. cli_v2_on_challenge picks the version from the answer, checks the shown key
 * against the trusted one, and sends the authentication request, folding each message into x->t.
 * Later replies are checked against that transcript and key, keys are derived from both nonces,
 * and cli_v2_keep_key stores the key on first use; each step reads fields set by the steps before
 * it.
 */
#include "dev_cli_v2.h"

#include "auth_lib.h"
#include "dev_center_trust.h"
#include "dev_cli_exch.h"
#include "dev_log.h"
#include "dev_sys.h"
#include "msg_online.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

namespace {

// The connection key the controller encrypts to the device.
constexpr int k_conn_key_len = 24;

} // namespace

extern "C" {

int cli_v2_begin(st_cli_v2 *x, int center, uint16_t topic)
{
    if (!x)
        return -1;
    memset(x, 0, sizeof(*x));
    x->center = center;
    x->version = 1;
    x->topic = topic;
    // A center outside 1..DEV_MAX_CENTERS-1, such as 0 for none, starts untrusted and returns 0
    // without reading the trust file.
    if (center < 1 || center >= DEV_MAX_CENTERS)
        return 0;
    st_center_trust t{};
    if (dev_center_trust_get(center, &t) != 0)
        return -1;
    // Only a used trust record makes the exchange trusted; otherwise trusted stays 0, so a
    // first-version answer or any version-2 key is accepted.
    if (t.used) {
        x->trusted = 1;
        x->given = t.given;
        memcpy(x->trusted_point, t.point, sizeof(x->trusted_point));
    }
    return 0;
}

int cli_v2_send_challenge(st_cli_tcp *conn, st_cli_v2 *x)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    // The buffer must hold a whole challenge request before anything is built. The transcript
    // starts from the zeroed x->t over the message after its header is turned to 2.0, which are
    // the bytes actually sent.
    if (!x || !sys || !buf || !buf->msg || buf->size < MSG_CHAL_REQ_LEN)
        return -1;
    // The first version's request; only the header's version bytes differ.
    if (msg_chal_request_build(buf, x->topic, sys->finger) != 0 ||
        msg_v2_header(buf->msg, MSG_CHAL_REQ_LEN, x->topic, MSG_SUB_CHALLENGE) != 0 ||
        msg_v2_transcript(x->t, buf->msg, buf->size) != 0)
        return -1;
    return cli_exch_send(conn, x->topic, MSG_SUB_CHALLENGE);
}

int cli_v2_on_challenge(st_cli_tcp *conn, st_cli_v2 *x, const uint8_t *msg, size_t len, uint32_t *status,
                        char *version, size_t version_size)
{
    if (!x || !msg)
        return -1;
    // A reply without the version-2 header is taken only when no key is kept; a trusted center
    // answering in version 1 is refused, so it cannot be moved back to the first version.
    if (!msg_reply_is_v2(msg, len)) {
        if (x->trusted) {
            dev_log_err(LOG_CODE_ERROR,
                        "center %d answered in the first protocol version but has spoken version 2: refused",
                        x->center);
            return -1;
        }
        x->version = 1;
        if (status) {
            // status gets 0 when the first-version header does not parse.
            msg_reply_header h{};
            *status = msg_reply_header_parse(msg, len, &h) == 0 ? h.status : 0;
        }
        // The first version goes on through the shared exchange code; x->version stays 1, so
        // cli_v2_reply_signed later returns 0 for this exchange.
        return cli_exch_answer_challenge(conn, x->topic, msg, len, x->nc, version, version_size);
    }
    st_v2_chal_reply_view v{};
    if (msg_v2_chal_reply_parse(msg, len, &v) != 0)
        return -1;
    // CRYPTO_memcmp compares the points in constant time. For a different key, its fingerprint is
    // logged in hex, or "?" when it cannot be computed.
    if (x->trusted && CRYPTO_memcmp(v.point, x->trusted_point, MSG_V2_POINT_LEN) != 0) {
        uint8_t fp[MSG_V2_KFP_LEN];
        char hex[AUTH_KEY_FINGER_HEX + 1] = "?";
        if (auth_key_finger(v.point, fp) == 0)
            auth_key_finger_hex(fp, hex);
        dev_log_err(LOG_CODE_ERROR, "center %d shows a key other than the trusted one (%s): refused", x->center,
                    hex);
        return -1;
    }
    x->version = MSG_V2;
    memcpy(x->point, v.point, sizeof(x->point));
    memcpy(x->nc, v.challenge, sizeof(x->nc));
    if (status)
        *status = v.status;
    if (version && version_size)
        snprintf(version, version_size, "%s", v.version);
    // The send buffer is cleared before the authentication request is built in it. The transcript
    // takes the challenge answer, then the new request, so it covers request, answer and
    // authentication request in that order.
    init_snd_buf(conn);
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    if (auth_key_finger(x->point, x->kfp) != 0 || msg_v2_transcript(x->t, msg, len) != 0 ||
        gen_rand_info(x->na, sizeof(x->na)) != 0 || !buf ||
        msg_v2_auth_request_build(buf, x->topic, x->na, x->nc, x->kfp) != 0 ||
        msg_v2_transcript(x->t, buf->msg, buf->size) != 0) {
        dev_log_err(LOG_CODE_ERROR, "构造验证报文错误");
        return -1;
    }
    return cli_exch_send(conn, x->topic, MSG_SUB_AUTH);
}

// Only an exchange switched to version 2 can yield 1; a first-version one always gives 0.
int cli_v2_reply_signed(const st_cli_v2 *x, const uint8_t *msg, size_t len)
{
    return x && x->version == MSG_V2 ? msg_v2_reply_signed_by(msg, len, x->t, x->point) : 0;
}

int cli_v2_exchange_key(const st_cli_v2 *x, const uint8_t *key_ct, uint16_t key_ct_len, const char *label,
                        uint8_t out[MSG_V2_KEY_LEN])
{
    if (!x || !key_ct || !label || !out)
        return -1;
    // key receives the decrypted connection key. Only exactly k_conn_key_len bytes are accepted,
    // and the buffer is wiped whatever the result.
    uint8_t key[512];
    int key_len = sizeof(key);
    int rc = gen_decrypt_info_by_pri_key(key_ct, key_ct_len, key, &key_len) == 0 && key_len == k_conn_key_len &&
                     msg_v2_derive_key(key, k_conn_key_len, x->na, x->nc, label, x->topic, x->kfp, out) == 0
                 ? 0
                 : -1;
    OPENSSL_cleanse(key, sizeof(key));
    return rc;
}

int cli_v2_keep_key(const st_cli_v2 *x)
{
    // Nothing is stored for first-version exchanges, for centers that already had a kept key, or
    // for slots out of range; all of these return 0. The key is kept with given 0, which marks it
    // as trusted on first use and not given by the operator.
    if (!x || x->version != MSG_V2 || x->trusted || x->center < 1 || x->center >= DEV_MAX_CENTERS)
        return 0;
    char hex[AUTH_KEY_FINGER_HEX + 1];
    auth_key_finger_hex(x->kfp, hex);
    if (dev_center_trust_set(x->center, x->point, 0) != 0) {
        dev_log_err(LOG_CODE_ERROR, "center %d: its key could not be kept in %s", x->center,
                    dev_center_trust_path());
        return -1;
    }
    dev_log_info(LOG_CODE_INFO, "center %d: controller key %s trusted on first use", x->center, hex);
    return 0;
}

} // extern "C"

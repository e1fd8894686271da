/*
 * Builds and reads the second version of the channel messages, which a receiver recognises by
 * marks. A request carries MSG_V2 as its header's major version; a reply carries MSG_V2_REPLY_MARK
 * in the reserved word that first-version receivers ignore. Authentication requests are signed
 * over a SHA-256 digest of labelled, length-prefixed fields, and replies can carry a trailing
 * signature block over a digest of the running transcript t and the bytes before that block. Keys
 * come from HKDF over the two nonces. Data and registration payloads are sealed with an AEAD whose
 * associated data is the message's fixed part, header included, so builders write the final header
 * before sealing.
 */
#include "msg_v2.h"

#include "auth_lib.h"
#include "dev_sys.h"
#include "msg_online.h"
#include "msg_wire.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Returns the offset of the signature block's length byte; the block is the last MSG_V2_SIG_BLOCK
// bytes of a reply. len must be at least MSG_V2_SIG_BLOCK, which each caller checks first, or the
// subtraction wraps.
constexpr size_t k_sig_len_off(size_t len)
{
    return len - MSG_V2_SIG_BLOCK;
}

bool has_mark(const st_wire_reader *r)
{
    // True only when the reply magic at offset 0 and the second version's mark in the reserved
    // word at offset 16 are both present. A buffer too short for either read fails through the
    // bounded reader.
    uint32_t mark = 0, magic = 0;
    return wire_le32(r, 0, &magic) == 0 && magic == MSG_REPLY_MAGIC &&
           wire_le32(r, offsetof(msg_reply_header, reserved), &mark) == 0 && mark == MSG_V2_REPLY_MARK;
}

// The reply header's length field must be the bytes received.
bool whole(const st_wire_reader *r, size_t len)
{
    uint32_t field = 0;
    // A truncated or padded reply fails here.
    return wire_le32(r, offsetof(msg_reply_header, length), &field) == 0 && field == len;
}

bool room(const st_msg_buf *buf, size_t need)
{
    return buf && buf->msg && buf->size >= need;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- marks

int msg_v2_header(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code)
{
    // The argument word is 0 and the minor version is 0. The major version is what
    // msg_request_version looks at.
    return msg_get_header(msg, length, topic, sub_code, 0, MSG_V2, 0);
}

int msg_request_version(const void *msg, size_t len)
{
    msg_header h{};
    // A header that cannot be read, whether null or under 24 bytes, counts as the first version.
    // The checksum is not examined.
    if (msg_header_parse(msg, len, &h) != 0)
        return 1;
    return h.ver_major == MSG_V2 ? MSG_V2 : 1;
}

int msg_v2_reply_header(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code, uint32_t status)
{
    // server_msg_set_header writes status 1 and leaves bytes 16..19 as they are, so both words
    // must be written after it; writing them before would lose the status.
    if (server_msg_set_header(msg, length, topic, sub_code) != 0)
        return -1;
    uint8_t *p = static_cast<uint8_t *>(msg);
    wire_put_le32(p + offsetof(msg_reply_header, status), status);
    wire_put_le32(p + offsetof(msg_reply_header, reserved), MSG_V2_REPLY_MARK);
    return 0;
}

int msg_reply_is_v2(const void *msg, size_t len)
{
    st_wire_reader r = wire_reader_make(msg, len);
    // msg is tested before has_mark is reached.
    return msg && has_mark(&r) ? 1 : 0;
}

// ----------------------------------------------------- digests and keys

int msg_v2_transcript(uint8_t t[MSG_V2_HASH_LEN], const void *msg, size_t len)
{
    // A null msg is accepted only with length 0, and then the old t is hashed alone.
    if (!t || (!msg && len))
        return -1;
    st_auth_span parts[2] = {{t, MSG_V2_HASH_LEN}, {msg, len}};
    uint8_t next[MSG_V2_HASH_LEN];
    // The new value is t = SHA-256(t || msg). It goes through next so that t is not overwritten
    // while it is still an input. Both sides must feed the same messages in the same order to
    // reach the same t.
    if (auth_sha256(parts, 2, next) != 0)
        return -1;
    memcpy(t, next, sizeof(next));
    return 0;
}

int msg_v2_auth_digest(uint32_t salt, uint16_t topic, const char *finger, const char *domain,
                       const uint8_t na[MSG_NONCE_LEN], const uint8_t nc[MSG_NONCE_LEN],
                       const uint8_t kfp[MSG_V2_KFP_LEN], uint8_t out[MSG_V2_HASH_LEN])
{
    if (!finger || !domain || !na || !nc || !kfp || !out)
        return -1;
    // A domain of 64 characters or more is refused, so its length fits the one-byte prefix. The
    // prefix marks where the domain ends and the nonces begin. Example: domain "a.bc" adds the
    // bytes 4, 'a', '.', 'b', 'c'.
    size_t dl = strnlen(domain, MSG_DOMAIN_SIZE);
    if (dl >= MSG_DOMAIN_SIZE)
        return -1;
    uint8_t salt_le[4], topic_le[2];
    wire_put_le32(salt_le, salt);
    wire_put_le16(topic_le, topic);
    uint8_t dlen = static_cast<uint8_t>(dl);
    // Hash order: label without its terminator, salt (4 bytes, little-endian), topic (2),
    // fingerprint (32 bytes as stored), domain length, domain, na, nc, kfp. Because the topic is
    // included, one signature cannot serve both topic 101 and topic 103. Signer and verifier must
    // build these parts identically.
    const st_auth_span parts[] = {
        {MSG_V2_LABEL_AUTH, sizeof(MSG_V2_LABEL_AUTH) - 1},
        {salt_le, 4},
        {topic_le, 2},
        {finger, MSG_FINGER_LEN},
        {&dlen, 1},
        {domain, dl},
        {na, MSG_NONCE_LEN},
        {nc, MSG_NONCE_LEN},
        {kfp, MSG_V2_KFP_LEN},
    };
    return auth_sha256(parts, sizeof(parts) / sizeof(parts[0]), out);
}

int msg_v2_reply_digest(const uint8_t t[MSG_V2_HASH_LEN], const void *reply, size_t signed_len,
                        uint8_t out[MSG_V2_HASH_LEN])
{
    if (!t || !reply || !out)
        return -1;
    // The signed span is the reply's bytes [0, signed_len), header included, so the header must be
    // final before signing.
    const st_auth_span parts[] = {
        {MSG_V2_LABEL_REPLY, sizeof(MSG_V2_LABEL_REPLY) - 1},
        {t, MSG_V2_HASH_LEN},
        {reply, signed_len},
    };
    return auth_sha256(parts, 3, out);
}

int msg_v2_derive_key(const uint8_t *ikm, size_t ikm_len, const uint8_t na[MSG_NONCE_LEN],
                      const uint8_t nc[MSG_NONCE_LEN], const char *label, uint16_t topic,
                      const uint8_t kfp[MSG_V2_KFP_LEN], uint8_t out[MSG_V2_KEY_LEN])
{
    if (!ikm || !na || !nc || !label || !kfp || !out)
        return -1;
    // label must be terminated, because strlen runs before the 64-character limit is checked.
    size_t ll = strlen(label);
    // The salt is na || nc (32 bytes), and the info is label || topic (little-endian) || kfp.
    // Example: a 10-character label makes an info of 12 + MSG_V2_KFP_LEN bytes.
    uint8_t salt[2 * MSG_NONCE_LEN];
    memcpy(salt, na, MSG_NONCE_LEN);
    memcpy(salt + MSG_NONCE_LEN, nc, MSG_NONCE_LEN);
    uint8_t info[64 + 2 + MSG_V2_KFP_LEN];
    if (ll > 64)
        return -1;
    memcpy(info, label, ll);
    wire_put_le16(info + ll, topic);
    memcpy(info + ll + 2, kfp, MSG_V2_KFP_LEN);
    return auth_hkdf_sha256(ikm, ikm_len, salt, sizeof(salt), info, ll + 2 + MSG_V2_KFP_LEN, out, MSG_V2_KEY_LEN);
}

int msg_v2_sign_reply(uint8_t *reply, size_t len, const uint8_t t[MSG_V2_HASH_LEN])
{
    if (!reply || !t || len < MSG_V2_SIG_BLOCK)
        return -1;
    // The signature covers the first len - MSG_V2_SIG_BLOCK bytes; the block itself is not
    // covered.
    size_t off = k_sig_len_off(len);
    uint8_t digest[MSG_V2_HASH_LEN];
    uint8_t sig[MSG_V2_SIG_AREA];
    int sig_len = sizeof(sig);
    if (msg_v2_reply_digest(t, reply, off, digest) != 0 || gen_sign_digest_with_ecdsa(digest, sig, &sig_len) != 0 ||
        sig_len <= 0 || sig_len > MSG_V2_SIG_AREA)
        return -1;
    // Block layout: one length byte, then the signature, then zeros up to the block's end. Zeroing
    // first clears the tail of any earlier signature.
    memset(reply + off, 0, MSG_V2_SIG_BLOCK);
    reply[off] = static_cast<uint8_t>(sig_len);
    memcpy(reply + off + 1, sig, static_cast<size_t>(sig_len));
    return 0;
}

void msg_v2_unsigned_reply(uint8_t *reply, size_t len)
{
    // An all-zero block has length byte 0, which msg_v2_reply_signed_by rejects.
    if (reply && len >= MSG_V2_SIG_BLOCK)
        memset(reply + k_sig_len_off(len), 0, MSG_V2_SIG_BLOCK);
}

int msg_v2_reply_signed_by(const uint8_t *reply, size_t len, const uint8_t t[MSG_V2_HASH_LEN],
                           const uint8_t point[MSG_V2_POINT_LEN])
{
    // Returns 0 on every failure: a reply too short to hold a header and a block, a length byte of
    // 0 or over MSG_V2_SIG_AREA, or a signature that does not verify under point against t.
    if (!reply || !t || !point || len < MSG_REPLY_HDR_LEN + MSG_V2_SIG_BLOCK)
        return 0;
    size_t off = k_sig_len_off(len);
    size_t sig_len = reply[off];
    if (sig_len == 0 || sig_len > MSG_V2_SIG_AREA)
        return 0;
    uint8_t digest[MSG_V2_HASH_LEN];
    return msg_v2_reply_digest(t, reply, off, digest) == 0 &&
                   auth_verify_digest(point, digest, reply + off + 1, sig_len) == 0
               ? 1
               : 0;
}

// ------------------------------------------------ online and data channel

int msg_v2_chal_reply_build(st_msg_buf *buf, uint16_t topic, const uint8_t challenge[MSG_NONCE_LEN], uint32_t status,
                            const char *version, const uint8_t point[MSG_V2_POINT_LEN])
{
    if (!room(buf, MSG_V2_CHAL_REPLY_LEN) || !challenge || !point)
        return -1;
    // Zeroing first keeps the version field's last byte 0 as a terminator, since at most 63
    // characters are copied.
    memset(buf->msg, 0, MSG_V2_CHAL_REPLY_LEN);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    memcpy(b + offsetof(msg_v2_chal_reply, challenge), challenge, MSG_NONCE_LEN);
    if (version)
        memcpy(b + offsetof(msg_v2_chal_reply, version), version, strnlen(version, 63));
    memcpy(b + offsetof(msg_v2_chal_reply, point), point, MSG_V2_POINT_LEN);
    // The header is written last, carrying the caller's status and the mark. No signature is
    // written here.
    msg_v2_reply_header(buf->msg, MSG_V2_CHAL_REPLY_LEN, topic, MSG_SUB_CHALLENGE, status);
    buf->size = MSG_V2_CHAL_REPLY_LEN;
    return 0;
}

int msg_v2_chal_reply_parse(const void *data, size_t len, st_v2_chal_reply_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    // Only replies of exactly the expected length are read, and they must carry the mark and a
    // length field equal to len.
    if (!data || !out || len != MSG_V2_CHAL_REPLY_LEN || !has_mark(&r) || !whole(&r, len))
        return -1;
    memset(out, 0, sizeof(*out));
    const size_t b = MSG_REPLY_HDR_LEN;
    wire_le32(&r, offsetof(msg_reply_header, status), &out->status);
    wire_bytes(&r, b + offsetof(msg_v2_chal_reply, challenge), out->challenge, MSG_NONCE_LEN);
    msg_rd_text(&r, b + offsetof(msg_v2_chal_reply, version), 64, out->version, sizeof(out->version), nullptr);
    wire_bytes(&r, b + offsetof(msg_v2_chal_reply, point), out->point, MSG_V2_POINT_LEN);
    return 0;
}

int msg_v2_auth_request_build(st_msg_buf *buf, uint16_t topic, const uint8_t na[MSG_NONCE_LEN],
                              const uint8_t nc[MSG_NONCE_LEN], const uint8_t kfp[MSG_V2_KFP_LEN])
{
    // na goes into the first version's zero field and nc into the nonce field. The receiver reads
    // na back from the zero field.
    if (!room(buf, MSG_AUTH_REQ_FIXED) || !na || !nc || !kfp || msg_auth_request_fixed(buf, na, nc) != 0)
        return -1;
    st_dev_sys_info *sys = dev_sys_get_info();
    // sys->domain is copied into a 65-byte buffer, so the digest always sees a terminated text. A
    // domain that uses all 64 bytes then fails msg_v2_auth_digest.
    char domain[MSG_DOMAIN_SIZE + 1] = "";
    memcpy(domain, sys->domain, MSG_DOMAIN_SIZE);
    uint8_t digest[MSG_V2_HASH_LEN];
    uint8_t sig[MSG_V2_SIG_AREA];
    int sig_len = sizeof(sig);
    // kfp is hashed but not carried in the request, so the verifier must supply the same value to
    // reach the same digest.
    if (msg_v2_auth_digest(msg_get_hdr_salt(), topic, sys->finger, domain, na, nc, kfp, digest) != 0 ||
        gen_sign_digest_with_ecdsa(digest, sig, &sig_len) != 0 || sig_len <= 0 || sig_len > MSG_V2_SIG_AREA)
        return -1;
    // The signature is appended after the 224-byte fixed part. The call returns the whole length,
    // or 0 when the signature does not fit.
    uint32_t total = msg_auth_request_sign_in(buf, sig, sig_len);
    if (total == 0)
        return -1;
    // The header comes last so that its length field holds the final total.
    if (msg_v2_header(buf->msg, total, topic, MSG_SUB_AUTH) != 0)
        return -1;
    buf->size = total;
    return 0;
}

int msg_v2_auth_request_parse(const void *data, size_t len, st_auth_request_view *view, uint8_t na[MSG_NONCE_LEN])
{
    // The shared parser's -2 result, for a length that is not 224 + L, is refused as well, and so
    // is a signature length of 0 or over MSG_V2_SIG_AREA. nc is view->nonce.
    if (!view || !na || msg_auth_request_parse(data, len, view) != 0 || view->sig_len == 0 ||
        view->sig_len > MSG_V2_SIG_AREA)
        return -1;
    st_wire_reader r = wire_reader_make(data, len);
    // na is the first 16 bytes of the zero field, at message offset 24 + 52 = 76.
    return wire_bytes(&r, MSG_HDR_LEN + offsetof(auth_request, zero), na, MSG_NONCE_LEN);
}

int msg_v2_auth_reply_build(st_msg_buf *buf, uint32_t result, uint32_t dev_id, const uint8_t *key_ct,
                            uint16_t key_ct_len, const uint8_t *body_ct, uint32_t body_ct_len)
{
    bool ok = result == MSG_AUTH_OK;
    // A success reply needs a key ciphertext of 1 to MSG_V2_CT_AREA bytes and a body ciphertext of
    // exactly one online body plus one tag.
    if (ok && (!key_ct || key_ct_len == 0 || key_ct_len > MSG_V2_CT_AREA ||
               body_ct_len != MSG_V2_ONLINE_BODY_LEN + MSG_V2_TAG_LEN))
        return -1;
    // For any other result, dev_id and both lengths are forced to 0. Each error reply is then
    // MSG_V2_AUTH_REPLY_FIXED + MSG_V2_SIG_BLOCK bytes long and carries no ciphertext.
    if (!ok) {
        dev_id = 0;
        key_ct_len = 0;
        body_ct_len = 0;
    }
    size_t total = MSG_V2_AUTH_REPLY_FIXED + body_ct_len + MSG_V2_SIG_BLOCK;
    if (!room(buf, total))
        return -1;
    // The signature block at the end stays zero. Because the header and body are final when this
    // call returns, msg_v2_sign_reply can sign the reply afterwards.
    memset(buf->msg, 0, total);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    wire_put_le32(b + offsetof(msg_v2_auth_reply, result), result);
    wire_put_le32(b + offsetof(msg_v2_auth_reply, dev_id), dev_id);
    wire_put_le16(b + offsetof(msg_v2_auth_reply, key_ct_len), key_ct_len);
    if (key_ct_len)
        memcpy(b + offsetof(msg_v2_auth_reply, key_ct), key_ct, key_ct_len);
    wire_put_le32(b + offsetof(msg_v2_auth_reply, body_ct_len), body_ct_len);
    if (body_ct_len && body_ct)
        memcpy(buf->msg + MSG_V2_AUTH_REPLY_FIXED, body_ct, body_ct_len);
    msg_v2_reply_header(buf->msg, static_cast<uint32_t>(total), MSG_TOPIC_ONLINE, MSG_SUB_AUTH, MSG_STATUS_OK);
    buf->size = static_cast<uint32_t>(total);
    return 0;
}

int msg_v2_auth_reply_parse(const void *data, size_t len, st_v2_auth_reply_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    // The signature is not checked here; msg_v2_reply_signed_by does that.
    if (!data || !out || !has_mark(&r) || !whole(&r, len) || len < MSG_V2_AUTH_ERR_LEN)
        return -1;
    memset(out, 0, sizeof(*out));
    const size_t b = MSG_REPLY_HDR_LEN;
    wire_le32(&r, offsetof(msg_reply_header, status), &out->status);
    wire_le32(&r, b + offsetof(msg_v2_auth_reply, result), &out->result);
    wire_le32(&r, b + offsetof(msg_v2_auth_reply, dev_id), &out->dev_id);
    wire_le16(&r, b + offsetof(msg_v2_auth_reply, key_ct_len), &out->key_ct_len);
    wire_le32(&r, b + offsetof(msg_v2_auth_reply, body_ct_len), &out->body_ct_len);
    if (out->result == MSG_AUTH_OK) {
        // A success reply must be exactly MSG_V2_AUTH_OK_LEN bytes with both lengths in range.
        // key_ct and body_ct then point into data.
        if (len != MSG_V2_AUTH_OK_LEN || out->key_ct_len == 0 || out->key_ct_len > MSG_V2_CT_AREA ||
            out->body_ct_len != MSG_V2_ONLINE_BODY_LEN + MSG_V2_TAG_LEN)
            return -1;
        out->key_ct = r.data + b + offsetof(msg_v2_auth_reply, key_ct);
        out->body_ct = r.data + MSG_V2_AUTH_REPLY_FIXED;
        return 0;
    }
    // An error reply must be exactly MSG_V2_AUTH_ERR_LEN bytes with both lengths 0, which matches
    // what the builder forces.
    return len == MSG_V2_AUTH_ERR_LEN && out->key_ct_len == 0 && out->body_ct_len == 0 ? 0 : -1;
}

int msg_v2_online_body_build(const msg_v2_online_body *in, uint8_t out[MSG_V2_ONLINE_BODY_LEN])
{
    // Up to 32 addresses are accepted. The zeroed output keeps unused address slots and name tails
    // at 0.
    if (!in || !out || in->ip_count > 32)
        return -1;
    memset(out, 0, MSG_V2_ONLINE_BODY_LEN);
    memcpy(out + offsetof(msg_v2_online_body, pool), in->pool, sizeof(in->pool));
    // Each name is cut one byte short of its field, so the last byte stays 0 as a terminator.
    memcpy(out + offsetof(msg_v2_online_body, center_name), in->center_name,
           strnlen(in->center_name, sizeof(in->center_name) - 1));
    memcpy(out + offsetof(msg_v2_online_body, dev_name), in->dev_name, strnlen(in->dev_name, sizeof(in->dev_name) - 1));
    wire_put_le32(out + offsetof(msg_v2_online_body, ip_count), in->ip_count);
    for (uint32_t i = 0; i < in->ip_count; ++i)
        wire_put_le32(out + offsetof(msg_v2_online_body, ips) + 4 * i, in->ips[i]);
    filter_stat_write(out, MSG_V2_ONLINE_BODY_LEN, offsetof(msg_v2_online_body, today), &in->today);
    filter_stat_write(out, MSG_V2_ONLINE_BODY_LEN, offsetof(msg_v2_online_body, yesterday), &in->yesterday);
    wire_put_le32(out + offsetof(msg_v2_online_body, dev_count), in->dev_count);
    return 0;
}

int msg_v2_online_body_parse(const uint8_t *plain, size_t len, msg_v2_online_body *out)
{
    st_wire_reader r = wire_reader_make(plain, len);
    if (!plain || !out || len != MSG_V2_ONLINE_BODY_LEN)
        return -1;
    memset(out, 0, sizeof(*out));
    wire_bytes(&r, offsetof(msg_v2_online_body, pool), out->pool, sizeof(out->pool));
    msg_rd_text(&r, offsetof(msg_v2_online_body, center_name), 63, out->center_name, sizeof(out->center_name),
                nullptr);
    msg_rd_text(&r, offsetof(msg_v2_online_body, dev_name), 63, out->dev_name, sizeof(out->dev_name), nullptr);
    uint32_t count = 0, w = 0;
    wire_le32(&r, offsetof(msg_v2_online_body, ip_count), &count);
    // A count over 31 is taken as 0 and no address is read. Slots past the count stay 0 from the
    // memset.
    out->ip_count = count > 31 ? 0 : count;
    for (uint32_t i = 0; i < out->ip_count; ++i) {
        wire_le32(&r, offsetof(msg_v2_online_body, ips) + 4 * i, &w);
        out->ips[i] = w;
    }
    filter_stat_parse(plain, len, offsetof(msg_v2_online_body, today), &out->today);
    filter_stat_parse(plain, len, offsetof(msg_v2_online_body, yesterday), &out->yesterday);
    wire_le32(&r, offsetof(msg_v2_online_body, dev_count), &w);
    out->dev_count = w;
    return 0;
}

int msg_v2_data_auth_build(st_msg_buf *buf, uint32_t result, uint32_t dev_id, const uint8_t *key_ct,
                           uint16_t key_ct_len)
{
    bool ok = result == MSG_AUTH_OK;
    // An error result needs no key ciphertext; dev_id and the length are forced to 0 below.
    if (!room(buf, MSG_V2_DATA_AUTH_LEN) || (ok && (!key_ct || key_ct_len == 0 || key_ct_len > MSG_V2_CT_AREA)))
        return -1;
    if (!ok) {
        dev_id = 0;
        key_ct_len = 0;
    }
    memset(buf->msg, 0, MSG_V2_DATA_AUTH_LEN);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    wire_put_le32(b + offsetof(msg_v2_data_auth_reply, result), result);
    wire_put_le32(b + offsetof(msg_v2_data_auth_reply, dev_id), dev_id);
    wire_put_le16(b + offsetof(msg_v2_data_auth_reply, key_ct_len), key_ct_len);
    if (key_ct_len)
        memcpy(b + offsetof(msg_v2_data_auth_reply, key_ct), key_ct, key_ct_len);
    msg_v2_reply_header(buf->msg, MSG_V2_DATA_AUTH_LEN, MSG_TOPIC_DATA, MSG_SUB_AUTH, MSG_STATUS_OK);
    buf->size = MSG_V2_DATA_AUTH_LEN;
    return 0;
}

int msg_v2_data_auth_parse(const void *data, size_t len, st_v2_data_auth_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    if (!data || !out || len != MSG_V2_DATA_AUTH_LEN || !has_mark(&r) || !whole(&r, len))
        return -1;
    memset(out, 0, sizeof(*out));
    const size_t b = MSG_REPLY_HDR_LEN;
    wire_le32(&r, offsetof(msg_reply_header, status), &out->status);
    wire_le32(&r, b + offsetof(msg_v2_data_auth_reply, result), &out->result);
    wire_le32(&r, b + offsetof(msg_v2_data_auth_reply, dev_id), &out->dev_id);
    wire_le16(&r, b + offsetof(msg_v2_data_auth_reply, key_ct_len), &out->key_ct_len);
    // An error reply is accepted only with key_ct_len 0; a success reply needs 1 to MSG_V2_CT_AREA
    // bytes.
    if (out->result != MSG_AUTH_OK)
        return out->key_ct_len == 0 ? 0 : -1;
    if (out->key_ct_len == 0 || out->key_ct_len > MSG_V2_CT_AREA)
        return -1;
    out->key_ct = r.data + b + offsetof(msg_v2_data_auth_reply, key_ct);
    return 0;
}

int msg_v2_data_request_build(st_msg_buf *buf, uint16_t sub_code, const uint8_t key[MSG_V2_KEY_LEN], uint32_t seq,
                              const void *plain, size_t len)
{
    // len is capped at MSG_MAX_LEN before the capacity sum, so the sum cannot overflow.
    if (!buf || !buf->msg || !key || (!plain && len) || len > MSG_MAX_LEN ||
        buf->size < MSG_V2_DATA_REQ_FIXED + len + MSG_V2_TAG_LEN)
        return -1;
    // Example: len 100 gives ct_len 100 + MSG_V2_TAG_LEN and a total of MSG_V2_DATA_REQ_FIXED plus
    // that.
    uint32_t ct_len = static_cast<uint32_t>(len + MSG_V2_TAG_LEN);
    uint32_t total = MSG_V2_DATA_REQ_FIXED + ct_len;
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    // seq and ct_len are written before sealing because they belong to the fixed part that is
    // sealed as associated data. The receiver opens with the seq it reads back from the message.
    wire_put_le32(b + offsetof(msg_v2_data_seal, seq), seq);
    wire_put_le32(b + offsetof(msg_v2_data_seal, ct_len), ct_len);
    // The header is final before it becomes associated data.
    if (msg_v2_header(buf->msg, total, MSG_TOPIC_DATA, sub_code) != 0 ||
        auth_aead_seal(key, seq, buf->msg, MSG_V2_DATA_REQ_FIXED, static_cast<const uint8_t *>(plain), len,
                       buf->msg + MSG_V2_DATA_REQ_FIXED) != 0)
        return -1;
    buf->size = total;
    return 0;
}

int msg_v2_data_request_parse(const void *data, size_t len, st_v2_sealed_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    msg_header h{};
    // Only the header's length is required here. Its checksum, version and topic are not examined.
    if (!data || !out || msg_header_parse(data, len, &h) != 0 || !wire_has(&r, 0, MSG_V2_DATA_REQ_FIXED))
        return -1;
    memset(out, 0, sizeof(*out));
    out->sub_code = h.sub_code;
    wire_le32(&r, MSG_HDR_LEN + offsetof(msg_v2_data_seal, seq), &out->seq);
    wire_le32(&r, MSG_HDR_LEN + offsetof(msg_v2_data_seal, ct_len), &out->ct_len);
    // ct_len must hold at least a tag and fill the rest of the message exactly. Example: with
    // MSG_V2_DATA_REQ_FIXED + 40 bytes received, ct_len must be 40.
    if (out->ct_len < MSG_V2_TAG_LEN || len - MSG_V2_DATA_REQ_FIXED != out->ct_len)
        return -1;
    out->ct = r.data + MSG_V2_DATA_REQ_FIXED;
    // Opening uses the same fixed part, header included, as associated data.
    out->aad_len = MSG_V2_DATA_REQ_FIXED;
    return 0;
}

int msg_v2_data_reply_seal(st_msg_buf *buf, uint16_t sub_code, uint32_t status, uint32_t seq,
                           const uint8_t key[MSG_V2_KEY_LEN], size_t len)
{
    if (!buf || !buf->msg || !key || len > MSG_MAX_LEN ||
        buf->size < MSG_V2_DATA_REPLY_FIXED + len + MSG_V2_TAG_LEN)
        return -1;
    uint32_t ct_len = static_cast<uint32_t>(len + MSG_V2_TAG_LEN);
    uint32_t total = MSG_V2_DATA_REPLY_FIXED + ct_len;
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    // The header and the seal fields come first because the seal's associated data is the fixed
    // part.
    msg_v2_reply_header(buf->msg, total, MSG_TOPIC_DATA, sub_code, status);
    wire_put_le32(b + offsetof(msg_v2_data_seal, seq), seq);
    wire_put_le32(b + offsetof(msg_v2_data_seal, ct_len), ct_len);
    // The data is sealed in place. The caller puts len plaintext bytes at MSG_V2_DATA_REPLY_FIXED
    // before the call, and the ciphertext with its tag replaces them, so the capacity must leave
    // room for the tag.
    uint8_t *plain = buf->msg + MSG_V2_DATA_REPLY_FIXED;
    if (auth_aead_seal(key, seq, buf->msg, MSG_V2_DATA_REPLY_FIXED, plain, len, plain) != 0)
        return -1;
    buf->size = total;
    return 0;
}

int msg_v2_data_reply_parse(const void *data, size_t len, st_v2_sealed_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    msg_reply_header h{};
    // msg_reply_header_parse supplies sub_code and status; the mark and the length field are
    // checked before it.
    if (!data || !out || !has_mark(&r) || !whole(&r, len) || msg_reply_header_parse(data, len, &h) != 0 ||
        !wire_has(&r, 0, MSG_V2_DATA_REPLY_FIXED))
        return -1;
    memset(out, 0, sizeof(*out));
    out->sub_code = h.sub_code;
    out->status = h.status;
    wire_le32(&r, MSG_REPLY_HDR_LEN + offsetof(msg_v2_data_seal, seq), &out->seq);
    wire_le32(&r, MSG_REPLY_HDR_LEN + offsetof(msg_v2_data_seal, ct_len), &out->ct_len);
    if (out->ct_len < MSG_V2_TAG_LEN || len - MSG_V2_DATA_REPLY_FIXED != out->ct_len)
        return -1;
    out->ct = r.data + MSG_V2_DATA_REPLY_FIXED;
    out->aad_len = MSG_V2_DATA_REPLY_FIXED;
    return 0;
}

int msg_v2_sealed_open(const void *msg, const st_v2_sealed_view *v, const uint8_t key[MSG_V2_KEY_LEN], uint8_t *plain)
{
    if (!msg || !v || !v->ct || !key || !plain)
        return -1;
    // msg must be the message the view was parsed from, because its first aad_len bytes are the
    // associated data and v->ct points into it.
    return auth_aead_open(key, v->seq, static_cast<const uint8_t *>(msg), v->aad_len, v->ct, v->ct_len, plain);
}

// ---------------------------------------------------------- registration

int msg_v2_reg_first_build(st_msg_buf *buf, const char *machine_code, const uint8_t na[MSG_NONCE_LEN], uint32_t time)
{
    // The machine code must have at least MSG_REG_MACHINE_LEN characters before any terminator.
    if (!room(buf, MSG_REG_FIRST_LEN) || !na || !machine_code ||
        strnlen(machine_code, MSG_REG_MACHINE_LEN) != MSG_REG_MACHINE_LEN)
        return -1;
    // The first version's request without a code; then the nonce goes into
    // the code field, the digest is taken again and the header says 2.0.
    if (msg_reg_first_request_build(buf, machine_code, nullptr, time) != 0)
        return -1;
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    // Only the first MSG_NONCE_LEN bytes of the code field are replaced by na.
    memcpy(b + offsetof(msg_reg_first_request, masked_code), na, MSG_NONCE_LEN);
    // The digest field lies inside the hashed body, so it is zeroed before hashing. A verifier
    // must zero it the same way to recompute the digest.
    memset(b + offsetof(msg_reg_first_request, digest), 0, 16);
    // The header is rebuilt afterwards, so its version is MSG_V2 and its checksum covers the final
    // header.
    if (gen_md5_and_salt(b, static_cast<int>(sizeof(msg_reg_first_request)), msg_get_hdr_salt(),
                         b + offsetof(msg_reg_first_request, digest), 16) != 0 ||
        msg_v2_header(buf->msg, MSG_REG_FIRST_LEN, MSG_TOPIC_REGISTER, MSG_SUB_REG_FIRST) != 0)
        return -1;
    buf->size = MSG_REG_FIRST_LEN;
    return 0;
}

int msg_v2_reg_first_nonce(const void *data, size_t len, uint8_t na[MSG_NONCE_LEN])
{
    st_wire_reader r = wire_reader_make(data, len);
    if (!data || !na || len != MSG_REG_FIRST_LEN)
        return -1;
    // Only the length is checked; neither the digest nor the header checksum is examined.
    return wire_bytes(&r, MSG_HDR_LEN + offsetof(msg_reg_first_request, masked_code), na, MSG_NONCE_LEN);
}

int msg_v2_reg_first_reply_build(st_msg_buf *buf, const uint8_t challenge[MSG_NONCE_LEN],
                                 const uint8_t point[MSG_V2_POINT_LEN])
{
    if (!room(buf, MSG_V2_REG_FIRST_REPLY_LEN) || !challenge || !point)
        return -1;
    memset(buf->msg, 0, MSG_V2_REG_FIRST_REPLY_LEN);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    memcpy(b + offsetof(msg_v2_reg_first_reply, challenge), challenge, MSG_NONCE_LEN);
    memcpy(b + offsetof(msg_v2_reg_first_reply, point), point, MSG_V2_POINT_LEN);
    msg_v2_reply_header(buf->msg, MSG_V2_REG_FIRST_REPLY_LEN, MSG_TOPIC_REGISTER, MSG_SUB_REG_FIRST, MSG_STATUS_OK);
    buf->size = MSG_V2_REG_FIRST_REPLY_LEN;
    return 0;
}

int msg_v2_reg_first_reply_parse(const void *data, size_t len, uint8_t challenge[MSG_NONCE_LEN],
                                 uint8_t point[MSG_V2_POINT_LEN])
{
    st_wire_reader r = wire_reader_make(data, len);
    // challenge and point are written only after every check passes.
    if (!data || !challenge || !point || len != MSG_V2_REG_FIRST_REPLY_LEN || !has_mark(&r) || !whole(&r, len))
        return -1;
    const size_t b = MSG_REPLY_HDR_LEN;
    wire_bytes(&r, b + offsetof(msg_v2_reg_first_reply, challenge), challenge, MSG_NONCE_LEN);
    wire_bytes(&r, b + offsetof(msg_v2_reg_first_reply, point), point, MSG_V2_POINT_LEN);
    return 0;
}

int msg_v2_reg_second_build(st_msg_buf *buf, const uint8_t *key_ct, uint16_t key_ct_len,
                            const uint8_t key[MSG_V2_KEY_LEN], const uint8_t *data, size_t data_len)
{
    // data_len is capped at MSG_REG_PLAIN_MAX before the capacity sum, and empty data is refused.
    if (!buf || !buf->msg || !key_ct || key_ct_len == 0 || key_ct_len > MSG_V2_CT_AREA || !key || !data ||
        data_len == 0 || data_len > MSG_REG_PLAIN_MAX ||
        buf->size < MSG_V2_REG_SECOND_FIXED + data_len + MSG_V2_TAG_LEN)
        return -1;
    uint32_t ct_len = static_cast<uint32_t>(data_len + MSG_V2_TAG_LEN);
    uint32_t total = MSG_V2_REG_SECOND_FIXED + ct_len;
    // Layout: header, key ciphertext length (2 bytes), key ciphertext, data ciphertext length (4
    // bytes), then the sealed data. The zeroed fixed part is the associated data.
    memset(buf->msg, 0, MSG_V2_REG_SECOND_FIXED);
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    wire_put_le16(b + offsetof(msg_v2_reg_second, key_ct_len), key_ct_len);
    memcpy(b + offsetof(msg_v2_reg_second, key_ct), key_ct, key_ct_len);
    wire_put_le32(b + offsetof(msg_v2_reg_second, data_ct_len), ct_len);
    // The data is sealed with sequence 0, the value msg_v2_reg_second_open uses.
    if (msg_v2_header(buf->msg, total, MSG_TOPIC_REGISTER, MSG_SUB_REG_DATA) != 0 ||
        auth_aead_seal(key, 0, buf->msg, MSG_V2_REG_SECOND_FIXED, data, data_len, buf->msg + MSG_V2_REG_SECOND_FIXED) !=
            0)
        return -1;
    buf->size = total;
    return 0;
}

int msg_v2_reg_second_parse(const void *data, size_t len, st_v2_reg_second_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    if (!data || !out || !wire_has(&r, 0, MSG_V2_REG_SECOND_FIXED))
        return -1;
    memset(out, 0, sizeof(*out));
    wire_le16(&r, MSG_HDR_LEN + offsetof(msg_v2_reg_second, key_ct_len), &out->key_ct_len);
    wire_le32(&r, MSG_HDR_LEN + offsetof(msg_v2_reg_second, data_ct_len), &out->data_ct_len);
    // The header is not examined. key_ct_len must be 1 to MSG_V2_CT_AREA, and the data ciphertext
    // must hold at least a tag and fill the rest of the message exactly.
    if (out->key_ct_len == 0 || out->key_ct_len > MSG_V2_CT_AREA || out->data_ct_len < MSG_V2_TAG_LEN ||
        len - MSG_V2_REG_SECOND_FIXED != out->data_ct_len)
        return -1;
    out->key_ct = r.data + MSG_HDR_LEN + offsetof(msg_v2_reg_second, key_ct);
    out->data_ct = r.data + MSG_V2_REG_SECOND_FIXED;
    return 0;
}

int msg_v2_reg_second_open(const void *msg, const st_v2_reg_second_view *v, const uint8_t key[MSG_V2_KEY_LEN],
                           uint8_t *plain)
{
    if (!msg || !v || !v->data_ct || !key || !plain)
        return -1;
    return auth_aead_open(key, 0, static_cast<const uint8_t *>(msg), MSG_V2_REG_SECOND_FIXED, v->data_ct,
                          v->data_ct_len, plain);
}

int msg_v2_reg_result_build(st_msg_buf *buf, uint32_t result, const char *text, uint16_t cmd_port,
                            const char *server_name)
{
    if (!room(buf, MSG_V2_REG_RESULT_LEN))
        return -1;
    uint32_t cap = buf->size;
    // The first version's builder fills the first MSG_REG_RESULT_LEN bytes and stores its own
    // length in size. This message keeps those bytes and adds a zeroed block after them.
    if (msg_reg_result_build(buf, result, text, cmd_port, server_name) != 0)
        return -1;
    buf->size = cap;
    memset(buf->msg + MSG_REG_RESULT_LEN, 0, MSG_V2_SIG_BLOCK);
    // The header is rewritten with the second version's length, the mark and status 1.
    msg_v2_reply_header(buf->msg, MSG_V2_REG_RESULT_LEN, MSG_TOPIC_REGISTER, MSG_SUB_REG_DATA, MSG_STATUS_OK);
    buf->size = MSG_V2_REG_RESULT_LEN;
    return 0;
}

int msg_v2_reg_result_parse(const void *data, size_t len, st_reg_result_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    if (!data || !out || len != MSG_V2_REG_RESULT_LEN || !has_mark(&r) || !whole(&r, len))
        return -1;
    // Only the first MSG_REG_RESULT_LEN bytes go to the first version's parser; the bytes after
    // them are not read here.
    return msg_reg_result_parse(data, MSG_REG_RESULT_LEN, out);
}

} // extern "C"

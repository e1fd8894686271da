/*
 * Builds and reads the online channel's challenge and authentication messages, either in a
 * caller's st_msg_buf or from a received byte range. Builders check capacity, fill the body, write
 * the header last and only then store the message length in size, so size is left alone on every
 * failure. Parsers read each field through a bounded st_wire_reader made over the received bytes.
 * They check lengths and counts but not the header magic, the checksum or the salted digest.
 */
#include "msg_online.h"

#include "auth_lib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" int msg_chal_request_build(st_msg_buf *buf, uint16_t topic, const char *finger)
{
    // The fingerprint must have 32 characters before any terminator. strnlen with a limit of 32
    // returns less than 32 only for a shorter text, and that text is refused.
    if (!buf || !buf->msg || !finger || buf->size < MSG_CHAL_REQ_LEN ||
        strnlen(finger, MSG_FINGER_LEN) < MSG_FINGER_LEN)
        return -1;
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    memcpy(b + offsetof(msg_chal_request, finger), finger, MSG_FINGER_LEN);
    // The digest is the salted MD5 of exactly the 32 fingerprint bytes, using the salt in force.
    // The header is built after it, but its checksum covers only the first 24 bytes.
    if (gen_md5_and_salt(finger, MSG_FINGER_LEN, msg_get_hdr_salt(), b + offsetof(msg_chal_request, digest), 16) !=
            0 ||
        msg_get_header_1_0(buf->msg, MSG_CHAL_REQ_LEN, topic, MSG_SUB_CHALLENGE, 0) != 0)
        return -1;
    buf->size = MSG_CHAL_REQ_LEN;
    return 0;
}

extern "C" int msg_chal_request_parse(const void *data, size_t len, char finger[MSG_FINGER_LEN + 1],
                                      uint8_t digest[16])
{
    st_wire_reader r = wire_reader_make(data, len);
    // Only a message of exactly 72 bytes is read: finger from bytes 24..55 and digest from 56..71.
    if (len != MSG_CHAL_REQ_LEN || !finger || !digest ||
        wire_bytes(&r, MSG_HDR_LEN + offsetof(msg_chal_request, finger), finger, MSG_FINGER_LEN) != 0 ||
        wire_bytes(&r, MSG_HDR_LEN + offsetof(msg_chal_request, digest), digest, 16) != 0)
        return -1;
    // The 32 characters fill finger[0..31], so the terminator goes in the 33rd slot.
    finger[MSG_FINGER_LEN] = '\0';
    return 0;
}

extern "C" int msg_chal_reply_build(st_msg_buf *buf, uint16_t topic, const uint8_t *challenge, uint32_t status,
                                    const char *version)
{
    if (!buf || !buf->msg || !challenge || buf->size < MSG_CHAL_REPLY_LEN)
        return -1;
    // All 100 bytes are zeroed, so the unused tail of the version field stays 0 and terminates the
    // text.
    memset(buf->msg, 0, MSG_CHAL_REPLY_LEN);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    memcpy(b + offsetof(msg_chal_reply, challenge), challenge, MSG_NONCE_LEN);
    // At most 63 characters are copied, which leaves the last byte of the 64-byte field zero. A
    // longer version text is cut.
    if (version)
        memcpy(b + offsetof(msg_chal_reply, version), version, strnlen(version, MSG_VERSION_TEXT_SIZE - 1));
    // The header builder sets status 1, and the caller's status replaces it on the next line, so
    // these two calls must stay in this order.
    server_msg_set_header(buf->msg, MSG_CHAL_REPLY_LEN, topic, MSG_SUB_CHALLENGE);
    server_msg_set_status(buf->msg, status);
    buf->size = MSG_CHAL_REPLY_LEN;
    return 0;
}

extern "C" int msg_chal_reply_parse(const void *data, size_t len, uint8_t challenge[MSG_NONCE_LEN],
                                    char version[MSG_VERSION_TEXT_SIZE + 1])
{
    st_wire_reader r = wire_reader_make(data, len);
    const size_t off = MSG_REPLY_HDR_LEN + offsetof(msg_chal_reply, challenge);
    if (!challenge || !version || wire_bytes(&r, off, challenge, MSG_NONCE_LEN) != 0)
        return -1;
    version[0] = '\0';
    size_t voff = MSG_REPLY_HDR_LEN + offsetof(msg_chal_reply, version);
    // The version is optional: a 36-byte reply yields an empty text. Example: a 60-byte reply
    // gives a width of min(24, 64) = 24 bytes, read from offset 36.
    if (len > voff) {
        size_t width = std::min<size_t>(len - voff, MSG_VERSION_TEXT_SIZE);
        msg_rd_text(&r, voff, width, version, MSG_VERSION_TEXT_SIZE + 1, nullptr);
    }
    return 0;
}

extern "C" int msg_auth_err_build(st_msg_buf *buf, uint16_t topic, uint32_t result)
{
    if (!buf || !buf->msg || buf->size < MSG_AUTH_ERR_LEN)
        return -1;
    // Everything past the result word stays zero.
    memset(buf->msg, 0, MSG_AUTH_ERR_LEN);
    wire_put_le32(buf->msg + MSG_REPLY_HDR_LEN, result);
    server_msg_set_header(buf->msg, MSG_AUTH_ERR_LEN, topic, MSG_SUB_AUTH);
    buf->size = MSG_AUTH_ERR_LEN;
    return 0;
}

extern "C" int msg_auth_ok_build(st_msg_buf *buf, const msg_auth_ok *f, const uint8_t *pool_ct, uint16_t pool_ct_len)
{
    // The sum is computed in 32 bits, where 506 plus at most 65535 cannot overflow. Example: a
    // 6800-byte pool ciphertext makes a 7306-byte reply.
    uint32_t total = MSG_AUTH_OK_FIXED + static_cast<uint32_t>(pool_ct_len);
    if (!buf || !buf->msg || !f || (!pool_ct && pool_ct_len) || buf->size < total ||
        f->key_ct_len > MSG_AUTH_KEY_CT_MAX || f->ip_count > MSG_AUTH_MAX_IPS)
        return -1;
    // Only the fixed part is zeroed, because the pool ciphertext fills the rest. Unused address
    // slots, the reserved bytes and the key field past key_ct_len stay zero.
    memset(buf->msg, 0, MSG_AUTH_OK_FIXED);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    wire_put_le32(b + offsetof(msg_auth_ok, result), f->result);
    wire_put_le64(b + offsetof(msg_auth_ok, dev_id), f->dev_id);
    wire_put_le32(b + offsetof(msg_auth_ok, ip_count), f->ip_count);
    for (uint32_t i = 0; i < f->ip_count; ++i)
        wire_put_le32(b + offsetof(msg_auth_ok, ips) + 4 * i, f->ips[i]);
    filter_stat_write(b, sizeof(msg_auth_ok), offsetof(msg_auth_ok, today), &f->today);
    filter_stat_write(b, sizeof(msg_auth_ok), offsetof(msg_auth_ok, yesterday), &f->yesterday);
    wire_put_le32(b + offsetof(msg_auth_ok, dev_count), f->dev_count);
    wire_put_le16(b + offsetof(msg_auth_ok, key_ct_len), f->key_ct_len);
    memcpy(b + offsetof(msg_auth_ok, key_ct), f->key_ct, f->key_ct_len);
    wire_put_le16(b + offsetof(msg_auth_ok, pool_count), f->pool_count);
    wire_put_le16(b + offsetof(msg_auth_ok, pool_ct_len), pool_ct_len);
    if (pool_ct_len)
        memcpy(buf->msg + MSG_AUTH_OK_FIXED, pool_ct, pool_ct_len);
    // The topic is always 101 here, and the status word stays at the 1 the header builder writes.
    server_msg_set_header(buf->msg, total, MSG_TOPIC_ONLINE, MSG_SUB_AUTH);
    buf->size = total;
    return 0;
}

extern "C" int msg_auth_reply_parse(const void *data, size_t len, st_auth_reply_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    if (!out)
        return -1;
    memset(out, 0, sizeof(*out));
    // The status sits at offset 12 of the reply header and the result at offset 20, so a message
    // shorter than 24 bytes fails.
    if (wire_le32(&r, offsetof(msg_reply_header, status), &out->status) != 0 ||
        wire_le32(&r, MSG_REPLY_HDR_LEN, &out->result) != 0)
        return -1;
    // Any result other than success returns with only status and result set; the rest of out stays
    // zero.
    if (out->result != MSG_AUTH_OK)
        return 0;
    if (!wire_has(&r, 0, MSG_AUTH_OK_FIXED))
        return -1;
    // The record is packed: fields go through locals.
    const size_t b = MSG_REPLY_HDR_LEN;
    msg_auth_ok &f = out->ok;
    f.result = out->result;
    uint64_t id = 0;
    uint32_t w = 0;
    uint16_t v = 0;
    wire_le64(&r, b + offsetof(msg_auth_ok, dev_id), &id);
    f.dev_id = id;
    wire_le32(&r, b + offsetof(msg_auth_ok, ip_count), &w);
    f.ip_count = w;
    // All 32 address slots are read whatever ip_count says. The fixed-part check above keeps them
    // inside the message.
    for (size_t i = 0; i < MSG_AUTH_MAX_IPS; ++i) {
        wire_le32(&r, b + offsetof(msg_auth_ok, ips) + 4 * i, &w);
        f.ips[i] = w;
    }
    filter_stat_parse(data, len, b + offsetof(msg_auth_ok, today), &f.today);
    filter_stat_parse(data, len, b + offsetof(msg_auth_ok, yesterday), &f.yesterday);
    wire_le32(&r, b + offsetof(msg_auth_ok, dev_count), &w);
    f.dev_count = w;
    wire_le16(&r, b + offsetof(msg_auth_ok, key_ct_len), &v);
    f.key_ct_len = v;
    // The length is checked against 256, but the whole 256-byte field is copied. Only the first
    // key_ct_len bytes of f.key_ct carry data.
    if (f.key_ct_len > MSG_AUTH_KEY_CT_MAX)
        return -1;
    wire_bytes(&r, b + offsetof(msg_auth_ok, key_ct), f.key_ct, sizeof(f.key_ct));
    wire_le16(&r, b + offsetof(msg_auth_ok, pool_count), &v);
    f.pool_count = v;
    wire_le16(&r, b + offsetof(msg_auth_ok, pool_ct_len), &v);
    f.pool_ct_len = v;
    // The pool ciphertext must lie within the message: pool_ct_len bytes from offset 506. Trailing
    // bytes after it are not refused. pool_ct points into data and is valid only while data is.
    if (!wire_has(&r, MSG_AUTH_OK_FIXED, f.pool_ct_len))
        return -1;
    out->pool_ct = r.data + MSG_AUTH_OK_FIXED;
    return 0;
}

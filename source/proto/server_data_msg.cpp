/*
 * Builds and parses the data-channel messages: the authentication reply in its success and error
 * forms, the encrypted data request and the data reply. Each builder checks the area's capacity in
 * buf->size before writing, fills the body, writes the header last, and on success replaces
 * buf->size with the message length. Each parser zeroes its view, reads every field through the
 * bounded reader, and sets the view's pointer fields into the caller's message, so that message
 * must outlive the view.
 */
#include "server_data_msg.h"

#include "auth_lib.h"
#include "msg_wire.h"

#include <cstring>

extern "C" int msg_data_auth_ok_build(st_msg_buf *buf, uint32_t dev_id, const uint8_t *key_ct, uint16_t key_ct_len)
{
    // Computed in 32 bits from a 16-bit length, so it cannot wrap: a key_ct_len of 128 gives 164.
    uint32_t total = MSG_DATA_AUTH_LEN + static_cast<uint32_t>(key_ct_len);
    if (!buf || !buf->msg || !key_ct || key_ct_len == 0 || key_ct_len > MSG_DATA_KEY_CT_MAX || buf->size < total)
        return -1;
    // Clears the header and the 16-byte body so the header status word and unset fields are zero
    // before anything is written.
    memset(buf->msg, 0, MSG_DATA_AUTH_LEN);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    wire_put_le32(b + offsetof(msg_data_auth_reply, result), 1);
    wire_put_le64(b + offsetof(msg_data_auth_reply, dev_id), dev_id);
    wire_put_le16(b + offsetof(msg_data_auth_reply, key_ct_len), key_ct_len);
    wire_put_le16(b + offsetof(msg_data_auth_reply, key_len), MSG_DATA_PLAIN_KEY_LEN);
    // The key ciphertext starts right after the fixed 36 bytes.
    memcpy(buf->msg + MSG_DATA_AUTH_LEN, key_ct, key_ct_len);
    // The header is written last, once the total length is known.
    if (server_msg_set_header(buf->msg, total, MSG_TOPIC_DATA, MSG_SUB_AUTH) != 0)
        return -1;
    buf->size = total;
    return 0;
}

extern "C" int msg_data_auth_err_build(st_msg_buf *buf, uint32_t result)
{
    if (!buf || !buf->msg || buf->size < MSG_DATA_AUTH_LEN)
        return -1;
    memset(buf->msg, 0, MSG_DATA_AUTH_LEN);
    // The result is the first body field, at offset 20; dev_id, both lengths and the header status
    // stay zero.
    wire_put_le32(buf->msg + MSG_REPLY_HDR_LEN, result);
    if (server_msg_set_header(buf->msg, MSG_DATA_AUTH_LEN, MSG_TOPIC_DATA, MSG_SUB_AUTH) != 0)
        return -1;
    buf->size = MSG_DATA_AUTH_LEN;
    return 0;
}

extern "C" int msg_data_auth_reply_parse(const void *data, size_t len, st_data_auth_view *out)
{
    if (!data || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    st_wire_reader r = wire_reader_make(data, len);
    const size_t b = MSG_REPLY_HDR_LEN;
    // The status word sits at offset 12 of the header.
    if (len < MSG_DATA_AUTH_LEN || wire_le32(&r, 12, &out->status) != 0 ||
        wire_le32(&r, b + offsetof(msg_data_auth_reply, result), &out->result) != 0)
        return -1;
    // Any result other than 1 is the error form: only status and result are filled, and nothing
    // past the fixed part is checked.
    if (out->result != 1)
        return 0;
    if (wire_le64(&r, b + offsetof(msg_data_auth_reply, dev_id), &out->dev_id) != 0 ||
        wire_le16(&r, b + offsetof(msg_data_auth_reply, key_ct_len), &out->key_ct_len) != 0 ||
        wire_le16(&r, b + offsetof(msg_data_auth_reply, key_len), &out->key_len) != 0)
        return -1;
    // Trailing bytes are rejected as well as short ones: a key_ct_len of 100 needs len exactly
    // 136.
    if (out->key_ct_len == 0 || out->key_ct_len > MSG_DATA_KEY_CT_MAX ||
        len != MSG_DATA_AUTH_LEN + static_cast<size_t>(out->key_ct_len) ||
        !wire_has(&r, MSG_DATA_AUTH_LEN, out->key_ct_len))
        return -1;
    out->key_ct = r.data + MSG_DATA_AUTH_LEN;
    return 0;
}

extern "C" size_t msg_data_padded_len(size_t len)
{
    // PKCS#7 adds a whole block when len is already a multiple: 0 gives 16, 31 gives 32, 32 gives
    // 48.
    return (len / MSG_DATA_AES_BLOCK + 1) * MSG_DATA_AES_BLOCK;
}

extern "C" int msg_data_request_build(st_msg_buf *buf, uint16_t sub_code, const uint8_t *key, const void *plain,
                                      size_t len)
{
    // A null plain is accepted only with len 0.
    if (!buf || !buf->msg || !key || (!plain && len))
        return -1;
    // Checked before anything is written: the request must fit the area.
    if (len > MSG_MAX_LEN || MSG_DATA_REQ_FIXED + msg_data_padded_len(len) > buf->size)
        return -1;
    int ct_len = 0;
    uint8_t *ct = buf->msg + MSG_DATA_REQ_FIXED;
    // Gives the encrypt call a non-null input when plain is null and len is 0.
    static const uint8_t k_empty = 0;
    // The casts to int hold because len is at most MSG_MAX_LEN; the ciphertext goes straight after
    // the 48 fixed bytes, with the rest of the area as its capacity.
    if (gen_aes_encrypt(plain ? static_cast<const uint8_t *>(plain) : &k_empty, static_cast<int>(len), key, ct,
                        static_cast<int>(buf->size - MSG_DATA_REQ_FIXED), &ct_len) != 0 ||
        ct_len <= 0)
        return -1;
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    wire_put_le32(b + offsetof(msg_data_request, ct_len), static_cast<uint32_t>(ct_len));
    wire_put_le32(b + offsetof(msg_data_request, zero), 0);
    uint32_t total = MSG_DATA_REQ_FIXED + static_cast<uint32_t>(ct_len);
    // The digest covers the ciphertext, not the plain text.
    if (gen_md5_and_salt(ct, ct_len, msg_get_hdr_salt(), b + offsetof(msg_data_request, digest), 16) != 0 ||
        msg_get_header_1_0(buf->msg, total, MSG_TOPIC_DATA, sub_code, 0) != 0)
        return -1;
    buf->size = total;
    return 0;
}

extern "C" int msg_data_request_parse(const void *data, size_t len, st_data_request_view *out)
{
    if (!data || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    st_wire_reader r = wire_reader_make(data, len);
    const size_t b = MSG_HDR_LEN;
    // The sub-code is read from offset 10 of the header.
    if (len < MSG_DATA_REQ_FIXED || wire_le16(&r, 10, &out->sub_code) != 0 ||
        wire_le32(&r, b + offsetof(msg_data_request, ct_len), &out->ct_len) != 0)
        return -1;
    // The length field must describe exactly the rest of the message.
    if (out->ct_len == 0 || out->ct_len % MSG_DATA_AES_BLOCK != 0 || len - MSG_DATA_REQ_FIXED != out->ct_len ||
        wire_bytes(&r, b + offsetof(msg_data_request, digest), out->digest, sizeof(out->digest)) != 0 ||
        !wire_has(&r, MSG_DATA_REQ_FIXED, out->ct_len))
        return -1;
    out->ct = r.data + MSG_DATA_REQ_FIXED;
    return 0;
}

extern "C" int msg_data_reply_finish(st_msg_buf *buf, uint16_t sub_code, uint32_t status, uint32_t body_len)
{
    // The body is already in place at offset 20; only the header is written here. A body_len of
    // 100 gives a 120-byte reply.
    if (!buf || !buf->msg || body_len > MSG_DATA_REPLY_BODY_MAX || buf->size < MSG_REPLY_HDR_LEN + body_len)
        return -1;
    uint32_t total = MSG_REPLY_HDR_LEN + body_len;
    // Clears only the header bytes, leaving the body untouched.
    memset(buf->msg, 0, MSG_REPLY_HDR_LEN);
    if (server_msg_set_header(buf->msg, total, MSG_TOPIC_DATA, sub_code) != 0)
        return -1;
    server_msg_set_status(buf->msg, status);
    buf->size = total;
    return 0;
}

extern "C" int msg_data_reply_parse(const void *data, size_t len, st_data_reply_view *out)
{
    if (!data || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    st_wire_reader r = wire_reader_make(data, len);
    if (len < MSG_REPLY_HDR_LEN || wire_le16(&r, 10, &out->sub_code) != 0 || wire_le32(&r, 12, &out->status) != 0)
        return -1;
    // No length field is checked: the body is every byte after the header, possibly none.
    out->body_len = static_cast<uint32_t>(len - MSG_REPLY_HDR_LEN);
    out->body = r.data + MSG_REPLY_HDR_LEN;
    return 0;
}

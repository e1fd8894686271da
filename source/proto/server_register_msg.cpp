/*
 * Builds and parses the four registration messages at fixed offsets taken from the packed layouts:
 * the first request and its reply, the second request, and the result reply. It also handles the
 * registration data that travels encrypted inside the second request. Builders write into an
 * st_msg_buf and set buf->size to the message length only on success. Parsers read every field
 * through the bounded wire reader, so a short message fails instead of being overrun. Digests are
 * taken over copies with the digest field zeroed, so a builder computes its digest last and a
 * parser recomputes it from the received bytes.
 */
#include "server_register_msg.h"

#include "auth_lib.h"
#include "msg_wire.h"
#include "server_dev_view.h"

#include <cstring>
#include <vector>

namespace {

// The body is 92 bytes (116 minus the 24-byte header), and the digest starts 76 bytes into it.
constexpr size_t k_first_body = sizeof(msg_reg_first_request);
constexpr size_t k_digest_off = offsetof(msg_reg_first_request, digest);

// Salted MD5 of the 92 body bytes with the digest field zero.
int first_digest(const uint8_t *body, uint8_t out[16])
{
    // Works on a copy, so out may alias the body's own digest field, as the builder passes it,
    // without disturbing the input being hashed.
    uint8_t copy[k_first_body];
    memcpy(copy, body, sizeof(copy));
    memset(copy + k_digest_off, 0, 16);
    return gen_md5_and_salt(copy, static_cast<int>(sizeof(copy)), msg_get_hdr_salt(), out, 16);
}

// MD5 of registration data with its digest field zero.
int data_digest(const uint8_t *data, size_t len, uint8_t out[16])
{
    // Copies all len bytes and zeroes the 16 bytes at offset 16322, so len must reach at least
    // 16338; msg_reg_data_digest_ok checks that before calling.
    std::vector<uint8_t> copy(data, data + len);
    memset(copy.data() + offsetof(msg_reg_data, digest), 0, 16);
    int n = 16;
    return gen_md5_info(copy.data(), static_cast<int>(copy.size()), out, &n);
}

// Copies at most width - 1 bytes and writes no terminator; the builder's memset has already zeroed
// the field, so the last byte stays zero. A null text leaves the field all zero.
void put_text(uint8_t *field, size_t width, const char *text)
{
    if (text)
        memcpy(field, text, strnlen(text, width - 1));
}

} // namespace

extern "C" {

int msg_reg_first_request_build(st_msg_buf *buf, const char *machine_code, const char *code, uint32_t time)
{
    // machine_code must be exactly 32 characters because the mask loop reads all 32 of them; a
    // code of 32 or more characters would not fit the area.
    if (!buf || !buf->msg || !machine_code || buf->size < MSG_REG_FIRST_LEN ||
        strnlen(machine_code, MSG_REG_MACHINE_LEN) != MSG_REG_MACHINE_LEN ||
        (code && strnlen(code, MSG_REG_CODE_AREA) >= MSG_REG_CODE_AREA))
        return -1;
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    // Zeroing the body first leaves zero0, zero1 and the digest field zero and pads the code area
    // before masking.
    memset(b, 0, k_first_body);
    wire_put_le32(b + offsetof(msg_reg_first_request, marker), MSG_REG_MARKER);
    memcpy(b + offsetof(msg_reg_first_request, machine_code), machine_code, MSG_REG_MACHINE_LEN);
    // Without a code the field stays zero: the controller does not read it,
    // and a code masked with the machine code beside it is readable by
    // anyone on the path.
    uint8_t *masked = b + offsetof(msg_reg_first_request, masked_code);
    if (code) {
        memcpy(masked, code, strlen(code));
        // The XOR covers the whole 32-byte area, not just the code, so bytes past the code carry
        // the machine code itself; a 6-character code leaves bytes 6..31 equal to
        // machine_code[6..31].
        for (size_t i = 0; i < MSG_REG_CODE_AREA; ++i)
            masked[i] ^= static_cast<uint8_t>(machine_code[i]);
    }
    wire_put_le32(b + offsetof(msg_reg_first_request, time), time);
    // The digest covers the whole body, so it is computed only after every other field is written;
    // the header is written last, given the full 116-byte length.
    if (first_digest(b, b + k_digest_off) != 0 ||
        msg_get_header_1_0(buf->msg, MSG_REG_FIRST_LEN, MSG_TOPIC_REGISTER, MSG_SUB_REG_FIRST, 0) != 0)
        return -1;
    buf->size = MSG_REG_FIRST_LEN;
    return 0;
}

int msg_reg_first_request_parse(const void *data, size_t len, st_reg_first_view *out)
{
    // Only the exact length is accepted; a longer datagram is -1, not -2.
    if (!data || !out || len != MSG_REG_FIRST_LEN)
        return -1;
    st_wire_reader r = wire_reader_make(data, len);
    uint8_t body[k_first_body];
    uint8_t want[16];
    // The whole body is copied for the digest check, while machine code and time are read straight
    // into out, so out is filled even when the digest then fails.
    if (wire_bytes(&r, MSG_HDR_LEN, body, sizeof(body)) != 0 ||
        wire_bytes(&r, MSG_HDR_LEN + offsetof(msg_reg_first_request, machine_code), out->machine_code,
                  MSG_REG_MACHINE_LEN) != 0 ||
        wire_le32(&r, MSG_HDR_LEN + offsetof(msg_reg_first_request, time), &out->time) != 0)
        return -1;
    out->machine_code[MSG_REG_MACHINE_LEN] = '\0';
    // -2 is returned only after every read succeeded, which lets the caller tell a digest mismatch
    // from a malformed message.
    if (first_digest(body, want) != 0 || memcmp(want, body + k_digest_off, 16) != 0)
        return -2;
    return 0;
}

int msg_reg_first_reply_build(st_msg_buf *buf, const uint8_t *challenge, const char *pem, uint32_t pem_len)
{
    if (!buf || !buf->msg || !challenge || !pem || pem_len == 0 || pem_len > MSG_REG_PEM_AREA ||
        buf->size < MSG_REG_FIRST_REPLY_LEN)
        return -1;
    // Zeroing all 552 bytes, header included, leaves the unused tail of the 512-byte key area
    // zero.
    memset(buf->msg, 0, MSG_REG_FIRST_REPLY_LEN);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    memcpy(b + offsetof(msg_reg_first_reply, challenge), challenge, MSG_NONCE_LEN);
    wire_put_le32(b + offsetof(msg_reg_first_reply, pem_len), pem_len);
    memcpy(b + offsetof(msg_reg_first_reply, pem), pem, pem_len);
    server_msg_set_header(buf->msg, MSG_REG_FIRST_REPLY_LEN, MSG_TOPIC_REGISTER, MSG_SUB_REG_FIRST);
    buf->size = MSG_REG_FIRST_REPLY_LEN;
    return 0;
}

int msg_reg_first_reply_parse(const void *data, size_t len, uint8_t challenge[MSG_NONCE_LEN],
                              char pem[MSG_REG_PEM_AREA + 1], uint32_t *pem_len)
{
    // len may exceed 552; the extra bytes are ignored.
    if (!challenge || !pem || !pem_len || len < MSG_REG_FIRST_REPLY_LEN)
        return -1;
    st_wire_reader r = wire_reader_make(data, len);
    uint32_t n = 0;
    // pem_len is bounded to 1..512 before it becomes the read length, so the copy and the
    // terminator at pem[n] stay inside the 513-byte buffer.
    if (wire_bytes(&r, MSG_REPLY_HDR_LEN + offsetof(msg_reg_first_reply, challenge), challenge, MSG_NONCE_LEN) != 0 ||
        wire_le32(&r, MSG_REPLY_HDR_LEN + offsetof(msg_reg_first_reply, pem_len), &n) != 0 || n == 0 ||
        n > MSG_REG_PEM_AREA ||
        wire_bytes(&r, MSG_REPLY_HDR_LEN + offsetof(msg_reg_first_reply, pem), pem, n) != 0)
        return -1;
    pem[n] = '\0';
    *pem_len = n;
    return 0;
}

int msg_reg_proof(const char *machine_code, const uint8_t *challenge, uint8_t out[16])
{
    if (!machine_code || !challenge || !out)
        return -1;
    uint8_t joined[MSG_REG_MACHINE_LEN + MSG_NONCE_LEN];
    // Only the text up to its first NUL is hashed, with the challenge placed directly after it; a
    // 32-character code gives a 48-byte input, a 20-character one 36 bytes.
    size_t n = strnlen(machine_code, MSG_REG_MACHINE_LEN);
    memcpy(joined, machine_code, n);
    memcpy(joined + n, challenge, MSG_NONCE_LEN);
    return gen_md5_and_salt(joined, static_cast<int>(n + MSG_NONCE_LEN), msg_get_hdr_salt(), out, 16);
}

int msg_reg_data_build(const st_reg_data_fields *f, uint8_t *out, size_t capacity, size_t *len)
{
    // All bounds are checked before any byte is written, so out is untouched on this -1; name and
    // domain need room for a zero byte within 64, the code within 16.
    if (!f || !out || !len || !f->finger || !f->pub_key || f->key_len > MSG_REG_DEV_KEY_MAX ||
        capacity < MSG_REG_DATA_FIXED + static_cast<size_t>(f->key_len) ||
        (f->dev_name && strnlen(f->dev_name, MSG_REG_NAME_SIZE) >= MSG_REG_NAME_SIZE) ||
        (f->domain && strnlen(f->domain, MSG_REG_NAME_SIZE) >= MSG_REG_NAME_SIZE) ||
        (f->code && strnlen(f->code, MSG_REG_CODE_TEXT) >= MSG_REG_CODE_TEXT))
        return -1;
    size_t total = MSG_REG_DATA_FIXED + f->key_len;
    // Covers the 16342 fixed bytes plus the key, zeroing second_name, the reserved areas and the
    // digest field before the digest is taken.
    memset(out, 0, total);
    put_text(out + offsetof(msg_reg_data, dev_name), MSG_REG_NAME_SIZE, f->dev_name);
    put_text(out + offsetof(msg_reg_data, domain), MSG_REG_NAME_SIZE, f->domain);
    // Up to 32 fingerprint bytes with no terminator; a 32-character fingerprint fills the field
    // exactly.
    memcpy(out + offsetof(msg_reg_data, finger), f->finger, strnlen(f->finger, MSG_FINGER_LEN));
    put_text(out + offsetof(msg_reg_data, code), MSG_REG_CODE_TEXT, f->code);
    if (f->version)
        memcpy(out + offsetof(msg_reg_data, version), f->version, sizeof(*f->version));
    if (f->online) {
        memcpy(out + offsetof(msg_reg_data, online), f->online, sizeof(*f->online));
        // The online record is copied whole, then its leading head part is zeroed in the output.
        memset(out + offsetof(msg_reg_data, online), 0, sizeof(f->online->head));
    }
    wire_put_le32(out + offsetof(msg_reg_data, key_len), f->key_len);
    memcpy(out + MSG_REG_DATA_FIXED, f->pub_key, f->key_len);
    // Computed last because it covers all total bytes, key included, with its own field zero.
    if (data_digest(out, total, out + offsetof(msg_reg_data, digest)) != 0)
        return -1;
    *len = total;
    return 0;
}

int msg_reg_data_parse(const uint8_t *data, size_t len, st_reg_data_view *out)
{
    if (!data || !out)
        return -1;
    st_wire_reader r = wire_reader_make(data, len);
    uint32_t key_len = 0;
    // key_len is read first because it fixes the only acceptable length: a 300-byte key means
    // exactly 16642 bytes.
    if (wire_le32(&r, offsetof(msg_reg_data, key_len), &key_len) != 0 || key_len > MSG_REG_DEV_KEY_MAX ||
        len != MSG_REG_DATA_FIXED + static_cast<size_t>(key_len))
        return -1;
    // Cleared only after the length check, so a wrong length leaves out as it was.
    memset(out, 0, sizeof(*out));
    // Only device name, fingerprint, code and key are extracted; domain, version and online data
    // are not read.
    if (msg_rd_text(&r, offsetof(msg_reg_data, dev_name), MSG_REG_NAME_SIZE, out->dev_name, sizeof(out->dev_name),
                    nullptr) != 0 ||
        msg_rd_text(&r, offsetof(msg_reg_data, finger), MSG_FINGER_LEN, out->finger, sizeof(out->finger),
                    &out->finger_len) != 0 ||
        msg_rd_text(&r, offsetof(msg_reg_data, code), MSG_REG_CODE_TEXT, out->code, sizeof(out->code), nullptr) != 0 ||
        wire_bytes(&r, MSG_REG_DATA_FIXED, out->pub_key, key_len) != 0)
        return -1;
    out->key_len = key_len;
    // key_len is at most 511, so the terminator fits the 512-byte key buffer.
    out->pub_key[key_len] = '\0';
    return 0;
}

int msg_reg_data_digest_ok(const uint8_t *data, size_t len)
{
    uint8_t digest[16], want[16];
    st_wire_reader r = wire_reader_make(data, len);
    // The bounded read of the stored digest fails for data shorter than 16338 bytes, so
    // data_digest is never reached on too short a buffer.
    if (!data || wire_bytes(&r, offsetof(msg_reg_data, digest), digest, sizeof(digest)) != 0)
        return 0;
    return data_digest(data, len, want) == 0 && memcmp(want, digest, 16) == 0 ? 1 : 0;
}

int msg_reg_second_request_build(st_msg_buf *buf, const uint8_t proof[16], const uint8_t *key_ct,
                                 uint16_t key_ct_len, const uint8_t *data_ct, uint32_t data_len)
{
    // buf->size is compared with 304 before the subtraction, so it cannot wrap; data_ct may be
    // null only when data_len is 0.
    if (!buf || !buf->msg || !proof || !key_ct || key_ct_len > MSG_REG_KEY_CT_MAX || (!data_ct && data_len) ||
        buf->size < MSG_REG_SECOND_FIXED || data_len > buf->size - MSG_REG_SECOND_FIXED)
        return -1;
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    // Leaves the reserved word and the unused part of the 256-byte key area zero.
    memset(b, 0, sizeof(msg_reg_second_request));
    memcpy(b + offsetof(msg_reg_second_request, proof), proof, 16);
    wire_put_le16(b + offsetof(msg_reg_second_request, key_ct_len), key_ct_len);
    memcpy(b + offsetof(msg_reg_second_request, key_ct), key_ct, key_ct_len);
    wire_put_le32(b + offsetof(msg_reg_second_request, data_len), data_len);
    if (data_len)
        memcpy(buf->msg + MSG_REG_SECOND_FIXED, data_ct, data_len);
    // The ciphertext starts right after the fixed part: data_len 16656 gives a 16960-byte message.
    uint32_t total = MSG_REG_SECOND_FIXED + data_len;
    if (msg_get_header_1_0(buf->msg, total, MSG_TOPIC_REGISTER, MSG_SUB_REG_DATA, 0) != 0)
        return -1;
    buf->size = total;
    return 0;
}

int msg_reg_second_request_parse(const void *data, size_t len, st_reg_second_view *out)
{
    if (!data || !out)
        return -1;
    st_wire_reader r = wire_reader_make(data, len);
    const size_t b = MSG_HDR_LEN;
    // The || chain tests len < 304 before computing len - 304, so the subtraction cannot wrap;
    // data_len must equal the bytes after the fixed part exactly.
    if (wire_bytes(&r, b + offsetof(msg_reg_second_request, proof), out->proof, 16) != 0 ||
        wire_le16(&r, b + offsetof(msg_reg_second_request, key_ct_len), &out->key_ct_len) != 0 ||
        wire_le32(&r, b + offsetof(msg_reg_second_request, data_len), &out->data_len) != 0 ||
        out->key_ct_len > MSG_REG_KEY_CT_MAX || len < MSG_REG_SECOND_FIXED ||
        out->data_len != len - MSG_REG_SECOND_FIXED)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Both pointers lead into data, so they are valid only as long as the caller's buffer.
    out->key_ct = p + b + offsetof(msg_reg_second_request, key_ct);
    out->data_ct = p + MSG_REG_SECOND_FIXED;
    return 0;
}

int msg_reg_result_build(st_msg_buf *buf, uint32_t result, const char *text, uint16_t cmd_port,
                         const char *server_name)
{
    if (!buf || !buf->msg || buf->size < MSG_REG_RESULT_LEN)
        return -1;
    // Zeroing all 306 bytes keeps the reserved bytes and the text tails zero.
    memset(buf->msg, 0, MSG_REG_RESULT_LEN);
    uint8_t *b = buf->msg + MSG_REPLY_HDR_LEN;
    wire_put_le32(b + offsetof(msg_reg_result, result), result);
    server_dev_copy_text(reinterpret_cast<char *>(b + offsetof(msg_reg_result, text)), MSG_REG_TEXT_WIDTH, text,
                         text ? strlen(text) : 0);
    wire_put_le16(b + offsetof(msg_reg_result, cmd_port), cmd_port);
    server_dev_copy_text(reinterpret_cast<char *>(b + offsetof(msg_reg_result, server_name)), MSG_REG_TEXT_WIDTH,
                         server_name, server_name ? strlen(server_name) : 0);
    server_msg_set_header(buf->msg, MSG_REG_RESULT_LEN, MSG_TOPIC_REGISTER, MSG_SUB_REG_DATA);
    buf->size = MSG_REG_RESULT_LEN;
    return 0;
}

int msg_reg_result_parse(const void *data, size_t len, st_reg_result_view *out)
{
    // Longer input is accepted; only the first 306 bytes are read.
    if (!data || !out || len < MSG_REG_RESULT_LEN)
        return -1;
    st_wire_reader r = wire_reader_make(data, len);
    const size_t b = MSG_REPLY_HDR_LEN;
    if (wire_le32(&r, b + offsetof(msg_reg_result, result), &out->result) != 0 ||
        msg_rd_text(&r, b + offsetof(msg_reg_result, text), MSG_REG_TEXT_WIDTH, out->text, sizeof(out->text),
                    nullptr) != 0 ||
        wire_le16(&r, b + offsetof(msg_reg_result, cmd_port), &out->cmd_port) != 0 ||
        msg_rd_text(&r, b + offsetof(msg_reg_result, server_name), MSG_REG_TEXT_WIDTH, out->server_name,
                    sizeof(out->server_name), nullptr) != 0)
        return -1;
    return 0;
}

} // extern "C"

/*
 * Builds, checks and parses the fixed little-endian headers of request and reply messages, and
 * assembles the device's auth and register requests on top of them. Request headers carry a hash
 * computed over the header with the protocol salt in the checksum slot; check_rcv_msg_hdr repeats
 * that hash to verify one. Request builders fill the body first and call msg_get_header last,
 * because the header records the final length and its checksum covers that field. The text lookups
 * at the end map topic, sub-code and error numbers onto the tables above and return an empty or
 * generic text for anything out of range.
 */
#include "msg_header.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "dev_sys.h"
#include "zut_i18n.h"
#include "zut_keys.h"

#include <cstring>
#include <iterator>

namespace {

// Sentinels that sit at index 0 and at the end of the description and name tables, so real steps
// start at index 1.
constexpr char k_start[] = "start-msg";
constexpr char k_end[] = "end-msg";

// Indexed by sub-code through msg_get_description with kind 1; index 0 is k_start.
const char *const k_desc_init[] = {k_start,
                                   N_("首次初始化验证"),
                                   N_("首次安装系统信息"),
                                   N_("首次安装客户端"),
                                   N_("下载安装文件"),
                                   N_("文件下载完毕"),
                                   N_("文件安装完成"),
                                   k_end};
const char *const k_desc_online[] = {k_start,
                                     N_("设备上线认证"),
                                     N_("设备上报信息"),
                                     N_("设备上线交换设备ID"),
                                     N_("设备上线交换设备公钥"),
                                     N_("设备获得入方向的可信策略"),
                                     N_("设备获得入方向的可信设备的默认策略"),
                                     N_("设备获得入方向上的非可信设备的策略"),
                                     N_("设备获得出方向的可信策略"),
                                     N_("设备获得入方向上的APP策略"),
                                     k_end};
const char *const k_desc_report[] = {k_start, N_("设备报告认证"), N_("设备上报日志"), k_end};
const char *const k_desc_rdns[] = {k_start, N_("RDNS请求服务报文"), k_end};

// Sub-code name tables read by msg_get_sub_name; each starts with k_start, so sub-code 1 is the
// first real name.
const char *const k_name_online[] = {k_start, N_("设备上线认证"), k_end};
const char *const k_name_register[] = {k_start, N_("设备注册认证"), k_end};
const char *const k_name_data[] = {k_start, N_("设备交换随机数"), N_("设备上线认证"), k_end};
const char *const k_name_update[] = {k_start, N_("设备上线认证"), N_("设备下载文件"), N_("下载结束end-msg")};

// Indexed directly by error code, 0 meaning success; msg_get_err only consults it for kind 1.
const char *const k_err_init[] = {
    N_("成功"),
    N_("系统未知错误"),
    N_("TCP连接失败"),
    N_("TCP接收数据过程中失败"),
    N_("服务器无响应"),
    N_("该设备已经提交过注册信息"),
    N_("初始化过程构造报文错误"),
    N_("验证失败,用户名、授权码错误"),
    N_("该设备被服务器拒绝注册，请联系系统管理员"),
    N_("初始化的时候发送系统信息错误"),
    N_("获取安装包失败"),
    N_("下载安装文件失败"),
    N_("本地网络服务错误"),
    N_("接收消息错误"),
    N_("本地参数转换错误"),
    N_("RDNS服务无响应"),
    N_("设备系统初始化信息失败"),
    N_("初始化设备安装路径失败"),
    N_("初始化设备证书失败"),
    N_("初始化设备指纹失败"),
    N_("上线过程收到报文错误"),
    N_("上线过程构造发送报文错误"),
    // 22 and 23 have no text of their own; the agent's exchanges use them
    // for these two refusals.
    N_("服务器上没有这个终端的记录"),
    N_("服务器暂停了这个终端的访问"),
};

// Bounds-checked table read: a negative index or one at or past N yields an empty string instead
// of reading outside the array.
template <size_t N> const char *table_text(const char *const (&table)[N], int index)
{
    if (index < 0 || static_cast<size_t>(index) >= N)
        return "";
    return table[index];
}

// Hashes a private copy of the header whose checksum field is replaced by the salt, so the result
// does not depend on what the caller's checksum field already holds. Callers must supply at least
// MSG_HDR_LEN readable bytes.
uint32_t header_checksum(const uint8_t *hdr24, uint32_t salt)
{
    uint8_t copy[MSG_HDR_LEN];
    memcpy(copy, hdr24, sizeof(copy));
    wire_put_le32(copy + offsetof(msg_header, checksum), salt);
    return gen_mur32_value(copy, sizeof(copy));
}

} // namespace

// Salt shared by header checksums, the signed auth data and the register digest; both ends must
// use the same value or every check fails.
extern "C" uint32_t msg_get_hdr_salt(void)
{
    return zut_keys_get()->protocol_salt;
}

// Writes a complete request header at the start of msg, which must hold MSG_HDR_LEN bytes. Returns
// -1 on a null buffer or when random bytes cannot be produced, leaving the buffer untouched in
// both cases; otherwise fields go out little-endian, 4 fresh random bytes fill the random field,
// and the checksum is written last because it covers every other field.
extern "C" int msg_get_header(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code, uint32_t arg,
                              uint8_t ver_major, uint8_t ver_minor)
{
    if (!msg)
        return -1;
    uint8_t random[4];
    if (gen_rand_info(random, sizeof(random)) != 0)
        return -1;
    uint8_t *p = static_cast<uint8_t *>(msg);
    wire_put_le16(p + offsetof(msg_header, magic), MSG_MAGIC);
    p[offsetof(msg_header, ver_major)] = ver_major;
    p[offsetof(msg_header, ver_minor)] = ver_minor;
    wire_put_le32(p + offsetof(msg_header, length), length);
    wire_put_le16(p + offsetof(msg_header, topic), topic);
    wire_put_le16(p + offsetof(msg_header, sub_code), sub_code);
    wire_put_le32(p + offsetof(msg_header, arg), arg);
    memcpy(p + offsetof(msg_header, random), random, sizeof(random));
    uint32_t salt = msg_get_hdr_salt();
    wire_put_le32(p + offsetof(msg_header, checksum), salt);
    wire_put_le32(p + offsetof(msg_header, checksum), header_checksum(p, salt));
    return 0;
}

// Same as msg_get_header with version 1.0; the auth and register builders use this one.
extern "C" int msg_get_header_1_0(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code, uint32_t arg)
{
    return msg_get_header(msg, length, topic, sub_code, arg, 1, 0);
}

extern "C" int msg_get_header_1_1(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code, uint32_t arg)
{
    return msg_get_header(msg, length, topic, sub_code, arg, 1, 1);
}

// Reply headers use a 32-bit magic and no checksum. Status starts as MSG_STATUS_OK and can be
// changed later with server_msg_set_status; the reserved field is not written here.
extern "C" int server_msg_set_header(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code)
{
    if (!msg)
        return -1;
    uint8_t *p = static_cast<uint8_t *>(msg);
    wire_put_le32(p + offsetof(msg_reply_header, magic), MSG_REPLY_MAGIC);
    wire_put_le32(p + offsetof(msg_reply_header, length), length);
    wire_put_le16(p + offsetof(msg_reply_header, topic), topic);
    wire_put_le16(p + offsetof(msg_reply_header, sub_code), sub_code);
    wire_put_le32(p + offsetof(msg_reply_header, status), MSG_STATUS_OK);
    return 0;
}

// Overwrites only the status field of a reply header already laid out by server_msg_set_header; a
// null msg is ignored.
extern "C" void server_msg_set_status(void *msg, uint32_t status)
{
    if (msg)
        wire_put_le32(static_cast<uint8_t *>(msg) + offsetof(msg_reply_header, status), status);
}

// Returns 0 when the stored checksum equals a fresh hash of the header with the current salt, -1
// on mismatch or null. The reader covers exactly MSG_HDR_LEN bytes, so the caller must pass a full
// header.
extern "C" int check_rcv_msg_hdr(const void *hdr)
{
    if (!hdr)
        return -1;
    st_wire_reader r = wire_reader_make(hdr, MSG_HDR_LEN);
    uint32_t got = 0;
    wire_le32(&r, offsetof(msg_header, checksum), &got);
    return header_checksum(r.data, msg_get_hdr_salt()) == got ? 0 : -1;
}

// The records are packed: fields are read into locals, never through a
// pointer to a packed member.
extern "C" int msg_header_parse(const void *data, size_t len, msg_header *out)
{
    // The single wire_has check up front proves every field offset below is in range, which is why
    // the individual read results are not checked.
    st_wire_reader r = wire_reader_make(data, len);
    if (!out || !wire_has(&r, 0, MSG_HDR_LEN))
        return -1;
    uint16_t magic = 0, topic = 0, sub = 0;
    uint32_t length = 0, arg = 0, sum = 0, random = 0;
    wire_le16(&r, offsetof(msg_header, magic), &magic);
    wire_le32(&r, offsetof(msg_header, length), &length);
    wire_le16(&r, offsetof(msg_header, topic), &topic);
    wire_le16(&r, offsetof(msg_header, sub_code), &sub);
    wire_le32(&r, offsetof(msg_header, arg), &arg);
    wire_le32(&r, offsetof(msg_header, checksum), &sum);
    wire_le32(&r, offsetof(msg_header, random), &random);
    out->magic = magic;
    out->ver_major = r.data[offsetof(msg_header, ver_major)];
    out->ver_minor = r.data[offsetof(msg_header, ver_minor)];
    out->length = length;
    out->topic = topic;
    out->sub_code = sub;
    out->arg = arg;
    out->checksum = sum;
    out->random = random;
    return 0;
}

// Same pattern as msg_header_parse for the reply layout: fails with -1 only on a null out or when
// fewer than MSG_REPLY_HDR_LEN bytes are present.
extern "C" int msg_reply_header_parse(const void *data, size_t len, msg_reply_header *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    if (!out || !wire_has(&r, 0, MSG_REPLY_HDR_LEN))
        return -1;
    uint32_t magic = 0, length = 0, status = 0, reserved = 0;
    uint16_t topic = 0, sub = 0;
    wire_le32(&r, offsetof(msg_reply_header, magic), &magic);
    wire_le32(&r, offsetof(msg_reply_header, length), &length);
    wire_le16(&r, offsetof(msg_reply_header, topic), &topic);
    wire_le16(&r, offsetof(msg_reply_header, sub_code), &sub);
    wire_le32(&r, offsetof(msg_reply_header, status), &status);
    wire_le32(&r, offsetof(msg_reply_header, reserved), &reserved);
    out->magic = magic;
    out->length = length;
    out->topic = topic;
    out->sub_code = sub;
    out->status = status;
    out->reserved = reserved;
    return 0;
}

// Accepts a reply only when, in this order, its magic is MSG_REPLY_MAGIC, its length field equals
// the received size exactly, and its topic matches the expected one; each failure is logged and
// returns -1.
extern "C" int msg_check_reply_header(const st_msg_buf *rcv, uint16_t topic)
{
    if (!rcv || !rcv->msg) {
        dev_log_err(LOG_CODE_ERROR, "rcv msg null");
        return -1;
    }
    msg_reply_header h{};
    st_wire_reader r = wire_reader_make(rcv->msg, rcv->size);
    uint32_t magic = 0;
    // A buffer too short for the magic fails here as well, since the read then reports an error.
    if (wire_le32(&r, 0, &magic) != 0 || magic != MSG_REPLY_MAGIC) {
        uint16_t sub = 0;
        // Best effort for the log line only: if the buffer is too short, sub stays 0 and the
        // looked-up description is the start sentinel or empty.
        wire_le16(&r, offsetof(msg_reply_header, sub_code), &sub);
        dev_log_err(LOG_CODE_ERROR, "应答报文的格式不对%s", _(msg_get_description(topic, sub)));
        return -1;
    }
    // A reply shorter than its header cannot carry a right length field.
    if (msg_reply_header_parse(rcv->msg, rcv->size, &h) != 0 || h.length != rcv->size) {
        uint32_t field = 0;
        wire_le32(&r, offsetof(msg_reply_header, length), &field);
        dev_log_err(LOG_CODE_ERROR, "msg len error(%d:%d).", static_cast<int>(field), static_cast<int>(rcv->size));
        return -1;
    }
    if (h.topic != topic) {
        dev_log_err(LOG_CODE_ERROR, "topic error(%d)", h.topic);
        return -1;
    }
    return 0;
}

// Lays out the bytes that get signed: 4-byte little-endian salt, MSG_FINGER_LEN fingerprint bytes,
// the domain without its terminator, then the nonce. For example, domain "ab" gives dl 2 and a
// total of 4 + MSG_FINGER_LEN + 2 + MSG_NONCE_LEN, which is returned. A domain with no terminator
// inside MSG_DOMAIN_SIZE, or too small a capacity, returns -1.
extern "C" int msg_auth_signed_data(uint32_t salt, const char *finger, const char *domain, const uint8_t *nonce,
                                    uint8_t *out, size_t capacity)
{
    if (!finger || !domain || !nonce || !out)
        return -1;
    size_t dl = strnlen(domain, MSG_DOMAIN_SIZE);
    if (dl >= MSG_DOMAIN_SIZE)
        return -1;
    size_t total = 4 + MSG_FINGER_LEN + dl + MSG_NONCE_LEN;
    if (capacity < total)
        return -1;
    wire_put_le32(out, salt);
    memcpy(out + 4, finger, MSG_FINGER_LEN);
    memcpy(out + 4 + MSG_FINGER_LEN, domain, dl);
    memcpy(out + 4 + MSG_FINGER_LEN + dl, nonce, MSG_NONCE_LEN);
    return static_cast<int>(total);
}

// Fills the fixed part of an auth request (header space plus body up to the signature) and leaves
// the header and sig_len for later steps. The fingerprint must have at least MSG_FINGER_LEN
// characters.
extern "C" int msg_auth_request_fixed(st_msg_buf *buf, const uint8_t *zero_field, const uint8_t *nonce)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!buf || !buf->msg || !sys || !nonce || buf->size < MSG_AUTH_REQ_FIXED)
        return -1;
    if (strnlen(sys->finger, sizeof(sys->finger)) < MSG_FINGER_LEN)
        return -1;
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    // Zeroing the whole fixed region first means the zero field stays all zeros when zero_field is
    // null and padding inside domain is defined; it also happens before the version lookup, so a
    // failure there leaves the region zeroed.
    memset(buf->msg, 0, MSG_AUTH_REQ_FIXED);
    st_dev_version_info ver{};
    if (dev_get_version_info(&ver) != 0)
        return -1;
    memcpy(b + offsetof(auth_request, version), &ver, sizeof(ver));
    if (zero_field)
        memcpy(b + offsetof(auth_request, zero), zero_field, MSG_NONCE_LEN);
    memcpy(b + offsetof(auth_request, finger), sys->finger, MSG_FINGER_LEN);
    memcpy(b + offsetof(auth_request, domain), sys->domain, MSG_DOMAIN_SIZE);
    memcpy(b + offsetof(auth_request, nonce), nonce, MSG_NONCE_LEN);
    return 0;
}

extern "C" uint32_t msg_auth_request_sign_in(st_msg_buf *buf, const uint8_t *sig, int sig_len)
{
    // Precondition: buf was prepared by msg_auth_request_fixed, as buf is not checked for null
    // here. A zero return means a non-positive length or a signature that would not fit behind the
    // fixed region.
    uint32_t total = MSG_AUTH_REQ_FIXED + static_cast<uint32_t>(sig_len);
    if (sig_len <= 0 || total > buf->size)
        return 0;
    wire_put_le32(buf->msg + MSG_HDR_LEN + offsetof(auth_request, sig_len), static_cast<uint32_t>(sig_len));
    memcpy(buf->msg + MSG_AUTH_REQ_FIXED, sig, static_cast<size_t>(sig_len));
    return total;
}

// The steps run in a fixed order: body fields, signature over the salted data, signature appended,
// and only then the header, whose length field is the final total. buf->size is updated last, so
// on any failure it keeps its old value although the contents may already be partly written.
extern "C" int msg_get_auth_request_v2(st_msg_buf *buf, uint16_t topic, uint16_t sub_code, uint32_t arg,
                                       const uint8_t *nonce)
{
    if (msg_auth_request_fixed(buf, nullptr, nonce) != 0)
        return -1;
    st_dev_sys_info *sys = dev_sys_get_info();
    // Sized for the largest domain msg_auth_signed_data accepts, so its capacity check only fails
    // if the layout changes.
    uint8_t data[4 + MSG_FINGER_LEN + MSG_DOMAIN_SIZE + MSG_NONCE_LEN];
    int n = msg_auth_signed_data(msg_get_hdr_salt(), sys->finger, sys->domain, nonce, data, sizeof(data));
    if (n < 0)
        return -1;
    uint8_t sig[MSG_SIG_MAX];
    int sig_len = sizeof(sig);
    if (gen_none_with_ecdsa(data, n, sig, &sig_len) != 0 || sig_len <= 0 || sig_len > MSG_SIG_MAX)
        return -1;
    uint32_t total = msg_auth_request_sign_in(buf, sig, sig_len);
    if (total == 0)
        return -1;
    if (msg_get_header_1_0(buf->msg, total, topic, sub_code, arg) != 0)
        return -1;
    buf->size = total;
    return 0;
}

// Convenience wrapper that draws a fresh random nonce for each request.
extern "C" int msg_get_auth_request(st_msg_buf *buf, uint16_t topic, uint16_t sub_code, uint32_t arg)
{
    uint8_t nonce[MSG_NONCE_LEN];
    if (gen_rand_info(nonce, sizeof(nonce)) != 0)
        return -1;
    return msg_get_auth_request_v2(buf, topic, sub_code, arg, nonce);
}

// Returns -1 when the input is shorter than the fixed part or the version block does not parse,
// and -2 when sig_len exceeds MSG_SIG_MAX or the total length is not exactly fixed part plus
// signature. The fingerprint is terminated, so out->finger needs MSG_FINGER_LEN + 1 bytes.
extern "C" int msg_auth_request_parse(const void *data, size_t len, st_auth_request_view *out)
{
    st_wire_reader r = wire_reader_make(data, len);
    if (!out || !wire_has(&r, 0, MSG_AUTH_REQ_FIXED))
        return -1;
    memset(out, 0, sizeof(*out));
    const size_t b = MSG_HDR_LEN;
    if (dev_version_info_parse(r.data + b, sizeof(st_dev_version_info), &out->version) != 0)
        return -1;
    size_t n = 0;
    wire_bytes(&r, b + offsetof(auth_request, finger), out->finger, MSG_FINGER_LEN);
    out->finger[MSG_FINGER_LEN] = '\0';
    msg_rd_text(&r, b + offsetof(auth_request, domain), MSG_DOMAIN_SIZE, out->domain, sizeof(out->domain), &n);
    out->domain_len = n;
    wire_bytes(&r, b + offsetof(auth_request, nonce), out->nonce, MSG_NONCE_LEN);
    wire_le32(&r, b + offsetof(auth_request, sig_len), &out->sig_len);
    if (out->sig_len > MSG_SIG_MAX || len != static_cast<size_t>(MSG_AUTH_REQ_FIXED) + out->sig_len)
        return -2;
    // sig points into the input buffer rather than a copy, so it is valid only while data is.
    out->sig = r.data + MSG_AUTH_REQ_FIXED;
    return 0;
}

// Builds the fixed-size register request under MSG_TOPIC_INIT, sub-code 1. The device name and
// domain must be under 64 characters and the uuid exactly DEV_UUID_LEN characters, or -1 is
// returned before anything is written.
extern "C" int msg_get_register_auth_request(st_msg_buf *buf)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!buf || !buf->msg || !sys || buf->size < static_cast<uint32_t>(MSG_INIT_REQ_LEN))
        return -1;
    size_t name_len = strnlen(sys->dev_name, sizeof(sys->dev_name));
    size_t dom_len = strnlen(sys->domain, sizeof(sys->domain));
    size_t uuid_len = strnlen(sys->uuid, sizeof(sys->uuid));
    if (name_len >= 64 || dom_len >= 64 || uuid_len != DEV_UUID_LEN)
        return -1;
    uint8_t *b = buf->msg + MSG_HDR_LEN;
    memset(buf->msg, 0, MSG_INIT_REQ_LEN);
    memcpy(b + offsetof(msg_init_request, dev_name), sys->dev_name, name_len);
    memcpy(b + offsetof(msg_init_request, domain), sys->domain, dom_len);
    memcpy(b + offsetof(msg_init_request, uuid), sys->uuid, DEV_UUID_LEN);
    size_t code_len = strnlen(sys->auth_code, sizeof(sys->auth_code));
    // An auth code outside 1 to 15 characters is not sent, and its field stays zeroed by the
    // memset above.
    if (code_len >= 1 && code_len <= 15)
        memcpy(b + offsetof(msg_init_request, auth_code), sys->auth_code, code_len);

    // 33 bytes hold the 32 hex digits of the MD5 of second_name plus a terminator; only the 32
    // digits go into the digest input.
    char second_hex[33];
    size_t second_len = strnlen(sys->second_name, sizeof(sys->second_name));
    if (gen_md5_ascii_info(sys->second_name, static_cast<int>(second_len), second_hex, sizeof(second_hex)) != 0)
        return -1;
    // Digest input is name, domain, uuid and hex MD5 concatenated without separators; for a
    // 3-character name and 1-character domain n ends at 3 + 1 + DEV_UUID_LEN + 32. The salted
    // result fills the 16-byte digest field.
    uint8_t data[64 + 64 + DEV_UUID_LEN + 32];
    size_t n = 0;
    memcpy(data + n, sys->dev_name, name_len);
    n += name_len;
    memcpy(data + n, sys->domain, dom_len);
    n += dom_len;
    memcpy(data + n, sys->uuid, DEV_UUID_LEN);
    n += DEV_UUID_LEN;
    memcpy(data + n, second_hex, 32);
    n += 32;
    if (gen_md5_and_salt(data, static_cast<int>(n), msg_get_hdr_salt(), b + offsetof(msg_init_request, digest),
                         16) != 0)
        return -1;
    if (msg_get_header_1_0(buf->msg, MSG_INIT_REQ_LEN, MSG_TOPIC_INIT, 1, 0) != 0)
        return -1;
    buf->size = MSG_INIT_REQ_LEN;
    return 0;
}

// Returns untranslated table text, so callers wrap it in _() as msg_check_reply_header does; kinds
// other than 1, 2, 4 and 100 give an empty string.
extern "C" const char *msg_get_description(int kind, int index)
{
    switch (kind) {
    case 1:
        return table_text(k_desc_init, index);
    case 2:
        return table_text(k_desc_online, index);
    case 4:
        return table_text(k_desc_report, index);
    case 100:
        return table_text(k_desc_rdns, index);
    default:
        return "";
    }
}

// Maps a topic and sub-code to a step name; unknown topics and out-of-range sub-codes give an
// empty string.
extern "C" const char *msg_get_sub_name(int topic, int sub_code)
{
    switch (topic) {
    case MSG_TOPIC_ONLINE:
        return table_text(k_name_online, sub_code);
    case MSG_TOPIC_REGISTER:
        return table_text(k_name_register, sub_code);
    case MSG_TOPIC_DATA:
        return table_text(k_name_data, sub_code);
    case MSG_NAME_UPDATE:
        return table_text(k_name_update, sub_code);
    default:
        return "";
    }
}

// Unlike the lookups above, the result is already translated, and any kind but 1 or any
// out-of-range code gives the generic unknown-error text.
extern "C" const char *msg_get_err(int kind, int code)
{
    if (kind != 1 || code < 0 || static_cast<size_t>(code) >= std::size(k_err_init))
        return _("未知错误");
    return _(k_err_init[code]);
}

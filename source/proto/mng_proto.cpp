/*
 * Implements the management datagram helpers: header checksums, the command table, request parsing
 * and building on the daemon and console sides, and bounded parsers for reply bodies. A console
 * builds a header with mng_hdr_init, adds the body and calls mng_hdr_seal; the daemon checks it
 * with mng_hdr_verify, parses it with the code's parser and answers with a copy of the header from
 * mng_reply_hdr. The console then matches the answer with mng_reply_accept and decodes the body
 * with the parser for that reply.
 */
#include "mng_proto.h"

#include "auth_lib.h"
#include "dev_center_rec.h"
#include "dev_path.h"
#include "zut_keys.h"

#include <cstdio>
#include <cstring>

namespace {

// Reads a 32-bit little-endian word and reinterprets it as signed; *v is left untouched when the 4
// bytes are not all inside.
int rd_i32(const st_wire_reader *r, size_t off, int32_t *v)
{
    uint32_t u;
    if (wire_le32(r, off, &u) != 0)
        return -1;
    *v = static_cast<int32_t>(u);
    return 0;
}

} // namespace

int mng_rd_text(const st_wire_reader *r, size_t off, size_t width, char *out, size_t out_size)
{
    if (!out || out_size == 0 || !wire_has(r, off, width))
        return -1;
    // Leaves room for the terminator; e.g. width 8 and out_size 8 copy at most 7 characters, and
    // fewer when the field has an earlier NUL.
    size_t n = width < out_size - 1 ? width : out_size - 1;
    const void *nul = memchr(r->data + off, 0, n);
    if (nul)
        n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (r->data + off));
    memcpy(out, r->data + off, n);
    // Zero-fills the rest of out as well as terminating it, so nothing from an earlier use is left
    // behind.
    memset(out + n, 0, out_size - n);
    return 0;
}

uint32_t mng_hdr_hash(const void *hdr, uint32_t salt)
{
    // Hashes a copy so the caller's header, whose bytes 12..15 may already hold the checksum, is
    // left as it is.
    uint8_t tmp[MNG_HDR_LEN];
    memcpy(tmp, hdr, MNG_HDR_LEN);
    // The salt takes the checksum's place, so the same function gives both the value to write and
    // the value to compare.
    memcpy(tmp + 12, &salt, 4);
    return gen_mur32_value(tmp, MNG_HDR_LEN);
}

void mng_hdr_init(void *hdr, uint32_t code)
{
    st_mng_hdr h;
    // Clears the random bytes, the status, the zero word and the checksum, which mng_hdr_seal
    // fills later.
    memset(&h, 0, sizeof(h));
    h.code = code;
    memcpy(hdr, &h, sizeof(h));
}

int mng_hdr_seal(void *hdr, uint32_t salt)
{
    uint8_t *p = static_cast<uint8_t *>(hdr);
    // The random bytes are drawn before hashing because the checksum covers them; drawing them
    // afterwards would make every sealed header fail verification.
    if (gen_rand_info(p, 2) != 0)
        return -1;
    uint32_t h = mng_hdr_hash(p, salt);
    memcpy(p + 12, &h, 4);
    return 0;
}

int mng_hdr_verify(const void *req, size_t len, uint32_t salt)
{
    if (!req || len < MNG_HDR_LEN)
        return -1;
    uint32_t got;
    memcpy(&got, static_cast<const uint8_t *>(req) + 12, 4);
    // A mismatch also covers a header sealed with another installation's salt.
    return mng_hdr_hash(req, salt) == got ? 0 : -1;
}

uint32_t mng_salt(void)
{
    return zut_keys_get()->mng_salt;
}

int mng_unix_path(char *out, size_t cap)
{
    if (!out || cap == 0)
        return -1;
    const char *root = dev_sys_get_ini_path();
    // Only the default root uses the fixed directory; any other root gets its own run directory,
    // so two installations do not share one socket.
    int n = strcmp(root, DEV_DEFAULT_ROOT) == 0 ? snprintf(out, cap, "%s/%s", MNG_UNIX_DIR, MNG_UNIX_NAME)
                                                : snprintf(out, cap, "%s/run/%s", root, MNG_UNIX_NAME);
    // snprintf returns the length it wanted, so a value of cap or more means the path was cut and
    // is refused.
    return n > 0 && static_cast<size_t>(n) < cap ? 0 : -1;
}

namespace {

// Each entry gives a code, its request body size and its MNG_CODE_* flags. A code missing here
// counts as unassigned: mng_code_info returns null and mng_req_body_size returns -1.
const st_mng_code_info k_codes[] = {
    {MNG_LOG_READ, sizeof(st_mng_log_read_req), 0},
    {MNG_SYS_VERSION, 0, 0},
    {MNG_CHECK_STATE, 0, 0},
    {MNG_LOG_SAVE, sizeof(st_mng_log_save_req), 0},
    {MNG_CENTER_CONNECT, sizeof(st_mng_word_req), MNG_CODE_SLOW},
    {MNG_CENTER_STAT, 0, 0},
    {MNG_CENTER_DEL, sizeof(st_mng_word_req), 0},
    {MNG_CENTER_UPDATE, sizeof(st_mng_center_update_req), 0},
    {MNG_CENTER_REG, sizeof(st_mng_center_reg_req), MNG_CODE_SLOW},
    {MNG_REGISTER_INFO, 0, 0},
    {MNG_REGISTER_AUTH_CODE, sizeof(st_mng_auth_code_req), 0},
    {MNG_DEVICE_LIST, sizeof(st_mng_dev_list_req), 0},
    {MNG_DEVICE_DEL, sizeof(st_mng_word_req), 0},
    {MNG_DEVICE_STATE, sizeof(st_mng_dev_state_req), 0},
    {MNG_SERVER_INFO, 0, 0},
    {MNG_DEVICE_ADD, 0, 0},
    {MNG_SERVER_RELOAD, 0, 0},
    {MNG_REGISTER_STATE, sizeof(st_mng_word_req), 0},
    {MNG_RULE_SHOW, sizeof(st_mng_rule_show_req), 0},
    {MNG_RULE_DEVICE, sizeof(st_mng_rule_dev_req), 0},
    {MNG_RULE_EDIT, sizeof(st_mng_rule_edit_req), MNG_CODE_VARIABLE},
    {MNG_RULE_GLOBAL, sizeof(st_mng_word_req), 0},
    {MNG_DEVICE_SUMMARY, 0, 0},
    {MNG_SERVER_NAME, sizeof(st_mng_server_name_req), 0},
    {MNG_SYS_QUIT, 0, 0},
    {MNG_HASH_FIND, sizeof(st_mng_hash_find_req), MNG_CODE_QUICK},
    {MNG_HASH_FIND6, sizeof(st_mng_hash_find6_req), MNG_CODE_QUICK},
    {MNG_CENTER_REG_KEY, sizeof(st_mng_center_reg_key_req), MNG_CODE_SLOW},
    // Looks at the queue rules with iptables: off the service's loop.
    {MNG_STATUS, 0, MNG_CODE_SLOW},
    {MNG_DEVICE_ADD_GROUP, sizeof(st_mng_dev_add_group_req), 0},
    {MNG_DEVICE_GROUP, sizeof(st_mng_dev_group_req), 0},
};

} // namespace

const st_mng_code_info *mng_code_info(uint32_t code)
{
    // Linear scan over the small table; the first entry with the code wins.
    for (const st_mng_code_info &c : k_codes)
        if (c.code == code)
            return &c;
    return nullptr;
}

long mng_req_body_size(uint32_t code)
{
    const st_mng_code_info *c = mng_code_info(code);
    return c ? static_cast<long>(c->body_size) : -1;
}

int mng_parse_req_fixed(const void *req, size_t len, uint32_t code, void *out, size_t out_size)
{
    // For code 23 this is the size of the two fixed words only, because its counted strings follow
    // them.
    long need = mng_req_body_size(code);
    st_wire_reader r = wire_reader_make(req, len);
    uint32_t got_code;
    // out_size must equal the table's size for code, so a caller passing the wrong struct is
    // refused; codes without a body need out_size 0. The code word at offset 4 must match as well.
    if (need < 0 || static_cast<size_t>(need) != out_size || wire_le32(&r, 4, &got_code) != 0 || got_code != code)
        return -1;
    // Copies exactly out_size bytes after the header; a datagram shorter than header plus body
    // fails here.
    return wire_bytes(&r, MNG_HDR_LEN, out, out_size);
}

namespace {

bool terminated(const char *field, size_t width)
{
    // A fixed-width text field must hold a NUL somewhere inside its width, so later string calls
    // on it stay inside the struct.
    return memchr(field, 0, width) != nullptr;
}

} // namespace

int mng_parse_log_save_req(const void *req, size_t len, st_mng_log_save_req *out)
{
    if (mng_parse_req_fixed(req, len, MNG_LOG_SAVE, out, sizeof(*out)) != 0)
        return -1;
    return terminated(out->path, sizeof(out->path)) ? 0 : -1;
}

int mng_parse_center_update_req(const void *req, size_t len, st_mng_center_update_req *out)
{
    if (mng_parse_req_fixed(req, len, MNG_CENTER_UPDATE, out, sizeof(*out)) != 0)
        return -1;
    return terminated(out->host, sizeof(out->host)) ? 0 : -1;
}

int mng_parse_center_reg_req(const void *req, size_t len, st_mng_center_reg_req *out)
{
    if (mng_parse_req_fixed(req, len, MNG_CENTER_REG, out, sizeof(*out)) != 0)
        return -1;
    // All three texts must be terminated; any one without its NUL refuses the whole request.
    return terminated(out->auth_code, sizeof(out->auth_code)) && terminated(out->host, sizeof(out->host)) &&
                   terminated(out->dev_name, sizeof(out->dev_name))
               ? 0
               : -1;
}

int mng_parse_center_reg_key_req(const void *req, size_t len, st_mng_center_reg_key_req *out)
{
    if (mng_parse_req_fixed(req, len, MNG_CENTER_REG_KEY, out, sizeof(*out)) != 0)
        return -1;
    // Same checks as code 10 on the embedded request, plus the fingerprint field.
    return terminated(out->reg.auth_code, sizeof(out->reg.auth_code)) &&
                   terminated(out->reg.host, sizeof(out->reg.host)) &&
                   terminated(out->reg.dev_name, sizeof(out->reg.dev_name)) &&
                   terminated(out->key_finger, sizeof(out->key_finger))
               ? 0
               : -1;
}

int mng_parse_auth_code_req(const void *req, size_t len, st_mng_auth_code_req *out)
{
    if (mng_parse_req_fixed(req, len, MNG_REGISTER_AUTH_CODE, out, sizeof(*out)) != 0)
        return -1;
    return terminated(out->code, sizeof(out->code)) ? 0 : -1;
}

int mng_parse_dev_list_req(const void *req, size_t len, st_mng_dev_list_req *out)
{
    if (mng_parse_req_fixed(req, len, MNG_DEVICE_LIST, out, sizeof(*out)) != 0)
        return -1;
    return terminated(out->key, sizeof(out->key)) ? 0 : -1;
}

int mng_parse_server_name_req(const void *req, size_t len, st_mng_server_name_req *out)
{
    if (mng_parse_req_fixed(req, len, MNG_SERVER_NAME, out, sizeof(*out)) != 0)
        return -1;
    return terminated(out->name, sizeof(out->name)) ? 0 : -1;
}

int mng_parse_rule_edit_req(const void *req, size_t len, st_mng_rule_edit *out)
{
    st_wire_reader r = wire_reader_make(req, len);
    uint32_t code;
    // Checks only the code word, not the checksum; op and rule_id are the two signed words right
    // after the header.
    if (!out || wire_le32(&r, 4, &code) != 0 || code != MNG_RULE_EDIT || rd_i32(&r, MNG_HDR_LEN, &out->op) != 0 ||
        rd_i32(&r, MNG_HDR_LEN + 4, &out->rule_id) != 0)
        return -1;
    // The strings start after the two words: offset 16 + 8 = 24.
    size_t off = MNG_HDR_LEN + sizeof(st_mng_rule_edit_req);
    // Each string is a u32 length followed by that many bytes; all seven lengths must be present,
    // even when zero.
    for (int i = 0; i < MNG_RULE_STR_COUNT; ++i) {
        uint32_t n;
        if (wire_le32(&r, off, &n) != 0)
            return -1;
        off += 4;
        if (n == 0) {
            out->str[i] = nullptr;
            continue;
        }
        // The length counts the terminator, which must be the last byte.
        if (!wire_has(&r, off, n) || r.data[off + n - 1] != 0)
            return -1;
        // The pointers point into req, so they stay valid only as long as the caller keeps the
        // received datagram.
        out->str[i] = reinterpret_cast<const char *>(r.data + off);
        off += n;
    }
    return 0;
}

long mng_build_rule_edit_req(void *buf, size_t cap, int32_t op, int32_t rule_id,
                             const char *const str[MNG_RULE_STR_COUNT])
{
    if (!buf)
        return -1;
    // The request is bounded by both cap and MNG_RULE_EDIT_MAX (10240), whichever is smaller.
    size_t limit = cap < MNG_RULE_EDIT_MAX ? cap : MNG_RULE_EDIT_MAX;
    // Sizes the request before writing anything; with all strings null the total is 16 + 8 + 7 * 4
    // = 52, and a string "tcp" adds 4 bytes for its NUL-terminated length.
    size_t total = MNG_HDR_LEN + sizeof(st_mng_rule_edit_req);
    for (int i = 0; i < MNG_RULE_STR_COUNT; ++i) {
        total += 4;
        if (str && str[i]) {
            size_t n = strlen(str[i]) + 1;
            // Checking each string against limit before adding it keeps total from overflowing on
            // a very long string.
            if (n > limit)
                return -1;
            total += n;
        }
        if (total > limit)
            return -1;
    }
    uint8_t *p = static_cast<uint8_t *>(buf);
    // Zeroes only the bytes the request will use, then writes the header with the code.
    memset(p, 0, total);
    mng_hdr_init(p, MNG_RULE_EDIT);
    st_mng_rule_edit_req words = {op, rule_id};
    memcpy(p + MNG_HDR_LEN, &words, sizeof(words));
    size_t off = MNG_HDR_LEN + sizeof(words);
    for (int i = 0; i < MNG_RULE_STR_COUNT; ++i) {
        // The lengths are recomputed with the same rule as the sizing pass, so the bytes written
        // match total exactly.
        uint32_t n = (str && str[i]) ? static_cast<uint32_t>(strlen(str[i]) + 1) : 0;
        memcpy(p + off, &n, 4);
        off += 4;
        if (n) {
            memcpy(p + off, str[i], n);
            off += n;
        }
    }
    return static_cast<long>(total);
}

void mng_reply_hdr(void *reply, const void *req, uint16_t status)
{
    st_mng_hdr h;
    // Copying the whole request header keeps its random bytes, code and checksum, which the
    // console's mng_reply_accept compares; only the status is changed.
    memcpy(&h, req, sizeof(h));
    h.status = status;
    memcpy(reply, &h, sizeof(h));
}

int mng_reply_accept(const void *req, const void *reply, size_t reply_len, void *out, size_t out_cap,
                     size_t *out_len)
{
    if (!req || !reply || reply_len < MNG_HDR_LEN)
        return 1;
    const uint8_t *q = static_cast<const uint8_t *>(req);
    const uint8_t *a = static_cast<const uint8_t *>(reply);
    // Bytes 0..1 (random) and 12..15 (checksum) identify the request, so a stale or foreign
    // datagram returns 1 and the caller keeps waiting instead of failing.
    if (memcmp(q, a, 2) != 0 || memcmp(q + 12, a + 12, 4) != 0)
        return 1;
    st_wire_reader r = wire_reader_make(reply, reply_len);
    uint16_t status;
    uint32_t code;
    memcpy(&code, q + 4, 4); // the request's code decides how the body is taken
    // A datagram that matches but has a status other than OK is a refusal, -1, not something to
    // wait past.
    if (wire_le16(&r, 2, &status) != 0 || status != MNG_STATUS_OK)
        return -1;
    size_t body_len = reply_len - MNG_HDR_LEN;
    size_t n = 0;
    switch (code) {
    case MNG_LOG_READ:
        n = body_len < out_cap ? body_len : out_cap;
        // The log reply is cut to out_cap rather than refused; an empty body copies nothing and
        // needs no out.
        if (n && (!out || wire_bytes(&r, MNG_HDR_LEN, out, n) != 0))
            return -1;
        break;
    case MNG_LOG_SAVE: {
        uint32_t count;
        if (wire_le32(&r, MNG_HDR_LEN, &count) != 0)
            return -1;
        // For code 5 only the count word is returned through *out_len; nothing is copied into out.
        n = count;
        break;
    }
    case MNG_CENTER_STAT:
        // The center table is accepted only at its exact size, so a shorter or longer body is
        // refused.
        if (body_len != sizeof(st_dev_center_tbl) || out_cap < sizeof(st_dev_center_tbl) || !out)
            return -1;
        n = body_len;
        wire_bytes(&r, MNG_HDR_LEN, out, n);
        break;
    default:
        // Other codes take a body up to out_cap; a non-empty body needs an out buffer.
        if (body_len > out_cap || (body_len && !out))
            return -1;
        n = body_len;
        wire_bytes(&r, MNG_HDR_LEN, out, n);
        break;
    }
    // On success *out_len holds the bytes copied, or the count for code 5.
    if (out_len)
        *out_len = n;
    return 0;
}

int mng_parse_version_rsp(const void *body, size_t len, char version[128], char uuid[64], char finger[64],
                          char pubkey[512])
{
    st_wire_reader r = wire_reader_make(body, len);
    // The body must be exactly the 768-byte record; each output pointer may be null to skip that
    // field.
    if (len != sizeof(st_mng_version_rsp))
        return -1;
    if ((version && mng_rd_text(&r, offsetof(st_mng_version_rsp, version), 128, version, 128) != 0) ||
        (uuid && mng_rd_text(&r, offsetof(st_mng_version_rsp, uuid), 64, uuid, 64) != 0) ||
        (finger && mng_rd_text(&r, offsetof(st_mng_version_rsp, finger), 64, finger, 64) != 0) ||
        (pubkey && mng_rd_text(&r, offsetof(st_mng_version_rsp, pubkey), 512, pubkey, 512) != 0))
        return -1;
    return 0;
}

int mng_parse_result(const void *body, size_t len, int32_t *result)
{
    st_wire_reader r = wire_reader_make(body, len);
    // Only the first 4 bytes are needed, so bodies longer than the result word parse too.
    return rd_i32(&r, 0, result);
}

int mng_parse_center_reg_rsp(const void *body, size_t len, st_mng_center_reg_rsp *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    // Exact size, then the two leading words, then the message copied terminated.
    if (len != sizeof(*out) || rd_i32(&r, 0, &out->result) != 0 || rd_i32(&r, 4, &out->slot) != 0)
        return -1;
    return mng_rd_text(&r, offsetof(st_mng_center_reg_rsp, msg), sizeof(out->msg), out->msg, sizeof(out->msg));
}

int mng_parse_center_connect_rsp(const void *body, size_t len, st_mng_center_connect_rsp *out)
{
    if (!out)
        return -1;
    // Cleared first so an empty body yields result 0 and an empty message.
    memset(out, 0, sizeof(*out));
    if (len == 0)
        return 0;
    st_wire_reader r = wire_reader_make(body, len);
    if (len != sizeof(*out) || rd_i32(&r, 0, &out->result) != 0)
        return -1;
    return mng_rd_text(&r, offsetof(st_mng_center_connect_rsp, msg), sizeof(out->msg), out->msg, sizeof(out->msg));
}

int mng_parse_dev_add_rsp(const void *body, size_t len, st_mng_dev_add_rsp *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    if (len != sizeof(*out) || rd_i32(&r, 0, &out->dev_id) != 0)
        return -1;
    // The unique code fills its 8 bytes; the copy keeps at most 7.
    if (mng_rd_text(&r, offsetof(st_mng_dev_add_rsp, uid), sizeof(out->uid), out->uid, sizeof(out->uid)) != 0)
        return -1;
    return mng_rd_text(&r, offsetof(st_mng_dev_add_rsp, msg), sizeof(out->msg), out->msg, sizeof(out->msg));
}

int mng_parse_dev_add_group_rsp(const void *body, size_t len, st_mng_dev_add_group_rsp *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    if (len != sizeof(*out) || rd_i32(&r, 0, &out->dev_id) != 0 ||
        rd_i32(&r, offsetof(st_mng_dev_add_group_rsp, group), &out->group) != 0)
        return -1;
    if (mng_rd_text(&r, offsetof(st_mng_dev_add_group_rsp, uid), sizeof(out->uid), out->uid, sizeof(out->uid)) != 0)
        return -1;
    return mng_rd_text(&r, offsetof(st_mng_dev_add_group_rsp, msg), sizeof(out->msg), out->msg, sizeof(out->msg));
}

int mng_parse_result_msg_rsp(const void *body, size_t len, st_mng_result_msg_rsp *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    if (len != sizeof(*out) || rd_i32(&r, 0, &out->result) != 0)
        return -1;
    return mng_rd_text(&r, offsetof(st_mng_result_msg_rsp, msg), sizeof(out->msg), out->msg, sizeof(out->msg));
}

int mng_parse_rule_edit_rsp(const void *body, size_t len, st_mng_rule_edit_rsp *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    if (len != sizeof(*out) || rd_i32(&r, 0, &out->result) != 0 || rd_i32(&r, 4, &out->rule_id) != 0)
        return -1;
    return mng_rd_text(&r, offsetof(st_mng_rule_edit_rsp, msg), sizeof(out->msg), out->msg, sizeof(out->msg));
}

int mng_parse_server_info(const void *body, size_t len, st_mng_server_info *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    // Copied whole, then each text field's last byte is forced to NUL, since the daemon's bytes
    // are not checked for terminators.
    if (len != sizeof(*out) || wire_bytes(&r, 0, out, sizeof(*out)) != 0)
        return -1;
    out->reg_state_text[sizeof(out->reg_state_text) - 1] = 0;
    out->auth_code[sizeof(out->auth_code) - 1] = 0;
    out->name[sizeof(out->name) - 1] = 0;
    for (auto &p : out->procs)
        p.name[sizeof(p.name) - 1] = 0;
    return 0;
}

int mng_parse_reg_info(const void *body, size_t len, st_mng_reg_info *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    if (len != sizeof(*out) || wire_bytes(&r, 0, out, sizeof(*out)) != 0)
        return -1;
    out->auth_code[sizeof(out->auth_code) - 1] = 0;
    return 0;
}

int mng_parse_dev_list_rsp(const void *body, size_t len, st_mng_dev_list_rsp *head, size_t *records)
{
    st_wire_reader r = wire_reader_make(body, len);
    st_mng_dev_list_rsp h;
    memset(&h, 0, sizeof(h));
    // Only the 4-byte total is required; a shorter body fails.
    if (rd_i32(&r, 0, &h.total) != 0)
        return -1;
    size_t n = 0;
    if (len >= sizeof(h)) {
        // The auth code and the record count are read only when the whole 12-byte head is present;
        // otherwise the code stays empty and the count is 0.
        mng_rd_text(&r, offsetof(st_mng_dev_list_rsp, auth_code), sizeof(h.auth_code), h.auth_code, sizeof(h.auth_code));
        // Partial trailing bytes are dropped; e.g. len 12 + 250 gives 2 records of 104 bytes.
        n = (len - sizeof(h)) / 104;
    }
    if (head)
        *head = h;
    if (records)
        *records = n;
    return 0;
}

void mng_dev_summary_code(const void *body, size_t len, size_t records, size_t index, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return;
    out[0] = '\0';
    // Summary records are 52 bytes after the 4-byte count word, with the 8-byte code field at
    // offset 32 inside each record.
    const size_t rec = 52, uid_at = 32, uid_size = 8;
    // out must hold the seven code characters, the three tail characters and a terminator (11
    // bytes); the records themselves must all lie inside the body.
    if (!body || index >= records || out_size < uid_size + MNG_SUMMARY_TAIL || len < 4 + records * rec)
        return;
    st_wire_reader r = wire_reader_make(body, len);
    if (mng_rd_text(&r, 4 + index * rec + uid_at, uid_size, out, uid_size) != 0)
        return;
    size_t head = strlen(out);
    size_t tails = 4 + records * rec;
    // The tail is used only when the record's code fills all seven characters and the body is
    // exactly records plus tails; e.g. 2 records need len 4 + 104 + 6 = 114. Otherwise out keeps
    // just the record's code.
    if (head != uid_size - 1 || len != tails + records * MNG_SUMMARY_TAIL)
        return;
    const uint8_t *t = static_cast<const uint8_t *>(body) + tails + index * MNG_SUMMARY_TAIL;
    size_t n = 0;
    // Takes the tail up to its first NUL, at most 3 characters.
    while (n < MNG_SUMMARY_TAIL && t[n])
        ++n;
    memcpy(out + head, t, n);
    out[head + n] = '\0';
}

int mng_parse_dev_summary_rsp(const void *body, size_t len, size_t *records)
{
    st_wire_reader r = wire_reader_make(body, len);
    int32_t count;
    if (rd_i32(&r, 0, &count) != 0)
        return -1;
    // rd_i32 has already ensured len >= 4, so len - 4 cannot wrap.
    size_t fit = (len - 4) / 52;
    size_t n = count < 0 ? 0 : static_cast<size_t>(count);
    // A negative count gives 0, and the count is clamped to the records that fit; e.g. len 108
    // with count 5 gives 2.
    if (records)
        *records = n < fit ? n : fit;
    return 0;
}

int mng_parse_log_rsp(const void *body, size_t len, size_t *records)
{
    (void)body;
    // Only the length is checked; an empty body is 0 records and succeeds.
    if (len % sizeof(st_log_record) != 0)
        return -1;
    if (records)
        *records = len / sizeof(st_log_record);
    return 0;
}

int mng_parse_log_record(const void *body, size_t len, size_t index, st_log_record *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    if (index > len / sizeof(st_log_record) ||
        wire_bytes(&r, index * sizeof(st_log_record), out, sizeof(*out)) != 0)
        return -1;
    // Forces the record's text to end inside its buffer whatever the daemon sent.
    out->text[sizeof(out->text) - 1] = 0;
    return 0;
}

int mng_parse_status(const void *body, size_t len, st_mng_status *out)
{
    st_wire_reader r = wire_reader_make(body, len);
    if (!out || len != sizeof(*out) || wire_bytes(&r, 0, out, sizeof(*out)) != 0)
        return -1;
    // A record of another version is refused even at the right size, because its fields may mean
    // other things.
    return out->rec_version == MNG_STATUS_REC_VERSION ? 0 : -1;
}

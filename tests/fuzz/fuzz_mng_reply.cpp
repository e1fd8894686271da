// Console side of the management datagrams on arbitrary replies: the
// acceptance of a datagram for a request and every reply-body parser, with
// each output area exactly as large as the console's, and the texts made
// safe for the terminal as the console prints them. Input: one byte
// choosing the request's code, one flag byte (bit 0: make the reply echo
// the request's header bytes 0..1 and 12..15), then the datagram.
#include "dev_center_rec.h"
#include "mng_proto.h"
#include "safe_text.h"
#include "server_dev_view.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The first input byte picks a code from these 27 by remainder, so byte values wrap: byte 0 and
// byte 27 both pick code 1, and byte 28 picks code 2.
const uint32_t k_codes[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 29, 30, 34};

// The console's area for each code.
size_t area_for(uint32_t code)
{
    // Each listed code gets the size of the console's own output area for that reply, so a parser
    // that overruns it here would overrun it there too. Any code not listed gets 1024 bytes.
    switch (code) {
    case MNG_LOG_READ: return 32768;
    case MNG_CENTER_STAT: return sizeof(st_dev_center_tbl);
    case MNG_SERVER_INFO: return sizeof(st_mng_server_info);
    case MNG_DEVICE_LIST: return 3340;
    case MNG_DEVICE_SUMMARY: return 156004;
    case MNG_RULE_SHOW: return MNG_BUF_SIZE;
    case MNG_REGISTER_INFO: return 4096;
    case MNG_CENTER_CONNECT: return 256;
    default: return 1024;
    }
}

// Prints the broken property and aborts, so the fuzzer keeps the input as a crash.
void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_mng_reply: %s\n", what);
        abort();
    }
}

// A text as the console prints it: valid, without controls, in its field.
void check_safe(const char *text, size_t max)
{
    // The printed form must fit the field and must pass safe_text_ok, which returns 1 for
    // acceptable text.
    std::string t = safe_text(text, max);
    check(t.size() <= max && safe_text_ok(t.data(), t.size(), 0) == 1, "unsafe text printed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The code byte and the flag byte are both needed. An input of exactly 2 bytes leaves an empty
    // reply.
    if (size < 2)
        return 0;
    uint32_t code = k_codes[data[0] % (sizeof(k_codes) / sizeof(k_codes[0]))];
    bool echo = data[1] & 1;
    std::vector<uint8_t> reply(data + 2, data + size);

    uint8_t req[MNG_HDR_LEN];
    // The request header is built as the console builds it. The fixed bytes 0..1 are written
    // before the hash, so the hash stored in bytes 12..15 covers them.
    mng_hdr_init(req, code);
    memcpy(req, "\x5a\xa5", 2);
    uint32_t h = mng_hdr_hash(req, 0x3b8d42f1u);
    memcpy(req + 12, &h, 4);
    // Echoing happens only when the reply holds a whole header. Otherwise the reply keeps its
    // fuzzed bytes, and acceptance must judge a mismatching or short header.
    if (echo && reply.size() >= MNG_HDR_LEN) {
        memcpy(reply.data(), req, 2);
        memcpy(reply.data() + 12, req + 12, 4);
    }

    size_t cap = area_for(code);
    // Acceptance is told only cap. The 64 extra bytes are prefilled with 0xCD, so any write past
    // the area changes them and the loop below catches it.
    std::vector<uint8_t> area(cap + 64, 0xCD); // a guard zone after the area
    size_t len = 0;
    int rc = mng_reply_accept(req, reply.data(), reply.size(), area.data(), cap, &len);
    for (size_t i = cap; i < area.size(); ++i)
        check(area[i] == 0xCD, "write past the area");
    if (rc != 0)
        return 0;
    // An accepted reply's length must lie within the area, except for MNG_LOG_SAVE, which is
    // exempt and gets no body parsing below.
    check(code == MNG_LOG_SAVE || len <= cap, "length beyond the area");
    if (code == MNG_LOG_SAVE)
        return 0;

    const uint8_t *b = area.data();
    switch (code) {
    case MNG_SYS_VERSION: {
        char v[128], u[64], f[64], k[512];
        if (mng_parse_version_rsp(b, len, v, u, f, k) == 0)
            check(strlen(v) < 128 && strlen(k) < 512, "version texts unterminated");
        break;
    }
    case MNG_CENTER_STAT: {
        // The table is an exact-size heap block rather than a stack object, so a write past it
        // leaves the allocation.
        auto *t = static_cast<st_dev_center_tbl *>(malloc(sizeof(st_dev_center_tbl)));
        dev_center_tbl_parse(b, len, t);
        free(t);
        break;
    }
    case MNG_CENTER_REG: {
        st_mng_center_reg_rsp r;
        if (mng_parse_center_reg_rsp(b, len, &r) == 0) {
            check(strlen(r.msg) < sizeof(r.msg), "message unterminated");
            check_safe(r.msg, sizeof(r.msg));
        }
        break;
    }
    case MNG_CENTER_CONNECT: {
        st_mng_center_connect_rsp r;
        if (mng_parse_center_connect_rsp(b, len, &r) == 0) {
            check(strlen(r.msg) < sizeof(r.msg), "message unterminated");
            check_safe(r.msg, sizeof(r.msg));
        }
        break;
    }
    case MNG_DEVICE_ADD: {
        st_mng_dev_add_rsp r;
        if (mng_parse_dev_add_rsp(b, len, &r) == 0)
            check(strlen(r.uid) < sizeof(r.uid), "code unterminated");
        break;
    }
    case MNG_DEVICE_ADD_GROUP: {
        st_mng_dev_add_group_rsp r;
        if (mng_parse_dev_add_group_rsp(b, len, &r) == 0) {
            check(strlen(r.uid) < sizeof(r.uid) && strlen(r.msg) < sizeof(r.msg), "texts unterminated");
            check_safe(r.uid, sizeof(r.uid));
        }
        break;
    }
    case MNG_SERVER_RELOAD:
    case MNG_RULE_DEVICE:
    case MNG_RULE_GLOBAL: {
        st_mng_result_msg_rsp r;
        if (mng_parse_result_msg_rsp(b, len, &r) == 0)
            check_safe(r.msg, sizeof(r.msg));
        break;
    }
    case MNG_RULE_EDIT: {
        st_mng_rule_edit_rsp r;
        mng_parse_rule_edit_rsp(b, len, &r);
        break;
    }
    case MNG_SERVER_INFO: {
        auto *s = static_cast<st_mng_server_info *>(malloc(sizeof(st_mng_server_info)));
        if (mng_parse_server_info(b, len, s) == 0)
            check(strlen(s->name) < sizeof(s->name), "name unterminated");
        free(s);
        break;
    }
    case MNG_REGISTER_INFO: {
        auto *s = static_cast<st_mng_reg_info *>(malloc(sizeof(st_mng_reg_info)));
        mng_parse_reg_info(b, len, s);
        free(s);
        break;
    }
    case MNG_DEVICE_LIST: {
        st_mng_dev_list_rsp head;
        size_t n = 0;
        if (mng_parse_dev_list_rsp(b, len, &head, &n) == 0) {
            // A count of n records of 104 bytes must fit after the head. For example, n = 2 needs
            // sizeof(head) + 208 bytes within len, and n = 0 always passes. Each record is then
            // read back by index.
            check(n == 0 || sizeof(head) + n * 104 <= len, "records beyond the body");
            for (size_t i = 0; i < n; ++i) {
                st_srv_dev_view_rec r;
                check(server_dev_view_parse(b + sizeof(head), len - sizeof(head), i, &r) == 0, "record unreadable");
            }
        }
        break;
    }
    case MNG_DEVICE_SUMMARY: {
        size_t n = 0;
        if (mng_parse_dev_summary_rsp(b, len, &n) == 0) {
            // The body is a 4-byte count followed by n records of 52 bytes. For example, n = 3
            // needs 4 + 156 = 160 bytes.
            check(4 + n * 52 <= len, "summary records beyond the body");
            for (size_t i = 0; i < n; ++i) {
                st_srv_dev_summary s;
                check(server_dev_summary_parse(b + 4, len - 4, i, &s) == 0, "summary unreadable");
                char code[16];
                mng_dev_summary_code(b, len, n, i, code, sizeof(code));
                // Each summary code must come back as at most 10 characters in its 16-byte buffer,
                // and it must print safely.
                check(strlen(code) <= 10, "summary code too long");
                check_safe(code, sizeof(code));
            }
        }
        break;
    }
    case MNG_LOG_READ: {
        size_t n = 0;
        if (mng_parse_log_rsp(b, len, &n) == 0)
            for (size_t i = 0; i < n; ++i) {
                st_log_record r;
                check(mng_parse_log_record(b, len, i, &r) == 0, "log record unreadable");
                check(strlen(r.text) < sizeof(r.text), "log text unterminated");
            }
        break;
    }
    case MNG_RULE_SHOW: {
        int32_t result;
        if (mng_parse_result(b, len, &result) == 0) {
            st_wire_reader r = wire_reader_make(b, len);
            std::vector<char> text(MNG_BUF_SIZE);
            // The text after the 4-byte result is copied into a buffer as large as MNG_BUF_SIZE.
            // The length passed is whatever follows that result.
            mng_rd_text(&r, 4, len - 4, text.data(), text.size());
        }
        break;
    }
    default: {
        int32_t result;
        // Codes without a body parser here only have their leading result read.
        mng_parse_result(b, len, &result);
        break;
    }
    }
    return 0;
}

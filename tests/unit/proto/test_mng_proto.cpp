// Management datagram format: the salted header checksum against an
// independent MurmurHash3, the daemon-side request parsers on short and
// unterminated bodies, the code 23 strings, and the console's acceptance
// rules for a received datagram.
#include "mng_proto.h"

#include "dev_center_rec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reference MurmurHash3 x86 32-bit, written from the published algorithm.
uint32_t ref_mur32(const uint8_t *p, size_t len, uint32_t seed)
{
    // memcpy reads each 4-byte block in host byte order, so this reference matches the algorithm's
    // little-endian block reads only on a little-endian host.
    const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    uint32_t h = seed;
    size_t nblocks = len / 4;
    // r is only ever 13 or 15 here, so the right shift by 32 - r never reaches 32, which would be
    // undefined.
    auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    for (size_t i = 0; i < nblocks; ++i) {
        uint32_t k;
        memcpy(&k, p + 4 * i, 4);
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    // The 0 to 3 bytes left after the blocks are gathered by the fallthrough cases into one word.
    // For example, "Hello, world!" has 13 bytes, so it gives 3 blocks and a one-byte tail. With
    // len & 3 equal to 0, no case runs and h is left as it is.
    const uint8_t *tail = p + 4 * nblocks;
    uint32_t k = 0;
    switch (len & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
    }
    // The length is mixed in, then the final shifts and multiplies spread every input bit over the
    // whole result.
    h ^= static_cast<uint32_t>(len);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// strlen sets the length, so these texts cannot hold a NUL. With seed 0 and an empty text, h stays
// 0 through every step, because 0 ^ 0 and 0 * constant are both 0, which is the first vector
// checked below.
uint32_t ref_str(const char *s, uint32_t seed = 0)
{
    return ref_mur32(reinterpret_cast<const uint8_t *>(s), strlen(s), seed);
}

} // namespace

// The reference is checked against known outputs before it is used as the oracle for the header
// checksum.
TEST(MngProto, ReferenceHashMatchesPublishedVectors)
{
    EXPECT_EQ(ref_str(""), 0u);
    EXPECT_EQ(ref_str("", 1), 0x514E28B7u);
    EXPECT_EQ(ref_str("", 0xffffffff), 0x81F16F39u);
    EXPECT_EQ(ref_str("test"), 0xba6bd213u);
    EXPECT_EQ(ref_str("Hello, world!"), 0xc0363e43u);
    EXPECT_EQ(ref_str("The quick brown fox jumps over the lazy dog"), 0x2e4ff723u);
    const uint8_t zeros[4] = {0, 0, 0, 0};
    EXPECT_EQ(ref_mur32(zeros, 4, 0), 0x2362F9DEu);
}

TEST(MngProto, HeaderChecksumIsMurmurOverHeaderWithSalt)
{
    uint8_t hdr[MNG_HDR_LEN];
    mng_hdr_init(hdr, MNG_DEVICE_DEL);
    // The seal result is compared against a copy whose checksum field at offset 12 holds the salt
    // and is hashed with seed 0. So sealing hashes the whole header with the salt in place of the
    // checksum.
    ASSERT_EQ(mng_hdr_seal(hdr, 0x3b8d42f1u), 0);
    uint8_t with_salt[MNG_HDR_LEN];
    memcpy(with_salt, hdr, MNG_HDR_LEN);
    const uint32_t salt = 0x3b8d42f1u;
    memcpy(with_salt + 12, &salt, 4);
    uint32_t want = ref_mur32(with_salt, MNG_HDR_LEN, 0), got;
    memcpy(&got, hdr + 12, 4);
    EXPECT_EQ(got, want);
    uint32_t code;
    // The code word is read in host order, and bytes 2, 3 and 8 to 11 are left zero by init.
    memcpy(&code, hdr + 4, 4);
    EXPECT_EQ(code, 14u);
    EXPECT_EQ(hdr[2] | hdr[3] | hdr[8] | hdr[9] | hdr[10] | hdr[11], 0);

    EXPECT_EQ(mng_hdr_verify(hdr, MNG_HDR_LEN, salt), 0);
    EXPECT_NE(mng_hdr_verify(hdr, MNG_HDR_LEN, salt + 1), 0) << "another salt";
    // A datagram one byte shorter than MNG_HDR_LEN is refused before any hash is taken.
    EXPECT_NE(mng_hdr_verify(hdr, MNG_HDR_LEN - 1, salt), 0) << "short datagram";
    hdr[4] = 13; // code changed after sealing
    EXPECT_NE(mng_hdr_verify(hdr, MNG_HDR_LEN, salt), 0);
}

TEST(MngProto, RandomBytesDifferBetweenRequests)
{
    int same = 0;
    uint8_t a[MNG_HDR_LEN], b[MNG_HDR_LEN];
    // Only bytes 0 and 1 are compared. The test fails only if all eight pairs come out equal, so a
    // single matching pair is tolerated.
    for (int i = 0; i < 8; ++i) {
        mng_hdr_init(a, 2);
        mng_hdr_init(b, 2);
        mng_hdr_seal(a, 1);
        mng_hdr_seal(b, 1);
        same += memcmp(a, b, 2) == 0;
    }
    EXPECT_LT(same, 8);
}

namespace {

// Builds an unsealed request with the body after the header. When n is 0 the copy is skipped, so
// body may then be null.
std::vector<uint8_t> request(uint32_t code, const void *body, size_t n)
{
    std::vector<uint8_t> r(MNG_HDR_LEN + n);
    mng_hdr_init(r.data(), code);
    if (n)
        memcpy(r.data() + MNG_HDR_LEN, body, n);
    return r;
}

} // namespace

TEST(MngProto, BodySizesOfTheCodeTable)
{
    // An entry of -1 marks a code that the size function must report as having no body size.
    const std::pair<uint32_t, long> table[] = {
        {1, 12}, {2, 0}, {3, 0}, {5, 260}, {6, 4}, {7, 0}, {8, 4}, {9, 136}, {10, 178}, {11, 0}, {12, 20},
        {13, 76}, {14, 4}, {16, 8}, {17, 0}, {18, 0}, {19, 0}, {20, 4}, {21, 12}, {22, 16}, {23, 8}, {24, 4},
        {25, 0}, {27, 68}, {29, 0}, {30, 13}, {31, 37}, {32, 274}, {33, 0}, {0, -1}, {4, -1}, {15, -1}, {26, -1},
        {28, -1}, {34, 4}, {35, 8}, {36, -1}};
    for (auto [code, size] : table)
        EXPECT_EQ(mng_req_body_size(code), size) << "code " << code;
}

TEST(MngProto, DaemonSideParsersRefuseShortBodiesAndUnterminatedTexts)
{
    st_mng_center_reg_req reg;
    // The memset leaves every text field terminated. Filling dev_name with 'x' later removes its
    // terminator, which the parser must refuse even though the length is exact.
    memset(&reg, 0, sizeof(reg));
    strcpy(reg.auth_code, "ABC123");
    strcpy(reg.host, "10.0.0.9");
    strcpy(reg.dev_name, "dev1");
    reg.port = 39001;
    auto full = request(MNG_CENTER_REG, &reg, sizeof(reg));
    st_mng_center_reg_req out;
    ASSERT_EQ(mng_parse_center_reg_req(full.data(), full.size(), &out), 0);
    EXPECT_STREQ(out.host, "10.0.0.9");
    EXPECT_EQ(out.port, 39001);
    EXPECT_NE(mng_parse_center_reg_req(full.data(), full.size() - 1, &out), 0) << "one byte short";
    memset(reg.dev_name, 'x', sizeof(reg.dev_name));
    auto open = request(MNG_CENTER_REG, &reg, sizeof(reg));
    EXPECT_NE(mng_parse_center_reg_req(open.data(), open.size(), &out), 0) << "name without terminator";

    st_mng_log_save_req save;
    memset(&save, 'a', sizeof(save));
    auto s = request(MNG_LOG_SAVE, &save, sizeof(save));
    st_mng_log_save_req sout;
    EXPECT_NE(mng_parse_log_save_req(s.data(), s.size(), &sout), 0) << "path without terminator";

    // A body parsed under another code's layout is refused.
    st_mng_word_req w = {3};
    auto del = request(MNG_CENTER_DEL, &w, sizeof(w));
    st_mng_word_req wout;
    // The fixed-layout parser checks the code in the header against the expected code. It also
    // refuses a request for 8 bytes instead of sizeof(wout) from this datagram.
    EXPECT_EQ(mng_parse_req_fixed(del.data(), del.size(), MNG_CENTER_DEL, &wout, sizeof(wout)), 0);
    EXPECT_EQ(wout.value, 3);
    EXPECT_NE(mng_parse_req_fixed(del.data(), del.size(), MNG_DEVICE_DEL, &wout, sizeof(wout)), 0);
    EXPECT_NE(mng_parse_req_fixed(del.data(), del.size(), MNG_CENTER_DEL, &wout, 8), 0);
}

TEST(MngProto, RuleEditStringsRoundTripAndMustLieInsideTheDatagram)
{
    std::vector<uint8_t> buf(MNG_RULE_EDIT_MAX);
    const char *only_tcp[MNG_RULE_STR_COUNT] = {"tcp"};
    long n = mng_build_rule_edit_req(buf.data(), buf.size(), 1, 0, only_tcp);
    // The expected length is 16 header bytes, 8 bytes of op and rule id, then the length word of
    // "tcp" with its 4 bytes including the terminator, then six zero length words: 56 in all.
    ASSERT_EQ(n, 16 + 8 + 4 + 4 + 6 * 4);
    uint32_t lens[7];
    // The lengths start at offset 24. Each one is followed by that many string bytes, so the walk
    // steps over 4 + length each time.
    for (int i = 0, off = 24; i < 7; ++i) {
        memcpy(&lens[i], buf.data() + off, 4);
        off += 4 + static_cast<int>(lens[i]);
    }
    EXPECT_EQ(lens[0], 4u);
    for (int i = 1; i < 7; ++i)
        EXPECT_EQ(lens[i], 0u);

    // The nullptr in slot 5 goes out with length 0, like the unused slots above, and must come
    // back as nullptr rather than an empty string.
    const char *all[MNG_RULE_STR_COUNT] = {"tcp", "80,443", "1,2", "3", "10.0.0.1/32", nullptr, "web"};
    n = mng_build_rule_edit_req(buf.data(), buf.size(), 2, 7, all);
    ASSERT_GT(n, 0);
    st_mng_rule_edit e;
    ASSERT_EQ(mng_parse_rule_edit_req(buf.data(), static_cast<size_t>(n), &e), 0);
    EXPECT_EQ(e.op, 2);
    EXPECT_EQ(e.rule_id, 7);
    for (int i = 0; i < 7; ++i) {
        if (all[i])
            EXPECT_STREQ(e.str[i], all[i]);
        else
            EXPECT_EQ(e.str[i], nullptr);
    }
    // Every truncation must be refused, from one byte short down to a datagram holding only the 16
    // header bytes.
    for (long cut = n - 1; cut >= 16; --cut)
        EXPECT_NE(mng_parse_rule_edit_req(buf.data(), static_cast<size_t>(cut), &e), 0) << "cut at " << cut;
    // A length that claims more than the datagram holds.
    uint32_t huge = 0xFFFFFFF0u;
    // The bogus length sits in the first length word. If added to the offset unchecked, it could
    // wrap past the end of the buffer.
    memcpy(buf.data() + 24, &huge, 4);
    EXPECT_NE(mng_parse_rule_edit_req(buf.data(), static_cast<size_t>(n), &e), 0);

    // The whole request is bounded.
    std::string big(MNG_RULE_EDIT_MAX, 'p');
    const char *too_long[MNG_RULE_STR_COUNT] = {"tcp", big.c_str()};
    // One string as long as the whole buffer cannot fit once the header and length words are
    // added, so the builder returns -1.
    EXPECT_EQ(mng_build_rule_edit_req(buf.data(), buf.size(), 1, 0, too_long), -1);
    std::string part(1500, '1');
    const char *seven[MNG_RULE_STR_COUNT] = {part.c_str(), part.c_str(), part.c_str(), part.c_str(),
                                             part.c_str(), part.c_str(), part.c_str()};
    // Seven strings of 1500 characters make 10500 bytes before terminators and length words, which
    // is over the 10240 limit.
    EXPECT_EQ(mng_build_rule_edit_req(buf.data(), buf.size(), 1, 0, seven), -1) << "sum above 10240";
}

namespace {

std::vector<uint8_t> sealed(uint32_t code)
{
    // The request is sealed with salt 7 so that replies can be matched against it.
    std::vector<uint8_t> r(MNG_HDR_LEN);
    mng_hdr_init(r.data(), code);
    mng_hdr_seal(r.data(), 7);
    return r;
}

std::vector<uint8_t> reply_to(const std::vector<uint8_t> &req, size_t body_len, uint16_t status = 0,
                              uint32_t code_claim = 0)
{
    // The body bytes are 0x41. mng_reply_hdr takes the header from the request and sets status. A
    // non-zero code_claim then overwrites the code word at offset 4.
    std::vector<uint8_t> r(MNG_HDR_LEN + body_len, 0x41);
    mng_reply_hdr(r.data(), req.data(), status);
    if (code_claim)
        memcpy(r.data() + 4, &code_claim, 4);
    return r;
}

} // namespace

TEST(MngProto, ReplyAcceptanceFollowsTheRequest)
{
    auto req = sealed(MNG_SYS_VERSION);
    // The 64 bytes past 768 stay 0xEE, so any copy beyond the area shows up as changed bytes.
    std::vector<uint8_t> out(768 + 64, 0xEE);
    size_t len = 0;

    auto ok = reply_to(req, 768);
    EXPECT_EQ(mng_reply_accept(req.data(), ok.data(), ok.size(), out.data(), 768, &len), 0);
    EXPECT_EQ(len, 768u);

    auto fail = reply_to(req, 0, MNG_STATUS_FAIL);
    EXPECT_EQ(mng_reply_accept(req.data(), fail.data(), fail.size(), out.data(), 768, &len), -1);

    // Return 1 means the datagram is not a reply to this request: it is too short, or byte 0 or
    // byte 14 of the copied header differs. Return -1 means it is a matching reply that is
    // refused, and 0 means it is accepted.
    EXPECT_EQ(mng_reply_accept(req.data(), ok.data(), 15, out.data(), 768, &len), 1) << "short datagram";
    auto wrong = ok;
    wrong[0] ^= 1;
    EXPECT_EQ(mng_reply_accept(req.data(), wrong.data(), wrong.size(), out.data(), 768, &len), 1);
    wrong = ok;
    wrong[14] ^= 1;
    EXPECT_EQ(mng_reply_accept(req.data(), wrong.data(), wrong.size(), out.data(), 768, &len), 1);

    // A reply that claims code 7 is still taken as a code 2 reply: the
    // 41220-byte table is never copied into a 768-byte area.
    auto claim7 = reply_to(req, 41220, 0, MNG_CENTER_STAT);
    // The body rule comes from the request's code, not from the code word in the reply. The
    // oversized table is therefore refused, and out[768] proves nothing was written.
    EXPECT_EQ(mng_reply_accept(req.data(), claim7.data(), claim7.size(), out.data(), 768, &len), -1);
    EXPECT_EQ(out[768], 0xEE);

    auto big = reply_to(req, 769);
    // One body byte more than the 768-byte area is refused here rather than cut.
    EXPECT_EQ(mng_reply_accept(req.data(), big.data(), big.size(), out.data(), 768, &len), -1);
}

TEST(MngProto, ReplyBodyRulesOfLogSaveCenterTableAndLogs)
{
    auto save = sealed(MNG_LOG_SAVE);
    size_t len = 0;
    auto r5 = reply_to(save, 4);
    uint32_t cnt = 42;
    // For a log save, the 4-byte body is a count that is returned through len (42). No output area
    // is needed, and a 3-byte body is refused.
    memcpy(r5.data() + 16, &cnt, 4);
    EXPECT_EQ(mng_reply_accept(save.data(), r5.data(), r5.size(), nullptr, 0, &len), 0);
    EXPECT_EQ(len, 42u);
    auto r5short = reply_to(save, 3);
    EXPECT_EQ(mng_reply_accept(save.data(), r5short.data(), r5short.size(), nullptr, 0, &len), -1);

    auto stat = sealed(MNG_CENTER_STAT);
    std::vector<uint8_t> tbl(sizeof(st_dev_center_tbl));
    auto r7 = reply_to(stat, sizeof(st_dev_center_tbl));
    // A center table reply needs the full table size in the body, and an output area at least that
    // large. One byte less on either side is refused.
    EXPECT_EQ(mng_reply_accept(stat.data(), r7.data(), r7.size(), tbl.data(), tbl.size(), &len), 0);
    auto r7short = reply_to(stat, 100);
    EXPECT_EQ(mng_reply_accept(stat.data(), r7short.data(), r7short.size(), tbl.data(), tbl.size(), &len), -1);
    EXPECT_EQ(mng_reply_accept(stat.data(), r7.data(), r7.size(), tbl.data(), tbl.size() - 1, &len), -1);

    auto log = sealed(MNG_LOG_READ);
    std::vector<uint8_t> area(500, 0xEE);
    auto r1 = reply_to(log, 160 * 5);
    // Log replies are cut to the area byte by byte, not by whole 160-byte records. A cut at 490 is
    // accepted, and the byte just past the area stays 0xEE.
    EXPECT_EQ(mng_reply_accept(log.data(), r1.data(), r1.size(), area.data(), 480, &len), 0);
    EXPECT_EQ(len, 480u) << "cut to the area";
    EXPECT_EQ(area[480], 0xEE);
    EXPECT_EQ(mng_reply_accept(log.data(), r1.data(), r1.size(), area.data(), 490, &len), 0);
    EXPECT_EQ(len, 490u);
    EXPECT_EQ(area[490], 0xEE);
}

TEST(MngProto, ReplyBodyParsers)
{
    // The body is 768 bytes of 'v', filling fields of 128, 64, 64 and 512 bytes. Each text is cut
    // one byte short of its field, so it gains a terminator.
    std::vector<uint8_t> body(768, 'v');
    char v[128], u[64], f[64], k[512];
    ASSERT_EQ(mng_parse_version_rsp(body.data(), body.size(), v, u, f, k), 0);
    EXPECT_EQ(strlen(v), 127u) << "texts without terminator are cut inside their fields";
    EXPECT_EQ(strlen(k), 511u);
    EXPECT_NE(mng_parse_version_rsp(body.data(), 767, v, u, f, k), 0);

    std::vector<uint8_t> sum(4 + 52 * 3);
    int32_t count = 1000;
    memcpy(sum.data(), &count, 4);
    size_t n = 0;
    // The record count is the smaller of the claimed count and the number of whole 52-byte records
    // present. With 160 body bytes that gives 3 when 1000 is claimed, and a negative count gives
    // 0.
    ASSERT_EQ(mng_parse_dev_summary_rsp(sum.data(), sum.size(), &n), 0);
    EXPECT_EQ(n, 3u) << "min(count, (length - 4) / 52)";
    count = 2;
    memcpy(sum.data(), &count, 4);
    mng_parse_dev_summary_rsp(sum.data(), sum.size(), &n);
    EXPECT_EQ(n, 2u);
    count = -5;
    memcpy(sum.data(), &count, 4);
    mng_parse_dev_summary_rsp(sum.data(), sum.size(), &n);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(mng_parse_dev_summary_rsp(sum.data(), 3, &n), 0);

    // Codes past seven characters: their tails after the records, taken
    // only when every record has one.
    std::vector<uint8_t> two(4 + 52 * 2);
    count = 2;
    memcpy(two.data(), &count, 4);
    memcpy(two.data() + 4 + 32, "Pc29qzR", 7);
    memcpy(two.data() + 4 + 52 + 32, "OsOo", 4);
    char code[16];
    mng_dev_summary_code(two.data(), two.size(), 2, 0, code, sizeof(code));
    EXPECT_STREQ(code, "Pc29qzR") << "no tails: the record's seven";
    two.insert(two.end(), {'w', 'S', 'g', 0, 0, 0});
    ASSERT_EQ(mng_parse_dev_summary_rsp(two.data(), two.size(), &n), 0);
    EXPECT_EQ(n, 2u);
    mng_dev_summary_code(two.data(), two.size(), 2, 0, code, sizeof(code));
    EXPECT_STREQ(code, "Pc29qzRwSg");
    mng_dev_summary_code(two.data(), two.size(), 2, 1, code, sizeof(code));
    EXPECT_STREQ(code, "OsOo");
    // With one tail byte missing, the tails are not used for any record, and each code falls back
    // to its record's seven characters.
    mng_dev_summary_code(two.data(), two.size() - 1, 2, 0, code, sizeof(code));
    EXPECT_STREQ(code, "Pc29qzR") << "a short tail area is not taken";
    // An index past the record count yields an empty code.
    mng_dev_summary_code(two.data(), two.size(), 2, 2, code, sizeof(code));
    EXPECT_STREQ(code, "");

    // Records are 104 bytes after a 12-byte head, and the trailing 50 bytes are ignored. A 4-byte
    // body is still accepted, with 0 records.
    std::vector<uint8_t> list(12 + 104 * 2 + 50);
    st_mng_dev_list_rsp head;
    ASSERT_EQ(mng_parse_dev_list_rsp(list.data(), list.size(), &head, &n), 0);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(mng_parse_dev_list_rsp(list.data(), 4, &head, &n), 0);
    EXPECT_EQ(n, 0u);

    std::vector<uint8_t> logs(160 * 2, 'z');
    ASSERT_EQ(mng_parse_log_rsp(logs.data(), logs.size(), &n), 0);
    EXPECT_EQ(n, 2u);
    // A log body must be a whole number of 160-byte records, so 161 bytes is refused. A record
    // index at or past the count is also refused.
    EXPECT_NE(mng_parse_log_rsp(logs.data(), 161, &n), 0);
    st_log_record rec;
    ASSERT_EQ(mng_parse_log_record(logs.data(), logs.size(), 1, &rec), 0);
    EXPECT_EQ(strlen(rec.text), 127u);
    EXPECT_NE(mng_parse_log_record(logs.data(), logs.size(), 2, &rec), 0);
}

// Management service: the dispatcher with the real operations on a
// throw-away controller, the UDP service on an ephemeral port, and the
// sender check (ports root's alone) in a private network namespace.
#include "dev_log.h"
#include "dev_mgt.h"
#include "mng_proto.h"
#include "drop_reasons.h"
#include "queue_rules.h"
#include "server_dev_view.h"
#include "server_init.h"
#include "zut.h"

#include "mgt_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The header is sealed with the shared salt after the body is copied in, so any byte changed later
// fails the dispatcher's check.
bytes make_req(uint32_t code, const void *body = nullptr, size_t n = 0)
{
    bytes r(MNG_HDR_LEN + n);
    mng_hdr_init(r.data(), code);
    if (n)
        memcpy(r.data() + MNG_HDR_LEN, body, n);
    EXPECT_EQ(mng_hdr_seal(r.data(), mng_salt()), 0);
    return r;
}

template <class T> bytes make_req_of(uint32_t code, const T &body)
{
    return make_req(code, &body, sizeof(body));
}

struct answer {
    int rc = -1;
    bytes body;
};

// Runs one request through mng_msg_handle into a reply buffer of reply_cap bytes, where n is the
// body length after the header. On success it checks that the reply fits one UDP datagram and
// echoes request bytes 0-1 and 4-15, leaving bytes 2-3 for the status, and then keeps only the
// body.
answer handle(const bytes &req, size_t reply_cap = MNG_BUF_SIZE)
{
    answer a;
    bytes reply(reply_cap);
    size_t n = 0;
    a.rc = mng_msg_handle(req.data(), req.size(), reply.data(), reply_cap, &n);
    if (a.rc == 0) {
        EXPECT_LE(MNG_HDR_LEN + n, static_cast<size_t>(MNG_UDP_MAX));
        EXPECT_EQ(memcmp(reply.data(), req.data(), 2), 0);
        EXPECT_EQ(memcmp(reply.data() + 4, req.data() + 4, 12), 0);
        a.body.assign(reply.begin() + MNG_HDR_LEN, reply.begin() + MNG_HDR_LEN + static_cast<long>(n));
    }
    return a;
}

// Returns 0 when fewer than four bytes remain at off, instead of reading past the body.
int32_t word(const bytes &b, size_t off)
{
    int32_t v = 0;
    if (off + 4 <= b.size())
        memcpy(&v, b.data() + off, 4);
    return v;
}

// Whether one of the newest records of ring holds text.
bool ring_has(int ring, const std::string &text)
{
    // Room for 65 records of 160 bytes; the scan skips the first record and reads each later one
    // as a C string.
    bytes out(160 * 65);
    size_t len = 0;
    if (log_read_from_ring(0, ring, 0, out.data(), out.size(), &len) != 0)
        return false;
    for (size_t off = 160; off + 160 <= len; off += 160)
        if (std::string(reinterpret_cast<const char *>(out.data() + off)).find(text) != std::string::npos)
            return true;
    return false;
}

class DispatcherTest : public vrtest::MgtRoot {};

TEST_F(DispatcherTest, HeaderChecksAndUnassignedCodes)
{
    bytes bad = make_req(MNG_SYS_QUIT);
    bad[8] ^= 1; // changed after the checksum
    EXPECT_EQ(handle(bad).rc, -1);
    EXPECT_TRUE(ring_has(LOG_RING_ERROR, "hash calc error"));

    // Codes outside the assigned set are refused even when a body is present.
    for (uint32_t code : {0u, 4u, 15u, 26u, 28u, 36u, 0xFFFFFFFFu}) {
        bytes r = make_req(code, "\0\0\0\0", 4);
        EXPECT_EQ(handle(r).rc, -1) << code;
    }
    EXPECT_TRUE(ring_has(LOG_RING_ERROR, "mng_msg_handle收到未知的消息"));

    bytes ok = make_req(MNG_SYS_QUIT);
    // Fifteen bytes are one short of the 16-byte header and cannot be parsed; MNG_SYS_QUIT then
    // answers with an empty body.
    EXPECT_EQ(handle(bytes(ok.begin(), ok.begin() + 15)).rc, -1);
    answer a = handle(ok);
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(handle(make_req(MNG_CHECK_STATE)).rc, 0);
}

// The status record: the controller's state as the console shows it.
TEST_F(DispatcherTest, StatusRecord)
{
    // A stub probe reports fixed v4 and v6 rule presence so the status shows known values; it is
    // cleared right after the request.
    queue_rules_set_probe([](int *v4, int *v6) {
        *v4 = QRULES_PRESENT;
        *v6 = QRULES_ABSENT;
    });
    st_mng_dev_add_group_req add{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(handle(make_req_of(MNG_DEVICE_ADD_GROUP, add)).rc, 0);
    // Of the three added devices, device 2 is disabled here, leaving 2 waiting for registration
    // and none online.
    st_mng_dev_state_req off{2, 1};
    ASSERT_EQ(handle(make_req_of(MNG_DEVICE_STATE, off)).rc, 0);
    // The reset makes the single drop of reason 2 the only count in the current minute's slot.
    drop_reason_reset();
    drop_reason_count(2, zut_get_cur_timestamp());
    answer a = handle(make_req(MNG_STATUS));
    queue_rules_set_probe(nullptr);
    ASSERT_EQ(a.rc, 0);
    st_mng_status st;
    ASSERT_EQ(mng_parse_status(a.body.data(), a.body.size(), &st), 0);
    EXPECT_EQ(st.type, MNG_TYPE_CONTROLLER);
    EXPECT_EQ(st.started, 1);
    EXPECT_EQ(st.rules_v4, MNG_QRULES_PRESENT);
    EXPECT_EQ(st.rules_v6, MNG_QRULES_ABSENT);
    EXPECT_EQ(st.dev_registered, 3);
    EXPECT_EQ(st.dev_disabled, 1);
    EXPECT_EQ(st.dev_waiting, 2) << "added devices wait for registration";
    EXPECT_EQ(st.dev_online, 0);
    EXPECT_EQ(st.drops_minute[2], 1u);
    EXPECT_GE(st.now, st.start_time);
    EXPECT_NE(st.start_time, 0u);
    // A record of another version is not taken.
    st.rec_version = 2;
    EXPECT_EQ(mng_parse_status(&st, sizeof(st), &st), -1);
}

TEST_F(DispatcherTest, VersionAndServerInformation)
{
    answer a = handle(make_req(MNG_SYS_VERSION));
    ASSERT_EQ(a.rc, 0);
    // The version body has a fixed 768 bytes holding version, uuid, fingerprint and public key
    // text, with a zero last byte.
    ASSERT_EQ(a.body.size(), 768u);
    char version[128], uuid[64], finger[64], key[512];
    ASSERT_EQ(mng_parse_version_rsp(a.body.data(), a.body.size(), version, uuid, finger, key), 0);
    EXPECT_STREQ(version, zut_sys_get_version());
    EXPECT_STREQ(uuid, vrtest::k_test_uuid);
    EXPECT_EQ(strlen(finger), 32u);
    EXPECT_EQ(std::string(key).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(a.body[767], 0);

    a = handle(make_req(MNG_SERVER_INFO));
    ASSERT_EQ(a.rc, 0);
    // 9504 bytes is the server information record's size, whether valid or not.
    ASSERT_EQ(a.body.size(), 9504u);
    st_mng_server_info info;
    ASSERT_EQ(mng_parse_server_info(a.body.data(), a.body.size(), &info), 0);
    EXPECT_EQ(info.flags & MNG_SRV_INFO_VALID, MNG_SRV_INFO_VALID);
    EXPECT_STREQ(info.auth_code, "AAAAAA");

    // Until initialisation has finished nothing is carried out, except the
    // server information, whose record then says it is not valid.
    server_release();
    EXPECT_EQ(handle(make_req(MNG_CHECK_STATE)).rc, -1);
    EXPECT_EQ(handle(make_req(MNG_SYS_VERSION)).rc, -1);
    a = handle(make_req(MNG_SERVER_INFO));
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.body.size(), 9504u);
    EXPECT_EQ(a.body, bytes(9504, 0));
}

// Every code with a body, one byte short; every fixed text field without
// its terminator; counted strings of code 23 that leave the datagram.
TEST_F(DispatcherTest, ShortBodiesAndUnterminatedTexts)
{
    // Codes whose body size is zero or negative are skipped; for the rest, one byte less than the
    // size must be refused.
    for (uint32_t code = 1; code <= MNG_CODE_MAX; ++code) {
        long need = mng_req_body_size(code);
        if (need <= 0)
            continue;
        bytes body(static_cast<size_t>(need) - 1, 0);
        EXPECT_EQ(handle(make_req(code, body.data(), body.size())).rc, -1) << code;
    }
    struct {
        uint32_t code;
        size_t off, width;
    } fields[] = {{MNG_LOG_SAVE, 4, 256},        {MNG_CENTER_UPDATE, 8, 128},   {MNG_CENTER_REG, 0, 16},
                  {MNG_CENTER_REG, 16, 128},     {MNG_CENTER_REG, 144, 32},     {MNG_REGISTER_AUTH_CODE, 0, 16},
                  {MNG_DEVICE_LIST, 12, 64},     {MNG_SERVER_NAME, 0, 64}};
    for (const auto &f : fields) {
        bytes body(static_cast<size_t>(mng_req_body_size(f.code)), 0);
        memset(body.data() + f.off, 'A', f.width);
        // The first byte is set to 1 so the unterminated field is the request's only defect.
        if (f.code == MNG_DEVICE_LIST)
            body[0] = 1;
        EXPECT_EQ(handle(make_req(f.code, body.data(), body.size())).rc, -1) << f.code << "@" << f.off;
    }
    // Builds a code-23 body: eight leading bytes with the first set to 1, then each length as a
    // 32-bit word, then the string bytes; seven lengths are expected, one per string.
    auto edit = [](std::vector<uint32_t> lens, const std::string &tail) {
        bytes body(8, 0);
        body[0] = 1;
        for (uint32_t n : lens) {
            uint8_t b[4];
            memcpy(b, &n, 4);
            body.insert(body.end(), b, b + 4);
        }
        body.insert(body.end(), tail.begin(), tail.end());
        return make_req(MNG_RULE_EDIT, body.data(), body.size());
    };
    EXPECT_EQ(handle(edit({4}, std::string("tcp\0", 4))).rc, -1);                            // six lengths missing
    EXPECT_EQ(handle(edit({100, 0, 0, 0, 0, 0, 0}, std::string("tcp\0", 4))).rc, -1);        // past the end
    EXPECT_EQ(handle(edit({0xFFFFFFFFu, 0, 0, 0, 0, 0, 0}, "")).rc, -1);                     // far past it
    EXPECT_EQ(handle(edit({4, 0, 0, 0, 0, 0, 0}, "tcpx")).rc, -1);                           // no terminator
}

TEST_F(DispatcherTest, DevicesAddListAndSummary)
{
    // Code 18's field cannot carry a ten-character code: refused, with why.
    answer old = handle(make_req(MNG_DEVICE_ADD));
    ASSERT_EQ(old.rc, 0);
    st_mng_dev_add_rsp o;
    ASSERT_EQ(mng_parse_dev_add_rsp(old.body.data(), old.body.size(), &o), 0);
    EXPECT_EQ(o.dev_id, 0);
    EXPECT_NE(std::string(o.msg).find("10 characters"), std::string::npos) << o.msg;

    std::string code7;
    // Forty devices are added and get ids 1 to 40 in order, each with a ten-character code; device
    // 7 goes in group 128 to check that the group is kept.
    for (int i = 1; i <= 40; ++i) {
        st_mng_dev_add_group_req q{i == 7 ? 128 : 0};
        answer a = handle(make_req_of(MNG_DEVICE_ADD_GROUP, q));
        ASSERT_EQ(a.rc, 0);
        st_mng_dev_add_group_rsp r;
        ASSERT_EQ(mng_parse_dev_add_group_rsp(a.body.data(), a.body.size(), &r), 0);
        ASSERT_EQ(r.dev_id, i) << r.msg;
        EXPECT_EQ(strnlen(r.uid, sizeof(r.uid)), 10u);
        EXPECT_EQ(r.group, q.group);
        if (i == 7)
            code7 = r.uid;
    }
    // Group 129 is refused with device id 0.
    st_mng_dev_add_group_req beyond{129};
    answer refused = handle(make_req_of(MNG_DEVICE_ADD_GROUP, beyond));
    st_mng_dev_add_group_rsp rr;
    ASSERT_EQ(mng_parse_dev_add_group_rsp(refused.body.data(), refused.body.size(), &rr), 0);
    EXPECT_EQ(rr.dev_id, 0);
    auto list = [](int max, int start, size_t cap = MNG_BUF_SIZE) {
        st_mng_dev_list_req q{};
        q.max_count = max;
        q.start_id = start;
        return handle(make_req_of(MNG_DEVICE_LIST, q), cap);
    };
    // A listing is a 12-byte head (device count, then the auth code at offset 4) plus 104-byte
    // records with the device id at record offset 72, so 32 records give 12 + 3328 = 3340 bytes.
    answer a = list(32, 0);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.body.size(), 12u + 32u * 104u);
    EXPECT_EQ(word(a.body, 0), 40);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.body.data() + 4)), "AAAAAA");
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(word(a.body, 12 + 104 * i + 72), i + 1);
    // One record starting at id 7 returns just device 7.
    a = list(1, 7);
    ASSERT_EQ(a.body.size(), 12u + 104u);
    EXPECT_EQ(word(a.body, 12 + 72), 7);
    st_srv_dev_view_rec v;
    ASSERT_EQ(server_dev_view_parse(a.body.data() + 12, 104, 0, &v), 0);
    char code[SERVER_DEV_VIEW_CODE_MAX + 1];
    // The code rebuilt from the parsed record must equal the one returned when device 7 was added.
    server_dev_view_code(&v, code, sizeof(code));
    EXPECT_EQ(code, code7);
    EXPECT_EQ(v.group, 128u);
    // The operator's group, set and shown.
    st_mng_dev_group_req g{7, 5};
    ASSERT_EQ(word(handle(make_req_of(MNG_DEVICE_GROUP, g)).body, 0), 0);
    ASSERT_EQ(server_dev_view_parse(list(1, 7).body.data() + 12, 104, 0, &v), 0);
    EXPECT_EQ(v.group, 5u);
    g = {7, 129};
    EXPECT_EQ(word(handle(make_req_of(MNG_DEVICE_GROUP, g)).body, 0), -1);
    g = {41, 1};
    EXPECT_EQ(word(handle(make_req_of(MNG_DEVICE_GROUP, g)).body, 0), -1) << "no device there";
    // Records that do not fit the reply: the head alone.
    a = list(32, 0, MNG_HDR_LEN + 12 + 5 * 104);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.body.size(), 12u);

    a = handle(make_req(MNG_DEVICE_SUMMARY));
    ASSERT_EQ(a.rc, 0);
    // Summary: a 4-byte count, 40 records of 52 bytes, then each code's tail; joining record 6
    // (zero-based) with its tail gives device 7's full code.
    ASSERT_EQ(a.body.size(), 4u + 40u * (52u + MNG_SUMMARY_TAIL)) << "records, then the codes' tails";
    EXPECT_EQ(word(a.body, 0), 40);
    char whole[16];
    mng_dev_summary_code(a.body.data(), a.body.size(), 40, 6, whole, sizeof(whole));
    EXPECT_EQ(whole, code7);
    // With room for only ten records, the count still says 40 but no records follow, and the
    // parser reports zero.
    a = handle(make_req(MNG_DEVICE_SUMMARY), MNG_HDR_LEN + 4 + 10 * 52);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.body.size(), 4u);
    EXPECT_EQ(word(a.body, 0), 40);
    size_t records = 99;
    EXPECT_EQ(mng_parse_dev_summary_rsp(a.body.data(), a.body.size(), &records), 0);
    EXPECT_EQ(records, 0u);

    st_mng_dev_state_req st{7, 1};
    a = handle(make_req_of(MNG_DEVICE_STATE, st));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(word(a.body, 0), 0);
    // Deleting id 3000 (out of range) and id 41 (an empty slot) returns -1; deleting id 40 returns
    // 0.
    st_mng_word_req del{3000};
    a = handle(make_req_of(MNG_DEVICE_DEL, del));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(word(a.body, 0), -1);
    del.value = 41; // an id that holds no device
    a = handle(make_req_of(MNG_DEVICE_DEL, del));
    EXPECT_EQ(word(a.body, 0), -1);
    del.value = 40;
    a = handle(make_req_of(MNG_DEVICE_DEL, del));
    EXPECT_EQ(word(a.body, 0), 0);
}

TEST_F(DispatcherTest, RuleCodes)
{
    // Rules 1, 2 and 4 exist, so the added rule takes the free id 3.
    put_rules("[global]\naction=permit\n[1]\nprotocol=tcp\nport=22\n[2]\nprotocol=udp\n[4]\nprotocol=all\n");
    const char *add[MNG_RULE_STR_COUNT] = {"tcp", "1-65535", nullptr, nullptr, nullptr, nullptr, "web"};
    bytes req(MNG_RULE_EDIT_MAX);
    long n = mng_build_rule_edit_req(req.data(), req.size(), 1, 0, add);
    ASSERT_GT(n, 0);
    req.resize(static_cast<size_t>(n));
    ASSERT_EQ(mng_hdr_seal(req.data(), mng_salt()), 0);
    answer a = handle(req);
    ASSERT_EQ(a.rc, 0);
    st_mng_rule_edit_rsp er;
    ASSERT_EQ(mng_parse_rule_edit_rsp(a.body.data(), a.body.size(), &er), 0);
    EXPECT_EQ(er.result, 0) << er.msg;
    EXPECT_EQ(er.rule_id, 3);

    const char *upd[MNG_RULE_STR_COUNT] = {"tcp"};
    // Operation 2 with id 9 names a rule that does not exist and is refused with that message.
    n = mng_build_rule_edit_req(req.data(), MNG_RULE_EDIT_MAX, 2, 9, upd);
    bytes r2(req.begin(), req.begin() + n);
    ASSERT_EQ(mng_hdr_seal(r2.data(), mng_salt()), 0);
    a = handle(r2);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(mng_parse_rule_edit_rsp(a.body.data(), a.body.size(), &er), 0);
    EXPECT_EQ(er.result, -1);
    EXPECT_STREQ(er.msg, "rule id not find.");

    st_mng_rule_dev_req d{1, 1, 1, 10012}; // group 12: device ids must name registered devices
    st_mng_result_msg_rsp rm;
    a = handle(make_req_of(MNG_RULE_DEVICE, d));
    ASSERT_EQ(mng_parse_result_msg_rsp(a.body.data(), a.body.size(), &rm), 0);
    EXPECT_EQ(rm.result, 0) << rm.msg;
    // Attaching the same device a second time is refused, and rule 4's protocol all cannot carry
    // device lists at all.
    a = handle(make_req_of(MNG_RULE_DEVICE, d));
    ASSERT_EQ(mng_parse_result_msg_rsp(a.body.data(), a.body.size(), &rm), 0);
    EXPECT_EQ(rm.result, -1);
    EXPECT_STREQ(rm.msg, "The device ID already exists.");
    d = {4, 1, 1, 10012};
    a = handle(make_req_of(MNG_RULE_DEVICE, d));
    ASSERT_EQ(mng_parse_result_msg_rsp(a.body.data(), a.body.size(), &rm), 0);
    EXPECT_STREQ(rm.msg, "Only rules for TCP, UDP, and ICMP protocols support blacklists and whitelists");

    // With no devices registered, the global request is refused.
    st_mng_word_req g{1};
    a = handle(make_req_of(MNG_RULE_GLOBAL, g));
    ASSERT_EQ(mng_parse_result_msg_rsp(a.body.data(), a.body.size(), &rm), 0);
    EXPECT_EQ(rm.result, -1);
    EXPECT_STREQ(rm.msg, "No devices registered yet.");

    // Rule 3 shown as padded text reports port all, while the JSON form keeps 1-65535 as given.
    st_mng_rule_show_req s{0, 3, 1};
    a = handle(make_req_of(MNG_RULE_SHOW, s));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(word(a.body, 0), 0);
    std::string text(a.body.begin() + 4, a.body.end());
    EXPECT_NE(text.find("Port                          all\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Remark                        web\n"), std::string::npos) << text;
    s = {1, 3, 1};
    a = handle(make_req_of(MNG_RULE_SHOW, s));
    ASSERT_EQ(a.rc, 0);
    text.assign(a.body.begin() + 4, a.body.end());
    EXPECT_NE(text.find("\"Port\":[\"1-65535\"]"), std::string::npos) << text;
}

// A listing larger than one datagram stops in time, whatever the reply
// buffer holds.
TEST_F(DispatcherTest, RuleListingFitsOneDatagram)
{
    // 30 rules, each with three lists of 128 entries, make a rule file much larger than one
    // datagram; both formats must return more than 30000 bytes yet stay within the datagram's body
    // limit.
    std::string devs, ips;
    for (int i = 0; i < 128; ++i) {
        devs += (i ? "," : "") + std::to_string(i + 1);
        ips += (i ? "," : "") + std::string("10.1.") + std::to_string(i) + ".1-10.1." + std::to_string(i) + ".200";
    }
    std::string text = "[global]\naction=permit\n";
    for (int i = 1; i <= 30; ++i)
        text += "[" + std::to_string(i) + "]\nprotocol=tcp\nwhiteDev=" + devs + "\nwhiteIp=" + ips + "\nblackIp=" + ips +
                "\n";
    put_rules(text);
    for (int json : {0, 1}) {
        st_mng_rule_show_req s{json, 0, 128};
        answer a = handle(make_req_of(MNG_RULE_SHOW, s));
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(word(a.body, 0), 0);
        EXPECT_GT(a.body.size(), 30000u);
        EXPECT_LE(a.body.size(), static_cast<size_t>(MNG_UDP_MAX - MNG_HDR_LEN));
    }
}

TEST_F(DispatcherTest, LogsReadSavedAndKeptByRelease)
{
    // dev_mgt_release must keep the log rings, so this record can still be read after it.
    dev_log_info(LOG_CODE_INFO, "keep-me %d", 1);
    // The service's threads still run: the rings stay.
    dev_mgt_release();
    st_mng_log_read_req q{LOG_RING_INFO, 0, 0};
    answer a = handle(make_req_of(MNG_LOG_READ, q));
    ASSERT_EQ(a.rc, 0);
    // At least two 160-byte records come back, and the one after the first holds the logged text.
    ASSERT_GE(a.body.size(), 320u);
    EXPECT_EQ(a.body.size() % 160, 0u);
    EXPECT_NE(std::string(reinterpret_cast<const char *>(a.body.data() + 160)).find("keep-me 1"), std::string::npos);

    st_mng_log_save_req s{};
    s.ring = LOG_RING_INFO;
    std::string path = root_ + "/dump.txt";
    // The path lies inside the test root; the reply word must be at least 1, and the dump is
    // created with mode 0600.
    snprintf(s.path, sizeof(s.path), "%s", path.c_str());
    a = handle(make_req_of(MNG_LOG_SAVE, s));
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.body.size(), 4u);
    EXPECT_GE(word(a.body, 0), 1);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the UDP service ------------------------------------------------------

struct udp_answer {
    bool got = false;
    bytes data;
    sockaddr_in from{};
};

// A console's exchange: a socket connected to the service.
udp_answer exchange(uint16_t port, const bytes &req, int wait_ms)
{
    // Because the socket is connected, only datagrams from the service's address and port are
    // received; from records the sender so the test can see which socket answered.
    udp_answer a;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return a;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 &&
        send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) == 1) {
            a.data.resize(MNG_UDP_MAX);
            socklen_t fl = sizeof(a.from);
            ssize_t n = recvfrom(fd, a.data.data(), a.data.size(), 0, reinterpret_cast<sockaddr *>(&a.from), &fl);
            if (n >= 0) {
                a.got = true;
                a.data.resize(static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return a;
}

// Status sits in header bytes 2-3, the two bytes that handle() does not require to echo the
// request.
uint16_t status_of(const bytes &b)
{
    uint16_t s = 0;
    if (b.size() >= 4)
        memcpy(&s, b.data() + 2, 2);
    return s;
}

TEST_F(DispatcherTest, ServiceRepliesFromItsOwnSocket)
{
    ASSERT_EQ(dev_mgt_is_running(), 1);
    uint16_t port = dev_mgt_get_port();
    ASSERT_NE(port, 0);
    // Ten bytes are less than a header, so the service drops them without any answer.
    EXPECT_FALSE(exchange(port, bytes(10, 0), 300).got); // too short: dropped

    bytes req = make_req(MNG_SERVER_INFO);
    udp_answer a = exchange(port, req, 3000);
    if (geteuid() != 0) {
        EXPECT_FALSE(a.got) << "only root is answered";
        return;
    }
    ASSERT_TRUE(a.got);
    // The answer must come from the service's own port on loopback, the address the console
    // connected to.
    EXPECT_EQ(ntohs(a.from.sin_port), port);
    EXPECT_EQ(ntohl(a.from.sin_addr.s_addr), INADDR_LOOPBACK);
    ASSERT_GE(a.data.size(), 16u);
    EXPECT_EQ(memcmp(a.data.data(), req.data(), 2), 0);
    EXPECT_EQ(memcmp(a.data.data() + 12, req.data() + 12, 4), 0);
    EXPECT_EQ(status_of(a.data), MNG_STATUS_OK);
    EXPECT_EQ(a.data.size(), 16u + 9504u);
}

// ---- sender check -----------------------------------------------------------

TEST(MgtSenderTest, OwnerOfABoundSocket)
{
    // A fake socket table in /proc/net/udp layout: a header line, then rows whose local address,
    // port and uid column give each socket's owner.
    char path[] = "/tmp/vr-udp-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path)
        << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
           "  1: 0100007F:5991 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1001 2 0000000000000000 0\n"
           "  2: 0100007F:A000 00000000:0000 07 00000000:00000000 00:00000000 00000000 65534        0 1002 2 0000000000000000 0\n"
           "  3: 00000000:B000 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 1003 2 0000000000000000 0\n"
           "  4: 0100007F:C000 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1004 2 0000000000000000 0\n"
           "  5: 00000000:C000 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 1005 2 0000000000000000 0\n"
           "  6: 0200007F:D000 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1006 2 0000000000000000 0\n"
           "  7: 0100007F:E000 00000000:0000 07 00000000:00000000 00:00000000 00000000     x        0 1007 2 0000000000000000 0\n"
           // /proc/net/udp6: a v4-mapped 127.0.0.1, the wildcard, another address.
           "  8: 0000000000000000FFFF00000100007F:F000 00000000000000000000000000000000:0000 07 00000000:00000000 "
           "00:00000000 00000000 65534        0 1008 2 0000000000000000 0\n"
           "  9: 00000000000000000000000000000000:F001 00000000000000000000000000000000:0000 07 00000000:00000000 "
           "00:00000000 00000000  1001        0 1009 2 0000000000000000 0\n"
           " 10: 0000000000000000FFFF00000200007F:F002 00000000000000000000000000000000:0000 07 00000000:00000000 "
           "00:00000000 00000000  1002        0 1010 2 0000000000000000 0\n"
           " 11: 0100007F:F003 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1011 2 0000000000000000 0\n"
           " 12: 00000000000000000000000000000000:F003 00000000000000000000000000000000:0000 07 00000000:00000000 "
           "00:00000000 00000000 65534        0 1012 2 0000000000000000 0\n";
    const uint32_t lo = 0x7F000001;
    struct {
        uint16_t port;
        int rc;
        uint32_t uid;
    } cases[] = {{0x5991, 0, 0},  {0xA000, 0, 65534}, {0xB000, 0, 1000},  {0xC000, -1, 0},
                 {0xD000, -1, 0}, {0xE000, -1, 0},    {0x1234, -1, 0},    {0xF000, 0, 65534},
                 {0xF001, 0, 1001}, {0xF002, -1, 0},  {0xF003, -1, 0}};
    // A port in one row, on loopback or the wildcard in either table, yields that row's uid. A
    // port in two rows (0xC000, 0xF003) is refused even when one row is root's. A port only on
    // another address (0xD000, 0xF002), one with an unreadable uid (0xE000) and one with no row
    // (0x1234) are refused too.
    for (const auto &c : cases) {
        // Starts at 77 so a success that leaves uid unset shows up as a mismatch.
        uint32_t uid = 77;
        EXPECT_EQ(dev_mgt_udp_owner(path, lo, c.port, &uid), c.rc) << c.port;
        if (c.rc == 0) {
            EXPECT_EQ(uid, c.uid) << c.port;
        }
    }
    unlink(path);
}

// A new network namespace starts with lo down; this reads the interface flags and sets IFF_UP so
// loopback traffic works.
bool loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// A socket of an unprivileged user, made in a child: its fd is passed
// back over a socket pair, so the socket stays the child's user's.
int socket_of_nobody(int family, const sockaddr *addr, socklen_t len, bool dual_stack)
{
    // The child drops supplementary groups and gid before uid, because once the uid is no longer 0
    // it can change neither.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        int fd = -1;
        int on = 1, off = 0;
        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
            setresuid(65534, 65534, 65534) == 0)
            fd = socket(family, SOCK_DGRAM, 0);
        // SO_REUSEADDR lets the socket share a port another socket holds; with dual_stack,
        // clearing IPV6_V6ONLY makes a v6 wildcard cover v4 too.
        if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
                        (dual_stack && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) ||
                        bind(fd, addr, len) != 0))
            fd = -1;
        char c = 0;
        iovec iov = {&c, 1};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (fd >= 0) {
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof(ctl);
            cmsghdr *cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(cm), &fd, sizeof(int));
        }
        // The one data byte is sent even after a failure, but without the SCM_RIGHTS control data,
        // so the parent returns -1.
        _exit(sendmsg(sv[1], &mh, 0) == 1 ? 0 : 1);
    }
    close(sv[1]);
    char c;
    iovec iov = {&c, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    int fd = -1;
    if (recvmsg(sv[0], &mh, 0) == 1 && CMSG_FIRSTHDR(&mh))
        memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&mh)), sizeof(int));
    close(sv[0]);
    // Reaps the child; the received descriptor stays open in the parent.
    waitpid(child, nullptr, 0);
    return fd;
}

// Connects fd to the service, as a console does, sends req and waits up
// to wait_ms for an answer on fd.
bool answered(int fd, const sockaddr *to, socklen_t to_len, const bytes &req, int wait_ms, bytes *reply = nullptr)
{
    // A reply shorter than the header counts as no answer.
    if (connect(fd, to, to_len) != 0 || send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
        return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1)
        return false;
    bytes buf(MNG_UDP_MAX);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < MNG_HDR_LEN)
        return false;
    buf.resize(static_cast<size_t>(n));
    if (reply)
        *reply = buf;
    return true;
}

// Whether a datagram is waiting on fd (answers to earlier requests arrive
// before the answer to a later one).
bool pending(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only checks what is already queued.
    return poll(&p, 1, 0) == 1;
}

// In a private network namespace, the service on its real port. Each case
// sends from a port an unprivileged user holds or shares (or that another
// could share), then root's request from a connected socket of its own:
// when root's answer is in, the earlier request would have been answered
// already.
TEST(MgtSenderTest, OnlyPortsOfRootAloneAreServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The work runs in a child so the namespace and the service end with it; each exit code names
    // the failed step, and 77 means no namespace could be made.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0 || !loopback_up())
            _exit(77);
        std::string root;
        if (!vrtest::make_temp_root("vr-mgt-ns", &root))
            _exit(10);
        // The real listening port is free here because the private namespace holds no other
        // sockets.
        dev_mgt_set_port(MGT_LISTEN_PORT);
        if (dev_mgt_init() != 0 || !dev_mgt_is_running() || dev_mgt_get_port() != MGT_LISTEN_PORT)
            _exit(11);
        sockaddr_in svc{};
        svc.sin_family = AF_INET;
        svc.sin_port = htons(MGT_LISTEN_PORT);
        svc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 svc6{};
        svc6.sin6_family = AF_INET6;
        svc6.sin6_port = htons(MGT_LISTEN_PORT);
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &svc6.sin6_addr);
        const auto *to = reinterpret_cast<const sockaddr *>(&svc);
        bytes req = make_req(MNG_SERVER_INFO);
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        // Root is served only with an OK status and the full 16 + 9504 byte information reply.
        auto root_served = [&] {
            bytes reply;
            return answered(probe, to, sizeof(svc), make_req(MNG_SERVER_INFO), 3000, &reply) &&
                   status_of(reply) == MNG_STATUS_OK && reply.size() == 16 + 9504;
        };

        // An unprivileged user's own socket.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in any lets the kernel choose the unprivileged socket's port.
        int nobody = socket_of_nobody(AF_INET, reinterpret_cast<sockaddr *>(&any), sizeof(any), false);
        if (nobody < 0)
            _exit(20);
        if (sendto(nobody, req.data(), req.size(), 0, to, sizeof(svc)) != static_cast<ssize_t>(req.size()))
            _exit(21);
        if (!root_served() || pending(nobody))
            _exit(22);
        close(nobody);

        // Root's socket that is not connected to the service: any user's
        // socket could share its port and have sent in its name.
        int loose = socket(AF_INET, SOCK_DGRAM, 0);
        if (sendto(loose, req.data(), req.size(), 0, to, sizeof(svc)) != static_cast<ssize_t>(req.size()))
            _exit(23);
        if (!root_served() || pending(loose))
            _exit(24);
        close(loose);

        // Root's port shared with a dual-stack socket of the user, which
        // sends to the service's v4-mapped address.
        int mine = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(40123);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (setsockopt(mine, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
            bind(mine, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0)
            _exit(30);
        sockaddr_in6 wild{};
        wild.sin6_family = AF_INET6;
        wild.sin6_port = htons(40123);
        int squatter = socket_of_nobody(AF_INET6, reinterpret_cast<sockaddr *>(&wild), sizeof(wild), true);
        if (squatter < 0)
            _exit(31);
        if (sendto(squatter, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&svc6), sizeof(svc6)) !=
            static_cast<ssize_t>(req.size()))
            _exit(32);
        if (sendto(mine, req.data(), req.size(), 0, to, sizeof(svc)) != static_cast<ssize_t>(req.size()))
            _exit(33);
        if (!root_served() || pending(squatter) || pending(mine))
            _exit(34);
        close(squatter);
        // Once squatter is closed, mine holds port 40123 alone and is answered.
        if (!answered(mine, to, sizeof(svc), make_req(MNG_SERVER_INFO), 3000))
            _exit(35); // root's alone again
        // Each refusal is logged with the sender's address.
        if (!ring_has(LOG_RING_ERROR, "management: refused a datagram from 127.0.0.1:"))
            _exit(40);

        // A flood from one port of the user spends that port's few lookups,
        // not the budget root's next console needs.
        int flood = socket_of_nobody(AF_INET, reinterpret_cast<sockaddr *>(&any), sizeof(any), false);
        if (flood < 0)
            _exit(50);
        // Two hundred datagrams come from one unprivileged port; root's next request must still be
        // served.
        for (int i = 0; i < 200; ++i)
            (void)sendto(flood, req.data(), req.size(), 0, to, sizeof(svc));
        if (!root_served() || pending(flood))
            _exit(51);
        close(flood);
        // Stops the service before leaving; _exit skips the test framework's teardown in the
        // child.
        dev_mgt_stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

} // namespace

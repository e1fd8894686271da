// Rule operations of the controller: editing sections and device lists and
// the global action through om_rules.ini with a reload, and the listings
// as aligned text and JSON within their capacity.
#include "dev_device_ini.h"
#include "device_ops.h"
#include "dev_device_rec.h"
#include "dev_rule_ini.h"
#include "server_cmd_device.h"
#include "safe_text.h"
#include "server_cmd_rule.h"
#include "server_dev.h"
#include "server_online_db.h"
#include "server_init.h"

#include "device_fixture.h"
#include "mgt_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives the controller's rule commands against a rules file that the MgtRoot fixture writes with
// put_rules, and checks each outcome three ways: by reloading the file into a fresh buffer, by
// comparing rules_text before and after, and by reading the loaded buffer under its lock. Devices
// must be registered with add_devices (or dev_srv_device_add_new) before a rule may name them, and
// a test that reads server_get_rule_buf must hold server_rule_buf_lock while it does. The sample
// k_three uses sections 1, 2 and 4 and leaves 3 free; section 4 fills every list kind with ranges,
// groups and "all".
constexpr char k_three[] = "[global]\naction=permit\n"
                           "[1]\nprotocol=tcp\nport=22\n"
                           "[2]\nprotocol=udp\nport=53\n"
                           "[4]\nprotocol=tcp\nport=1-65535,80,8000-8080\nwhiteDev=12,g3,all\nblackDev=7,10005\n"
                           "whiteIp=10.0.0.0/8\nblackIp=192.168.1.1-192.168.1.9\nremark=lab\n";

// Lets unique_ptr release a buffer from malloc_mem_for_rule_ini through its paired
// free_mem_for_rule_ini rather than delete.
struct rule_buf_deleter {
    void operator()(st_rule_ini *p) const { free_mem_for_rule_ini(p); }
};

// Loads the rules file into a new buffer. A load failure is only a non-fatal expectation carrying
// the loader's message, so the buffer is returned either way. Inside this namespace an unqualified
// read_file means this helper, which is why the online database is read with vrtest::read_file.
std::unique_ptr<st_rule_ini, rule_buf_deleter> read_file()
{
    std::unique_ptr<st_rule_ini, rule_buf_deleter> ini(malloc_mem_for_rule_ini());
    char msg[256] = "";
    EXPECT_EQ(dev_srv_load_rules_from_db(ini.get(), msg, sizeof(msg)), 0) << msg;
    return ini;
}

// Runs the listing into a buffer of cap bytes: len goes in as the capacity and comes back as the
// length written. The checks require the length to stay within cap and a NUL right after the text.
// rc is optional; when it is null the return code is dropped. The string is trimmed to len before
// it is returned.
std::string list_text(int first, int count, int json, size_t cap = 65536, int *rc = nullptr)
{
    std::string out(cap, '\0');
    size_t len = cap;
    int r = server_cmd_rule_print_info(first, count, json, out.data(), &len);
    if (rc)
        *rc = r;
    EXPECT_LE(len, cap);
    EXPECT_EQ(out[len], '\0');
    out.resize(len);
    return out;
}

// Counts every match, overlapping ones too, because each search restarts one byte after the last
// hit: "aaa" holds "aa" twice.
int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Gives the rule tests a way to fill the device registry; the rules file and root come from
// MgtRoot.
class RuleCmdTest : public vrtest::MgtRoot {
protected:
    // Devices 1..n, waiting for registration: rules may name only devices
    // the registry holds.
    static void add_devices(int n)
    {
        char msg[256] = "";
        // Starts from the current total, so a second call adds only the missing devices:
        // add_devices(12) on an empty registry adds 12, and a later add_devices(3) adds none.
        for (int i = server_get_total_dev_nums(); i < n; ++i) {
            st_srv_client_rec rec{};
            // With no fingerprint, key or name each call leaves a device waiting for registration.
            // An ASSERT failure here returns only from this helper, not from the test.
            ASSERT_EQ(dev_srv_device_add_new(msg, sizeof(msg), nullptr, 0, nullptr, nullptr, nullptr, &rec), 0) << msg;
        }
    }
};

TEST_F(RuleCmdTest, AddTakesTheLowestFreeSectionAndReloads)
{
    // Sections 1, 2 and 4 are taken, so an add with id 0 must pick 3.
    put_rules(k_three);
    add_devices(12);
    char msg[512] = "x";
    int id = -1;
    ASSERT_EQ(server_cmd_rule_add_new(RULE_CMD_ADD, 0, &id, "tcp", "8443", "12", nullptr, nullptr, nullptr, "web", msg,
                                      sizeof(msg)),
              0)
        << msg;
    EXPECT_EQ(id, 3);
    // A loaded flag of 1 after the add shows that the command also reloaded the rules.
    EXPECT_EQ(server_rules_loaded(), 1);
    auto ini = read_file();
    // Sections are indexed by their number, so rules[3] is section [3] of the file.
    const st_rule_sec &r = ini->rules[3];
    ASSERT_TRUE(r.used);
    EXPECT_EQ(r.protocol, RULE_PROTO_TCP);
    ASSERT_EQ(r.port_cnt, 1u);
    EXPECT_EQ(r.port_start[0], 8443);
    ASSERT_EQ(r.white_dev_cnt, 1u);
    EXPECT_EQ(r.white_dev[0], 12);
    EXPECT_STREQ(r.remark, "web");
    // The loaded configuration follows the file without a restart.
    st_rule_ini *loaded = server_get_rule_buf();
    ASSERT_NE(loaded, nullptr);
    server_rule_buf_lock();
    EXPECT_TRUE(loaded->rules[3].used);
    server_rule_buf_unlock();
}

// Every refusal must return -1, give its exact message and leave the file byte for byte as it was.
TEST_F(RuleCmdTest, RefusedEditsLeaveTheFileAlone)
{
    put_rules(k_three);
    const std::string before = rules_text();
    // Builds 129 device entries, one more than a full list. No device is registered in this test,
    // so the refusal below is the whiteDev format message.
    std::string many;
    for (int i = 1; i <= 129; ++i)
        many += (i > 1 ? "," : "") + std::to_string(i);
    // Fields follow the argument order of server_cmd_rule_add_new; text is the message each case
    // expects.
    struct {
        int op, id;
        const char *proto, *port, *wdev, *bdev, *wip, *bip, *remark;
        const char *text;
    } cases[] = {
        {RULE_CMD_UPDATE, 9, "tcp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "rule id not find."},
        {RULE_CMD_ADD, 1, "tcp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "rule id is used."},
        {RULE_CMD_ADD, 5000, "tcp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "rule id error."},
        {RULE_CMD_UPDATE, -3, "tcp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "rule id error."},
        {RULE_CMD_ADD, 0, nullptr, "22", nullptr, nullptr, nullptr, nullptr, nullptr, "Must have ip-pro"},
        {RULE_CMD_UPDATE, 0, "tcp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "No rule id"},
        {7, 1, "tcp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "unknown cmd."},
        {RULE_CMD_ADD, 0, "255", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         "The value of the 'Protocol=' keyword can only be numbers from 1 to 255, or 'tcp', 'udp', 'icmp', 'all'."},
        {RULE_CMD_ADD, 0, "all", nullptr, "12", nullptr, nullptr, nullptr, nullptr,
         "When the protocol is not ‘tcp’ or ‘udp’, the whiteDev is invalid."},
        {RULE_CMD_ADD, 0, "all", nullptr, nullptr, "12", nullptr, nullptr, nullptr,
         "When the protocol is not ‘tcp’ or ‘udp’, 'blackDev' is invalid."},
        {RULE_CMD_ADD, 0, "icmp", "22", nullptr, nullptr, nullptr, nullptr, nullptr,
         "When the protocol is not ‘tcp’ or ‘udp’, the port is invalid."},
        {RULE_CMD_UPDATE, 1, nullptr, "70000", nullptr, nullptr, nullptr, nullptr, nullptr,
         "The port format is incorrect."},
        {RULE_CMD_UPDATE, 1, nullptr, nullptr, many.c_str(), nullptr, nullptr, nullptr, nullptr,
         "The whiteDev format is incorrect."},
        {RULE_CMD_UPDATE, 1, nullptr, nullptr, nullptr, "x", nullptr, nullptr, nullptr,
         "The blackDev format is incorrect."},
        {RULE_CMD_UPDATE, 1, nullptr, nullptr, nullptr, nullptr, "10.0.0.300", nullptr, nullptr,
         "The whiteIp format is incorrect."},
        {RULE_CMD_UPDATE, 1, nullptr, nullptr, nullptr, nullptr, nullptr, "1.2.3.4/33", nullptr,
         "The blackIp format is incorrect."},
        // A line break would add a key to the file.
        {RULE_CMD_UPDATE, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "a\nwhiteDev=all",
         "The remark format is incorrect."},
    };
    // The id output is preset to -1 on each pass; only the return code, the message and the file
    // are checked.
    for (const auto &c : cases) {
        char msg[512] = "";
        int id = -1;
        EXPECT_EQ(server_cmd_rule_add_new(c.op, c.id, &id, c.proto, c.port, c.wdev, c.bdev, c.wip, c.bip, c.remark,
                                          msg, sizeof(msg)),
                  -1)
            << c.text;
        EXPECT_STREQ(msg, c.text);
        EXPECT_EQ(rules_text(), before) << c.text;
    }
    // Delete without an id fails and says why.
    char msg[64] = "x";
    // A delete with id 0 is refused even though it passes no output pointer and no texts.
    EXPECT_EQ(server_cmd_rule_add_new(RULE_CMD_DELETE, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, msg, sizeof(msg)),
              -1);
    EXPECT_STREQ(msg, "No rule id");
    // A remark longer than its field is refused, never cut (a cut could
    // split a character); so is one that is not UTF-8.
    for (const std::string &remark : {std::string(62, 'r') + "é", std::string("caf\xe9")}) {
        EXPECT_EQ(server_cmd_rule_add_new(RULE_CMD_UPDATE, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, remark.c_str(), msg, sizeof(msg)),
                  -1);
        EXPECT_EQ(rules_text(), before);
    }
    EXPECT_STREQ(msg, "The remark format is incorrect.");
    // A short text area gets a terminated cut.
    char small[8];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(server_cmd_rule_add_new(RULE_CMD_UPDATE, 9, nullptr, "tcp", nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, small, sizeof(small)),
              -1);
    EXPECT_STREQ(small, "rule id");
}

TEST_F(RuleCmdTest, UpdateChangesOnlyGivenTextsAndDeleteClears)
{
    put_rules(k_three);
    char msg[512] = "";
    int id = -1;
    // "del" and "DEL" both empty their list, the white devices and the black IPs. The port text
    // replaces all three port entries with 443. Texts passed as null (black devices, white IPs,
    // remark) keep their old values: 2 entries, 1 entry and "lab".
    ASSERT_EQ(server_cmd_rule_add_new(RULE_CMD_UPDATE, 4, &id, nullptr, "443", "del", nullptr, nullptr, "DEL",
                                      nullptr, msg, sizeof(msg)),
              0)
        << msg;
    EXPECT_EQ(id, 4);
    auto ini = read_file();
    const st_rule_sec &r = ini->rules[4];
    EXPECT_EQ(r.port_cnt, 1u);
    EXPECT_EQ(r.white_dev_cnt, 0u);
    EXPECT_EQ(r.black_dev_cnt, 2u);
    EXPECT_EQ(r.white_ip_cnt, 1u);
    EXPECT_EQ(r.black_ip_cnt, 0u);
    EXPECT_STREQ(r.remark, "lab");

    // Deleting a section not in use fails, says so and writes nothing.
    const std::string before = rules_text();
    id = -1;
    EXPECT_EQ(server_cmd_rule_add_new(RULE_CMD_DELETE, 9, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, msg, sizeof(msg)),
              -1);
    EXPECT_STREQ(msg, "rule id not find.");
    // The failing delete writes 0 to the id output, over the -1 set before the call.
    EXPECT_EQ(id, 0);
    EXPECT_EQ(rules_text(), before);

    ASSERT_EQ(server_cmd_rule_add_new(RULE_CMD_DELETE, 2, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, msg, sizeof(msg)),
              0)
        << msg;
    // The delete clears section 2 alone; section 1 remains in use.
    EXPECT_EQ(id, 2);
    ini = read_file();
    EXPECT_FALSE(ini->rules[2].used);
    EXPECT_TRUE(ini->rules[1].used);
}

TEST_F(RuleCmdTest, DeviceListEntries)
{
    // Section 5 has protocol all, so device lists are refused there.
    put_rules(k_three + std::string("[5]\nprotocol=all\n"));
    add_devices(12);
    char msg[512] = "";
    // Puts 12 in section 1's whitelist first, so the duplicate case below has an entry to collide
    // with.
    ASSERT_EQ(server_cmd_rules_update_dev(1, RULE_LIST_WHITE, RULE_DEV_OP_ADD, 12, msg, sizeof(msg)), 0) << msg;
    struct {
        int id, list, op, entry;
        const char *text;
    } cases[] = {
        {1, RULE_LIST_WHITE, RULE_DEV_OP_ADD, 12, "The device ID already exists."},
        {1, RULE_LIST_BLACK, RULE_DEV_OP_DEL, 12, "The device ID not exists."},
        {1, 3, RULE_DEV_OP_ADD, 12, "type error"},
        {1, RULE_LIST_WHITE, 5, 12, "Unknown type."},
        {9, RULE_LIST_WHITE, RULE_DEV_OP_ADD, 12, "rule id not find."},
        {5, RULE_LIST_WHITE, RULE_DEV_OP_ADD, 12,
         "Only rules for TCP, UDP, and ICMP protocols support blacklists and whitelists"},
        {0, RULE_LIST_WHITE, RULE_DEV_OP_ADD, 12, "Rule ID range error."},
        {5000, RULE_LIST_WHITE, RULE_DEV_OP_ADD, 12, "Rule ID range error."},
    };
    const std::string before = rules_text();
    for (const auto &c : cases) {
        EXPECT_EQ(server_cmd_rules_update_dev(c.id, c.list, c.op, c.entry, msg, sizeof(msg)), -1) << c.text;
        EXPECT_STREQ(msg, c.text);
    }
    // The file is compared once after all the refusals; the first, successful add was written
    // before it was recorded.
    EXPECT_EQ(rules_text(), before);

    // Removal moves the later entries up.
    ASSERT_EQ(server_cmd_rules_update_dev(4, RULE_LIST_WHITE, RULE_DEV_OP_DEL, 10003, msg, sizeof(msg)), 0) << msg;
    auto ini = read_file();
    ASSERT_EQ(ini->rules[4].white_dev_cnt, 2u);
    EXPECT_EQ(ini->rules[4].white_dev[0], 12);
    EXPECT_EQ(ini->rules[4].white_dev[1], RULE_DEV_ALL);
    ASSERT_EQ(ini->rules[1].white_dev_cnt, 1u);
    EXPECT_EQ(ini->rules[1].white_dev[0], 12);

    // A full list refuses one more.
    std::string full = "[global]\naction=permit\n[1]\nprotocol=tcp\nwhiteDev=";
    for (int d = 1; d <= 128; ++d)
        full += (d > 1 ? "," : "") + std::to_string(d);
    put_rules(full + "\n");
    EXPECT_EQ(server_cmd_rules_update_dev(1, RULE_LIST_WHITE, RULE_DEV_OP_ADD, RULE_DEV_GROUP_BASE + 9, msg,
                                          sizeof(msg)),
              -1);
    EXPECT_STREQ(msg, "The rule ID contains too many device lists.");
}

TEST_F(RuleCmdTest, GlobalAction)
{
    put_rules("[global]\naction=permit\n[1]\nprotocol=tcp\nport=22\n");
    char msg[512] = "";
    // Reloads first so the loaded buffer matches the file before the action checks run.
    ASSERT_EQ(server_mng_reload(msg, sizeof(msg)), 0) << msg;
    EXPECT_EQ(server_cmd_global_action(RULE_ACTION_DENY, msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "No devices registered yet.");
    // Any action value other than permit or deny is refused.
    EXPECT_EQ(server_cmd_global_action(2, msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "unknown action.");

    // A bound device, still no permitted device or address.
    st_srv_client_rec rec{};
    ASSERT_EQ(dev_srv_device_add_new(msg, sizeof(msg), nullptr, 0, nullptr, nullptr, nullptr, &rec), 0) << msg;
    // Setting state 0 makes the device count as bound, as server_get_bind_dev_nums shows. Deny is
    // still refused, because no rule yet permits a device or an address.
    ASSERT_EQ(dev_srv_device_update_state(static_cast<int>(rec.dev_id), 0), 0);
    ASSERT_GE(server_get_bind_dev_nums(), 1);
    EXPECT_EQ(server_cmd_global_action(RULE_ACTION_DENY, msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "No allowed rules yet.");

    // The current action again writes nothing.
    struct stat st1{}, st2{};
    ASSERT_EQ(stat(rules_path().c_str(), &st1), 0);
    EXPECT_EQ(server_cmd_global_action(RULE_ACTION_PERMIT, msg, sizeof(msg)), 0);
    ASSERT_EQ(stat(rules_path().c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);

    // Once the bound device is on rule 1's whitelist, deny is accepted. Both the file and the
    // loaded buffer then show it.
    ASSERT_EQ(server_cmd_rules_update_dev(1, RULE_LIST_WHITE, RULE_DEV_OP_ADD, static_cast<int>(rec.dev_id), msg,
                                          sizeof(msg)),
              0)
        << msg;
    ASSERT_EQ(server_cmd_global_action(RULE_ACTION_DENY, msg, sizeof(msg)), 0) << msg;
    EXPECT_EQ(read_file()->action, RULE_ACTION_DENY);
    st_rule_ini *loaded = server_get_rule_buf();
    server_rule_buf_lock();
    EXPECT_EQ(loaded->action, RULE_ACTION_DENY);
    server_rule_buf_unlock();
}

TEST_F(RuleCmdTest, TextAndJsonListings)
{
    put_rules(k_three);
    int rc = -1;
    // Section 4 alone, as text. The listing opens with the default action over a line of 50 '=',
    // and each label is padded to one fixed column.
    std::string t = list_text(4, 1, 0, 65536, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(t.rfind("Default action is PERMIT\n" + std::string(50, '=') + "\n", 0), 0u) << t;
    EXPECT_NE(t.find("Rule ID                       4\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Port                          all, 80, 8000-8080\n"), std::string::npos) << t;
    EXPECT_NE(t.find("WhiteDevices                  12, g3, all\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Black Devices                 7, 10005\n"), std::string::npos) << t;
    EXPECT_NE(t.find("WhiteIPs                      10.0.0.0-10.255.255.255\n"), std::string::npos) << t;
    EXPECT_NE(t.find("BlackIPs                      192.168.1.1-192.168.1.9\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Remark                        lab\n"), std::string::npos) << t;
    // Each section ends with 50 '-' and a newline, which is the last 51 bytes of the text.
    EXPECT_EQ(t.substr(t.size() - 51), std::string(50, '-') + "\n");

    // Count 0 shows one section, from the first one at or after the id;
    // ids outside the range (negative ones too) start at 1.
    EXPECT_EQ(count_of(list_text(0, 0, 0), "Rule ID"), 1);
    // Section 3 is free, so starting from id 3 with count 0 shows section 4.
    EXPECT_EQ(count_of(list_text(3, 0, 0), "Rule ID                       4"), 1);
    EXPECT_NE(list_text(-7, 1, 0).find("Rule ID                       1\n"), std::string::npos);
    EXPECT_NE(list_text(100000, 1, 0).find("Rule ID                       1\n"), std::string::npos);
    // A count far beyond the sections in use lists only the three used ones.
    EXPECT_EQ(count_of(list_text(1, 500, 0), "Rule ID"), 3);

    // In JSON, port ranges are strings and single ports are numbers. Device ids are numbers, while
    // groups and "all" are strings.
    std::string j = list_text(4, 1, 1, 65536, &rc);
    ASSERT_EQ(rc, 0);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(j.c_str()), &cJSON_Delete);
    ASSERT_NE(doc, nullptr) << j;
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "default_action")->valuestring, "PERMIT");
    cJSON *rule = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "rules"), 0);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(rule, "RuleID")->valueint, 4);
    EXPECT_STREQ(cJSON_GetObjectItem(rule, "Protocol")->valuestring, "tcp");
    cJSON *port = cJSON_GetObjectItem(rule, "Port");
    EXPECT_STREQ(cJSON_GetArrayItem(port, 0)->valuestring, "1-65535");
    EXPECT_EQ(cJSON_GetArrayItem(port, 1)->valueint, 80);
    cJSON *wdev = cJSON_GetObjectItem(rule, "WhiteDev");
    EXPECT_EQ(cJSON_GetArrayItem(wdev, 0)->valueint, 12);
    EXPECT_STREQ(cJSON_GetArrayItem(wdev, 1)->valuestring, "g3");
    EXPECT_STREQ(cJSON_GetArrayItem(wdev, 2)->valuestring, "all");
    EXPECT_STREQ(cJSON_GetArrayItem(cJSON_GetObjectItem(rule, "BlackIP"), 0)->valuestring,
                 "192.168.1.1-192.168.1.9");
    EXPECT_STREQ(cJSON_GetObjectItem(rule, "Remark")->valuestring, "lab");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "rules"), 0), "WhiteIP") ==
                  nullptr,
              false);

    // A remark of the file that is not UTF-8, or ends cut inside a
    // character, lists as valid UTF-8.
    put_rules("[global]\naction=permit\n[1]\nprotocol=tcp\nremark=caf\xe9 " + std::string(58, 'x') + "\xc3\xa9\n");
    for (int json : {0, 1}) {
        std::string l = list_text(1, 1, json, 65536, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(safe_text_ok(l.data(), l.size(), 1), 1) << l;
        EXPECT_NE(l.find("caf? x"), std::string::npos) << l;
    }

    // A reader error is the listing's text.
    put_rules("[1]\nport=22\n");
    t = list_text(1, 1, 0, 4096, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(t.rfind("Load rule error: ", 0), 0u) << t;
}

// rule add and update take IPv6 entries beside IPv4 ones; the listings
// show them as written, text and JSON.
TEST_F(RuleCmdTest, IPv6AddressEntries)
{
    put_rules(k_three);
    char msg[512] = "";
    int id = -1;
    ASSERT_EQ(server_cmd_rule_add_new(RULE_CMD_ADD, 0, &id, "tcp", "2222", nullptr, nullptr, "fd66::2,10.9.0.2",
                                      "fd00::/8", nullptr, msg, sizeof(msg)),
              0)
        << msg;
    auto ini = read_file();
    EXPECT_EQ(ini->rules[id].white_ip_cnt, 1u);
    EXPECT_EQ(ini->rules[id].white_ip6.cnt, 1u);
    EXPECT_EQ(ini->rules[id].black_ip6.cnt, 1u);
    std::string t = list_text(id, 1, 0);
    // A single IPv4 address is shown as the range a-a, and an IPv6 host address with /128.
    EXPECT_NE(t.find("WhiteIPs                      10.9.0.2-10.9.0.2, fd66::2/128\n"), std::string::npos) << t;
    EXPECT_NE(t.find("BlackIPs                      fd00::/8\n"), std::string::npos) << t;
    std::string j = list_text(id, 1, 1);
    EXPECT_NE(j.find("\"BlackIP\":[\"fd00::/8\"]"), std::string::npos) << j;

    // Refused IPv6 texts change nothing; "del" empties both families.
    std::string before = rules_text();
    // The refused forms are a descending range, a prefix over 128, a bracketed address and a
    // triple colon. Each one gives the blackIp message.
    for (const char *bad : {"fd66::9-fd66::1", "fd66::/200", "[fd66::1]", "fd66:::2"}) {
        EXPECT_EQ(server_cmd_rule_add_new(RULE_CMD_UPDATE, id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          bad, nullptr, msg, sizeof(msg)),
                  -1)
            << bad;
        EXPECT_STREQ(msg, "The blackIp format is incorrect.") << bad;
    }
    EXPECT_EQ(rules_text(), before);
    // "del" on the whitelist empties both of its families, while the IPv6 blacklist keeps its one
    // entry.
    ASSERT_EQ(server_cmd_rule_add_new(RULE_CMD_UPDATE, id, nullptr, nullptr, nullptr, nullptr, nullptr, "del", nullptr,
                                      nullptr, msg, sizeof(msg)),
              0)
        << msg;
    ini = read_file();
    EXPECT_EQ(ini->rules[id].white_ip_cnt + ini->rules[id].white_ip6.cnt, 0u);
    EXPECT_EQ(ini->rules[id].black_ip6.cnt, 1u);
}

// Sections with full lists: a listing stops before a section that would
// not fit, the text with its reserve and the JSON whole and valid.
TEST_F(RuleCmdTest, LongListsRoundTripAndListingsStopInTime)
{
    std::string ports, devs, ips;
    // Builds 128 entries of each kind. Ports run from 1000-1001 to 1254-1255 (1000 + 2*127 =
    // 1254), devices from 1 to 128, and addresses from 10.1.i.1-10.1.i.200 for i from 0 to 127.
    for (int i = 0; i < 128; ++i) {
        ports += (i ? "," : "") + std::to_string(1000 + 2 * i) + "-" + std::to_string(1001 + 2 * i);
        devs += (i ? "," : "") + std::to_string(i + 1);
        ips += (i ? "," : "") + std::string("10.1.") + std::to_string(i) + ".1-10.1." + std::to_string(i) + ".200";
    }
    put_rules("[global]\naction=permit\n");
    // Registers devices 1 to 128 so the full device lists name only known devices.
    add_devices(128);
    char msg[512] = "";
    int id = 0;
    ASSERT_EQ(server_cmd_rule_add_new(RULE_CMD_ADD, 0, &id, "tcp", ports.c_str(), devs.c_str(), devs.c_str(),
                                      ips.c_str(), ips.c_str(), "big", msg, sizeof(msg)),
              0)
        << msg;
    ASSERT_EQ(id, 1);
    auto ini = read_file();
    const st_rule_sec &r = ini->rules[1];
    ASSERT_EQ(r.port_cnt, 128u);
    EXPECT_EQ(r.port_start[127], 1254);
    EXPECT_EQ(r.port_end[127], 1255);
    ASSERT_EQ(r.white_dev_cnt, 128u);
    EXPECT_EQ(r.black_dev[127], 128);
    ASSERT_EQ(r.black_ip_cnt, 128u);
    EXPECT_EQ(r.black_ip_end[127], (10u << 24) | (1u << 16) | (127u << 8) | 200u);
    std::string more = rules_text();
    // Appends sections 2 to 40 by hand with the same full lists, making a listing far too large
    // for the buffer.
    for (int i = 2; i <= 40; ++i)
        more += "[" + std::to_string(i) + "]\nprotocol=tcp\nport=" + ports + "\nwhiteDev=" + devs + "\nblackDev=" + devs +
                "\nwhiteIp=" + ips + "\nblackIp=" + ips + "\n";
    put_rules(more);

    // The capacity is 65507 - 16 - 4 = 65487 bytes.
    const size_t cap = 65507 - 16 - 4;
    int rc = -1;
    std::string t = list_text(1, 128, 0, cap, &rc);
    ASSERT_EQ(rc, 0);
    // Between 2 and 39 sections appear. Every section shown has its closing dash line, so none is
    // cut, and the text still ends on a dash line.
    int shown = count_of(t, "Rule ID");
    EXPECT_GT(shown, 1);
    EXPECT_LT(shown, 40);
    EXPECT_EQ(count_of(t, std::string(50, '-') + "\n"), shown);
    EXPECT_EQ(t.substr(t.size() - 51), std::string(50, '-') + "\n");

    // The JSON listing with the same cap must parse whole, hold between 2 and 39 rules, and keep
    // the first rule's 128 WhiteIP entries.
    std::string j = list_text(1, 128, 1, cap, &rc);
    ASSERT_EQ(rc, 0);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(j.c_str()), &cJSON_Delete);
    ASSERT_NE(doc, nullptr);
    int n = cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "rules"));
    EXPECT_GT(n, 1);
    EXPECT_LT(n, 40);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "rules"), 0),
                                                     "WhiteIP")),
              128);
}

// Rules name only what the registry holds: a registered (also disabled)
// or waiting device, a group, or "all" written as such. Anything else is
// refused and the file stays as it was.
TEST_F(RuleCmdTest, DeviceEntriesMustNameKnownDevices)
{
    put_rules(k_three);
    add_devices(3);
    // Devices 1 to 3 exist, and device 3 is disabled.
    ASSERT_EQ(dev_srv_device_update_state(3, 1), 0); // disabled: still registered
    const std::string before = rules_text();
    char msg[512] = "";
    struct {
        int32_t entry;
        const char *text; // null: taken
    } single[] = {
        {99, "Device 99 is not a registered or waiting device."},
        {2999, "Device 2999 is not a registered or waiting device."},
        {-1, "The device id -1 is not a device: device ids are 1..2999, groups are written gN."},
        {0, "The device id 0 is not a device: device ids are 1..2999, groups are written gN."},
        {3000, "The device id 3000 is not a device: device ids are 1..2999, groups are written gN."},
        {RULE_DEV_GROUP_BASE, "The device id 10000 is not a device: device ids are 1..2999, groups are written gN."},
        {RULE_DEV_VALUE_MAX + 1, "The device id 10129 is not a device: device ids are 1..2999, groups are written gN."},
        {2, nullptr},
        {3, nullptr},
        {RULE_DEV_GROUP_BASE + 5, nullptr},
    };
    for (const auto &c : single) {
        int rc = server_cmd_rules_update_dev(1, RULE_LIST_WHITE, RULE_DEV_OP_ADD, c.entry, msg, sizeof(msg));
        if (c.text) {
            EXPECT_EQ(rc, -1) << c.entry;
            EXPECT_STREQ(msg, c.text);
        } else {
            EXPECT_EQ(rc, 0) << c.entry << ": " << msg;
        }
    }
    auto ini = read_file();
    // Only the three taken entries are written, in the order they were added, with g5 third.
    ASSERT_EQ(ini->rules[1].white_dev_cnt, 3u);
    EXPECT_EQ(ini->rules[1].white_dev[2], RULE_DEV_GROUP_BASE + 5);

    // Resets the file, so section 1's whitelist is empty again and section 3 is free for the add
    // below.
    put_rules(k_three);
    struct {
        const char *white, *black;
        const char *text;
    } lists[] = {
        {"1,99", nullptr, "The whiteDev list names device 99, which is not a registered or waiting device."},
        {nullptr, "2,7", "The blackDev list names device 7, which is not a registered or waiting device."},
        {"3000", nullptr, "The whiteDev list holds the device id 3000: device ids are 1..2999, groups are written gN."},
        {"1,10005", nullptr,
         "The whiteDev list holds the device id 10005: device ids are 1..2999, groups are written gN."},
        {nullptr, "99999999999", "The blackDev format is incorrect."},
    };
    for (const auto &c : lists) {
        int id = 0;
        EXPECT_EQ(server_cmd_rule_add_new(RULE_CMD_UPDATE, 4, &id, nullptr, nullptr, c.white, c.black, nullptr, nullptr,
                                          nullptr, msg, sizeof(msg)),
                  -1)
            << c.text;
        EXPECT_STREQ(msg, c.text);
    }
    EXPECT_EQ(rules_text(), before);
    int id = 0;
    // The full set of accepted forms (known devices, a group and "all") goes into the free section
    // 3. "del" leaves the blacklist empty.
    ASSERT_EQ(server_cmd_rule_add_new(RULE_CMD_ADD, 0, &id, "tcp", "22", "1,2,3,g7,all", "del", nullptr, nullptr,
                                      nullptr, msg, sizeof(msg)),
              0)
        << msg;
    // A stale id a hand-written file holds can still be taken out.
    EXPECT_EQ(server_cmd_rules_update_dev(4, RULE_LIST_WHITE, RULE_DEV_OP_DEL, 12, msg, sizeof(msg)), 0) << msg;
}

// A deleted device takes its rights with it: its id leaves every rule's
// device lists in one change of the file (the engine follows), its key
// file and online record go, and the next device that registers under
// the same id is named by no rule.
TEST_F(RuleCmdTest, DeletedDeviceLosesItsRights)
{
    char msg[512] = "";
    // Registers a device with the key, fingerprint and name "pc<n>" of test machine n, and returns
    // the id it was given.
    auto add = [&](int n) {
        st_srv_client_rec rec{};
        std::string key = devtest::pub_key(n), fp = devtest::finger(n);
        EXPECT_EQ(dev_srv_device_add_new(msg, sizeof(msg), fp.c_str(), static_cast<int>(key.size()), key.c_str(),
                                         ("pc" + std::to_string(n)).c_str(), nullptr, &rec),
                  0)
            << msg;
        return static_cast<int>(rec.dev_id);
    };
    ASSERT_EQ(add(0), 1);
    ASSERT_EQ(add(1), 2);
    // Device 1 appears in both lists of section 1, alone in no section, and beside "all" in
    // section 3's blacklist.
    put_rules("[global]\naction=permit\n"
              "[1]\nprotocol=tcp\nport=22\nwhiteDev=1,2,g3\nblackDev=1\n"
              "[2]\nprotocol=tcp\nport=80\nwhiteDev=2\n"
              "[3]\nprotocol=tcp\nport=443\nblackDev=all,1\n");
    ASSERT_EQ(server_mng_reload(msg, sizeof(msg)), 0) << msg;
    std::string fp0 = devtest::finger(0);
    // Records an online time for device 1's fingerprint and writes the records to disk, so
    // online.db holds two records before the delete.
    ASSERT_EQ(server_hash_disk_update_last_online_time(fp0.c_str(), 1000), 0);
    ASSERT_EQ(server_write_finger_info_to_disk(), 0);
    const std::string online = root_ + "/device/online.db", key1 = root_ + "/device/1.ini";
    ASSERT_EQ(vrtest::read_file(online).size(), 2u * SERVER_ONLINE_REC_SIZE);
    ASSERT_EQ(access(key1.c_str(), F_OK), 0);

    ASSERT_EQ(server_cmd_device_delete(1), 0);
    auto ini = read_file();
    // Removing device 1 leaves 2 and g3 in section 1's whitelist, empties its blacklist, keeps
    // section 2 as it was, and leaves only "all" in section 3's blacklist.
    ASSERT_EQ(ini->rules[1].white_dev_cnt, 2u);
    EXPECT_EQ(ini->rules[1].white_dev[0], 2);
    EXPECT_EQ(ini->rules[1].white_dev[1], RULE_DEV_GROUP_BASE + 3);
    EXPECT_EQ(ini->rules[1].black_dev_cnt, 0u);
    ASSERT_EQ(ini->rules[2].white_dev_cnt, 1u);
    ASSERT_EQ(ini->rules[3].black_dev_cnt, 1u);
    EXPECT_EQ(ini->rules[3].black_dev[0], RULE_DEV_ALL);
    // The loaded configuration is the changed one.
    st_rule_ini *loaded = server_get_rule_buf();
    server_rule_buf_lock();
    EXPECT_EQ(loaded->rules[1].white_dev_cnt, 2u);
    server_rule_buf_unlock();
    // The delete also removes device 1's key file and its online record, and leaves id 1 with no
    // state.
    EXPECT_NE(access(key1.c_str(), F_OK), 0);
    std::string left = vrtest::read_file(online);
    ASSERT_EQ(left.size(), size_t{SERVER_ONLINE_REC_SIZE});
    EXPECT_EQ(left.find(fp0), std::string::npos);
    EXPECT_EQ(server_dev_get_state_by_id(1), SERVER_DEV_STATE_NONE);

    // Another machine registers and gets id 1: no rule names it.
    ASSERT_EQ(add(2), 1);
    ini = read_file();
    for (int id = 1; id <= 3; ++id) {
        for (uint32_t i = 0; i < ini->rules[id].white_dev_cnt; ++i)
            EXPECT_NE(ini->rules[id].white_dev[i], 1) << "rule " << id;
        for (uint32_t i = 0; i < ini->rules[id].black_dev_cnt; ++i)
            EXPECT_NE(ini->rules[id].black_dev[i], 1) << "rule " << id;
    }

    // The delete of an id nobody holds only cleans the rules.
    put_rules("[1]\nprotocol=tcp\nwhiteDev=7,2\n");
    const std::string before = rules_text();
    // Deleting an id that no section names succeeds without writing the file.
    ASSERT_EQ(server_cmd_device_delete(9), 0);
    EXPECT_EQ(rules_text(), before) << "no section named it: the file is not written";
    // Deleting an id nobody holds still removes it from the rules, leaving 2.
    ASSERT_EQ(server_cmd_device_delete(7), 0);
    ini = read_file();
    ASSERT_EQ(ini->rules[1].white_dev_cnt, 1u);
    EXPECT_EQ(ini->rules[1].white_dev[0], 2);
    // Ids outside 1 to 2999 are refused.
    EXPECT_EQ(server_cmd_device_delete(0), -1);
    EXPECT_EQ(server_cmd_device_delete(3000), -1);
}

} // namespace

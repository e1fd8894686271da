/*
 * Tests the server rule engine by loading rule images, parsed from rule-file text or filled in by
 * hand, and then checking how flows are judged. The fixture gives each test a temporary root, a
 * system record with fixed command and registration ports, and a fixed clock. It then resets the
 * rule tables and records five device ids as normal in the registry state. judge() runs the
 * device, group and address checks in the inbound filter's order, and each test compares the
 * result code, the decision-source bits and the drop bit with what its rules imply.
 */
#include "dev_path.h"
#include "dev_rule_ini.h"
#include "dev_sys.h"
#include "ip_core_flow.h"
#include "server_rule.h"
#include "zut.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// Registry states are handed to the rule engine as the registry would
// (the real registry is exercised in test_server_rule_registry); every id
// starts as "no device".

namespace {

// The control identity's port window is built from these two values: the registration port, plus
// the command port through command port + 100, for TCP only.
constexpr uint16_t k_cmd_port = 39000;
constexpr uint16_t k_reg_port = 39001;
// Returned by fixed_clock, so the refresh time recorded by a load can be compared exactly.
constexpr uint32_t k_now = 1760000000;

uint32_t fixed_clock() { return k_now; }

// Converts dotted text to a host-order address. On a parse failure the test is marked failed and 0
// is returned, because a is zero-initialised.
uint32_t ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// img.rules points into this object's own vector, so an Image must stay where it was built.
// Copying one would leave the copy's pointer aimed at the original's storage.
struct Image {
    std::vector<st_rule_sec> rules = std::vector<st_rule_sec>(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    Image() { img.rules = rules.data(); }
};

// Parses rule-file text into a fresh image.
std::unique_ptr<Image> parse(const std::string &text)
{
    // Allocated on the heap so the returned image keeps its address and its internal rules pointer
    // stays valid.
    auto im = std::make_unique<Image>();
    char msg[256] = "";
    // msg receives the parser's error text, which is printed only when the parse fails.
    EXPECT_EQ(rule_ini_parse_text(text.data(), text.size(), &im->img, msg, sizeof(msg)), 0) << msg;
    return im;
}

// The parsed image is destroyed when this returns. ASSERT_EQ here ends only this helper, not the
// calling test.
void load(const std::string &text)
{
    auto im = parse(text);
    ASSERT_EQ(server_rule_load_from_image(&im->img), 0);
}

// Builds a verified inbound flow from a remote port of 40000 to local 10.0.0.1. The remote address
// defaults to 10.0.0.5. rule_id starts at 77 so a check that resets it to 0 can be seen.
st_flow_info flow(uint64_t dev, uint8_t proto, uint16_t local_port, uint32_t remote = 0x0A000005)
{
    st_flow_info f{};
    f.local_addr = 0x0A000001;
    f.remote_addr = remote;
    f.local_port = local_port;
    f.remote_port = 40000;
    f.proto = proto;
    f.state = FLOW_ORIGIN_IN | FLOW_STATE_VERIFIED;
    f.flag = FLOW_FLAG_INBOUND;
    f.dev_id = dev;
    f.rule_id = 77;
    return f;
}

// What the inbound filter does with a verified flow.
struct Verdict {
    int result;
    uint8_t src;
    bool drop;
};

// A later level runs only when the earlier ones returned SRV_RULE_NONE. The flow is taken by
// value, so the verdict is read from this local copy after the checks change its state.
Verdict judge(st_flow_info f)
{
    int r = server_rule_check_dev_rule(&f);
    if (r == SRV_RULE_NONE)
        r = server_rule_check_grp_rule(&f);
    if (r == SRV_RULE_NONE)
        r = server_rule_check_ipv4_rule(&f);
    return {r, static_cast<uint8_t>(f.state & FLOW_SRC_MASK), (f.state & FLOW_STATE_DROP) != 0};
}

class RuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the system record must exist before its ports are set, and the clock
        // is installed before server_rule_init so a later load stamps k_now.
        ASSERT_TRUE(vrtest::make_temp_root("vr-rule", &root_));
        ASSERT_TRUE(vrtest::init_sys_record());
        dev_sys_get_info()->cmd_port = k_cmd_port;
        dev_sys_get_info()->reg_port = k_reg_port;
        zut_set_time_source(fixed_clock);
        ASSERT_EQ(server_rule_init(), 0);
        // State 0 marks a normal device. Ids not listed here keep the "no device" state.
        for (uint32_t id : {3u, 5u, 7u, 9u, 12u})
            ASSERT_EQ(server_rule_rec_dev_state(id, 0), 0);
    }
    void TearDown() override
    {
        // Clears the rule tables so the next test starts with nothing loaded. The return value is
        // not checked.
        server_rule_init();
        zut_set_time_source(nullptr);
        dev_sys_free();
        fs::remove_all(root_);
    }
    std::string root_;
};

// Sections 1 and 2 both cover TCP port 22 and differ only in their device lists. Section 3 covers
// port 443 by address only.
const char k_example[] = "[global]\naction=deny\n"
                         "[1]\nprotocol=tcp\nport=22\nwhiteDev=5\nblackDev=all\n"
                         "[2]\nprotocol=tcp\nport=22\nwhiteDev=7\n"
                         "[3]\nprotocol=tcp\nport=443\nwhiteIp=10.0.0.0/24\n";

TEST_F(RuleTest, ExampleRuleSet)
{
    EXPECT_EQ(server_rule_get_refresh_tm(), 0u) << "nothing loaded yet";
    load(k_example);
    EXPECT_EQ(server_rule_get_refresh_tm(), k_now);
    // Sections 1 and 2 each name one permitted device, and section 3 names one permitted address
    // range.
    EXPECT_EQ(server_get_white_dev_in_rules(), 2);
    EXPECT_EQ(server_get_white_ip_in_rules(), 1);

    struct Case {
        const char *what;
        uint64_t dev;
        uint16_t port;
        Verdict want;
    } cases[] = {
        {"device 5 by its own list", 5, 22, {0, FLOW_SRC_DEV, false}},
        {"device 7 by its own list", 7, 22, {0, FLOW_SRC_DEV, false}},
        {"device 9 by the all-devices list", 9, 22, {1, FLOW_SRC_DEV, true}},
        {"port 80 falls to the global action", 5, 80, {1, FLOW_SRC_GLOBAL, true}},
        {"address rule after no device decision", 5, 443, {0, FLOW_SRC_IPV4, false}},
    };
    for (const Case &c : cases) {
        Verdict v = judge(flow(c.dev, RULE_PROTO_TCP, c.port));
        EXPECT_EQ(v.result, c.want.result) << c.what;
        EXPECT_EQ(v.src, c.want.src) << c.what;
        EXPECT_EQ(v.drop, c.want.drop) << c.what;
    }
    // A device rule decides only its own protocol.
    EXPECT_EQ(judge(flow(5, RULE_PROTO_UDP, 22)).src, FLOW_SRC_GLOBAL);
}

TEST_F(RuleTest, LowerSectionWins)
{
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"[1]\nprotocol=tcp\nport=22\nwhiteDev=5\n[2]\nprotocol=tcp\nport=22\nblackDev=5\n", 0},
        {"[1]\nprotocol=tcp\nport=22\nblackDev=5\n[2]\nprotocol=tcp\nport=22\nwhiteDev=5\n", 1},
        // Within one section the permitted list comes first.
        {"[4]\nprotocol=tcp\nport=22\nwhiteDev=5\nblackDev=5\n", 0},
        // Numbers, not file order, decide.
        {"[9]\nprotocol=tcp\nport=22\nblackDev=5\n[3]\nprotocol=tcp\nport=20-30\nwhiteDev=5\n", 0},
    };
    // Each load replaces the previous one, and every case judges device 5 on TCP port 22. In the
    // last case section 3 comes after section 9 in the file but wins because its number is lower,
    // and its range 20-30 covers port 22.
    for (const Case &c : cases) {
        load(c.text);
        Verdict v = judge(flow(5, RULE_PROTO_TCP, 22));
        EXPECT_EQ(v.result, c.want) << c.text;
        EXPECT_EQ(v.src, FLOW_SRC_DEV) << c.text;
    }
}

TEST_F(RuleTest, ProtocolAllGivesAddressRulesOnly)
{
    // The reader refuses device lists under protocol all; an image built
    // elsewhere may still carry them.
    Image im;
    st_rule_sec &s = im.rules[1];
    s.used = 1;
    s.id = 1;
    s.protocol = RULE_PROTO_ALL;
    s.white_dev_cnt = 1;
    s.white_dev[0] = 3;
    s.black_ip_cnt = 1;
    s.black_ip_start[0] = ip("192.168.1.0");
    s.black_ip_end[0] = ip("192.168.1.255");
    ASSERT_EQ(server_rule_load_from_image(&im.img), 0);

    Verdict v = judge(flow(3, RULE_PROTO_TCP, 22));
    EXPECT_EQ(v.src, FLOW_SRC_GLOBAL) << "no device rule for device 3";
    // No global action was recorded in this test, so the fallback result is 0, which is permit.
    EXPECT_EQ(v.result, 0);
    v = judge(flow(3, RULE_PROTO_TCP, 22, ip("192.168.1.7")));
    EXPECT_EQ(v.src, FLOW_SRC_IPV4);
    EXPECT_EQ(v.result, 1);
}

TEST_F(RuleTest, AddressRuleRanges)
{
    load("[global]\naction=deny\n"
         "[1]\nprotocol=all\nwhiteIp=10.0.0.1-10.0.0.9\n"
         "[2]\nprotocol=icmp\nwhiteIp=10.1.0.0/16\n"
         "[3]\nprotocol=udp\nport=53,5000-5010\nwhiteIp=10.2.0.1\n"
         "[4]\nprotocol=tcp\nwhiteIp=10.3.0.1\n"
         "[5]\nprotocol=47\nblackIp=10.0.0.5\nwhiteIp=10.4.0.0/30\n");
    struct Case {
        const char *remote;
        uint8_t proto;
        uint16_t port;
        int want;
        uint8_t src;
    } cases[] = {
        {"10.0.0.1", 1, 0, 0, FLOW_SRC_IPV4},      // protocol all: ICMP
        {"10.0.0.9", 17, 65535, 0, FLOW_SRC_IPV4}, // protocol all: UDP, any port
        {"10.0.0.5", 47, 0, 0, FLOW_SRC_IPV4},     // section 1 comes before the denial
        {"10.0.0.0", 1, 0, 1, FLOW_SRC_GLOBAL},    // just below the range
        {"10.0.0.10", 6, 80, 1, FLOW_SRC_GLOBAL},  // just above
        {"10.1.200.3", 1, 0, 0, FLOW_SRC_IPV4},    // protocol icmp: ICMP only
        {"10.1.200.3", 6, 0, 1, FLOW_SRC_GLOBAL},
        {"10.1.200.3", 17, 0, 1, FLOW_SRC_GLOBAL},
        {"10.2.0.1", 17, 53, 0, FLOW_SRC_IPV4}, // one rule per port range
        {"10.2.0.1", 17, 5010, 0, FLOW_SRC_IPV4},
        {"10.2.0.1", 17, 5011, 1, FLOW_SRC_GLOBAL},
        {"10.2.0.1", 6, 53, 1, FLOW_SRC_GLOBAL},
        {"10.3.0.1", 6, 22, 1, FLOW_SRC_GLOBAL}, // tcp without ports adds nothing
        {"10.4.0.3", 47, 0, 0, FLOW_SRC_IPV4},
        {"10.4.0.3", 48, 0, 1, FLOW_SRC_GLOBAL},
    };
    for (const Case &c : cases) {
        // Unverified flows reach the address rules directly.
        st_flow_info f = flow(0, c.proto, c.port, ip(c.remote));
        // Only the origin bits are left, clearing the verified bit. The checks below confirm that
        // the source and drop bits are written while the origin bits are kept.
        f.state = FLOW_ORIGIN_IN;
        int r = server_rule_check_ipv4_rule(&f);
        EXPECT_EQ(r, c.want) << c.remote << " proto " << int(c.proto) << " port " << c.port;
        EXPECT_EQ(f.state & FLOW_SRC_MASK, c.src) << c.remote << " proto " << int(c.proto);
        EXPECT_EQ((f.state & FLOW_STATE_DROP) != 0, c.want == 1);
        EXPECT_EQ(f.state & FLOW_ORIGIN_MASK, FLOW_ORIGIN_IN) << "origin bits untouched";
    }
}

TEST_F(RuleTest, GlobalAction)
{
    struct Case {
        uint32_t action;
        uint32_t recorded;
    } cases[] = {{0, 0}, {1, 1}, {5, 0}, {0xFFFFFFFF, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(server_rule_rec_global_action(c.action), 0);
        EXPECT_EQ(server_rule_get_global_action(), c.recorded);
        st_flow_info f = flow(0, 6, 22);
        // Stale drop and group-source bits are set first, so the check must overwrite the source
        // with GLOBAL and clear the drop bit when permitting.
        f.state |= FLOW_STATE_DROP | FLOW_SRC_GROUP;
        EXPECT_EQ(server_rule_check_ipv4_rule(&f), static_cast<int>(c.recorded)) << c.action;
        EXPECT_EQ(f.state & FLOW_SRC_MASK, FLOW_SRC_GLOBAL);
        EXPECT_EQ((f.state & FLOW_STATE_DROP) != 0, c.recorded == 1) << "drop bit follows";
    }
}

TEST_F(RuleTest, Groups)
{
    struct Case {
        uint32_t dev;
        uint32_t group;
        int want;
    } recs[] = {
        {12, 128, 0}, {7, 5, 0}, {5, 0, 0}, {2999, 1, 0},
        {12, 129, -1}, {3000, 1, -1}, {0xFFFFFFFF, 1, -1},
    };
    for (const Case &c : recs)
        EXPECT_EQ(server_rule_rec_grp_id(c.dev, c.group), c.want) << c.dev << "@" << c.group;
    EXPECT_EQ(server_rule_get_grp_id(12), 128) << "a refused record leaves the group";

    // Device 12 is in group 128, device 7 is in group 5, and device 5 has no group. Section 2
    // blocks group 128 for ICMP.
    load("[1]\nprotocol=tcp\nport=22\nwhiteDev=g128\nblackDev=g5\n"
         "[2]\nprotocol=icmp\nblackDev=g128\n");
    struct Check {
        uint64_t dev;
        uint8_t proto;
        uint16_t port;
        Verdict want;
    } checks[] = {
        {12, 6, 22, {0, FLOW_SRC_GROUP, false}},
        {7, 6, 22, {1, FLOW_SRC_GROUP, true}},
        {5, 6, 22, {0, FLOW_SRC_GLOBAL, false}}, // no group: list 0 is empty
        {12, 6, 23, {0, FLOW_SRC_GLOBAL, false}},
        {12, 1, 0, {1, FLOW_SRC_GROUP, true}}, // icmp group entries become group rules
    };
    for (const Check &c : checks) {
        Verdict v = judge(flow(c.dev, c.proto, c.port));
        EXPECT_EQ(v.result, c.want.result) << c.dev;
        EXPECT_EQ(v.src, c.want.src) << c.dev;
        EXPECT_EQ(v.drop, c.want.drop) << c.dev;
    }

    // add_grp_rule refuses group 0 and group 129, accepts group 128, and refuses action 2.
    st_srv_grp_rule g{0, 6, 0, 1, 65535};
    EXPECT_EQ(server_rule_add_grp_rule(&g), -1) << "group 0 is no group";
    g.group = 129;
    EXPECT_EQ(server_rule_add_grp_rule(&g), -1);
    g.group = 128;
    EXPECT_EQ(server_rule_add_grp_rule(&g), 0);
    g.action = 2;
    EXPECT_EQ(server_rule_add_grp_rule(&g), -1);
}

TEST_F(RuleTest, RegistryStateGatesDeviceAndGroupRules)
{
    // Device 7 is put in group 3 so that section 2's group deny could apply to it if the device
    // level gave no decision.
    ASSERT_EQ(server_rule_rec_grp_id(7, 3), 0);
    load("[1]\nprotocol=tcp\nport=22\nwhiteDev=7\nblackDev=all\n"
         "[2]\nprotocol=tcp\nport=22\nblackDev=g3\n");
    struct Case {
        const char *what;
        uint64_t dev;
        int state;
        Verdict want;
    } cases[] = {
        {"normal", 7, 0, {0, FLOW_SRC_DEV, false}},
        // Nor its group's: a disabled device has no rights left.
        {"disabled loses its group rules too", 7, 1, {0, FLOW_SRC_DEV_OFF, false}},
        // The registry records no group for a waiting device: neither
        // its own nor its group's rules apply, and the decision says that
        // its token counted for nothing.
        {"waiting, as the registry leaves it", 7, 2, {0, FLOW_SRC_DEV_OFF, false}},
        {"unused slot gets no all-devices rule", 9, 3, {0, FLOW_SRC_DEV_OFF, false}},
        {"normal device without own list", 9, 0, {1, FLOW_SRC_DEV, true}},
    };
    // Recorded states carry from one case to the next. Device 9 is set to 3 and then back to 0,
    // and in its last case blackDev=all denies it.
    for (const Case &c : cases) {
        ASSERT_EQ(server_rule_rec_dev_state(static_cast<uint32_t>(c.dev), c.state), 0);
        // Mirrors the registry, which leaves a waiting device (state 2) with no group. Every other
        // case restores group 3.
        ASSERT_EQ(server_rule_rec_grp_id(7, c.state == 2 ? 0 : 3), 0);
        Verdict v = judge(flow(c.dev, 6, 22));
        EXPECT_EQ(v.result, c.want.result) << c.what;
        EXPECT_EQ(v.src, c.want.src) << c.what;
    }
}

TEST_F(RuleTest, IdsAboveTheTablesGetNoDecision)
{
    ASSERT_EQ(server_rule_rec_grp_id(5, 2), 0);
    load("[1]\nprotocol=tcp\nport=22\nwhiteDev=5,all\n[2]\nprotocol=tcp\nport=22\nwhiteDev=g2\n");
    // The low 32 bits of the last one name device 5.
    for (uint64_t id : {3000ull, 9999ull, 0xFFFFFFFEull, 0x100000005ull}) {
        st_flow_info f = flow(id, 6, 22);
        const uint8_t before = f.state;
        EXPECT_EQ(server_rule_check_dev_rule(&f), SRV_RULE_NONE) << id;
        EXPECT_EQ(server_rule_check_grp_rule(&f), SRV_RULE_NONE) << id;
        EXPECT_EQ(f.state, before) << id;
    }
    // An unverified flow (device 0) reaches neither level.
    st_flow_info f = flow(0, 6, 22);
    EXPECT_EQ(server_rule_check_dev_rule(&f), SRV_RULE_NONE);
    EXPECT_EQ(server_rule_check_grp_rule(&f), SRV_RULE_NONE);

    // The device rule table refuses id 3000 and accepts 2999, the same bound as the group records.
    st_srv_dev_rule d{3000, 6, 0, 1, 65535};
    EXPECT_EQ(server_rule_add_dev_rule(&d), -1);
    d.dev_id = 2999;
    EXPECT_EQ(server_rule_add_dev_rule(&d), 0);
}

TEST_F(RuleTest, ControlIdentityOnlyInsideItsPortWindow)
{
    // Every TCP port is covered by blackDev=all under a global deny. Any permit below can
    // therefore come only from the control identity's port window.
    load("[global]\naction=deny\n[1]\nprotocol=tcp\nport=1-65535\nblackDev=all\n");
    struct Case {
        uint8_t proto;
        uint16_t port;
        bool permitted;
    } cases[] = {
        {6, k_reg_port, true},
        {6, k_cmd_port, true},
        {6, k_cmd_port + 2, true},
        {6, k_cmd_port + 100, true},
        {6, k_cmd_port + 101, false},
        {6, k_cmd_port - 1, false},
        {6, 22, false},
        {17, k_cmd_port, false},
        {17, k_reg_port, false},
        {1, 0, false},
    };
    for (const Case &c : cases) {
        st_flow_info f = flow(SRV_CTRL_DEV_ID, c.proto, c.port);
        // The drop bit is set beforehand so the test can see a permitted control flow clear it.
        // rule_id is reset from 77 to 0.
        f.state |= FLOW_STATE_DROP;
        int r = server_rule_check_dev_rule(&f);
        if (c.permitted) {
            EXPECT_EQ(r, 0) << c.port;
            EXPECT_EQ(f.state & FLOW_SRC_MASK, FLOW_SRC_CTRL);
            EXPECT_EQ(f.state & FLOW_STATE_DROP, 0);
            EXPECT_EQ(f.rule_id, 0);
        } else {
            EXPECT_EQ(r, SRV_RULE_NONE) << int(c.proto) << "/" << c.port;
            // Outside the window the control identity is not treated as a device, so section 1 is
            // skipped and the global deny decides.
            Verdict v = judge(flow(SRV_CTRL_DEV_ID, c.proto, c.port));
            EXPECT_EQ(v.src, FLOW_SRC_GLOBAL) << "the all-devices list does not apply";
            EXPECT_EQ(v.result, 1);
        }
    }
    EXPECT_EQ(server_rule_get_rdns_dev_id(), SRV_CTRL_DEV_ID);

    // Before the configuration is in the record no port is the controller's.
    dev_sys_get_info()->cmd_port = 0;
    dev_sys_get_info()->reg_port = 0;
    for (uint16_t port : {0, 22, 80, 100}) {
        st_flow_info f = flow(SRV_CTRL_DEV_ID, 6, port);
        EXPECT_EQ(server_rule_check_dev_rule(&f), SRV_RULE_NONE) << port;
    }
}

TEST_F(RuleTest, ReloadReplacesEveryTable)
{
    ASSERT_EQ(server_rule_rec_grp_id(7, 4), 0);
    load("[global]\naction=deny\n[1]\nprotocol=tcp\nport=22\nwhiteDev=5,g4\nwhiteIp=10.9.0.1\n");
    EXPECT_EQ(judge(flow(5, 6, 22)).result, 0);
    EXPECT_EQ(judge(flow(7, 6, 22)).result, 0);
    EXPECT_EQ(judge(flow(0, 6, 22, ip("10.9.0.1"))).result, 0);

    // The second set shares nothing with the first. Devices 5 and 7 and the address all fall to
    // the new global permit, and the address count drops to 0.
    load("[global]\naction=permit\n[1]\nprotocol=udp\nport=53\nwhiteDev=9\n");
    for (uint64_t dev : {5ull, 7ull}) {
        Verdict v = judge(flow(dev, 6, 22));
        EXPECT_EQ(v.src, FLOW_SRC_GLOBAL) << dev;
        EXPECT_EQ(v.result, 0);
    }
    EXPECT_EQ(judge(flow(0, 6, 22, ip("10.9.0.1"))).src, FLOW_SRC_GLOBAL);
    EXPECT_EQ(server_get_white_ip_in_rules(), 0);
    // A null image is refused with -1.
    EXPECT_EQ(server_rule_load_from_image(nullptr), -1);
}

TEST_F(RuleTest, EntriesPastTheCountAreIgnored)
{
    // Only the counted entries of each list are loaded, and zero entries are
    // skipped.
    Image im;
    // Entry 0 of the port list is a zero start and is skipped even though it spans 0-65535, so
    // port 1 gets no rule. Entry 2 (port 80) and device 7 lie past their counts.
    st_rule_sec &s = im.rules[2];
    s.used = 1;
    s.id = 2;
    s.protocol = RULE_PROTO_TCP;
    s.port_cnt = 2;
    s.port_start[0] = 0; // skipped
    s.port_end[0] = 65535;
    s.port_start[1] = 22;
    s.port_end[1] = 22;
    s.port_start[2] = 80; // past the count
    s.port_end[2] = 80;
    s.white_dev_cnt = 2;
    s.white_dev[0] = 0;
    s.white_dev[1] = 5;
    s.white_dev[2] = 7;
    ASSERT_EQ(server_rule_load_from_image(&im.img), 0);
    EXPECT_EQ(judge(flow(5, 6, 22)).src, FLOW_SRC_DEV);
    EXPECT_EQ(judge(flow(5, 6, 80)).src, FLOW_SRC_GLOBAL);
    EXPECT_EQ(judge(flow(5, 6, 1)).src, FLOW_SRC_GLOBAL);
    EXPECT_EQ(judge(flow(7, 6, 22)).src, FLOW_SRC_GLOBAL);
}

TEST_F(RuleTest, ChecksDuringReloadsSeeOneWholeTable)
{
    // Set A permits device 5 on 22, set B denies it: a check sees one or the
    // other, never an empty or half-built table.
    auto a = parse("[1]\nprotocol=tcp\nport=22\nwhiteDev=5\n");
    auto b = parse("[1]\nprotocol=tcp\nport=22\nblackDev=5\n");
    ASSERT_EQ(server_rule_load_from_image(&a->img), 0);
    std::atomic<bool> stop{false};
    // Loads alternate 300 times, starting with set B, while the main thread checks until stop is
    // set. The counter is atomic because both threads use it.
    std::thread loader([&] {
        for (int i = 0; i < 300; ++i)
            server_rule_load_from_image(i % 2 ? &a->img : &b->img);
        stop = true;
    });
    int bad = 0;
    while (!stop) {
        st_flow_info f = flow(5, 6, 22);
        int r = server_rule_check_dev_rule(&f);
        if (r != 0 && r != 1)
            ++bad;
    }
    loader.join();
    EXPECT_EQ(bad, 0);
}

} // namespace

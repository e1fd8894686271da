// The rule checks against the real device registry: device states and
// groups come from the device table, as on a running controller.
#include "device_fixture.h"
#include "dev_rule_ini.h"
#include "ip_core_flow.h"
#include "server_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using devtest::Image;

struct RuleImage {
    std::vector<st_rule_sec> rules = std::vector<st_rule_sec>(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    RuleImage() { img.rules = rules.data(); }
};

struct Verdict {
    int result;
    uint8_t src;
};

// The inbound filter's order for a flow with a verified token.
Verdict judge(uint64_t dev, uint16_t port)
{
    st_flow_info f{};
    f.remote_addr = 0x0A000005;
    f.local_port = port;
    f.proto = RULE_PROTO_TCP;
    f.dev_id = dev;
    f.state = FLOW_ORIGIN_IN | FLOW_STATE_VERIFIED;
    int r = server_rule_check_dev_rule(&f);
    if (r == SRV_RULE_NONE)
        r = server_rule_check_grp_rule(&f);
    if (r == SRV_RULE_NONE)
        r = server_rule_check_ipv4_rule(&f);
    return {r, static_cast<uint8_t>(f.state & FLOW_SRC_MASK)};
}

class RuleRegistryTest : public devtest::DeviceTree {
protected:
    void SetUp() override
    {
        DeviceTree::SetUp();
        ASSERT_EQ(server_rule_init(), 0);
    }
    void TearDown() override
    {
        server_rule_init();
        DeviceTree::TearDown();
    }
};

TEST_F(RuleRegistryTest, StatesAndGroupsFromTheDeviceTable)
{
    Image img;
    // Groups are the device table's (the operator's); names are text.
    img.set(5, devtest::finger(5), devtest::pub_key(0), "pc5@3");
    img.set(7, devtest::finger(7), devtest::pub_key(1), "lab").group = 3;
    img.set(8, devtest::finger(8), devtest::pub_key(2), "lab8", "AbC2", 1).group = 3; // disabled
    img.set(9, "", "", "wait", "AbC3", 2).group = 3;                                  // waiting for registration
    img.set(11, devtest::finger(11), devtest::pub_key(3), "gone").used = DEV_CLIENT_DELETED;
    img[11].group = 3;
    img.set(13, devtest::finger(13), devtest::pub_key(0), "x").group = 128;
    ASSERT_EQ(server_load_finger_ini_to_hash(&img.list), 0);
    ASSERT_EQ(server_dev_get_state_by_id(8), 1);
    ASSERT_EQ(server_dev_get_state_by_id(11), 3);
    ASSERT_EQ(server_dev_get_state_by_id(12), 3);

    std::string text = "[global]\naction=deny\n"
                       "[1]\nprotocol=tcp\nport=22\nwhiteDev=all\n"
                       "[2]\nprotocol=tcp\nport=22\nblackDev=g3\n"
                       "[3]\nprotocol=tcp\nport=80\nwhiteDev=g128\n";
    RuleImage rules;
    char msg[256] = "";
    ASSERT_EQ(rule_ini_parse_text(text.data(), text.size(), &rules.img, msg, sizeof(msg)), 0) << msg;
    ASSERT_EQ(server_rule_load_from_image(&rules.img), 0);

    struct Case {
        const char *what;
        uint64_t dev;
        uint16_t port;
        Verdict want;
    } cases[] = {
        {"normal device: all-devices list", 5, 22, {0, FLOW_SRC_DEV}},
        {"normal device in group 3: device level first", 7, 22, {0, FLOW_SRC_DEV}},
        {"disabled device: its group rules no longer apply", 8, 22, {1, FLOW_SRC_DEV_OFF}},
        // A token of a device without rights counts for nothing; the
        // decision says so (not an unknown address).
        {"waiting device: neither level", 9, 22, {1, FLOW_SRC_DEV_OFF}},
        {"deleted slot: neither level", 11, 22, {1, FLOW_SRC_DEV_OFF}},
        {"never registered", 12, 22, {1, FLOW_SRC_DEV_OFF}},
        {"id whose low bits name device 5", 0x100000005ull, 22, {1, FLOW_SRC_GLOBAL}},
        {"group 128 reaches its rules", 13, 80, {0, FLOW_SRC_GROUP}},
        {"no rule for the port", 5, 80, {1, FLOW_SRC_GLOBAL}},
    };
    for (const Case &c : cases) {
        Verdict v = judge(c.dev, c.port);
        EXPECT_EQ(v.result, c.want.result) << c.what;
        EXPECT_EQ(v.src, c.want.src) << c.what;
    }

    // Deleting device 7 takes it out of both levels at the next reload.
    img[7].used = DEV_CLIENT_DELETED;
    ASSERT_EQ(server_load_finger_ini_to_hash(&img.list), 0);
    Verdict v = judge(7, 22);
    EXPECT_EQ(v.src, FLOW_SRC_DEV_OFF);
}

} // namespace

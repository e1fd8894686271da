// Tokens made by the agent side (its copy of a center's pool) checked by
// the controller side (the controller's own pool and rule engine).
#include "dev_log.h"
#include "agent_token_store.h"
#include "dev_path.h"
#include "dev_sys.h"
#include "ip_core_flow.h"
#include "key_pool_entry.h"
#include "pkt_builder.h"
#include "server_key_pool.h"
#include "spa_replay.h"
#include "spa_token.h"
#include "zut.h"
#include "zut_keys.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using pkt::bytes;
namespace fs = std::filesystem;

constexpr uint32_t k_t0 = 1760000000;
constexpr int k_center = 1;
constexpr uint32_t k_dev = 5;
constexpr uint32_t k_other = 7;
const char k_finger[] = "0123456789abcdef0123456789abcdef";
const char k_other_finger[] = "fedcba9876543210fedcba9876543210";
const uint32_t k_agent = pkt::ip(10, 0, 0, 2);
const uint32_t k_ctrl_addr = pkt::ip(10, 0, 0, 1);

// Fake clock value read by test_clock; SetUp resets it to k_t0 and installs test_clock as the time
// source, TearDown removes it with nullptr, and tests move it forward before a pool update to make
// keys refresh.
std::atomic<uint32_t> g_now{k_t0};
uint32_t test_clock()
{
    return g_now.load();
}

class SpaCheck : public ::testing::Test {
protected:
    // The clock is installed before the controller's key pool is built, so that pool and every
    // later update read g_now; the controller side (keys, replay table, both enrolled devices) is
    // ready before the agent is initialised and given k_dev's pool and its own id, and weak trust
    // starts off.
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-spa-check", &root_));
        ASSERT_TRUE(vrtest::init_sys_record());
        zut_keys_reset();
        g_now = k_t0;
        zut_set_time_source(test_clock);
        dev_log_limit_reset();
        ASSERT_EQ(server_rule_key_init(), 0);
        ASSERT_EQ(spa_replay_init(0), 0);
        ASSERT_EQ(server_rule_key_pool_update(), 0);
        ASSERT_EQ(server_rule_key_set_device(k_dev, k_finger), 0);
        ASSERT_EQ(server_rule_key_set_device(k_other, k_other_finger), 0);
        ASSERT_EQ(cli_init(), 0);
        hand_pool_to_agent();
        ASSERT_EQ(cli_set_my_dev_id(k_dev, k_center), 0);
        ip_core_set_weak_trust(0);
    }
    void TearDown() override
    {
        ip_core_set_weak_trust(0);
        cli_release();
        zut_set_time_source(nullptr);
        dev_sys_free();
        fs::remove_all(root_);
    }
    // What the online channel does: the pool of the agent's device into
    // the agent.
    void hand_pool_to_agent()
    {
        // The pool the agent gets is the one derived for k_dev with k_finger; tests call this
        // again after a refresh so the agent makes tokens with the new keys.
        std::vector<uint8_t> pool(KEY_POOL_SIZE);
        ASSERT_EQ(server_rule_key_get_dev_key_buf(k_dev, k_finger, pool.data(), pool.size()), 0);
        ASSERT_EQ(cli_update_key_pool_from(k_center, pool.data(), pool.size()), 0);
    }
    std::string root_;
};

// The agent's rewritten SYN (key index forced when index is non-zero; a
// token naming device as when it is non-zero, made with the agent's keys,
// which is what a device that wants another's rights can do).
bytes agent_syn(uint32_t seq, bool ctrl = false, int index = 0, uint8_t flags = pkt::SYN, uint32_t as = 0,
                uint16_t sport = 40000)
{
    // Plain SYN to port 22 with SYN options; shorter headers have no room for the token option.
    bytes syn = pkt::tcp(k_agent, k_ctrl_addr, sport, 22, flags, seq, pkt::syn_options());
    st_spa_auth_info rec{};
    // With a 20-byte IPv4 header, bytes 24 to 27 are the TCP sequence number, so the token's nonce
    // is the sequence number and changing it later breaks the token.
    memcpy(rec.nonce, syn.data() + 24, 4);
    rec.ctrl = ctrl ? 1 : 0;
    rec.dev_id = ctrl ? FLOW_DEV_CONTROL : cli_get_my_dev_id(k_center);
    rec.center = ctrl ? 0 : k_center;
    EXPECT_EQ(cli_get_auth_info(&rec), 0);
    // Only when an index or an identity is forced is the hash recomputed, with the agent's current
    // key for that index, so the token stays well formed while naming a device or slot the agent
    // chose.
    if (index || as) {
        if (index)
            rec.key_index = static_cast<uint8_t>(index);
        if (as)
            rec.dev_id = as;
        uint8_t key[24];
        // In: room in key; out: the key length written.
        int len = sizeof(key);
        EXPECT_EQ(cli_get_cur_token_key(rec.key_index, k_center, key, &len), 0);
        rec.hash = spa_token_hash(rec.dev_id, key, rec.nonce);
    }
    bytes out(2048);
    size_t out_len = 0;
    EXPECT_EQ(build_tcp_spa_in_opt_v5(syn.data(), syn.size(), &rec, out.data(), out.size(), &out_len), 0);
    // The builder writes the rewritten packet into out and reports its length, so out is cut to
    // that size.
    out.resize(out_len);
    return out;
}

// Builds the flow key from the packet, then checks the token in the bytes after the 20-byte IP
// header; dev receives the device the token names.
int check(const bytes &p, uint64_t *dev)
{
    st_flow_info rec{};
    EXPECT_EQ(ip_core_make_key(p.data(), p.size(), 1, &rec), 0);
    return check_spa_by_opt_v5(&rec, p.data() + 20, p.size() - 20, dev);
}

TEST_F(SpaCheck, AgentTcpTokensOnTheController)
{
    bytes valid = agent_syn(0x01020304);
    bytes bad_index = valid;
    bad_index[63] = 200; // key index byte of the option
    bytes bad_hash = valid;
    bad_hash[75] ^= 1;
    bytes bad_seq = valid;
    // Byte 27 is the low byte of the sequence number, which is the nonce.
    bad_seq[27] ^= 1;
    bytes no_magic = valid;
    no_magic[62] = 0;
    // No SYN options, so no token option.
    bytes short_hdr = pkt::tcp(k_agent, k_ctrl_addr, 40000, 22, pkt::SYN, 1);
    struct Case {
        const char *name;
        bytes p;
        int rc;
        uint64_t dev;
    } cases[] = {
        {"valid", valid, 0, k_dev},
        {"sequence number 0", agent_syn(0), 0, k_dev},
        {"control identity", agent_syn(7, true), 0, FLOW_DEV_CONTROL},
        {"key index 200", bad_index, -1, 0},
        {"hash changed", bad_hash, -1, 0},
        {"sequence number changed", bad_seq, -1, 0},
        {"magic 0", no_magic, -1, 0},
        {"no options", short_hdr, -1, 0},
    };
    for (const auto &c : cases) {
        // dev starts at 99 so each case shows the check writes it: the device on success, 0 on
        // refusal.
        uint64_t dev = 99;
        EXPECT_EQ(check(c.p, &dev), c.rc) << c.name;
        EXPECT_EQ(dev, c.dev) << c.name;
    }
    // Captured bytes end inside the option: no token.
    uint64_t dev = 99;
    st_flow_info rec{};
    ip_core_make_key(valid.data(), valid.size(), 1, &rec);
    // One byte short of the packet, then only 12 bytes, then no flow: each is refused.
    EXPECT_EQ(check_spa_by_opt_v5(&rec, valid.data() + 20, valid.size() - 21, &dev), -1);
    EXPECT_EQ(check_spa_by_opt_v5(&rec, valid.data() + 20, 12, &dev), -1);
    EXPECT_EQ(check_spa_by_opt_v5(nullptr, valid.data() + 20, 56, &dev), -1);
}

// A device's pool makes tokens for its own id and fingerprint only.
TEST_F(SpaCheck, EachDeviceHasItsOwnKeys)
{
    uint64_t dev = 0;
    EXPECT_EQ(check(agent_syn(21), &dev), 0);
    EXPECT_EQ(dev, k_dev);
    // Its pool is not the controller's and not another device's.
    std::vector<uint8_t> other(KEY_POOL_SIZE), mine(KEY_POOL_SIZE);
    // Slot 9 of the agent's pool is compared with the controller's own key for slot 9 and with
    // slot 9 of k_other's pool; both must differ.
    ASSERT_EQ(server_rule_key_get_id_key_buf(k_other, other.data(), other.size()), 0);
    ASSERT_EQ(cli_copy_key_pool(k_center, mine.data(), mine.size()), 0);
    uint8_t raw[24], prev[24];
    int len = 0;
    ASSERT_EQ(server_rule_key_get_token(9, raw, prev, &len), 0);
    st_key_pool_entry a{}, b{};
    ASSERT_EQ(key_pool_entry_parse(mine.data(), mine.size(), 9, &a), 0);
    ASSERT_EQ(key_pool_entry_parse(other.data(), other.size(), 9, &b), 0);
    EXPECT_NE(memcmp(a.key, raw, 24), 0);
    EXPECT_NE(memcmp(a.key, b.key, 24), 0);
    // Slot 0 of the agent's pool equals the control key.
    ASSERT_EQ(key_pool_entry_parse(mine.data(), mine.size(), 0, &a), 0);
    EXPECT_EQ(memcmp(a.key, zut_keys_get()->control_key, 24), 0) << "slot 0 is the control key for all";

    struct Case {
        const char *what;
        uint32_t as;
    } others[] = {{"another enrolled device", k_other}, {"an id without a device", 2}, {"the highest id", 2999}};
    for (const Case &c : others) {
        dev = 99;
        // Tokens made with k_dev's keys but naming another id are refused and leave dev at 0.
        EXPECT_EQ(check(agent_syn(22, false, 0, pkt::SYN, c.as), &dev), -1) << c.what;
        EXPECT_EQ(dev, 0u) << c.what;
    }
    // The control identity's tokens stay as they are.
    EXPECT_EQ(check(agent_syn(23, true), &dev), 0);
    EXPECT_EQ(dev, FLOW_DEV_CONTROL);

    // The id given to another device (a new fingerprint): the old pool's
    // tokens are refused; deleted: refused.
    ASSERT_EQ(server_rule_key_set_device(k_dev, k_other_finger), 0);
    EXPECT_EQ(check(agent_syn(24), &dev), -1) << "id passed to another device";
    ASSERT_EQ(server_rule_key_set_device(k_dev, k_finger), 0);
    EXPECT_EQ(check(agent_syn(25), &dev), 0) << "the device itself again";
    ASSERT_EQ(server_rule_key_set_device(k_dev, nullptr), 0);
    EXPECT_EQ(check(agent_syn(26), &dev), -1) << "deleted";
    EXPECT_EQ(check(agent_syn(27, true), &dev), 0) << "control identity";

    // A refresh derives the new keys for every device with keys.
    ASSERT_EQ(server_rule_key_set_device(k_dev, k_finger), 0);
    // The clock moves forward before the update so the refreshed keys differ; the agent gets the
    // new pool, and a token naming k_other is still refused.
    g_now = k_t0 + 43200 + 7200 * 127;
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    hand_pool_to_agent();
    EXPECT_EQ(check(agent_syn(28), &dev), 0);
    EXPECT_EQ(check(agent_syn(29, false, 0, pkt::SYN, k_other), &dev), -1);
}

// A token admitted once: again from its source (a retransmission) it
// passes, from another address or port it is a replay, for as long as its
// key is current or previous.
TEST_F(SpaCheck, ReplayFromAnotherSourceIsRefused)
{
    bytes syn = agent_syn(31, false, 3);
    uint64_t dev = 0;
    ASSERT_EQ(check(syn, &dev), 0);
    // A second check from the same flow is a retransmission and passes.
    EXPECT_EQ(check(syn, &dev), 0) << "retransmission";
    st_flow_info rec{};
    ASSERT_EQ(ip_core_make_key(syn.data(), syn.size(), 1, &rec), 0);
    // Copies the flow key with another source address and port, then checks the same token bytes.
    auto from = [&](uint32_t addr, uint16_t port) {
        st_flow_info r = rec;
        r.remote_addr = addr;
        r.remote_port = port;
        dev = 0;
        return check_spa_by_opt_v5(&r, syn.data() + 20, syn.size() - 20, &dev);
    };
    EXPECT_EQ(from(pkt::ip(10, 0, 0, 66), 40000), SPA_CHECK_REPLAY);
    EXPECT_EQ(dev, k_dev) << "a replay names the device whose token it was";
    EXPECT_EQ(from(k_agent, 40001), SPA_CHECK_REPLAY) << "another port";
    EXPECT_EQ(from(k_agent, 40000), 0);
    // A forged token is never remembered: the genuine one still passes.
    bytes forged = agent_syn(32, false, 3);
    forged[75] ^= 1;
    // Neither the repeated replay nor the forged token may add to the replay table.
    uint32_t before = spa_replay_count();
    EXPECT_EQ(from(pkt::ip(10, 0, 0, 66), 40000), SPA_CHECK_REPLAY);
    EXPECT_EQ(check(forged, &dev), -1);
    EXPECT_EQ(spa_replay_count(), before);
    // The control identity's key is everyone's: nothing to remember.
    bytes ctl = agent_syn(33, true);
    EXPECT_EQ(check(ctl, &dev), 0);
    // A control identity token checked from another address still passes.
    st_flow_info elsewhere{};
    ASSERT_EQ(ip_core_make_key(ctl.data(), ctl.size(), 1, &elsewhere), 0);
    elsewhere.remote_addr = pkt::ip(10, 0, 0, 66);
    EXPECT_EQ(check_spa_by_opt_v5(&elsewhere, ctl.data() + 20, ctl.size() - 20, &dev), 0);

    // Slot 3 refreshed once: the token's key is the previous one, still
    // remembered; twice: it verifies no more at all.
    g_now = k_t0 + 43200 + 7200 * 3;
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    // After one refresh the remembered source still decides; after the second the key is gone, so
    // the result is -1, not a replay.
    EXPECT_EQ(from(pkt::ip(10, 0, 0, 66), 40000), SPA_CHECK_REPLAY);
    EXPECT_EQ(from(k_agent, 40000), 0);
    g_now = g_now + 43200 + 7200 * 3;
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    EXPECT_EQ(from(pkt::ip(10, 0, 0, 66), 40000), -1);
}

TEST_F(SpaCheck, RefusalIsLoggedWithTheFlow)
{
    bytes p = agent_syn(1);
    p[63] = 200;
    // The refusal log line carries the device id, the key index from the token and the flow as
    // protocol-source->destination.
    testing::internal::CaptureStdout();
    uint64_t dev = 0;
    EXPECT_EQ(check(p, &dev), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("rcv a like spa packet, dev_id: 5, key: 200, 6-10.0.0.2:40000->10.0.0.1:22"), std::string::npos)
        << out;
}

TEST_F(SpaCheck, PreviousKeyServesOneRefresh)
{
    bytes old = agent_syn(11, false, 1);
    uint64_t dev = 0;
    ASSERT_EQ(check(old, &dev), 0);
    // Slot 1 is refreshed about five minutes before it expires.
    g_now = k_t0 + 43200 + 7200 - 299;
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    EXPECT_EQ(check(old, &dev), 0) << "made with the previous key";
    hand_pool_to_agent();
    bytes fresh = agent_syn(12, false, 1);
    EXPECT_EQ(check(fresh, &dev), 0);
    // A second refresh of slot 1 leaves only the fresh token valid.
    g_now = g_now + 43200 + 7200;
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    EXPECT_EQ(check(old, &dev), -1) << "two refreshes old";
    EXPECT_EQ(check(fresh, &dev), 0);
}

TEST_F(SpaCheck, WeakTrustAdmitsTokenlessSynsFromCentersOnly)
{
    // Maps the agent's address to k_dev at k_center; other, one address higher, has no mapping.
    ASSERT_EQ(cli_add_ip_to_map(k_agent, k_dev, k_center), 0);
    bytes syn = pkt::tcp(k_agent, k_ctrl_addr, 40000, 22, pkt::SYN, 1, pkt::syn_options());
    bytes ack = pkt::tcp(k_agent, k_ctrl_addr, 40000, 22, pkt::ACK, 1, pkt::syn_options());
    bytes other = pkt::tcp(k_agent + 1, k_ctrl_addr, 40000, 22, pkt::SYN, 1, pkt::syn_options());
    struct Case {
        const char *name;
        int weak;
        const bytes *p;
        int rc;
    } cases[] = {
        {"off: tokenless SYN of a center", 0, &syn, -1},
        {"on: tokenless SYN of a center", 1, &syn, 0},
        {"on: tokenless segment of a center", 1, &ack, 1},
        {"on: tokenless SYN elsewhere", 1, &other, -1},
    };
    for (const auto &c : cases) {
        ip_core_set_weak_trust(c.weak);
        uint64_t dev = 99;
        EXPECT_EQ(check(*c.p, &dev), c.rc) << c.name;
        EXPECT_EQ(dev, 0u) << c.name;
    }
    ip_core_set_weak_trust(1);
    uint64_t dev = 0;
    // With weak trust on, a real token is still checked and names its device.
    EXPECT_EQ(check(agent_syn(3), &dev), 0);
    EXPECT_EQ(dev, k_dev);
}

TEST_F(SpaCheck, AgentContentOnTheController)
{
    st_spa_auth_info rec{};
    memcpy(rec.nonce, "\x5a\x6b\x7c\x8d", 4);
    rec.dev_id = k_dev;
    rec.center = k_center;
    ASSERT_EQ(cli_get_auth_info(&rec), 0);
    bytes udp = pkt::udp(k_agent, k_ctrl_addr, 51000, 5300, bytes(100, 1));
    bytes out(2048);
    size_t out_len = 0;
    // The content sits after 20 bytes of IP and 8 of UDP, at offset 28, and is 18 bytes long; the
    // ICMP content starts at the same offset.
    ASSERT_EQ(build_udp_spa_packet_v5(udp.data(), udp.size(), &rec, out.data(), out.size(), &out_len), 0);
    bytes echo = pkt::icmp(k_agent, k_ctrl_addr, 8, 56);
    bytes icmp_out(2048);
    size_t icmp_len = 0;
    ASSERT_EQ(build_icmp_spa_content_v5(echo.data(), echo.size(), &rec, icmp_out.data(), icmp_out.size(), &icmp_len),
              0);

    // Copy of the 18 content bytes with one bit flipped, so only the copy is altered.
    bytes tampered(out.begin() + 28, out.begin() + 46);
    tampered[3] ^= 0x80; // nonce
    struct Case {
        const char *name;
        const uint8_t *content;
        size_t len;
        int rc;
    } cases[] = {
        {"UDP datagram payload", out.data() + 28, 18, 0},
        {"ICMP echo data", icmp_out.data() + 28, icmp_len - 28, 0},
        {"17 bytes", out.data() + 28, 17, -1},
        {"nonce changed", tampered.data(), tampered.size(), -1},
        {"nothing", nullptr, 18, -1},
    };
    for (const auto &c : cases) {
        uint64_t dev = 99;
        EXPECT_EQ(check_spa_by_content_v5(c.content, c.len, &dev), c.rc) << c.name;
        // The device is reported only when the content is accepted.
        EXPECT_EQ(dev, c.rc == 0 ? k_dev : 0u) << c.name;
    }
    // The flow's first datagram: remembered with its source.
    st_flow_info from{};
    ASSERT_EQ(ip_core_make_key(out.data(), out_len, 1, &from), 0);
    uint64_t dev = 0;
    // The first check remembers the source; the same source passes again, and a new source port is
    // a replay that still names k_dev.
    EXPECT_EQ(check_spa_by_content_from(&from, out.data() + 28, 18, &dev), 0);
    EXPECT_EQ(check_spa_by_content_from(&from, out.data() + 28, 18, &dev), 0);
    from.remote_port = 51001;
    EXPECT_EQ(check_spa_by_content_from(&from, out.data() + 28, 18, &dev), SPA_CHECK_REPLAY);
    EXPECT_EQ(dev, k_dev);
}

} // namespace

// A controller and an agent in one process for the packet-path tests: a
// private installation root, an injected clock, the real rule engine loaded
// from rule-file text, the controller's key pool and the agent's copy of it,
// the flow table, the listening-port table from the /proc fixtures, and the
// event log rings to read the filter lines back.
#ifndef VR_TEST_FILTER_ENV_H
#define VR_TEST_FILTER_ENV_H

#include "agent_token_store.h"
#include "dev_log.h"
#include "dev_path.h"
#include "listen_port_table.h"
#include "dev_rule_ini.h"
#include "dev_sys.h"
#include "ip_core_flow.h"
#include "pkt_builder.h"
#include "server_key_pool.h"
#include "server_rule.h"
#include "spa_token.h"
#include "zut.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fenv {

namespace fs = std::filesystem;

inline uint32_t g_now = 1760000000;
inline uint32_t clock_now()
{
    return g_now;
}

// Agent and controller addresses; the agent's device id at the center.
inline const uint32_t k_agent = pkt::ip(10, 9, 0, 2);
inline const uint32_t k_center = pkt::ip(10, 9, 0, 1);
inline const uint32_t k_stranger = pkt::ip(10, 9, 0, 77);
constexpr int k_center_slot = 1;
constexpr uint32_t k_dev = 5;

// A device's 32-character fingerprint for the controller's key derivation.
inline std::string test_finger(uint32_t id)
{
    char text[40];
    snprintf(text, sizeof(text), "%032x", id);
    return std::string(text, 32);
}

// Device 5 may reach TCP 22 and 8080, UDP 5353 and ICMP; the rest is
// denied by the global action. One white-listed device arms the filter.
inline const char *k_rules_white = "[global]\naction=deny\n"
                                   "[1]\nprotocol=tcp\nport=22,8080\nwhiteDev=5\n"
                                   "[2]\nprotocol=udp\nport=5353\nwhiteDev=5\n"
                                   "[3]\nprotocol=icmp\nwhiteDev=5\n";
// The same denials without any white-list entry.
inline const char *k_rules_black = "[global]\naction=deny\n"
                                   "[1]\nprotocol=tcp\nport=22\nblackDev=9\n";
inline const char *k_rules_permit = "[global]\naction=permit\n"
                                    "[1]\nprotocol=tcp\nport=22,8080\nwhiteDev=5\n";

inline std::string fixture_proc()
{
    const char *src = getenv("VR_SOURCE_DIR");
    fs::path base = src ? fs::path(src) / "tests/unit" : fs::path(__FILE__).parent_path();
    return (base / "fixtures/proc").string();
}

inline void load_rules(const char *text)
{
    std::vector<st_rule_sec> secs(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    img.rules = secs.data();
    char msg[256] = "";
    ASSERT_EQ(rule_ini_parse_text(text, strlen(text), &img, msg, sizeof(msg)), 0) << msg;
    ASSERT_EQ(server_rule_load_from_image(&img), 0);
}

inline std::vector<st_log_record> ring(int which)
{
    std::vector<uint8_t> buf(LOG_RING_SIZE * sizeof(st_log_record));
    size_t len = 0;
    EXPECT_EQ(log_read_all(which, buf.data(), buf.size(), &len), 0);
    std::vector<st_log_record> out(len / sizeof(st_log_record));
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(log_record_parse(buf.data(), len, i, &out[i]), 0);
    return out;
}

// Records of a ring whose text contains needle.
inline int count_lines(int which, const std::string &needle)
{
    int n = 0;
    for (const auto &r : ring(which))
        if (std::string(r.text).find(needle) != std::string::npos)
            ++n;
    return n;
}

inline st_flow_info key(uint32_t local, uint32_t remote, uint16_t local_port, uint16_t remote_port, uint8_t proto)
{
    st_flow_info k{};
    k.local_addr = local;
    k.remote_addr = remote;
    k.local_port = local_port;
    k.remote_port = remote_port;
    k.proto = proto;
    return k;
}

// Both sides in one process. Each test starts from empty tables at a
// fresh time, so flows and counters of one test never reach the next.
class FilterEnv : public ::testing::Test {
protected:
    // Ids the registry reports enabled (state 0); the rest hold no device.
    virtual std::vector<uint32_t> enabled_devices() const { return {}; }
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        g_now += 1000;
        zut_set_time_source(clock_now);
        ASSERT_TRUE(vrtest::make_temp_root("vr-filter", &root_));
        ASSERT_TRUE(vrtest::init_sys_record(&sys_));

        log_release_buffer();
        ASSERT_EQ(log_init_buffer(), 0);
        dev_log_set_mod_init(1);
        dev_log_limit_reset();

        ASSERT_EQ(server_rule_init(), 0);
        for (uint32_t id : enabled_devices())
            ASSERT_EQ(server_rule_rec_dev_state(id, 0), 0);
        ASSERT_EQ(server_rule_key_pool_update(), 0);
        // Every device the tests name has keys; the agent holds k_dev's.
        for (uint32_t id : enabled_devices())
            ASSERT_EQ(server_rule_key_set_device(id, test_finger(id).c_str()), 0);
        ASSERT_EQ(server_rule_key_set_device(k_dev, test_finger(k_dev).c_str()), 0);
        pool_.resize(KEY_POOL_SIZE);
        ASSERT_EQ(server_rule_key_get_id_key_buf(k_dev, pool_.data(), pool_.size()), 0);

        ASSERT_EQ(cli_init(), 0);
        ASSERT_EQ(cli_update_key_pool_from(k_center_slot, pool_.data(), pool_.size()), 0);
        ASSERT_EQ(cli_set_my_dev_id(k_dev, k_center_slot), 0);
        ASSERT_EQ(cli_add_ip_to_map(k_center, k_dev, k_center_slot), 0);

        ASSERT_EQ(ip_core_init(), 0);
        ASSERT_EQ(dev_process_set_proc_root(fixture_proc().c_str()), 0);
        ASSERT_EQ(dev_process_init(), 0);
        ASSERT_EQ(dev_get_listen_app_in_tm(), 0);
    }

    void TearDown() override
    {
        dev_process_release();
        dev_process_set_proc_root("/proc");
        ip_core_release();
        cli_release();
        dev_log_set_mod_init(0);
        log_release_buffer();
        dev_sys_free();
        zut_set_time_source(nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Authorisation record of device dev at the center, as the agent
    // completes it (key index, key from its pool copy, hash).
    static st_spa_auth_info auth(uint64_t dev, const uint8_t nonce[4])
    {
        st_spa_auth_info a{};
        memcpy(a.nonce, nonce, 4);
        a.dev_id = dev;
        a.center = k_center_slot;
        EXPECT_EQ(cli_get_auth_info(&a), 0);
        // Another device's token is made with that device's own pool, as
        // its agent would (one without keys keeps the agent's).
        std::vector<uint8_t> pool(KEY_POOL_SIZE);
        st_key_pool_entry e{};
        if (dev != k_dev && dev < 3000 && server_rule_key_get_id_key_buf(static_cast<uint32_t>(dev), pool.data(),
                                                                         pool.size()) == 0 &&
            key_pool_entry_parse(pool.data(), pool.size(), a.key_index, &e) == 0)
            a.hash = spa_token_hash(dev, e.key, a.nonce);
        return a;
    }

    // SYN from the agent with the token of dev (agent-side builder).
    static pkt::bytes tokened_syn(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint64_t dev,
                                  uint32_t seq = 0x01020304)
    {
        pkt::bytes syn = pkt::tcp(src, dst, sport, dport, 0x02, seq, {2, 4, 5, 0xB4});
        uint8_t nonce[4];
        memcpy(nonce, syn.data() + 20 + 4, 4);
        st_spa_auth_info a = auth(dev, nonce);
        pkt::bytes out(2048);
        size_t len = 0;
        EXPECT_EQ(build_tcp_spa_in_opt_v5(syn.data(), syn.size(), &a, out.data(), out.size(), &len), 0);
        out.resize(len);
        return out;
    }

    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
    std::vector<uint8_t> pool_;
};

} // namespace fenv

#endif

// Costs on the packet thread of a controller: token verification against
// the key pool, and the rule checks of one new flow on a 5000-rule set.
#include "auth_lib.h"
#include "dev_path.h"
#include "dev_rule_ini.h"
#include "ip_core_flow.h"
#include "server_key_pool.h"
#include "server_rule.h"
#include "spa_replay.h"
#include "zut.h"

#include <benchmark/benchmark.h>

#include <filesystem>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string finger_of(uint32_t id)
{
    char text[40];
    snprintf(text, sizeof(text), "%032x", id);
    return std::string(text, 32);
}

// Every device counts as registered and enabled, with keys of its own.
void enable_all_devices()
{
    for (uint32_t id = 1; id < SRV_MAX_DEVICES; ++id) {
        server_rule_rec_dev_state(id, 0);
        server_rule_key_set_device(id, finger_of(id).c_str());
    }
}

constexpr int k_sections = SRV_MAX_RULES_SEC - 1; // 4999 rule sections

// A scratch installation root, so the pool's restart image goes there.
struct Root {
    std::string path;
    Root()
    {
        char tmpl[] = "/tmp/vr-bench-rule-XXXXXX";
        if (mkdtemp(tmpl)) {
            path = tmpl;
            dev_sys_set_ini_root_path(path.c_str());
            std::error_code ec;
            std::filesystem::create_directories(path + "/key", ec);
        }
    }
    ~Root()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

Root &root()
{
    static Root r;
    return r;
}

uint32_t hash_of(uint64_t dev, const uint8_t *key, uint32_t nonce)
{
    uint8_t buf[36];
    for (int i = 0; i < 8; ++i)
        buf[i] = static_cast<uint8_t>(dev >> (8 * i));
    memcpy(buf + 8, key, 24);
    memcpy(buf + 32, &nonce, 4);
    return gen_mur32_value(buf, sizeof(buf));
}

uint32_t g_now = 1760000000;
uint32_t bench_clock() { return g_now; }

// Arg 0: token of the current key; arg 1: of the previous key (both tried).
void BM_CheckAuthInfo(benchmark::State &state)
{
    root();
    zut_set_time_source(bench_clock);
    server_rule_init();
    enable_all_devices();
    server_rule_key_pool_update();
    std::vector<st_key_pool_entry> pool(KEY_POOL_ENTRIES);
    server_rule_key_get_id_key_buf(42, pool.data(), KEY_POOL_SIZE);
    const bool previous = state.range(0) != 0;
    if (previous) {
        g_now += 3000000; // every slot refreshes once
        server_rule_key_pool_update();
    }
    const uint32_t nonce = 0x5a5a1234;
    const uint32_t h = hash_of(42, pool[9].key, nonce);
    if (server_rule_check_auth_info(SRV_TOKEN_MAGIC, 42, 9, nonce, h) != 0)
        state.SkipWithError("token not valid");
    for (auto _ : state)
        benchmark::DoNotOptimize(server_rule_check_auth_info(SRV_TOKEN_MAGIC, 42, 9, nonce, h));
    state.SetLabel(previous ? "valid token, previous key" : "valid token, current key");
    zut_set_time_source(nullptr);
}
BENCHMARK(BM_CheckAuthInfo)->Arg(0)->Arg(1);

void BM_CheckAuthInfoRefused(benchmark::State &state)
{
    root();
    server_rule_init();
    enable_all_devices();
    server_rule_key_pool_update();
    const uint32_t nonce = 0x5a5a1234;
    for (auto _ : state)
        benchmark::DoNotOptimize(server_rule_check_auth_info(SRV_TOKEN_MAGIC, 42, 9, nonce, 0xDEADBEEF));
    state.SetLabel("forged token: both keys tried");
}
BENCHMARK(BM_CheckAuthInfoRefused);

// A device's keys given anew (an enrolment, or an id passed to another
// device): 254 derivations.
void BM_DeriveDeviceKeys(benchmark::State &state)
{
    root();
    server_rule_init();
    server_rule_key_pool_update();
    uint32_t n = 0;
    for (auto _ : state)
        server_rule_key_set_device(42, finger_of(++n % 2 ? 1 : 2).c_str());
    state.SetLabel("current and previous keys of 127 slots");
}
BENCHMARK(BM_DeriveDeviceKeys)->Unit(benchmark::kMicrosecond);

// The timer's refresh of one slot with 2999 devices: 2999 derivations,
// the packet threads held out only while the column is copied in.
void BM_RefreshOneSlot(benchmark::State &state)
{
    root();
    zut_set_time_source(bench_clock);
    server_rule_init();
    server_rule_key_pool_update();
    enable_all_devices();
    std::vector<st_key_pool_entry> pool(KEY_POOL_ENTRIES);
    for (auto _ : state) {
        state.PauseTiming();
        server_rule_key_get_own_buf(pool.data(), KEY_POOL_SIZE);
        g_now = static_cast<uint32_t>(pool[1].expiry) - 299; // slot 1 is due, no other
        state.ResumeTiming();
        server_rule_key_pool_update();
    }
    state.SetLabel("2999 devices, one slot due (includes the save)");
    zut_set_time_source(nullptr);
}
BENCHMARK(BM_RefreshOneSlot)->Unit(benchmark::kMillisecond);

// A start: the pool taken from the restart image, every key of 2999
// devices derived.
void BM_LoadPoolAllDevices(benchmark::State &state)
{
    root();
    server_rule_init();
    server_rule_key_pool_update();
    enable_all_devices();
    for (auto _ : state)
        server_rule_key_load_from_disk();
    state.SetLabel("2999 devices x 127 slots");
}
BENCHMARK(BM_LoadPoolAllDevices)->Unit(benchmark::kMillisecond)->Iterations(3);

// The replay table: a token first seen (remembered, the oldest forgotten
// once full) and one seen again from its source.
void BM_ReplayAdmit(benchmark::State &state)
{
    spa_replay_init(static_cast<uint32_t>(state.range(0)));
    st_spa_replay_src src{4, {10, 0, 0, 2}, 40000};
    st_spa_replay_token t{42, 9, 1, 0};
    const bool again = state.range(1) != 0;
    uint32_t n = 0;
    for (auto _ : state) {
        t.nonce = again ? (n++ & 1023) : n++;
        benchmark::DoNotOptimize(spa_replay_admit(&t, 1, &src));
    }
    state.counters["bytes_full"] = static_cast<double>(spa_replay_bytes_full());
    state.SetLabel(again ? "seen before, same source" : "new token");
}
BENCHMARK(BM_ReplayAdmit)->Args({1 << 20, 0})->Args({1 << 20, 1})->Args({SPA_REPLAY_CAPACITY_DEFAULT, 0});

struct RuleSet {
    std::vector<st_rule_sec> rules = std::vector<st_rule_sec>(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    // 4999 tcp sections, each a port, a device (or all devices) and a /24.
    explicit RuleSet(bool all_devices)
    {
        img.rules = rules.data();
        img.action = RULE_ACTION_DENY;
        for (int i = 1; i <= k_sections; ++i) {
            st_rule_sec &s = rules[i];
            s.used = 1;
            s.id = static_cast<uint32_t>(i);
            s.protocol = RULE_PROTO_TCP;
            s.port_cnt = 1;
            s.port_start[0] = s.port_end[0] = static_cast<uint16_t>(1000 + i);
            s.white_dev_cnt = 1;
            s.white_dev[0] = all_devices ? RULE_DEV_ALL : (i % 2998) + 1;
            s.white_ip_cnt = 1;
            s.white_ip_start[0] = (10u << 24) | (static_cast<uint32_t>(i) << 8);
            s.white_ip_end[0] = s.white_ip_start[0] | 0xFF;
            ++img.rule_cnt;
            ++img.white_dev_total;
            ++img.white_ip_total;
        }
    }
};

st_flow_info flow(uint64_t dev, uint16_t port, uint32_t remote)
{
    st_flow_info f{};
    f.remote_addr = remote;
    f.local_port = port;
    f.proto = RULE_PROTO_TCP;
    f.dev_id = dev;
    f.state = FLOW_ORIGIN_IN | FLOW_STATE_VERIFIED;
    return f;
}

// The inbound filter's order: device, group, then address rules.
int judge(st_flow_info *f)
{
    int r = server_rule_check_dev_rule(f);
    if (r == SRV_RULE_NONE)
        r = server_rule_check_grp_rule(f);
    if (r == SRV_RULE_NONE)
        r = server_rule_check_ipv4_rule(f);
    return r;
}

void BM_RuleCheck5000(benchmark::State &state)
{
    const bool all_devices = state.range(0) == 1;
    RuleSet set(all_devices);
    server_rule_init();
    enable_all_devices();
    server_rule_rec_grp_id(5, 3);
    server_rule_load_from_image(&set.img);
    // No rule matches: every list is walked to its end, the global action
    // decides.
    st_flow_info f = flow(5, 65000, 0xC0A80001);
    for (auto _ : state) {
        f.state = FLOW_ORIGIN_IN | FLOW_STATE_VERIFIED;
        benchmark::DoNotOptimize(judge(&f));
    }
    state.SetLabel(all_devices ? "4999 all-device rules + 4999 address rules, no match"
                               : "4999 device rules + 4999 address rules, no match");
}
BENCHMARK(BM_RuleCheck5000)->Arg(0)->Arg(1);

void BM_RuleCheck5000LastAddress(benchmark::State &state)
{
    RuleSet set(false);
    server_rule_init();
    enable_all_devices();
    server_rule_load_from_image(&set.img);
    // Unverified flow matching the last address rule.
    st_flow_info f = flow(0, 1000 + k_sections, (10u << 24) | (k_sections << 8) | 7);
    f.state = FLOW_ORIGIN_IN;
    for (auto _ : state)
        benchmark::DoNotOptimize(server_rule_check_ipv4_rule(&f));
    state.SetLabel("last of 4999 address rules");
}
BENCHMARK(BM_RuleCheck5000LastAddress);

} // namespace

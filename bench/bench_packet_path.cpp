// The packet thread's decisions: the controller judging a tokened SYN of a
// new flow (token check, rules, flow stored, filter line, statistics) and
// a segment of a known flow; the agent rewriting a SYN toward its center;
// the same SYN decisions over IPv6. Targets: a new-flow inbound decision
// within 1 us, over IPv6 within 10 % of IPv4. Token build and verify
// alone: bench_spa_token.
#include "agent_token_store.h"
#include "dev_path.h"
#include "dev_rule_ini.h"
#include "ip_core_flow.h"
#include "ip_core_input.h"
#include "ip_core_output.h"
#include "server_key_pool.h"
#include "server_rule.h"
#include "spa_token.h"
#include "zut.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_agent = 0x0A090002;  // 10.9.0.2
constexpr uint32_t k_center = 0x0A090001; // 10.9.0.1
constexpr uint32_t k_dev = 5;
const uint8_t k_agent6[16] = {0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t k_center6[16] = {0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A 60-byte Linux-like SYN (checksums are not looked at on this path).
std::vector<uint8_t> syn(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags = 0x02,
                         uint32_t seq = 0x5EED0001)
{
    std::vector<uint8_t> p(60, 0);
    p[0] = 0x45;
    put16(p.data() + 2, 60);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    put32(p.data() + 12, src);
    put32(p.data() + 16, dst);
    uint8_t *t = p.data() + 20;
    put16(t, sport);
    put16(t + 2, dport);
    put32(t + 4, seq);
    t[12] = 10 << 4;
    t[13] = flags;
    const uint8_t opts[20] = {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    memcpy(t + 20, opts, sizeof(opts));
    return p;
}

// The same SYN over IPv6: 40-byte header, same TCP header and options.
std::vector<uint8_t> syn6(const uint8_t *src, const uint8_t *dst, uint16_t sport, uint16_t dport,
                          uint8_t flags = 0x02, uint32_t seq = 0x5EED0001)
{
    std::vector<uint8_t> v4 = syn(0, 0, sport, dport, flags, seq);
    std::vector<uint8_t> p(80, 0);
    for (size_t i = 0; i < 40; ++i)
        p[40 + i] = v4[20 + i];
    p[0] = 0x60;
    put16(p.data() + 4, 40);
    p[6] = 6;
    p[7] = 64;
    memcpy(p.data() + 8, src, 16);
    memcpy(p.data() + 24, dst, 16);
    return p;
}

struct Setup {
    std::string root;
    bool ok = false;
    Setup()
    {
        char tmpl[] = "/tmp/vr-bench-path-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        root = tmpl;
        dev_sys_set_ini_root_path(root.c_str());
        for (const char *d : {"key", "package", "device", "center", "rule"})
            std::filesystem::create_directory(root + "/" + d);
        zut_sys_set_start_server();
        server_rule_init();
        server_rule_rec_dev_state(k_dev, 0);
        server_rule_key_set_device(k_dev, "0123456789abcdef0123456789abcdef");
        server_rule_key_pool_update();
        std::vector<uint8_t> pool(KEY_POOL_SIZE);
        server_rule_key_get_id_key_buf(k_dev, pool.data(), pool.size());
        const char *text = "[global]\naction=deny\n[1]\nprotocol=tcp\nport=22,8080\nwhiteDev=5\n";
        std::vector<st_rule_sec> secs(SRV_MAX_RULES_SEC);
        st_rule_ini img{};
        img.rules = secs.data();
        char msg[256];
        if (rule_ini_parse_text(text, strlen(text), &img, msg, sizeof(msg)) != 0 ||
            server_rule_load_from_image(&img) != 0)
            return;
        ok = cli_init() == 0 && cli_update_key_pool_from(1, pool.data(), pool.size()) == 0 &&
             cli_set_my_dev_id(k_dev, 1) == 0 && cli_add_ip_to_map(k_center, k_dev, 1) == 0 &&
             cli_add_ip6_to_map(k_center6, k_dev, 1) == 0 && ip_core_init() == 0;
    }
    ~Setup()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

// The filter prints one line per decision; measured against /dev/null as
// in the daemon, whose main process gives its standard output up.
class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

bool ready(benchmark::State &state)
{
    if (!setup().ok) {
        state.SkipWithError("setup failed");
        return false;
    }
    // Measured past the boot window, however long ago this machine booted.
    input_set_uptime_source([]() -> uint32_t { return 100000; });
    return true;
}

// The agent's tokened SYN as the controller receives it.
std::vector<uint8_t> tokened_syn(uint16_t sport, uint16_t dport, uint32_t seq = 0x5EED0001)
{
    std::vector<uint8_t> s = syn(k_agent, k_center, sport, dport, 0x02, seq);
    std::vector<uint8_t> out(OUTPUT_REPLACE_BUF_SIZE);
    size_t len = 0;
    int resend = 0;
    ip_output_handle(s.data(), s.size(), 20, out.data(), out.size(), &len, &resend);
    out.resize(len);
    return out;
}

constexpr uint32_t k_flows = 20000;

void BM_InputTokenedSynNewFlow(benchmark::State &state)
{
    if (!ready(state))
        return;
    // New flows, each with its own token (a token is admitted from one
    // source only): k_flows SYNs of distinct ports and sequence numbers,
    // the flow table emptied (outside the timing) after each round. From
    // the second round on every token is known to the replay table from
    // the same source, the case of a retransmission.
    std::vector<std::vector<uint8_t>> flows;
    for (uint32_t i = 0; i < k_flows; ++i) {
        flows.push_back(tokened_syn(static_cast<uint16_t>(1024 + i), 22, 0x5EED0001 + i * 7919));
        if (flows.back().size() != 76) {
            state.SkipWithError("no token built");
            return;
        }
    }
    QuietStdout quiet;
    uint32_t n = 0;
    int drop = 0;
    for (auto _ : state) {
        if (n == k_flows) {
            n = 0;
            state.PauseTiming();
            ip_core_release();
            ip_core_init();
            state.ResumeTiming();
        }
        std::vector<uint8_t> &p = flows[n++];
        drop = 1;
        ip_input_handle(p.data(), p.size(), 20, &drop);
        benchmark::DoNotOptimize(drop);
    }
    if (drop != 0)
        state.SkipWithError("the tokened SYN was not admitted");
}
BENCHMARK(BM_InputTokenedSynNewFlow);

void BM_InputKnownFlow(benchmark::State &state)
{
    if (!ready(state))
        return;
    std::vector<uint8_t> p = tokened_syn(41000, 22);
    int drop = 1;
    {
        QuietStdout quiet;
        ip_input_handle(p.data(), p.size(), 20, &drop);
    }
    std::vector<uint8_t> ack = syn(k_agent, k_center, 41000, 22, 0x10);
    for (auto _ : state) {
        drop = 1;
        ip_input_handle(ack.data(), ack.size(), 20, &drop);
        benchmark::DoNotOptimize(drop);
    }
    if (drop != 0)
        state.SkipWithError("the known flow was not admitted");
}
BENCHMARK(BM_InputKnownFlow);

void BM_OutputCenterSyn(benchmark::State &state)
{
    if (!ready(state))
        return;
    std::vector<uint8_t> s = syn(k_agent, k_center, 42000, 22);
    std::vector<uint8_t> out(OUTPUT_REPLACE_BUF_SIZE);
    QuietStdout quiet;
    uint32_t n = 0;
    size_t len = 0;
    for (auto _ : state) {
        ++n;
        put16(s.data() + 20, static_cast<uint16_t>(1024 + n % 60000));
        if (n % 20000 == 0) {
            state.PauseTiming();
            ip_core_release();
            ip_core_init();
            state.ResumeTiming();
        }
        int resend = 0;
        ip_output_handle(s.data(), s.size(), 20, out.data(), out.size(), &len, &resend);
        benchmark::DoNotOptimize(out.data());
    }
    if (len != 76)
        state.SkipWithError("no token built");
}
BENCHMARK(BM_OutputCenterSyn);

// The same decision for an IPv6 SYN: the extension header walk, the
// 16-byte addresses in the flow key and the IPv6 log text on top.
void BM_InputTokenedSyn6NewFlow(benchmark::State &state)
{
    if (!ready(state))
        return;
    // As BM_InputTokenedSynNewFlow, over IPv6.
    std::vector<std::vector<uint8_t>> flows;
    for (uint32_t i = 0; i < k_flows; ++i) {
        std::vector<uint8_t> s = syn6(k_agent6, k_center6, static_cast<uint16_t>(1024 + i), 22, 0x02,
                                      0x5EED0001 + i * 7919);
        std::vector<uint8_t> p(OUTPUT_REPLACE_BUF_SIZE);
        size_t len = 0;
        int resend = 0;
        ip_output_handle(s.data(), s.size(), 0, p.data(), p.size(), &len, &resend);
        p.resize(len);
        if (p.size() != 96) {
            state.SkipWithError("no token built");
            return;
        }
        flows.push_back(std::move(p));
    }
    QuietStdout quiet;
    uint32_t n = 0;
    int drop = 0;
    for (auto _ : state) {
        if (n == k_flows) {
            n = 0;
            state.PauseTiming();
            ip_core_release();
            ip_core_init();
            state.ResumeTiming();
        }
        std::vector<uint8_t> &p = flows[n++];
        drop = 1;
        ip_input_handle(p.data(), p.size(), 0, &drop);
        benchmark::DoNotOptimize(drop);
    }
    if (drop != 0)
        state.SkipWithError("the tokened SYN was not admitted");
}
BENCHMARK(BM_InputTokenedSyn6NewFlow);

void BM_OutputCenterSyn6(benchmark::State &state)
{
    if (!ready(state))
        return;
    std::vector<uint8_t> s = syn6(k_agent6, k_center6, 42000, 22);
    std::vector<uint8_t> out(OUTPUT_REPLACE_BUF_SIZE);
    QuietStdout quiet;
    uint32_t n = 0;
    size_t len = 0;
    for (auto _ : state) {
        ++n;
        put16(s.data() + 40, static_cast<uint16_t>(1024 + n % 60000));
        if (n % 20000 == 0) {
            state.PauseTiming();
            ip_core_release();
            ip_core_init();
            state.ResumeTiming();
        }
        int resend = 0;
        ip_output_handle(s.data(), s.size(), 0, out.data(), out.size(), &len, &resend);
        benchmark::DoNotOptimize(out.data());
    }
    if (len != 96)
        state.SkipWithError("no token built");
}
BENCHMARK(BM_OutputCenterSyn6);

} // namespace

// Token cost on the packet path: the agent completes an authorisation
// record and rewrites a SYN; the controller walks the options and checks
// the token against its key pool. Target: build and verify together within
// 200 ns.
#include "agent_token_store.h"
#include "dev_path.h"
#include "dev_sys.h"
#include "ip_core_flow.h"
#include "ip_wire.h"
#include "key_pool_entry.h"
#include "server_key_pool.h"
#include "spa_token.h"
#include "spa_wire.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A 60-byte SYN with the usual 20 bytes of options, checksums not needed.
std::vector<uint8_t> make_syn()
{
    std::vector<uint8_t> p(60, 0);
    p[0] = 0x45;
    p[3] = 60;
    p[6] = 0x40;
    p[8] = 64;
    p[9] = IP_PROTO_TCP;
    const uint8_t addrs[8] = {10, 0, 0, 2, 10, 0, 0, 1};
    memcpy(p.data() + 12, addrs, 8);
    p[20] = 0x9c;
    p[21] = 0x40;
    p[23] = 22;
    p[24] = 0x12;
    p[25] = 0x34;
    p[32] = 10 << 4;
    p[33] = TCP_FLAG_SYN;
    const uint8_t opts[20] = {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    memcpy(p.data() + 40, opts, 20);
    return p;
}

// A controller pool (in a throw-away installation root, where its refresh
// pass saves it) handed to the agent as the online channel would.
struct Setup {
    std::vector<uint8_t> pool = std::vector<uint8_t>(KEY_POOL_SIZE);
    std::string root;
    Setup()
    {
        char tmpl[] = "/tmp/vr-bench-spa-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root = tmpl;
        dev_sys_set_ini_root_path(root.c_str());
        for (const char *d : {"key", "package", "device", "center", "rule"})
            std::filesystem::create_directory(root + "/" + d);
        std::ofstream(root + "/key/uuid") << "0123456789abcdef0123456789abcdef";
        char msg[64];
        if (!dev_sys_init_v2(DEV_SYS_DOMAIN_LABEL, nullptr, nullptr, nullptr, msg, sizeof(msg)) ||
            server_rule_key_init() != 0 || server_rule_key_set_device(77, "0123456789abcdef0123456789abcdef") != 0 ||
            server_rule_key_pool_update() != 0 || server_rule_key_get_id_key_buf(77, pool.data(), pool.size()) != 0)
            abort();
        cli_init();
        cli_update_key_pool_from(1, pool.data(), pool.size());
        cli_set_my_dev_id(77, 1);
    }
    ~Setup()
    {
        cli_release();
        dev_sys_free();
        std::filesystem::remove_all(root);
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

// Agent side: authorisation record and the rewritten SYN.
size_t build(const std::vector<uint8_t> &syn, uint8_t *out, size_t cap)
{
    st_spa_auth_info rec{};
    memcpy(rec.nonce, syn.data() + 24, 4);
    rec.dev_id = cli_get_my_dev_id(1);
    rec.center = 1;
    cli_get_auth_info(&rec);
    size_t out_len = 0;
    build_tcp_spa_in_opt_v5(syn.data(), syn.size(), &rec, out, cap, &out_len);
    return out_len;
}

// Controller side: header reads, option walk, token check.
bool verify(const uint8_t *pkt, size_t len)
{
    st_ip_view v;
    if (ip_view_parse(pkt, len, &v) != 0)
        return false;
    st_wire_reader seg = ip_view_payload(pkt, &v);
    st_flow_info rec{};
    rec.remote_addr = v.src;
    rec.local_addr = v.dst;
    rec.proto = v.proto;
    uint64_t dev = 0;
    return check_spa_by_opt_v5(&rec, seg.data, seg.len, &dev) == 0 && dev == 77;
}

void BM_TokenBuildTcp(benchmark::State &state)
{
    setup();
    auto syn = make_syn();
    uint8_t out[2048];
    for (auto _ : state)
        benchmark::DoNotOptimize(build(syn, out, sizeof(out)));
}
BENCHMARK(BM_TokenBuildTcp);

void BM_TokenVerifyTcp(benchmark::State &state)
{
    setup();
    auto syn = make_syn();
    uint8_t out[2048];
    size_t len = build(syn, out, sizeof(out));
    if (!verify(out, len))
        state.SkipWithError("token does not verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(verify(out, len));
}
BENCHMARK(BM_TokenVerifyTcp);

void BM_TokenBuildAndVerifyTcp(benchmark::State &state)
{
    setup();
    auto syn = make_syn();
    uint8_t out[2048];
    for (auto _ : state) {
        size_t len = build(syn, out, sizeof(out));
        benchmark::DoNotOptimize(verify(out, len));
    }
}
BENCHMARK(BM_TokenBuildAndVerifyTcp);

void BM_TokenBuildUdp(benchmark::State &state)
{
    setup();
    std::vector<uint8_t> d(20 + 8 + 100, 0);
    d[0] = 0x45;
    d[2] = 0;
    d[3] = static_cast<uint8_t>(d.size());
    d[9] = IP_PROTO_UDP;
    uint8_t out[2048];
    for (auto _ : state) {
        st_spa_auth_info rec{};
        rec.dev_id = 77;
        rec.center = 1;
        cli_get_auth_info(&rec);
        size_t out_len = 0;
        build_udp_spa_packet_v5(d.data(), d.size(), &rec, out, sizeof(out), &out_len);
        benchmark::DoNotOptimize(out_len);
    }
}
BENCHMARK(BM_TokenBuildUdp);

} // namespace

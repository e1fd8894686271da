// Token cost on the packet path: the agent completes an authorisation
// record and rewrites a SYN; the controller walks the options and checks
// the hash. Target: build and verify together within 200 ns.
#include "cli_spa.h"
#include "ip_wire.h"
#include "key_pool_entry.h"
#include "spa_token.h"
#include "spa_wire.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

struct Setup {
    std::vector<uint8_t> pool = std::vector<uint8_t>(KEY_POOL_SIZE);
    Setup()
    {
        cli_init();
        for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
            st_key_pool_entry e{};
            e.expiry = 1000;
            e.key_len = KEY_POOL_KEY_LEN;
            for (int k = 0; k < KEY_POOL_KEY_LEN; ++k)
                e.key[k] = static_cast<uint8_t>(i * 31 + k);
            key_pool_entry_write(pool.data(), pool.size(), i, &e);
        }
        cli_update_key_pool_from(1, pool.data(), pool.size());
        cli_set_my_dev_id(77, 1);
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

// Controller side: option walk and hash check against the same pool.
bool verify(const uint8_t *pkt, size_t len, const std::vector<uint8_t> &pool)
{
    st_ip_view v;
    if (ip_view_parse(pkt, len, &v) != 0)
        return false;
    st_pkt_reader seg = ip_view_payload(pkt, &v);
    st_tcp_view t;
    st_spa_tcp_opt opt;
    if (tcp_view_parse(&seg, &t) != 0 || spa_tcp_opt_find(seg.data, t.hdr_len, seg.len, &opt) != 0)
        return false;
    const uint8_t *key = pool.data() + static_cast<size_t>(opt.key_index) * KEY_POOL_ENTRY_SIZE + 24;
    return spa_token_hash(opt.dev_id, key, t.seq) == opt.hash;
}

void BM_TokenBuildTcp(benchmark::State &state)
{
    Setup &s = setup();
    (void)s;
    auto syn = make_syn();
    uint8_t out[2048];
    for (auto _ : state)
        benchmark::DoNotOptimize(build(syn, out, sizeof(out)));
}
BENCHMARK(BM_TokenBuildTcp);

void BM_TokenVerifyTcp(benchmark::State &state)
{
    Setup &s = setup();
    auto syn = make_syn();
    uint8_t out[2048];
    size_t len = build(syn, out, sizeof(out));
    if (!verify(out, len, s.pool))
        state.SkipWithError("token does not verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(verify(out, len, s.pool));
}
BENCHMARK(BM_TokenVerifyTcp);

void BM_TokenBuildAndVerifyTcp(benchmark::State &state)
{
    Setup &s = setup();
    auto syn = make_syn();
    uint8_t out[2048];
    for (auto _ : state) {
        size_t len = build(syn, out, sizeof(out));
        benchmark::DoNotOptimize(verify(out, len, s.pool));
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

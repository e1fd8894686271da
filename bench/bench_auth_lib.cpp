// Hashes on the packet and header paths: every request header checksum and
// every token check runs MurmurHash3 x86-32 once.
#include "auth_lib.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_Mur32(benchmark::State &state)
{
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)) + 1, 0x5a);
    const unsigned char *p = buf.data() + 1; // headers sit at any offset in a frame
    for (auto _ : state) {
        benchmark::DoNotOptimize(gen_mur32_value(p, static_cast<size_t>(state.range(0))));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 16: management header, 24: request header, 40: token input, 1500: a frame.
BENCHMARK(BM_Mur32)->Arg(16)->Arg(24)->Arg(40)->Arg(1500);

static void BM_SaltedMd5(benchmark::State &state)
{
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x33);
    unsigned char out[16];
    for (auto _ : state)
        benchmark::DoNotOptimize(gen_md5_and_salt(buf.data(), static_cast<int>(buf.size()), 0x12345678u, out, 16));
}
BENCHMARK(BM_SaltedMd5)->Arg(48)->Arg(1024);

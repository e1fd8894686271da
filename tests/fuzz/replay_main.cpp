// Runs a fuzz target without libFuzzer: every file of the corpus directory
// given on the command line, then a fixed number of inputs mutated from
// them with a fixed seed, so a run is repeatable under the sanitizers.
#include "file_io.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional, as under libFuzzer: a target's one-time set-up.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::vector<uint8_t>> seeds;
    auto add_seed = [&](const std::filesystem::path &file) {
        std::string bytes = vrtest::read_file(file);
        seeds.emplace_back(bytes.begin(), bytes.end());
    };
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (auto &e : std::filesystem::directory_iterator(p))
                add_seed(e.path());
        } else if (std::filesystem::exists(p, ec)) {
            add_seed(p);
        }
    }
    if (seeds.empty())
        seeds.emplace_back();
    for (auto &s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());

    const char *env = getenv("VR_FUZZ_RUNS");
    long runs = env ? strtol(env, nullptr, 10) : 20000;
    std::mt19937_64 rng(0x5eed);
    for (long r = 0; r < runs; ++r) {
        std::vector<uint8_t> in = seeds[rng() % seeds.size()];
        int edits = 1 + rng() % 8;
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0: if (!in.empty()) in[rng() % in.size()] = uint8_t(rng()); break;
            case 1: in.insert(in.begin() + (in.empty() ? 0 : rng() % in.size()), uint8_t(rng())); break;
            case 2: if (!in.empty()) in.erase(in.begin() + rng() % in.size()); break;
            case 3: if (!in.empty()) in.resize(rng() % in.size()); break;
            }
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    printf("%zu seeds, %ld mutated inputs: ok\n", seeds.size(), runs);
    return 0;
}

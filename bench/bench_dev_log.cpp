// Cost of one event on the packet path (format, print, store under the log
// lock) and of the console read the management thread serves.
#include "dev_log.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Sends the console lines to /dev/null while a benchmark runs, so the
// terminal is not measured and the report still reaches it.
class quiet_stdout {
public:
    quiet_stdout()
    {
        fflush(stdout);
        saved_ = dup(1);
        int nul = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nul >= 0) {
            dup2(nul, 1);
            close(nul);
        }
    }
    ~quiet_stdout()
    {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }

private:
    int saved_;
};

void ready()
{
    log_init_buffer();
    dev_log_set_mod_init(1);
}

void BM_LogFilterEvent(benchmark::State &state)
{
    ready();
    quiet_stdout quiet;
    unsigned n = 0;
    for (auto _ : state) {
        dev_log_info(LOG_CODE_FILTER, "tcp 10.0.0.%u:%u -> 10.0.0.1:22 pass dev %u", n & 255, 40000 + (n & 1023), n);
        ++n;
    }
}
BENCHMARK(BM_LogFilterEvent);

// The packet thread's case: lines wait in the thread's buffer and are
// written when it has nothing else to do (here every 64 lines).
void BM_LogFilterEventDeferred(benchmark::State &state)
{
    ready();
    quiet_stdout quiet;
    dev_log_defer_print(1);
    unsigned n = 0;
    for (auto _ : state) {
        dev_log_info(LOG_CODE_FILTER, "%s", "[T][S][1->0]-[P][WD][12]-[6][10.82.0.2]:[40001]->[10.82.0.1]:[2222]");
        if ((++n & 63) == 0)
            dev_log_flush_deferred();
    }
    dev_log_defer_print(0);
}
BENCHMARK(BM_LogFilterEventDeferred);

void BM_ReadRing(benchmark::State &state)
{
    ready();
    quiet_stdout quiet;
    for (int i = 0; i < LOG_RING_SIZE; ++i)
        dev_log_info(LOG_CODE_INFO, "event %d", i);
    std::vector<uint8_t> out(1 << 20);
    size_t len = 0;
    for (auto _ : state) {
        log_read_from_ring(10, LOG_RING_INFO, LOG_CODE_INFO, out.data(), out.size(), &len);
        benchmark::DoNotOptimize(len);
    }
}
BENCHMARK(BM_ReadRing);

} // namespace

// The controller's cost of one online exchange (challenge and
// authentication of a registered device) in each protocol version, on the
// control service driven without sockets. The agent's side (its request,
// signed over the challenge) is built outside the timing. Each exchange
// comes from its own address, so the per-address buckets never refuse.
#include "auth_lib.h"
#include "dev_path.h"
#include "dev_sys.h"
#include "msg_header.h"
#include "msg_online.h"
#include "msg_v2.h"
#include "dev_server_ini.h"
#include "server_dev.h"
#include "server_guard.h"
#include "server_key_pool.h"
#include "server_online.h"
#include "server_tcp.h"
#include "server_v2.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Built once. It sets up a temporary root with its directories and keys, registers this machine's
// own fingerprint and public key as a device and raises the total auth rate to the limit. It then
// creates a detached TCP service whose replies go to last through sink. Any failure aborts, since
// no exchange can run without it.
struct Setup {
    std::string root;
    st_tcp_svc *svc = nullptr;
    task_cfg_t task{};
    bytes last;
    Setup()
    {
        char tmpl[] = "/tmp/vr-bench-online-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root = tmpl;
        dev_sys_set_ini_root_path(root.c_str());
        for (const char *d : {"key", "package", "device", "center", "rule"})
            std::filesystem::create_directory(root + "/" + d);
        // The same string is passed to dev_sys_create_keypair on the next line.
        std::ofstream(root + "/key/uuid") << "0123456789abcdef0123456789abcdef";
        char msg[128] = "";
        if (dev_sys_create_keypair((root + "/key/").c_str(), "0123456789abcdef0123456789abcdef") != 0 ||
            client_task_init(DEV_SYS_DOMAIN_LABEL, nullptr, msg, sizeof(msg)) != 0 || server_hash_init() != 0 ||
            server_rule_key_init() != 0 || server_rule_key_pool_update() != 0)
            abort();
        st_dev_sys_info *sys = dev_sys_get_info();
        // Registers the benchmark's own key, so requests signed locally pass authentication.
        if (server_finger_add(sys->finger, "pc-1", 7, sys->pub_key, "AbC1", sys->pub_key_len, 7, 0, 0) != 0)
            abort();
        // The capacity, not the guard's refusals, is measured.
        st_dev_ini_limits limits;
        dev_ini_default_limits(&limits);
        limits.auth_rate_total = DEV_INI_LIMIT_MAX;
        st_server_guard_cfg guard;
        server_guard_cfg_from_ini(&limits, &guard);
        server_guard_configure(&guard);
        st_tcp_svc_cfg cfg;
        server_online_svc_cfg(&cfg);
        // Replies come back through sink with this as its argument; no socket is opened.
        svc = tcp_svc_new_detached(&cfg, &task, sink, this);
        if (!svc)
            abort();
    }
    ~Setup()
    {
        tcp_svc_free(svc);
        server_hash_free();
        auth_release();
        std::filesystem::remove_all(root);
    }
    // Overwrites last with each reply, so after a read it holds only the most recent reply.
    static void sink(void *arg, uv_tcp_t *, const uint8_t *d, uint32_t n)
    {
        static_cast<Setup *>(arg)->last.assign(d, d + n);
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

// Builds the challenge request; for MSG_V2 the header is then rewritten. It is built once before
// the loop and reused, since the fingerprint does not change.
bytes chal_request(int version)
{
    bytes m(MSG_CHAL_REQ_LEN);
    st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
    if (msg_chal_request_build(&b, MSG_TOPIC_ONLINE, dev_sys_get_info()->finger) != 0 ||
        (version == MSG_V2 && msg_v2_header(m.data(), MSG_CHAL_REQ_LEN, MSG_TOPIC_ONLINE, MSG_SUB_CHALLENGE) != 0))
        abort();
    return m;
}

// Timed work: accepting a connection and reading the challenge request, then reading the
// authentication request. Building that request from the reply is the agent's side and runs with
// the timer paused.
void exchange(benchmark::State &state, int version)
{
    Setup &s = setup();
    server_v2_set_legacy(1);
    bytes chal_req = chal_request(version);
    // Increases on every iteration, so each accept comes from a new address.
    uint32_t addr = 0x0A000001;
    for (auto _ : state) {
        uv_tcp_t *h = tcp_svc_detached_accept(s.svc, addr++, 40000);
        if (!h || tcp_svc_detached_read(s.svc, h, chal_req.data(), static_cast<ssize_t>(chal_req.size())) != 0)
            abort();
        // From here until ResumeTiming, parsing the reply and building the request are not
        // counted.
        state.PauseTiming();
        bytes req(4096);
        st_msg_buf b{req.data(), static_cast<uint32_t>(req.size())};
        if (version == MSG_V2) {
            st_v2_chal_reply_view v{};
            uint8_t na[16], kfp[32];
            // V2: parse the reply, take the fingerprint of its point, draw a 16-byte nonce and
            // build the request over the challenge.
            if (msg_v2_chal_reply_parse(s.last.data(), s.last.size(), &v) != 0 || auth_key_finger(v.point, kfp) != 0 ||
                gen_rand_info(na, 16) != 0 || msg_v2_auth_request_build(&b, MSG_TOPIC_ONLINE, na, v.challenge, kfp) != 0)
                abort();
        } else {
            uint8_t chal[16];
            char ver[65];
            if (msg_chal_reply_parse(s.last.data(), s.last.size(), chal, ver) != 0 ||
                msg_get_auth_request_v2(&b, MSG_TOPIC_ONLINE, MSG_SUB_AUTH, 0, chal) != 0)
                abort();
        }
        // Cuts the buffer to the bytes actually built, so the service reads exactly the request.
        req.resize(b.size);
        state.ResumeTiming();
        tcp_svc_detached_read(s.svc, h, req.data(), static_cast<ssize_t>(req.size()));
        // Any other reply length aborts the run, so a refused exchange cannot be counted as a fast
        // one.
        size_t want = version == MSG_V2 ? MSG_V2_AUTH_OK_LEN : 7306;
        if (s.last.size() != want)
            abort();
        tcp_svc_detached_read(s.svc, h, nullptr, -1);
    }
}

// Runs the exchange with the non-V2 messages.
void BM_OnlineExchangeV1(benchmark::State &state)
{
    exchange(state, 1);
}

void BM_OnlineExchangeV2(benchmark::State &state)
{
    exchange(state, MSG_V2);
}

} // namespace

// Reported in microseconds, since one exchange includes public-key work.
BENCHMARK(BM_OnlineExchangeV1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OnlineExchangeV2)->Unit(benchmark::kMicrosecond);

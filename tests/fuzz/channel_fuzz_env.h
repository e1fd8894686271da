// Shared state of the channel fuzz targets: a throw-away controller whose
// registry holds this process's own device identity (device 7) and whose
// key pool is filled, and the control service driven without sockets.
// The daemon's log lines are not printed (the rings still get them);
// standard output and error stay as they are for the fuzzer.
#ifndef VR_CHANNEL_FUZZ_ENV_H
#define VR_CHANNEL_FUZZ_ENV_H

#include "dev_log.h"
#include "dev_path.h"
#include "dev_sys.h"
#include "msg_header.h"
#include "msg_online.h"
#include "server_dev.h"
#include "server_key_pool.h"
#include "server_online.h"
#include "server_tcp.h"
#include "temp_install.h"
#include "zut.h"

#include <uv.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace chanfuzz {

inline std::string s_root;
inline uint32_t s_now = 1700000000;
inline task_cfg_t s_task{};
inline std::vector<std::vector<uint8_t>> s_replies;

inline uint32_t clock_now()
{
    return s_now;
}

inline void sink(void *, uv_tcp_t *, const uint8_t *d, uint32_t n)
{
    s_replies.emplace_back(d, d + n);
}

inline void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    dev_log_set_console(0);
    if (!vrtest::make_process_install("vr-fuzz-chan", &s_root).empty())
        abort();
    char msg[128] = "";
    if (dev_sys_create_keypair((s_root + "/key/").c_str(), vrtest::k_test_uuid) != 0 ||
        client_task_init(DEV_SYS_DOMAIN_LABEL, nullptr, msg, sizeof(msg)) != 0)
        abort();
    zut_set_time_source(clock_now);
    st_dev_sys_info *sys = dev_sys_get_info();
    if (server_hash_init() != 0 || server_rule_key_init() != 0 || server_rule_key_pool_update() != 0 ||
        server_finger_add(sys->finger, "pc-1", 7, sys->pub_key, "AbC1", sys->pub_key_len, 7, 0, 0) != 0)
        abort();
}

// The control service without sockets, made once.
inline st_tcp_svc *service()
{
    static st_tcp_svc *svc = nullptr;
    if (!svc) {
        st_tcp_svc_cfg cfg;
        server_online_svc_cfg(&cfg);
        svc = tcp_svc_new_detached(&cfg, &s_task, sink, nullptr);
        if (!svc)
            abort();
    }
    return svc;
}

// A new connection in a new challenge window.
inline uv_tcp_t *accept_one()
{
    s_now += 31;
    s_replies.clear();
    uv_tcp_t *h = tcp_svc_detached_accept(service(), 0x7F000001, 40000);
    if (!h)
        abort();
    return h;
}

// Closes the connection if it is still open; nothing may be left.
inline void finish(uv_tcp_t *h)
{
    tcp_server_close_client(service(), h);
    tcp_svc_detached_read(service(), h, nullptr, 0);
    if (tcp_svc_conn_count(service()) != 0)
        abort();
}

inline std::vector<uint8_t> request(uint16_t topic, uint16_t sub, const uint8_t *body, size_t n)
{
    std::vector<uint8_t> m(MSG_HDR_LEN + n);
    if (n)
        memcpy(m.data() + MSG_HDR_LEN, body, n);
    msg_get_header_1_0(m.data(), static_cast<uint32_t>(m.size()), topic, sub, 0);
    return m;
}

// Every reply the service sent must be a well-formed reply of topic 101.
inline void check_replies()
{
    for (auto &r : s_replies) {
        st_msg_buf b{r.data(), static_cast<uint32_t>(r.size())};
        if (msg_check_reply_header(&b, MSG_TOPIC_ONLINE) != 0)
            abort();
    }
}

} // namespace chanfuzz

#endif

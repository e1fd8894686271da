// Feeds registration-channel messages through the real reassembly and
// dispatch of a registration service instance (driven without sockets) on
// a controller brought up in a throw-away installation (state auth-pass).
// First byte: bits 0..6 select the mode, bit 7 keeps the header as given
// (otherwise its length and checksum are made right, so the handler is
// reached):
//   0: the rest is a message on a fresh connection;
//   1: the rest is a message on a connection whose first exchange ran;
//   2: the rest is registration data, sent as a well-formed second request
//      on such a connection, so the registration decision is reached.
// Replies must be whole, and no device may be enrolled unless the
// controller answered with success.
#include "auth_lib.h"
#include "controller_fuzz_env.h"
#include "dev_device_ini.h"
#include "dev_path.h"
#include "dev_sys.h"
#include "msg_header.h"
#include "server_dev.h"
#include "server_guard.h"
#include "server_init.h"
#include "server_register.h"
#include "server_register_msg.h"
#include "server_register_state.h"
#include "server_tcp.h"
#include "zut.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr char k_machine[] = "00112233445566778899aabbccddeeff";
constexpr char k_uuid[] = "0123456789abcdef0123456789abcdef";

std::vector<std::vector<uint8_t>> g_replies;

void sink(void *, uv_tcp_t *, const uint8_t *data, uint32_t len)
{
    g_replies.emplace_back(data, data + len);
}

struct Setup {
    std::string root;
    task_cfg_t task{};
    st_tcp_svc *svc = nullptr;
    st_reg_user_data after_first{}; // a connection's data after its first exchange
    uint8_t tkey[MSG_REG_TRANSFER_KEY_LEN];
    std::vector<uint8_t> key_ct;
    bool ok = false;

    Setup()
    {
        if (!ctlfuzz::controller_root("reg", k_uuid, root))
            return;
        server_register_init_state(SERVER_REG_STATE_AUTH_PASS);
        server_register_set_code("Ctl123", 0);
        server_register_set_wait_ms(0);
        // Every input comes from one address: no rates, so each reaches
        // the handler's work.
        st_server_guard_cfg open{};
        open.max_conn_service = 256;
        open.max_conn_source = 8;
        open.msg_timeout = 10;
        open.auth_timeout = 15;
        server_guard_configure(&open);
        st_tcp_svc_cfg cfg;
        server_register_svc_cfg(&cfg);
        task.type = TASK_TYPE_REGISTER;
        task.cmd_port = 39000;
        svc = tcp_svc_new_detached(&cfg, &task, sink, nullptr);
        if (!svc)
            return;

        // One real first exchange gives the connection data to reuse.
        std::vector<uint8_t> first(MSG_REG_FIRST_LEN);
        st_msg_buf b = {first.data(), MSG_REG_FIRST_LEN};
        uv_tcp_t *h = tcp_svc_detached_accept(svc, 0x7F000001, 1);
        if (!h || msg_reg_first_request_build(&b, k_machine, "Ctl123", zut_get_cur_timestamp()) != 0 ||
            tcp_svc_detached_read(svc, h, first.data(), static_cast<ssize_t>(first.size())) != 0 ||
            g_replies.size() != 1)
            return;
        memcpy(&after_first, tcp_server_get_user_data(svc, h), sizeof(after_first));
        tcp_svc_detached_read(svc, h, nullptr, -1);
        uint8_t chal[16];
        char pem[MSG_REG_PEM_AREA + 1];
        uint32_t pem_len = 0;
        if (msg_reg_first_reply_parse(g_replies[0].data(), g_replies[0].size(), chal, pem, &pem_len) != 0)
            return;
        gen_rand_info(tkey, sizeof(tkey));
        key_ct.resize(MSG_REG_KEY_CT_MAX);
        int n = static_cast<int>(key_ct.size());
        if (auth_encrypt_info_by_pub_key(pem, static_cast<int>(pem_len), key_ct.data(), &n, tkey, sizeof(tkey)) != 0)
            return;
        key_ct.resize(static_cast<size_t>(n));
        g_replies.clear();
        ok = true;
    }
    ~Setup()
    {
        if (svc)
            tcp_svc_free(svc);
        server_release();
        dev_sys_free();
        if (!root.empty())
            std::filesystem::remove_all(root);
    }
};

// The first reply or a result reply, each whole.
void check_replies()
{
    for (auto &r : g_replies) {
        msg_reply_header h{};
        if (msg_reply_header_parse(r.data(), r.size(), &h) != 0 || h.length != r.size() ||
            h.topic != MSG_TOPIC_REGISTER)
            abort();
        if (r.size() == MSG_REG_RESULT_LEN) {
            st_reg_result_view v{};
            if (msg_reg_result_parse(r.data(), r.size(), &v) != 0)
                abort();
            if (v.result != MSG_REG_OK && v.result != MSG_REG_REFUSED && v.result != MSG_REG_BAD_NAME)
                abort();
        } else if (r.size() != MSG_REG_FIRST_REPLY_LEN) {
            abort();
        }
    }
}

bool any_success()
{
    for (auto &r : g_replies) {
        st_reg_result_view v{};
        if (r.size() == MSG_REG_RESULT_LEN && msg_reg_result_parse(r.data(), r.size(), &v) == 0 &&
            v.result == MSG_REG_OK)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup *setup = new Setup();
    if (!setup->ok)
        abort();
    if (size < 1)
        return 0;
    uint8_t mode = (data[0] & 0x7F) % 3;
    bool keep_header = data[0] & 0x80;
    std::vector<uint8_t> m(data + 1, data + size);
    if (m.size() > MSG_MAX_LEN)
        return 0;

    if (mode == 2) {
        std::vector<uint8_t> ct(m.size() + 16);
        int ct_len = 0;
        uint8_t proof[16];
        char machine[MSG_REG_MACHINE_LEN + 1] = "";
        memcpy(machine, setup->after_first.machine_code, MSG_REG_MACHINE_LEN);
        if (m.size() > MSG_REG_PLAIN_MAX ||
            gen_aes_encrypt(m.data(), static_cast<int>(m.size()), setup->tkey, ct.data(), static_cast<int>(ct.size()),
                            &ct_len) != 0 ||
            msg_reg_proof(machine, setup->after_first.challenge, proof) != 0)
            return 0;
        std::vector<uint8_t> second(MSG_REG_SECOND_FIXED + static_cast<size_t>(ct_len));
        st_msg_buf b = {second.data(), static_cast<uint32_t>(second.size())};
        if (msg_reg_second_request_build(&b, proof, setup->key_ct.data(), static_cast<uint16_t>(setup->key_ct.size()),
                                         ct.data(), static_cast<uint32_t>(ct_len)) != 0)
            abort();
        m.swap(second);
    } else if (!keep_header && m.size() >= MSG_HDR_LEN) {
        msg_header h{};
        msg_header_parse(m.data(), m.size(), &h);
        msg_get_header_1_0(m.data(), static_cast<uint32_t>(m.size()), h.topic, h.sub_code, h.arg);
    }

    int before = server_get_total_dev_nums();
    g_replies.clear();
    uv_tcp_t *h = tcp_svc_detached_accept(setup->svc, 0x7F000001, 2);
    if (!h)
        abort();
    if (mode != 0) {
        auto *u = static_cast<st_reg_user_data *>(tcp_server_get_user_data(setup->svc, h));
        if (!u)
            abort();
        memcpy(u, &setup->after_first, sizeof(*u));
        tcp_server_set_cli_fsm(setup->svc, h, 1);
    }
    if (m.empty() || tcp_svc_detached_read(setup->svc, h, m.data(), static_cast<ssize_t>(m.size())) == 0)
        tcp_svc_detached_read(setup->svc, h, nullptr, -1);
    check_replies();
    if (server_get_total_dev_nums() != before && !any_success())
        abort();
    return 0;
}

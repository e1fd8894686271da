// Feeds registration-channel messages to the registration handler of a
// controller brought up in a throw-away installation (state auth-pass).
// First byte selects the mode:
//   0: the rest is a message on a fresh connection;
//   1: the rest is a message on a connection whose first exchange ran;
//   2: the rest is registration data, sent as a well-formed second request
//      on such a connection, so the registration decision is reached.
// Replies must be well-formed, and no device may be enrolled unless the
// controller answered with success.
#include "auth_lib.h"
#include "dev_device_ini.h"
#include "dev_path.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "msg_header.h"
#include "server_dev.h"
#include "server_init.h"
#include "server_register.h"
#include "server_register_msg.h"
#include "server_register_state.h"
#include "zut.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Conn {
    st_reg_user_data user{};
    std::vector<std::vector<uint8_t>> sent;
    int fsm = 0;
    st_reg_conn_io io{};
    Conn()
    {
        io.ctx = this;
        io.user = &user;
        io.cmd_port = 39000;
        io.send = [](void *c, const uint8_t *d, size_t n) {
            static_cast<Conn *>(c)->sent.emplace_back(d, d + n);
            return 0;
        };
        io.close = [](void *) {};
        io.get_fsm = [](void *c) { return static_cast<Conn *>(c)->fsm; };
        io.set_fsm = [](void *c, int v) { static_cast<Conn *>(c)->fsm = v; };
        io.peer = [](void *, uint32_t *a, uint16_t *p) {
            *a = 0x7F000001;
            *p = 1;
            return 0;
        };
    }
};

constexpr char k_machine[] = "00112233445566778899aabbccddeeff";

struct Setup {
    std::string root;
    Conn after_first;          // a connection after its first exchange
    uint8_t tkey[24];
    std::vector<uint8_t> key_ct;
    bool ok = false;

    Setup()
    {
        char tmpl[] = "/tmp/vr-fuzz-reg-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        root = tmpl;
        dev_sys_set_ini_root_path(root.c_str());
        for (const char *d : {"key", "package", "device", "center", "rule"})
            std::filesystem::create_directory(root + "/" + d);
        std::ofstream(root + "/key/uuid") << "0123456789abcdef0123456789abcdef";
        if (dev_ini_create_v2() != 0 ||
            dev_sys_create_keypair((root + "/key/").c_str(), "0123456789abcdef0123456789abcdef") != 0 ||
            server_init() != 0)
            return;
        server_register_init_state(SERVER_REG_STATE_AUTH_PASS);
        server_register_set_code("Ctl123", 0);
        server_register_set_wait_ms(0);

        std::vector<uint8_t> first(MSG_REG_FIRST_LEN);
        st_msg_buf b = {first.data(), MSG_REG_FIRST_LEN};
        if (msg_reg_first_request_build(&b, k_machine, "Ctl123", zut_get_cur_timestamp()) != 0 ||
            server_register_handle_msg(first.data(), first.size(), &after_first.io) != 0 ||
            after_first.sent.size() != 1)
            return;
        uint8_t chal[16];
        char pem[MSG_REG_PEM_AREA + 1];
        uint32_t pem_len = 0;
        if (msg_reg_first_reply_parse(after_first.sent[0].data(), after_first.sent[0].size(), chal, pem,
                                      &pem_len) != 0)
            return;
        gen_rand_info(tkey, sizeof(tkey));
        key_ct.resize(MSG_REG_KEY_CT_MAX);
        int n = static_cast<int>(key_ct.size());
        if (auth_encrypt_info_by_pub_key(pem, static_cast<int>(pem_len), key_ct.data(), &n, tkey, sizeof(tkey)) != 0)
            return;
        key_ct.resize(static_cast<size_t>(n));
        after_first.sent.clear();
        ok = true;
    }
    ~Setup()
    {
        server_release();
        dev_sys_free();
        if (!root.empty())
            std::filesystem::remove_all(root);
    }
};

// Replies are the first reply or a result reply, each whole.
void check_replies(const Conn &c)
{
    for (auto &r : c.sent) {
        msg_reply_header h{};
        if (msg_reply_header_parse(r.data(), r.size(), &h) != 0 || h.length != r.size() ||
            h.topic != MSG_TOPIC_REGISTER)
            abort();
        if (r.size() == MSG_REG_RESULT_LEN) {
            st_reg_result_view v{};
            if (msg_reg_result_parse(r.data(), r.size(), &v) != 0)
                abort();
            if (v.result == MSG_REG_OK)
                continue;
            if (v.result != MSG_REG_REFUSED && v.result != MSG_REG_BAD_NAME)
                abort();
        } else if (r.size() != MSG_REG_FIRST_REPLY_LEN) {
            abort();
        }
    }
}

bool any_success(const Conn &c)
{
    for (auto &r : c.sent) {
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
    uint8_t mode = data[0] % 3;
    ++data;
    --size;
    int before = server_get_total_dev_nums();
    Conn c;
    if (mode != 0) {
        c.user = setup->after_first.user;
        c.fsm = 1;
    }
    if (mode == 2) {
        std::vector<uint8_t> ct(size + 16);
        int ct_len = 0;
        uint8_t proof[16];
        char machine[33] = "";
        memcpy(machine, c.user.machine_code, 32);
        if (size > MSG_REG_PLAIN_MAX ||
            gen_aes_encrypt(data, static_cast<int>(size), setup->tkey, ct.data(), static_cast<int>(ct.size()),
                            &ct_len) != 0 ||
            msg_reg_proof(machine, c.user.challenge, proof) != 0)
            return 0;
        std::vector<uint8_t> m(MSG_REG_SECOND_FIXED + static_cast<size_t>(ct_len));
        st_msg_buf b = {m.data(), static_cast<uint32_t>(m.size())};
        if (msg_reg_second_request_build(&b, proof, setup->key_ct.data(), static_cast<uint16_t>(setup->key_ct.size()),
                                         ct.data(), static_cast<uint32_t>(ct_len)) != 0)
            abort();
        server_register_handle_msg(m.data(), m.size(), &c.io);
    } else {
        server_register_handle_msg(data, size, &c.io);
    }
    check_replies(c);
    if (server_get_total_dev_nums() != before && !any_success(c))
        abort();
    return 0;
}

// A registration client for the tests: builds the two requests of the
// registration channel as an agent does, against a connection double that
// records the replies, the protocol state and the close.
#ifndef VR_TEST_REG_CLIENT_H
#define VR_TEST_REG_CLIENT_H

#include "auth_lib.h"
#include "msg_header.h"
#include "server_register.h"
#include "server_register_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace regtest {

// The same machine text goes into the first request and into the proof of the second, so both
// requests name one machine.
constexpr char k_machine[] = "00112233445566778899aabbccddeeff";

// One accepted connection as the handler sees it.
struct FakeConn {
    st_reg_user_data user{};
    std::vector<std::vector<uint8_t>> sent;
    // The protocol state the handler reads and writes through get_fsm/set_fsm; it starts at 0.
    int fsm = 0;
    // Counts every close call, so a test can tell a single close from a repeated one.
    int closed = 0;
    st_reg_conn_io io{};
    FakeConn()
    {
        io.ctx = this;
        io.user = &user;
        io.cmd_port = 39000;
        // Keeps a copy of every reply in order and reports success each time.
        io.send = [](void *c, const uint8_t *d, size_t n) {
            static_cast<FakeConn *>(c)->sent.emplace_back(d, d + n);
            return 0;
        };
        io.close = [](void *c) { ++static_cast<FakeConn *>(c)->closed; };
        io.get_fsm = [](void *c) { return static_cast<FakeConn *>(c)->fsm; };
        io.set_fsm = [](void *c, int v) { static_cast<FakeConn *>(c)->fsm = v; };
        io.peer = [](void *, uint32_t *a, uint16_t *p) {
            *a = 0x7F000001;
            *p = 40000;
            return 0;
        };
    }
    // Hands one whole message to the handler and returns its result unchanged.
    int handle(const std::vector<uint8_t> &m) { return server_register_handle_msg(m.data(), m.size(), &io); }
};

// What a registrant sends.
struct Registrant {
    std::string name = "office-pc";
    std::string finger = "0123456789abcdef0123456789abcdef";
    std::string key;  // public key PEM
    std::string code;
    uint32_t time = 0;
    // When set, the lowest bit of the first digest byte is flipped after the record is built.
    bool break_digest = false;
    // Added to plain_len before encryption, so the ciphertext carries this many bytes past the
    // built record.
    size_t extra_tail = 0; // bytes past the key text
};

inline std::string new_pub_key()
{
    char pub[1024], pri[1024];
    int pub_len = 0, pri_len = 0;
    // The private key is discarded; only pub_len bytes of the public PEM are returned.
    EXPECT_EQ(auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, sizeof(pub)), 0);
    return std::string(pub, static_cast<size_t>(pub_len));
}

inline std::vector<uint8_t> first_request(const std::string &code, uint32_t time)
{
    std::vector<uint8_t> m(MSG_REG_FIRST_LEN);
    st_msg_buf buf = {m.data(), static_cast<uint32_t>(m.size())};
    EXPECT_EQ(msg_reg_first_request_build(&buf, k_machine, code.c_str(), time), 0);
    return m;
}

// The second request for the challenge and key of a first reply.
inline std::vector<uint8_t> second_request(const std::vector<uint8_t> &first_reply, const Registrant &r)
{
    uint8_t challenge[16];
    char pem[MSG_REG_PEM_AREA + 1];
    uint32_t pem_len = 0;
    // The challenge and the server's public key PEM both come from the first reply.
    EXPECT_EQ(msg_reg_first_reply_parse(first_reply.data(), first_reply.size(), challenge, pem, &pem_len), 0);

    st_reg_data_fields f{};
    f.dev_name = r.name.c_str();
    f.domain = "voderiv-zta";
    f.finger = r.finger.c_str();
    f.code = r.code.c_str();
    f.pub_key = r.key.data();
    f.key_len = static_cast<uint32_t>(r.key.size());
    // 16 spare bytes beyond the fixed record and the key text.
    std::vector<uint8_t> plain(MSG_REG_DATA_FIXED + r.key.size() + 16);
    size_t plain_len = 0;
    EXPECT_EQ(msg_reg_data_build(&f, plain.data(), plain.size(), &plain_len), 0);
    if (r.break_digest)
        plain[offsetof(msg_reg_data, digest)] ^= 1;
    plain_len += r.extra_tail;

    uint8_t tkey[MSG_REG_TRANSFER_KEY_LEN];
    EXPECT_EQ(gen_rand_info(tkey, sizeof(tkey)), 0);
    // 16 bytes of room beyond the plaintext for the cipher's growth.
    std::vector<uint8_t> ct(plain_len + 16);
    int ct_len = 0;
    EXPECT_EQ(gen_aes_encrypt(plain.data(), static_cast<int>(plain_len), tkey, ct.data(),
                              static_cast<int>(ct.size()), &ct_len),
              0);
    uint8_t kct[MSG_REG_KEY_CT_MAX];
    int kct_len = sizeof(kct);
    // The random transfer key is sealed under the PEM key from the first reply, and the data under
    // the transfer key.
    EXPECT_EQ(auth_encrypt_info_by_pub_key(pem, static_cast<int>(pem_len), kct, &kct_len, tkey, sizeof(tkey)), 0);
    uint8_t proof[16];
    EXPECT_EQ(msg_reg_proof(k_machine, challenge, proof), 0);

    std::vector<uint8_t> m(MSG_REG_SECOND_FIXED + static_cast<size_t>(ct_len));
    st_msg_buf buf = {m.data(), static_cast<uint32_t>(m.size())};
    EXPECT_EQ(msg_reg_second_request_build(&buf, proof, kct, static_cast<uint16_t>(kct_len), ct.data(),
                                           static_cast<uint32_t>(ct_len)),
              0);
    return m;
}

inline st_reg_result_view result_of(const std::vector<uint8_t> &reply)
{
    // On a parse failure the test is marked failed and a zeroed view is returned.
    st_reg_result_view v{};
    EXPECT_EQ(msg_reg_result_parse(reply.data(), reply.size(), &v), 0);
    return v;
}

} // namespace regtest

#endif

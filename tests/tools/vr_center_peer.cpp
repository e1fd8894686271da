// Test program of the agent's side on isolated hosts: what may stand
// between an agent and its center.
//
//   vr_center_peer fake PORT RESULT
//       a controller that knows no key or salt: it answers any challenge
//       request with a challenge and any authentication request with the
//       error answer of RESULT (5: unknown device); "ready pid=N" once
//       listening, a line "answered RESULT" per authentication answer
//   vr_center_peer fake PORT RESULT POINT [DEVICE_PEM]
//       the same toward an agent of the second version, which it answers
//       in that version: its challenge replies show the key POINT (130
//       hexadecimal characters, e.g. the real controller's, whose private
//       half it lacks; "new" for a key of its own), its authentication
//       answers of RESULT go unsigned (its version text: 0.0.0.FAKE). RESULT 1: accepted, with a pool of
//       random bytes and the names "fake"; with the device's public key
//       (DEVICE_PEM) the connection key is encrypted to it and the body
//       sealed under the exchange's key as a controller does, so that only
//       the missing signature tells it from a real answer
//   vr_center_peer proxy PORT TARGET_ADDR TARGET_PORT HOLD_FILE
//       forwards connections to the target; while HOLD_FILE exists the
//       target's second message of a connection (the online answer) is
//       held back ("holding" is printed) until the file is gone; "ready
//       pid=N" once listening
#include "auth_lib.h"
#include "auth_seal.h"
#include "msg_header.h"
#include "msg_online.h"
#include "msg_v2.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

int usage()
{
    fprintf(stderr, "usage: see the header of tests/tools/vr_center_peer.cpp\n");
    return 2;
}

int listener(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
        perror("listen");
        return -1;
    }
    return fd;
}

bool read_exact(int fd, uint8_t *p, size_t n)
{
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One framed message of the stream (its length at bytes 4..7).
bool read_message(int fd, bytes &m)
{
    m.assign(8, 0);
    if (!read_exact(fd, m.data(), 8))
        return false;
    uint32_t len;
    memcpy(&len, m.data() + 4, 4);
    if (len < 8 || len > MSG_MAX_LEN)
        return false;
    m.resize(len);
    return read_exact(fd, m.data() + 8, len - 8);
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The point to show: given in hexadecimal, or that of a key made here.
bool point_of(const char *text, uint8_t out[MSG_V2_POINT_LEN])
{
    if (strcmp(text, "new") == 0) {
        EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "SM2");
        bool ok = k && auth_point_of_key(k, out) == 0;
        EVP_PKEY_free(k);
        return ok;
    }
    if (strlen(text) != 2 * MSG_V2_POINT_LEN)
        return false;
    for (size_t i = 0; i < MSG_V2_POINT_LEN; ++i)
        if (sscanf(text + 2 * i, "%2hhx", &out[i]) != 1)
            return false;
    return true;
}

// An accepted online answer as a controller builds it, the signature aside:
// the connection key encrypted to the device (random bytes without its
// key), the body sealed under the exchange's pool key.
int accepted_v2(st_msg_buf *b, const bytes &req, uint16_t topic, const uint8_t nc[MSG_NONCE_LEN],
                const uint8_t point[MSG_V2_POINT_LEN], const std::string &device_pem)
{
    uint8_t conn_key[24], key_ct[512], kfp[MSG_V2_KFP_LEN], na[MSG_NONCE_LEN], seal_key[MSG_V2_KEY_LEN];
    int ct_len = 256;
    auto body = std::make_unique<msg_v2_online_body>();
    memset(body.get(), 0, sizeof(*body));
    snprintf(body->center_name, sizeof(body->center_name), "fake");
    snprintf(body->dev_name, sizeof(body->dev_name), "fake");
    // The agent's nonce: the first 16 bytes of the request's zero field.
    constexpr size_t k_na_at = 76;
    if (req.size() < k_na_at + MSG_NONCE_LEN || RAND_bytes(conn_key, sizeof(conn_key)) != 1 ||
        RAND_bytes(key_ct, sizeof(key_ct)) != 1 || RAND_bytes(body->pool, sizeof(body->pool)) != 1 ||
        auth_key_finger(point, kfp) != 0)
        return -1;
    memcpy(na, req.data() + k_na_at, MSG_NONCE_LEN);
    if (!device_pem.empty()) {
        ct_len = sizeof(key_ct);
        if (auth_encrypt_info_by_pub_key(device_pem.data(), static_cast<int>(device_pem.size()), key_ct, &ct_len,
                                         conn_key, sizeof(conn_key)) != 0 ||
            ct_len <= 0 || ct_len > 256)
            return -1;
    }
    bytes plain(MSG_V2_ONLINE_BODY_LEN);
    if (msg_v2_online_body_build(body.get(), plain.data()) != 0 ||
        msg_v2_derive_key(conn_key, sizeof(conn_key), na, nc, MSG_V2_KEY_POOL, topic, kfp, seal_key) != 0 ||
        msg_v2_auth_reply_build(b, MSG_AUTH_OK, 1, key_ct, static_cast<uint16_t>(ct_len), nullptr,
                                MSG_V2_ONLINE_BODY_LEN + MSG_V2_TAG_LEN) != 0)
        return -1;
    return auth_aead_seal(seal_key, 0, b->msg, MSG_V2_AUTH_REPLY_FIXED, plain.data(), plain.size(),
                          b->msg + MSG_V2_AUTH_REPLY_FIXED);
}

// The second version's answer to req (challenge or authentication), never signed.
int answer_v2(st_msg_buf *b, const bytes &req, uint16_t topic, uint16_t sub, uint32_t result,
              const uint8_t point[MSG_V2_POINT_LEN], const std::string &device_pem)
{
    static const uint8_t challenge[MSG_NONCE_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (sub == MSG_SUB_CHALLENGE)
        return msg_v2_chal_reply_build(b, topic, challenge, 1, "0.0.0.FAKE", point);
    int rc;
    if (result == MSG_AUTH_OK) {
        rc = accepted_v2(b, req, topic, challenge, point, device_pem);
    } else {
        rc = msg_v2_auth_reply_build(b, result, 0, nullptr, 0, nullptr, 0);
    }
    if (rc == 0)
        msg_v2_unsigned_reply(b->msg, b->size);
    return rc;
}

int fake(uint16_t port, uint32_t result, const char *point_text, const char *pem_path)
{
    uint8_t point[MSG_V2_POINT_LEN];
    if (point_text && !point_of(point_text, point)) {
        fprintf(stderr, "bad point\n");
        return 2;
    }
    std::string device_pem;
    if (pem_path) {
        std::ifstream f(pem_path);
        device_pem.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (device_pem.empty()) {
            fprintf(stderr, "no device key\n");
            return 2;
        }
    }
    int lfd = listener(port);
    if (lfd < 0)
        return 3;
    printf("ready pid=%d\n", static_cast<int>(getpid()));
    fflush(stdout);
    for (;;) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0)
            continue;
        bytes req;
        while (read_message(c, req)) {
            if (req.size() < MSG_HDR_LEN)
                break;
            uint16_t topic, sub;
            memcpy(&topic, req.data() + 8, 2);
            memcpy(&sub, req.data() + 10, 2);
            bytes out(MSG_V2_AUTH_OK_LEN);
            st_msg_buf b{out.data(), static_cast<uint32_t>(out.size())};
            static const uint8_t challenge[MSG_NONCE_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            int rc;
            if (point_text && msg_request_version(req.data(), req.size()) == MSG_V2)
                rc = answer_v2(&b, req, topic, sub, result, point, device_pem);
            else
                rc = sub == MSG_SUB_CHALLENGE ? msg_chal_reply_build(&b, topic, challenge, 1, "1.0.20260907.RAZ")
                                              : msg_auth_err_build(&b, topic, result);
            if (rc != 0 || !write_all(c, out.data(), b.size))
                break;
            printf(sub != MSG_SUB_CHALLENGE ? "answered %u\n" : "challenged\n", result);
            fflush(stdout);
        }
        close(c);
    }
}

bool exists(const char *path)
{
    return access(path, F_OK) == 0;
}

// One proxied connection: client <-> target, the target's second message
// held while hold_file exists.
void relay(int client, const char *addr, uint16_t port, const char *hold_file)
{
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (t < 0 || connect(t, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(client);
        if (t >= 0)
            close(t);
        return;
    }
    bytes from_target; // bytes of the target not yet passed on
    int messages = 0;
    bool holding = false;
    for (;;) {
        pollfd p[2] = {{client, POLLIN, 0}, {t, POLLIN, 0}};
        if (poll(p, 2, 100) < 0)
            break;
        uint8_t buf[65536];
        if (p[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(client, buf, sizeof(buf));
            if (n <= 0 || !write_all(t, buf, static_cast<size_t>(n)))
                break;
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(t, buf, sizeof(buf));
            if (n <= 0)
                break;
            from_target.insert(from_target.end(), buf, buf + n);
        }
        // Pass on whole messages; the second one waits while the file is there.
        while (from_target.size() >= 8) {
            uint32_t len;
            memcpy(&len, from_target.data() + 4, 4);
            if (len < 8 || from_target.size() < len)
                break;
            if (messages == 1 && exists(hold_file)) {
                if (!holding) {
                    printf("holding\n");
                    fflush(stdout);
                    holding = true;
                }
                break;
            }
            if (!write_all(client, from_target.data(), len))
                goto done;
            from_target.erase(from_target.begin(), from_target.begin() + len);
            ++messages;
        }
    }
done:
    close(client);
    close(t);
}

int proxy(uint16_t port, const char *addr, uint16_t target_port, const char *hold_file)
{
    int lfd = listener(port);
    if (lfd < 0)
        return 3;
    printf("ready pid=%d\n", static_cast<int>(getpid()));
    fflush(stdout);
    for (;;) {
        int c = accept(lfd, nullptr, nullptr);
        if (c >= 0)
            relay(c, addr, target_port, hold_file);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "fake" && argc >= 4 && argc <= 6)
        return fake(static_cast<uint16_t>(atoi(argv[2])), static_cast<uint32_t>(atoi(argv[3])),
                    argc >= 5 ? argv[4] : nullptr, argc == 6 ? argv[5] : nullptr);
    if (cmd == "proxy" && argc == 6)
        return proxy(static_cast<uint16_t>(atoi(argv[2])), argv[3], static_cast<uint16_t>(atoi(argv[4])), argv[5]);
    return usage();
}

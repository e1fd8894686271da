// A small blocking client of the controller's channels for the tests:
// connects to a loopback port, sends bytes as given and reads whole replies
// (20-byte reply header, then the length it announces).
#ifndef VR_TEST_CHANNEL_CLIENT_H
#define VR_TEST_CHANNEL_CLIENT_H

#include "msg_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vrtest {

// A request: header (version 1.0, argument 0) over the given body.
inline std::vector<uint8_t> request(uint16_t topic, uint16_t sub, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> m(MSG_HDR_LEN + body.size());
    if (!body.empty())
        memcpy(m.data() + MSG_HDR_LEN, body.data(), body.size());
    msg_get_header_1_0(m.data(), static_cast<uint32_t>(m.size()), topic, sub, 0);
    return m;
}

// Rewrites the header of a changed message (same topic and sub-code; the
// length field becomes len, the message size unless given).
inline void rehead(std::vector<uint8_t> &m, uint32_t len = 0)
{
    msg_header h{};
    msg_header_parse(m.data(), m.size(), &h);
    msg_get_header_1_0(m.data(), len ? len : static_cast<uint32_t>(m.size()), h.topic, h.sub_code, 0);
}

class Client {
public:
    ~Client() { close_fd(); }
    // from: the local address (any of 127/8 stands for another host).
    bool connect_to(uint16_t port, uint32_t from = INADDR_LOOPBACK)
    {
        if (!open_socket(AF_INET))
            return false;
        if (from != INADDR_LOOPBACK) {
            sockaddr_in l{};
            l.sin_family = AF_INET;
            l.sin_addr.s_addr = htonl(from);
            if (::bind(fd_, reinterpret_cast<sockaddr *>(&l), sizeof(l)) != 0)
                return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    // To ::1.
    bool connect6_to(uint16_t port)
    {
        if (!open_socket(AF_INET6))
            return false;
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        a6.sin6_addr = in6addr_loopback;
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&a6), sizeof(a6)) == 0;
    }
    bool send_all(const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        while (n) {
            ssize_t k = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            b += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool send_all(const std::vector<uint8_t> &v) { return send_all(v.data(), v.size()); }
    void shut_write() { shutdown(fd_, SHUT_WR); }
    // A whole reply, or empty when the peer closed (or 5 s passed).
    std::vector<uint8_t> read_reply()
    {
        std::vector<uint8_t> m(MSG_REPLY_HDR_LEN);
        if (!read_n(m.data(), m.size()))
            return {};
        uint32_t len = 0;
        memcpy(&len, m.data() + 4, 4);
        if (len < MSG_REPLY_HDR_LEN || len > MSG_MAX_LEN)
            return {};
        m.resize(len);
        if (!read_n(m.data() + MSG_REPLY_HDR_LEN, len - MSG_REPLY_HDR_LEN))
            return {};
        return m;
    }
    // True when nothing waits to be read and the peer has not closed.
    bool open_now()
    {
        uint8_t b;
        ssize_t k = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // True when the peer closed the connection without sending anything.
    bool closed_by_peer()
    {
        uint8_t b;
        ssize_t k = ::recv(fd_, &b, 1, 0);
        return k == 0 || (k < 0 && errno == ECONNRESET);
    }
    void close_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    bool open_socket(int family)
    {
        fd_ = socket(family, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return true;
    }
    bool read_n(uint8_t *p, size_t n)
    {
        while (n) {
            ssize_t k = ::recv(fd_, p, n, 0);
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    int fd_ = -1;
};

} // namespace vrtest

#endif

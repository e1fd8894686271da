// A center double for the agent's client tests: a socket server on
// 127.0.0.1 that serves one connection at a time and answers each complete
// request with whatever the test scripted, optionally in small pieces.
#ifndef VR_TEST_CENTER_DOUBLE_H
#define VR_TEST_CENTER_DOUBLE_H

#include "msg_header.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vrtest {

using bytes = std::vector<uint8_t>;

// Stands in for a center: it serves one accepted connection at a time and answers each request
// there until the client closes.
class CenterDouble {
public:
    // Called with each complete request; returns the reply (empty: send
    // nothing and wait for the client to close).
    using answer_fn = std::function<bytes(const bytes &request, int index)>;

    explicit CenterDouble(answer_fn answer) : answer_(std::move(answer))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        socklen_t len = sizeof(sa);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        EXPECT_EQ(listen(fd_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() polls with a 50 ms timeout, so it sees stop_ soon after this point even when no
    // client ever comes. The join then waits for any connection still being served to end.
    ~CenterDouble()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    // Replies go out in pieces of this many bytes (0: whole).
    void set_piece(size_t n) { piece_ = n; }
    std::vector<bytes> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Loops until exactly n bytes arrive. It returns false on end-of-stream or error, which ends
    // serve_one.
    bool read_exact(int fd, uint8_t *p, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd, p + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void send_reply(int fd, const bytes &m)
    {
        // With no piece size the loop makes a single whole send. With pieces, 300 µs pauses split
        // the reply: for example, a 20-byte reply with piece 7 goes out as 7, 7 and 6 bytes.
        size_t step = piece_ ? piece_ : m.size();
        for (size_t off = 0; off < m.size(); off += step) {
            size_t n = std::min(step, m.size() - off);
            if (send(fd, m.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                return;
            if (piece_)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    // The total length is read from bytes 4 to 7 of the header. A value below MSG_HDR_LEN or above
    // MSG_MAX_LEN ends the connection without a reply. index counts requests on this connection
    // from 0.
    void serve_one(int fd)
    {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        for (int index = 0;; ++index) {
            bytes req(MSG_HDR_LEN);
            if (!read_exact(fd, req.data(), req.size()))
                return;
            uint32_t total = 0;
            memcpy(&total, req.data() + 4, 4);
            if (total < MSG_HDR_LEN || total > MSG_MAX_LEN)
                return;
            req.resize(total);
            if (!read_exact(fd, req.data() + MSG_HDR_LEN, total - MSG_HDR_LEN))
                return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req);
            }
            bytes reply = answer_(req, index);
            if (!reply.empty())
                send_reply(fd, reply);
        }
    }
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            // Only after serve_one returns is the next connection accepted, so a second client
            // waits in the backlog of 8 until the first closes.
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            serve_one(c);
            close(c);
        }
    }

    answer_fn answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    size_t piece_ = 0;
    // Atomic because the destructor writes it on the test thread while serve() reads it on its own
    // thread.
    std::atomic<bool> stop_{false};
    // Guards requests_, which the serve thread appends to and requests() copies.
    std::mutex mutex_;
    std::vector<bytes> requests_;
    std::thread thread_;
};

} // namespace vrtest

#endif

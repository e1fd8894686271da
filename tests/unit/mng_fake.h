// A stand-in for the daemon's management service, on a local socket in a
// private directory (the console's default way in) and on a loopback UDP
// port: records every request and answers through a handler the test
// gives. Replies may be sent from a second socket to play a stranger.
#ifndef VR_TEST_MNG_FAKE_H
#define VR_TEST_MNG_FAKE_H

#include "mng_lib.h"
#include "mng_proto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A datagram the fake sends. from_stranger routes it through the second UDP socket, so it comes
// from another source port.
struct FakeDgram {
    Bytes bytes;
    bool from_stranger = false;
};

// The daemon's reply: the request header with the status, then the body.
inline Bytes fake_reply(const Bytes &req, const void *body, size_t n, uint16_t status = MNG_STATUS_OK)
{
    // The reply is MNG_HDR_LEN header bytes built from the request's header with the given status,
    // followed by n body bytes.
    Bytes out(MNG_HDR_LEN + n);
    mng_reply_hdr(out.data(), req.data(), status);
    // The copy is skipped when n is 0, so callers may pass a null body.
    if (n)
        memcpy(out.data() + MNG_HDR_LEN, body, n);
    return out;
}

// 32-bit words in the hosts' order, zero-padded to total bytes.
inline Bytes words(std::initializer_list<int32_t> w, size_t total = 0)
{
    // A total smaller than the words themselves is ignored. For example, words({1, 2}, 12) gives 8
    // bytes of words plus 4 zero bytes.
    Bytes b(w.size() * 4);
    size_t i = 0;
    for (int32_t x : w)
        memcpy(b.data() + 4 * i++, &x, 4);
    if (total > b.size())
        b.resize(total, 0);
    return b;
}

inline Bytes fake_reply_words(const Bytes &req, std::initializer_list<int32_t> w)
{
    Bytes body = words(w);
    return fake_reply(req, body.data(), body.size());
}

// Fields of a request or reply body; 0 or "<outside>" past its end.
inline int32_t i32_at(const Bytes &b, size_t off)
{
    int32_t v = 0;
    if (off + 4 <= b.size())
        memcpy(&v, b.data() + off, 4);
    return v;
}

inline std::string text_at(const Bytes &b, size_t off, size_t width)
{
    // The whole field must fit inside the buffer. strnlen stops at the first NUL or at width, so
    // an unterminated field yields all width characters.
    if (off + width > b.size())
        return "<outside>";
    return std::string(reinterpret_cast<const char *>(b.data() + off),
                       strnlen(reinterpret_cast<const char *>(b.data() + off), width));
}

// The code is the word at offset 4, or 0 when fewer than 8 bytes were sent.
inline uint32_t req_code(const Bytes &req)
{
    uint32_t c = 0;
    if (req.size() >= 8)
        memcpy(&c, req.data() + 4, 4);
    return c;
}

// Returns a zeroed T when the request is shorter than the header plus T, never a partial copy.
template <typename T> T req_body(const Bytes &req)
{
    T t;
    memset(&t, 0, sizeof(t));
    if (req.size() >= MNG_HDR_LEN + sizeof(T))
        memcpy(&t, req.data() + MNG_HDR_LEN, sizeof(T));
    return t;
}

class FakeDaemon {
public:
    using Handler = std::function<std::vector<FakeDgram>(const Bytes &req)>;

    // The UDP sockets bind to port 0 on loopback, so the kernel picks the port. The local socket
    // sits in a fresh temporary directory. The thread starts last because run() reads every
    // descriptor.
    explicit FakeDaemon(Handler h = nullptr) : handler_(std::move(h))
    {
        fd_ = open_socket(&port_);
        stranger_ = open_socket(nullptr);
        char tmpl[] = "/tmp/vr-fake-mng-XXXXXX";
        if (mkdtemp(tmpl)) {
            dir_ = tmpl;
            unix_path_ = dir_ + "/mng.sock";
            unix_fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof(a.sun_path), "%s", unix_path_.c_str());
            bind(unix_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        }
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set and the thread joined before any descriptor is closed. The 20 ms poll timeout
    // bounds the wait in join.
    ~FakeDaemon()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(stranger_);
        if (unix_fd_ >= 0)
            close(unix_fd_);
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    uint16_t port() const { return port_; }
    const std::string &unix_path() const { return unix_path_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // Swapped under m_. run() copies the handler under the same lock, so a change made during a
    // request only affects later requests.
    void set_handler(Handler h)
    {
        std::lock_guard<std::mutex> g(m_);
        handler_ = std::move(h);
    }
    std::vector<Bytes> requests()
    {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    Bytes last()
    {
        std::lock_guard<std::mutex> g(m_);
        return requests_.empty() ? Bytes() : requests_.back();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m_);
        return requests_.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_);
        requests_.clear();
    }

private:
    // getsockname reads back the port the kernel assigned during bind.
    static int open_socket(uint16_t *port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        if (port)
            *port = ntohs(a.sin_port);
        return fd;
    }
    void run()
    {
        std::vector<uint8_t> buf(MNG_BUF_SIZE);
        while (!stop_) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {unix_fd_, POLLIN, 0}};
            // Polls the local socket only when it was created. The timeout lets the loop notice
            // stop_.
            if (poll(p, unix_fd_ >= 0 ? 2 : 1, 20) <= 0)
                continue;
            int fd = (p[0].revents & POLLIN) ? fd_ : unix_fd_;
            sockaddr_storage from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n <= 0)
                continue;
            Bytes req(buf.begin(), buf.begin() + n);
            Handler h;
            {
                std::lock_guard<std::mutex> g(m_);
                // Every datagram is recorded, including ones whose header fails the check.
                requests_.push_back(req);
                h = handler_;
            }
            std::vector<FakeDgram> out;
            // A header that fails the salted check always gets a MNG_STATUS_FAIL reply, whatever
            // the handler. With no handler, good requests go unanswered.
            if (mng_hdr_verify(req.data(), req.size(), mng_salt()) != 0)
                out.push_back({fake_reply(req, nullptr, 0, MNG_STATUS_FAIL), false});
            else if (h)
                out = h(req);
            // Replies go back to the sender's address. The stranger socket is used only for UDP
            // requests; on the local socket, every reply goes from the socket that received the
            // request.
            for (auto &d : out)
                sendto(d.from_stranger && fd == fd_ ? stranger_ : fd, d.bytes.data(), d.bytes.size(), 0,
                       reinterpret_cast<sockaddr *>(&from), fl);
        }
    }

    int fd_ = -1;
    int stranger_ = -1;
    int unix_fd_ = -1;
    std::string dir_;
    std::string unix_path_;
    uint16_t port_ = 0;
    // Written by the destructor's thread and read in run(), hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex m_;
    Handler handler_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

#endif

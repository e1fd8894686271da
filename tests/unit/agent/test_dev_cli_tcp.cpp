// The client connection framework against small socket servers on
// loopback: framing, time limits, result codes and the busy flag.
#include "dev_cli_tcp.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// A listening socket on 127.0.0.1 (or ::1) that serves one connection
// with a scripted behaviour on its own thread.
class OneShotServer {
public:
    // For IPv6 the socket is bound to ::1 with port 0, because `a` is value-initialised, so the
    // kernel picks a free port. The accept thread starts only after fd_ and port_ are set, and it
    // serves exactly one connection.
    explicit OneShotServer(std::function<void(int)> behaviour, bool ipv6 = false) : behaviour_(std::move(behaviour))
    {
        if (ipv6) {
            fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
            socklen_t len = sizeof(a);
            // Reads back the port the kernel chose for the port-0 bind, so port() can report it.
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin6_port);
            EXPECT_EQ(listen(fd_, 4), 0);
        } else {
            // The IPv4 listener comes from the shared loopback helper, which is handed &port_ and
            // a backlog of 4.
            fd_ = vrtest::loopback_listener(&port_, 4);
        }
        // If the destructor shuts the listener down before any client connects, accept fails and
        // the scripted behaviour never runs.
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            int one = 1;
            // Disables Nagle's algorithm, so the tests' small pieces leave as separate segments
            // instead of being merged into one.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            behaviour_(c);
            // Closing after the behaviour returns gives the client end-of-stream, which is how the
            // "closes without a reply" case is produced.
            close(c);
        });
    }
    // Shutting the listener down first wakes a thread still blocked in accept, so the join cannot
    // wait forever for a client that never comes.
    ~OneShotServer()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    std::function<void(int)> behaviour_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// A reply of total bytes whose length field says len_field.
std::vector<uint8_t> reply(uint32_t total, uint32_t len_field)
{
    // The frame is filled with 0x5A. The 4-byte magic goes first and the length field at bytes 4
    // to 7, both in host byte order. For example, reply(40, 20) is 40 bytes whose length field
    // claims 20. The length field is written only when total is at least 8.
    std::vector<uint8_t> m(total, 0x5A);
    uint32_t magic = 0xACFC;
    memcpy(m.data(), &magic, 4);
    if (total >= 8)
        memcpy(m.data() + 4, &len_field, 4);
    return m;
}

std::vector<uint8_t> read_request(int fd)
{
    // A single recv of up to 64 bytes waits for the client's 32-byte request. Callers use it only
    // to wait for that request. An error or end-of-stream gives an empty vector.
    std::vector<uint8_t> buf(64);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

void send_all(int fd, const std::vector<uint8_t> &m)
{
    size_t off = 0;
    while (off < m.size()) {
        // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
        // process. Any error or zero-byte send just stops sending.
        ssize_t n = send(fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

// Waits until the client closes its end.
void drain(int fd)
{
    char b[256];
    // Loops until recv returns 0 or an error, so the server never closes first and the outcome is
    // decided by the client's own limits or close.
    while (recv(fd, b, sizeof(b), 0) > 0) {
    }
}

// The test module: sends a 32-byte request, then takes one reply.
st_cli_tcp *s_conn = nullptr;
// The callbacks may run on a std::async thread in the second-caller tests, hence atomics. SetUp
// resets them once per test, not per loop iteration.
std::atomic<int> s_handed{0};
std::atomic<size_t> s_handed_len{0};
// Cleared by a test to make snd_first send nothing, leaving an open connection with no request.
bool s_send_first = true;

// Receive callback: counts the hand-over and records its length, then marks the exchange OK and
// closes. As a result each connection ends after the first reply it is given.
void rcv(st_cli_tcp *conn, const uint8_t *, size_t len)
{
    ++s_handed;
    s_handed_len = len;
    cli_tcp_set_error(conn, CLI_TCP_OK, 1);
    close_socket(conn);
}

// Fills the send buffer with 32 bytes of 0x11 and queues it. If queuing fails, the connection is
// ended with CLI_TCP_ERR_FIRST_MSG.
void snd_first(st_cli_tcp *conn)
{
    if (!s_send_first)
        return;
    init_snd_buf(conn);
    st_msg_buf *b = cli_tcp_snd_buf(conn);
    memset(b->msg, 0x11, 32);
    b->size = 32;
    if (to_uv_snd(conn) != 0) {
        cli_tcp_set_error(conn, CLI_TCP_ERR_FIRST_MSG, 0);
        close_socket(conn);
    }
}

// Passed through st_task_arg.module_init; to_server calls it to register the two callbacks above.
void module_init(st_cli_tcp *conn, st_task_arg *)
{
    set_handle_func(conn, rcv, snd_first);
}

class CliTcpTest : public ::testing::Test {
protected:
    // The connection object is created once and reused by every test, so state such as the busy
    // flag carries across tests. For that reason the limits and counters are reset here each time.
    void SetUp() override
    {
        if (!s_conn)
            s_conn = cli_tcp_new("test");
        st_cli_tcp_limits l{2000, 10000, 2000, 2000, 2000, 20, 31, 1000};
        cli_tcp_set_limits(s_conn, &l);
        s_handed = 0;
        s_handed_len = 0;
        s_send_first = true;
    }
    // Changes only the first four limits, with values read as milliseconds. For example, answer =
    // 150 lets a silent server fail within 150 ms. The last four stay at their defaults.
    void limits(uint32_t connect, uint32_t total, uint32_t silence, uint32_t answer)
    {
        st_cli_tcp_limits l{connect, total, silence, answer, 2000, 20, 31, 1000};
        cli_tcp_set_limits(s_conn, &l);
    }
    // Runs one exchange synchronously on the calling thread. The filled-in argument is copied out
    // afterwards so tests can read local_addr and local_port set by to_server.
    int run(uint16_t port, const char *addr = "127.0.0.1", st_task_arg *out = nullptr)
    {
        st_task_arg arg{};
        snprintf(arg.addr, sizeof(arg.addr), "%s", addr);
        arg.port = port;
        arg.module_init = module_init;
        int rc = to_server(s_conn, &arg);
        if (out)
            *out = arg;
        return rc;
    }
};

TEST_F(CliTcpTest, WholeReplyAndReplySplitOverManyReadsAreHandedOverOnce)
{
    // A piece size of 0 sends the 600-byte reply whole. Any other size sends it in slices: for
    // example, 7 gives 85 slices of 7 bytes plus one of 5, with pauses of 2 ms between slices.
    for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(7), size_t(100)}) {
        SCOPED_TRACE(piece);
        OneShotServer srv([piece](int fd) {
            read_request(fd);
            auto m = reply(600, 600);
            if (piece == 0) {
                send_all(fd, m);
            } else {
                for (size_t off = 0; off < m.size(); off += piece) {
                    send_all(fd, std::vector<uint8_t>(m.begin() + off, m.begin() + std::min(m.size(), off + piece)));
                    // One-byte pieces skip the pause; otherwise 600 slices would take at least 1.2
                    // s.
                    std::this_thread::sleep_for(std::chrono::milliseconds(piece == 1 ? 0 : 2));
                }
            }
            drain(fd);
        });
        st_task_arg arg{};
        EXPECT_EQ(run(srv.port(), "127.0.0.1", &arg), CLI_TCP_OK);
        EXPECT_EQ(s_handed, 1);
        EXPECT_EQ(s_handed_len, 600u);
        EXPECT_EQ(arg.local_addr, 0x7F000001u);
        EXPECT_NE(arg.local_port, 0);
        // SetUp does not run between loop iterations, so the count is cleared by hand.
        s_handed = 0;
    }
}

// A center's IPv6 address is connected to as its IPv4 one is.
TEST_F(CliTcpTest, CentersOverIPv6)
{
    OneShotServer srv(
        [](int fd) {
            read_request(fd);
            send_all(fd, reply(600, 600));
            drain(fd);
        },
        true);
    st_task_arg arg{};
    EXPECT_EQ(run(srv.port(), "::1", &arg), CLI_TCP_OK);
    EXPECT_EQ(s_handed, 1);
    // The message states the rule being checked.
    EXPECT_EQ(arg.local_addr, 0u) << "no IPv4 address of an IPv6 connection";
    EXPECT_NE(arg.local_port, 0);
    s_handed = 0;
    // Port 39000 never matters here, because the bracketed form is expected to fail as an address.
    EXPECT_EQ(run(39000, "[::1]"), CLI_TCP_ERR_CONNECT) << "the address itself, without brackets";
}

TEST_F(CliTcpTest, MalformedFramingEndsWith13AndNothingIsHandedOver)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    // 40 bytes arrive at once while the length field says 20, so the first read holds more than
    // one frame.
    auto two = reply(40, 20);
    std::vector<Case> cases = {
        {"shorter than the reply header", reply(12, 12)},
        {"length field below 20 with the whole header sent", reply(20, 19)},
        {"length field smaller than the first read", two},
        {"length field above the buffer", reply(64, CLI_TCP_BUF_SIZE + 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda holds c by reference. srv's destructor joins the thread before the iteration
        // ends, so c outlives every use.
        OneShotServer srv([&c](int fd) {
            read_request(fd);
            send_all(fd, c.bytes);
            drain(fd);
        });
        EXPECT_EQ(run(srv.port()), CLI_TCP_ERR_MALFORMED);
        EXPECT_EQ(s_handed, 0);
    }
}

TEST_F(CliTcpTest, TimeLimitsAndStreamEnds)
{
    {
        SCOPED_TRACE("a server that never answers");
        // The server reads and discards the request but never replies, so only the 150 ms answer
        // limit can end the exchange.
        limits(2000, 10000, 2000, 150);
        OneShotServer srv([](int fd) { drain(fd); });
        EXPECT_EQ(run(srv.port()), CLI_TCP_ERR_NO_ANSWER);
    }
    {
        SCOPED_TRACE("a reply that stops half way");
        // Only 50 of the 100 announced bytes arrive, and the 150 ms silence limit then ends the
        // stream.
        limits(2000, 10000, 150, 5000);
        OneShotServer srv([](int fd) {
            read_request(fd);
            auto m = reply(100, 100);
            send_all(fd, std::vector<uint8_t>(m.begin(), m.begin() + 50));
            drain(fd);
        });
        EXPECT_EQ(run(srv.port()), CLI_TCP_ERR_STREAM);
    }
    {
        SCOPED_TRACE("a reply that trickles past the overall limit");
        // Sixty bytes at 10 ms each take about 600 ms. That is well past the 200 ms overall limit,
        // while no gap comes near the 5000 ms silence limit.
        limits(2000, 200, 5000, 5000);
        OneShotServer srv([](int fd) {
            read_request(fd);
            auto m = reply(100, 100);
            for (size_t i = 0; i < 60; ++i) {
                send_all(fd, std::vector<uint8_t>(1, m[i]));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            drain(fd);
        });
        EXPECT_EQ(run(srv.port()), CLI_TCP_ERR_STREAM);
    }
    {
        SCOPED_TRACE("the server closes without a reply");
        // This case keeps the limits set in the previous block. The server reads the request and
        // returns, so its thread closes the socket at once.
        OneShotServer srv([](int fd) { read_request(fd); });
        EXPECT_EQ(run(srv.port()), CLI_TCP_ERR_STREAM);
    }
    // None of the four cases handed a reply to rcv.
    EXPECT_EQ(s_handed, 0);
}

TEST_F(CliTcpTest, NoConnectionGives2)
{
    // A loopback port with no listener, so the connect is refused.
    uint16_t closed_port = vrtest::loopback_free_port();
    EXPECT_EQ(run(closed_port), CLI_TCP_ERR_CONNECT);
    EXPECT_EQ(run(39000, "not-an-address"), CLI_TCP_ERR_CONNECT);
    EXPECT_EQ(run(39000, "300.1.1.1"), CLI_TCP_ERR_CONNECT);

    // A connection that stands but whose module sends nothing is ended by
    // the overall limit.
    limits(100, 200, 5000, 100);
    // With nothing sent, the test expects CLI_TCP_ERR_STREAM rather than CLI_TCP_ERR_NO_ANSWER,
    // even though the 100 ms answer limit is shorter than the 200 ms overall limit.
    s_send_first = false;
    OneShotServer srv([](int fd2) { drain(fd2); });
    EXPECT_EQ(run(srv.port()), CLI_TCP_ERR_STREAM);
}

TEST_F(CliTcpTest, SecondCallerWaitsThenGivesUpWith1WithoutDisturbingTheFirst)
{
    // A finished exchange leaves 0 behind; the caller that gives up must
    // not report it.
    {
        OneShotServer srv([](int fd) {
            read_request(fd);
            send_all(fd, reply(20, 20));
            drain(fd);
        });
        ASSERT_EQ(run(srv.port()), CLI_TCP_OK);
    }
    // Compared with the defaults, the last two values drop from 31 and 1000 to 3 and 30. The test
    // expects the second caller to give up after at least 90 ms, which is 3 × 30.
    st_cli_tcp_limits l{2000, 10000, 5000, 5000, 2000, 20, 3, 30};
    cli_tcp_set_limits(s_conn, &l);
    std::promise<void> release;
    // A shared_future, because the server thread's lambda waits on it while the promise stays with
    // the test.
    auto released = release.get_future().share();
    std::atomic<bool> first_connected{false};
    OneShotServer srv([&](int fd) {
        read_request(fd);
        first_connected = true;
        released.wait();
        send_all(fd, reply(30, 30));
        drain(fd);
    });
    auto first = std::async(std::launch::async, [&] { return run(srv.port()); });
    // Waits until the server has read the first caller's request, so the first exchange is
    // certainly in progress when the second caller starts.
    while (!first_connected)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(srv.port()), CLI_TCP_ERR_GAVE_UP);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90)); // it waited
    release.set_value();
    EXPECT_EQ(first.get(), CLI_TCP_OK);
    // One hand-over comes from the warm-up exchange above and one from the first caller. The
    // caller that gave up added none.
    EXPECT_EQ(s_handed, 2);
    EXPECT_EQ(s_handed_len, 30u);
    // The busy flag is clear again once both callers have returned.
    EXPECT_EQ(cli_tcp_is_busy(s_conn), 0);
}

TEST_F(CliTcpTest, SecondCallerRunsOnceTheFirstEnds)
{
    // The last two values are 50 and 20, instead of the 3 and 30 that made the caller above give
    // up. Here the second caller is expected to outlast the first exchange, which includes the
    // server's 100 ms delay.
    st_cli_tcp_limits l{2000, 10000, 5000, 5000, 2000, 20, 50, 20};
    cli_tcp_set_limits(s_conn, &l);
    std::atomic<bool> first_connected{false};
    OneShotServer srv([&](int fd) {
        read_request(fd);
        first_connected = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_all(fd, reply(20, 20));
        drain(fd);
    });
    OneShotServer srv2([](int fd) {
        read_request(fd);
        send_all(fd, reply(24, 24));
        drain(fd);
    });
    auto first = std::async(std::launch::async, [&] { return run(srv.port()); });
    while (!first_connected)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Runs against srv2 while the first caller still holds the connection object. It is expected
    // to succeed once the first exchange ends.
    EXPECT_EQ(run(srv2.port()), CLI_TCP_OK);
    EXPECT_EQ(first.get(), CLI_TCP_OK);
    EXPECT_EQ(s_handed, 2);
}

} // namespace

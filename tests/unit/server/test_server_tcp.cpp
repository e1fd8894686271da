/*
 * Tests a TCP message service in two modes. In detached mode a test makes accepts, reads and ticks
 * by hand, and replies are collected through a sink callback. In threaded mode the service listens
 * on a loopback port and real clients talk to it. A fake clock installed through
 * zut_set_time_source lets idle, deadline and close-after cases move time in whole seconds without
 * sleeping. Tests that check refusal counts reset the server_guard counters before and after,
 * because they compare absolute totals.
 */
#include "msg_header.h"
#include "dev_log.h"
#include "server_guard.h"
#include "server_tcp.h"
#include "task_cfg.h"
#include "zut.h"

#include "channel_client.h"
#include "in_child.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <uv.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using vrtest::request;

namespace {

// Fake time in seconds, handed to the service by test_clock. Tests move it forward, or back, by
// plain assignment. It is atomic so that a service thread may read it while the test thread writes
// it.
std::atomic<uint32_t> g_now{1700000000};
uint32_t test_clock()
{
    return g_now.load();
}

// Test channel on topic 101: answers every message with its own count;
// sub-code 9 makes the handler fail.
struct Echo {
    std::atomic<int> dispatched{0};
    std::atomic<int> user_data_freed{0};
};

// Fails the message if the header does not parse, if the announced length differs from the bytes
// handed over, or if the connection has no user data. Every dispatch therefore also checks that
// the service delivers exactly one whole message and has allocated per-connection data. Otherwise
// it counts the message and sends a 24-byte reply carrying that count.
int echo_handler(st_tcp_svc *svc, uv_tcp_t *h, const uint8_t *msg, uint32_t len)
{
    auto *e = static_cast<Echo *>(tcp_svc_get_ctx(svc));
    msg_header hd{};
    if (msg_header_parse(msg, len, &hd) != 0 || hd.length != len || !tcp_server_get_user_data(svc, h))
        return -1;
    // A handler error is how the "handler refuses" case makes the service close the connection.
    if (hd.sub_code == 9)
        return -1;
    int n = ++e->dispatched;
    st_msg_buf *b = tcp_server_get_snd_buf(svc);
    // The send buffer belongs to the service and is reused across sends, so the 24 bytes are
    // cleared first.
    memset(b->msg, 0, 24);
    server_msg_set_header(b->msg, 24, hd.topic, hd.sub_code);
    // The counter is written after the header is set, so byte 20 of the reply reads 1 for the
    // first message and 2 for the second, as OverLoopback checks.
    wire_put_le32(b->msg + 20, static_cast<uint32_t>(n));
    b->size = 24;
    return tcp_server_snd(svc, h);
}

// Registered in cfg_ as the free callback for per-connection user data; its body is empty.
void count_free(void *)
{
}

// The body is filled with 0x42. With the default 8-byte body and the 24-byte header the message is
// 32 bytes long, which is the "len 32" the logs show.
std::vector<uint8_t> msg_of(uint16_t topic, uint16_t sub, size_t body = 8)
{
    return request(topic, sub, std::vector<uint8_t>(body, 0x42));
}

// Stands in for the socket of a detached service: each send becomes one entry, so replies.size()
// counts the replies.
struct Sink {
    std::vector<std::vector<uint8_t>> replies;
    static void put(void *arg, uv_tcp_t *, const uint8_t *d, uint32_t n)
    {
        static_cast<Sink *>(arg)->replies.emplace_back(d, d + n);
    }
};

class TcpService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-tcp", &root_, false));
        // The clock is installed before any service exists, so accept times and read times all
        // come from g_now.
        zut_set_time_source(test_clock);
        task_.type = TASK_TYPE_CONTROL;
        // 16 is the size of each connection's user data, which ConnectionData finds zeroed. &echo_
        // is the context echo_handler gets back through tcp_svc_get_ctx.
        cfg_ = {TASK_TYPE_CONTROL, MSG_TOPIC_ONLINE, echo_handler, 16, count_free, &echo_, 0, 0};
    }
    void TearDown() override
    {
        // Only services made by start() are listed here. Stop comes before join because join waits
        // for the service thread to end. Free comes last. Detached services and those built inside
        // a test are freed by the test itself.
        for (st_tcp_svc *s : running_) {
            tcp_svc_stop(s);
            tcp_svc_join(s);
            tcp_svc_free(s);
        }
        zut_set_time_source(nullptr);
        vrtest::remove_temp_root(root_);
    }
    // A service with no thread and no socket. Its sends go to Sink::put with &sink_ as the
    // argument.
    st_tcp_svc *detached()
    {
        st_tcp_svc *s = tcp_svc_new_detached(&cfg_, &task_, Sink::put, &sink_);
        EXPECT_NE(s, nullptr);
        return s;
    }
    // A started service on an ephemeral port (limits as given).
    st_tcp_svc *start(task_cfg_t *task, const st_tcp_svc_limits *lim = nullptr)
    {
        // Limits are applied before the thread starts, so the running service never uses the
        // defaults.
        st_tcp_svc *s = tcp_svc_new(&cfg_, task);
        if (lim)
            tcp_svc_set_limits(s, lim);
        EXPECT_EQ(tcp_svc_start_thread(s), 0);
        running_.push_back(s);
        return s;
    }
    std::string root_;
    task_cfg_t task_{};
    st_tcp_svc_cfg cfg_{};
    Echo echo_;
    Sink sink_;
    std::vector<st_tcp_svc *> running_;
};

} // namespace

TEST_F(TcpService, FramingCases)
{
    std::vector<uint8_t> m = msg_of(MSG_TOPIC_ONLINE, 1);
    std::vector<uint8_t> two = m;
    two.insert(two.end(), m.begin(), m.end());
    std::vector<uint8_t> bad_sum = m;
    // One bit of a header byte is flipped, so the header check fails while the length stays valid.
    bad_sum[21] ^= 1;
    std::vector<uint8_t> huge = m;
    // Only the announced length changes; the vector stays 32 bytes. exact_max shows this: the
    // header passes and the service then waits for the rest of the body.
    vrtest::rehead(huge, MSG_MAX_LEN + 1);
    std::vector<uint8_t> tiny = m;
    // 23 is one byte short of the 24-byte header.
    vrtest::rehead(tiny, 23);
    std::vector<uint8_t> exact_max = m;
    vrtest::rehead(exact_max, MSG_MAX_LEN);
    auto piece = [&](size_t a, size_t b) { return std::vector<uint8_t>(m.begin() + a, m.begin() + b); };
    // An empty entry in reads is turned into a read with nread UV_EOF in the loop below.
    const std::vector<uint8_t> eof; // stands for the end of the stream

    // dispatched is the expected number of handler calls, and so also of replies. open says
    // whether the last read returned 0 and the connection is still counted. log is a substring
    // expected in stdout, or nullptr to skip that check.
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> reads;
        int dispatched;
        bool open;
        const char *log;
    };
    // Trace of "two messages in one read": a 64-byte read against a 32-byte announced length is
    // rejected whole, so the handler never runs. The log carries 64 and 32. With 40 bytes the same
    // rule applies, because any read past the end of the current message closes the connection.
    std::vector<Case> cases = {
        {"one read", {m}, 1, true, "rcv new msg: len 32, topic 101, type 1"},
        {"header in pieces 10 + 20 + rest", {piece(0, 10), piece(10, 30), piece(30, m.size())}, 1, true,
         "rcv msg, len is 20"},
        {"two messages, two reads", {m, m}, 2, true, nullptr},
        {"23-byte first read, then end of stream", {piece(0, 23), eof}, 0, false, "消息头长度错误..."},
        {"two messages in one read", {two}, 0, false, "收到的报文长度不正确: 0-64-32"},
        {"message and a piece of the next", {std::vector<uint8_t>(two.begin(), two.begin() + 40)}, 0, false,
         "收到的报文长度不正确"},
        {"length above 1 MiB", {huge}, 0, false, "消息头中的长度不正确: 1048577"},
        {"length below the header", {tiny}, 0, false, "消息头中的长度不正确: 23"},
        {"1 MiB announced, body pending", {exact_max}, 0, true, "rcv msg, len is 32"},
        {"checksum", {bad_sum}, 0, false, "消息头校验错误..."},
        {"foreign topic", {msg_of(MSG_TOPIC_REGISTER, 1)}, 0, false, "未识别的消息..."},
        {"data topic", {msg_of(MSG_TOPIC_DATA, 1)}, 0, false, "未识别的消息..."},
        {"handler refuses", {msg_of(MSG_TOPIC_ONLINE, 9)}, 0, false, "handle msg error, close socket"},
    };
    // Each case gets a fresh service and connection, so counts and partial buffers do not carry
    // over from the case before.
    for (auto &c : cases) {
        echo_.dispatched = 0;
        sink_.replies.clear();
        dev_log_limit_reset(); // each case's lines are written (one a second)
        st_tcp_svc *s = detached();
        uv_tcp_t *h = tcp_svc_detached_accept(s, 0x7F000001, 40000);
        ASSERT_NE(h, nullptr);
        testing::internal::CaptureStdout();
        int rc = 0;
        for (auto &r : c.reads) {
            // After the first nonzero return the connection is closed, so no further read is fed
            // to its handle.
            if (rc != 0)
                break;
            rc = r.empty() ? tcp_svc_detached_read(s, h, nullptr, UV_EOF)
                           : tcp_svc_detached_read(s, h, r.data(), static_cast<ssize_t>(r.size()));
        }
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(echo_.dispatched.load(), c.dispatched) << c.what;
        EXPECT_EQ(sink_.replies.size(), static_cast<size_t>(c.dispatched)) << c.what;
        EXPECT_EQ(rc == 0, c.open) << c.what;
        EXPECT_EQ(tcp_svc_conn_count(s), c.open ? 1 : 0) << c.what;
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        }
        // Freeing the service also drops a connection that is still open, which leaves the next
        // case with a count of zero.
        tcp_svc_free(s);
    }
}

TEST_F(TcpService, IdleTimerAndCountdown)
{
    // The idle times alone: no time limit to authenticate.
    st_tcp_svc_limits lim;
    tcp_svc_default_limits(&lim);
    // The deadline is set far beyond the times used here, so only the idle rules decide.
    lim.auth_deadline = 1000;
    st_tcp_svc *s = detached();
    tcp_svc_set_limits(s, &lim);
    uint32_t t0 = g_now;
    uv_tcp_t *silent = tcp_svc_detached_accept(s, 0x7F000001, 1);
    uv_tcp_t *answered = tcp_svc_detached_accept(s, 0x7F000001, 2);
    uv_tcp_t *partial = tcp_svc_detached_accept(s, 0x7F000001, 3);
    std::vector<uint8_t> m = msg_of(MSG_TOPIC_ONLINE, 1);
    ASSERT_EQ(tcp_svc_detached_read(s, answered, m.data(), static_cast<ssize_t>(m.size())), 0);
    // 23 bytes is one short of a full header, so this connection has sent bytes but never a
    // message.
    ASSERT_EQ(tcp_svc_detached_read(s, partial, m.data(), 23), 0);
    task_.countdown = 100;
    // No time has passed since the accepts, so nothing closes and the countdown is unchanged.
    tcp_svc_detached_tick(s);
    EXPECT_EQ(tcp_svc_conn_count(s), 3);
    EXPECT_EQ(task_.countdown, 100);

    g_now = t0 + 11;
    testing::internal::CaptureStdout();
    tcp_svc_detached_tick(s);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tcp_svc_conn_count(s), 1) << "the silent and the half-header connection go after 10 s";
    EXPECT_NE(log.find("closed socket by timer."), std::string::npos);
    // The countdown drops by the seconds elapsed since the last tick: 100 - 11 = 89.
    EXPECT_EQ(task_.countdown, 89);
    // The call succeeds only for a connection still held; here it is the one that got a reply.
    EXPECT_EQ(tcp_server_get_remote_ip(s, answered, nullptr, nullptr), 0);
    g_now = t0 + 20;
    tcp_svc_detached_tick(s);
    // Its reply came at t0, so at t0 + 20 it is still within its 20 s, and at t0 + 21 it is past
    // them.
    EXPECT_EQ(tcp_svc_conn_count(s), 1) << "a reply keeps the connection 20 s";
    g_now = t0 + 21;
    tcp_svc_detached_tick(s);
    EXPECT_EQ(tcp_svc_conn_count(s), 0);
    (void)silent;
    (void)partial;

    // A clock that went back counts as stale too.
    uv_tcp_t *h = tcp_svc_detached_accept(s, 0x7F000001, 4);
    ASSERT_NE(h, nullptr);
    // The clock goes back 21 s from the accept. The negative age is treated as stale and the
    // connection closes.
    g_now = t0;
    tcp_svc_detached_tick(s);
    EXPECT_EQ(tcp_svc_conn_count(s), 0);
    task_.countdown = -5;
    tcp_svc_detached_tick(s);
    // A negative countdown is clamped to 0 by the tick.
    EXPECT_EQ(task_.countdown, 0);
    tcp_svc_free(s);
}

// A stranger cannot take every connection: over the service's limit, over
// the limit of one address or over the process's descriptor budget a
// connection is refused at accept and counted.
TEST_F(TcpService, ConnectionLimitsAtAccept)
{
    server_guard_reset();
    st_tcp_svc_limits lim;
    tcp_svc_default_limits(&lim);
    lim.max_conns = 4;
    lim.max_conns_per_source = 2;
    st_tcp_svc *s = detached();
    tcp_svc_set_limits(s, &lim);
    uv_tcp_t *a1 = tcp_svc_detached_accept(s, 0x0A000001, 1);
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(tcp_svc_detached_accept(s, 0x0A000001, 2), nullptr);
    EXPECT_EQ(tcp_svc_detached_accept(s, 0x0A000001, 3), nullptr) << "a third from one address";
    ASSERT_NE(tcp_svc_detached_accept(s, 0x0A000002, 1), nullptr);
    ASSERT_NE(tcp_svc_detached_accept(s, 0x0A000003, 1), nullptr);
    EXPECT_EQ(tcp_svc_detached_accept(s, 0x0A000004, 1), nullptr) << "a fifth in all";
    EXPECT_EQ(tcp_svc_conn_count(s), 4);
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_CONN_SOURCE), 1u);
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_CONN_SERVICE), 1u);
    // A closed connection makes room for its address again.
    tcp_server_close_client(s, a1);
    // A read on the closed handle fails at once, which shows the close took effect before the next
    // accept.
    EXPECT_EQ(tcp_svc_detached_read(s, a1, nullptr, 0), -1);
    EXPECT_NE(tcp_svc_detached_accept(s, 0x0A000001, 4), nullptr);

    // Every service of the process shares the descriptor budget.
    st_tcp_svc *other = detached();
    uint32_t budget = tcp_svc_get_fd_budget();
    EXPECT_GT(budget, 0u) << "read from the descriptor limit";
    // The budget counts connections across every service. s holds four, so other may take exactly
    // one more before it reaches five.
    tcp_svc_set_fd_budget(tcp_svc_total_conns() + 1);
    EXPECT_NE(tcp_svc_detached_accept(other, 0x0A000005, 1), nullptr);
    EXPECT_EQ(tcp_svc_detached_accept(other, 0x0A000006, 1), nullptr);
    // A refusal for the descriptor budget is counted under the service reason, which makes 2 with
    // the earlier one.
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_CONN_SERVICE), 2u);
    // The old budget is restored so that later tests are not capped.
    tcp_svc_set_fd_budget(budget);
    tcp_svc_free(other);
    tcp_svc_free(s);
    EXPECT_EQ(tcp_svc_total_conns(), 0u);
    server_guard_reset();

    // The budget leaves 256 descriptors to the rest of the daemon; raising
    // the soft limit to the hard one gives the services the rest.
    int rc = vrtest::in_child([] {
        // Only lowered here: raising a hard limit needs a privilege.
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        // An unlimited hard limit is treated as 4096, and any larger hard limit is capped at it,
        // so the child never asks for more than 4096.
        rlim_t hard = rl.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(rl.rlim_max, 4096);
        // Below 1024 the steps after this cannot be done, so the case is skipped with a pass.
        if (hard < 1024)
            return 0;
        rl = {hard / 2, hard};
        // Example: hard 4096 and soft 2048; the raise must bring soft back to 4096. Each failing
        // step returns its own code, so the parent's rc tells which step failed.
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0 || zut_raise_nofile_limit() != hard)
            return 10;
        // Passing 0 makes the budget be computed again from the current descriptor limit.
        tcp_svc_set_fd_budget(0);
        if (tcp_svc_get_fd_budget() != hard - TCP_SVC_FD_RESERVE)
            return 11;
        // Lowering the hard limit to 1024 needs no privilege, and it shows the budget following
        // the new limit.
        rl = {1024, 1024};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 12;
        tcp_svc_set_fd_budget(0);
        return tcp_svc_get_fd_budget() == 1024 - TCP_SVC_FD_RESERVE ? 0 : 13;
    });
    EXPECT_EQ(rc, 0);
}

// A trickle does not keep a connection: a message must be whole within its
// time from its first byte, and a connection must authenticate within its
// time from acceptance, however often bytes come.
TEST_F(TcpService, DeadlinesDoNotMoveWithTheBytes)
{
    server_guard_reset();
    st_tcp_svc_limits lim;
    tcp_svc_default_limits(&lim);
    // A message must be whole within 5 s of its first byte. A connection must authenticate within
    // 12 s of acceptance.
    lim.msg_deadline = 5;
    lim.auth_deadline = 12;
    st_tcp_svc *s = detached();
    tcp_svc_set_limits(s, &lim);
    uint32_t t0 = g_now;
    std::vector<uint8_t> m = msg_of(MSG_TOPIC_ONLINE, 1);
    uv_tcp_t *trickle = tcp_svc_detached_accept(s, 0x0A000001, 1);
    uv_tcp_t *chatty = tcp_svc_detached_accept(s, 0x0A000002, 1);
    uv_tcp_t *authed = tcp_svc_detached_accept(s, 0x0A000003, 1);
    tcp_server_set_authed(s, authed);
    // One byte a second on one; a whole message a second on the others.
    for (uint32_t t = 0; t <= 13; ++t) {
        g_now = t0 + t;
        // The trickle's first byte comes at t0. The tick at t0 + 6 is past 5 s and closes it, so
        // only the reads for t up to 6 succeed.
        bool trickle_open = tcp_svc_detached_read(s, trickle, m.data() + t, 1) == 0;
        EXPECT_EQ(trickle_open, t <= 6) << "second " << t;
        // Whole messages do not extend the auth deadline. The read at t = 13 still succeeds, and
        // the tick that follows, 13 s after accept, closes it.
        EXPECT_EQ(tcp_svc_detached_read(s, chatty, m.data(), static_cast<ssize_t>(m.size())) == 0, t <= 13) << t;
        EXPECT_EQ(tcp_svc_detached_read(s, authed, m.data(), static_cast<ssize_t>(m.size())), 0) << t;
        tcp_svc_detached_tick(s);
    }
    EXPECT_EQ(tcp_svc_conn_count(s), 1) << "only the authenticated connection is left";
    // Marking the connection authenticated leaves its fsm value at 0.
    EXPECT_EQ(tcp_server_get_cli_fsm(s, authed), 0);
    // One deadline refusal for the trickle and one for the chatty connection.
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_DEADLINE), 2u);
    tcp_svc_free(s);
    server_guard_reset();
}

// The receive area is what the header announces, up to what the service
// accepts on the connection: its longest message before authentication is
// smaller than after it.
TEST_F(TcpService, HeaderLengthIsBoundedByTheService)
{
    server_guard_reset();
    cfg_.max_msg = 4096;
    cfg_.max_msg_unauth = 100;
    st_tcp_svc *s = detached();
    std::vector<uint8_t> big = msg_of(MSG_TOPIC_ONLINE, 1, 200);
    std::vector<uint8_t> huge = msg_of(MSG_TOPIC_ONLINE, 1, 5000);
    uv_tcp_t *stranger = tcp_svc_detached_accept(s, 0x0A000001, 1);
    testing::internal::CaptureStdout();
    // The header announces 224 bytes, a 200-byte body plus the 24-byte header. That exceeds the
    // 100 allowed before authentication, so the connection closes before any body arrives.
    EXPECT_EQ(tcp_svc_detached_read(s, stranger, big.data(), MSG_HDR_LEN), -1) << "closed at the header";
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("消息头中的长度不正确: 224"), std::string::npos) << log;
    uv_tcp_t *device = tcp_svc_detached_accept(s, 0x0A000002, 1);
    tcp_server_set_authed(s, device);
    // After authentication the 4096 limit applies, and 224 fits.
    EXPECT_EQ(tcp_svc_detached_read(s, device, big.data(), static_cast<ssize_t>(big.size())), 0);
    EXPECT_EQ(echo_.dispatched.load(), 1);
    // 5024 bytes exceeds 4096 even after authentication. This is the second oversize refusal.
    EXPECT_EQ(tcp_svc_detached_read(s, device, huge.data(), MSG_HDR_LEN), -1) << "over the service's longest";
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_OVERSIZE), 2u);
    tcp_svc_free(s);
    server_guard_reset();
}

// A connection asked to close later takes no message meanwhile and goes at
// the first tick once its time has surely passed (whole seconds).
TEST_F(TcpService, CloseAfterWaitsForItsTick)
{
    st_tcp_svc *s = detached();
    uv_tcp_t *h = tcp_svc_detached_accept(s, 0x0A000001, 1);
    tcp_server_set_authed(s, h);
    std::vector<uint8_t> m = msg_of(MSG_TOPIC_ONLINE, 1);
    tcp_server_close_after(s, h, 1);
    // The read succeeds but the message is not dispatched, because the connection is already
    // marked to close.
    EXPECT_EQ(tcp_svc_detached_read(s, h, m.data(), static_cast<ssize_t>(m.size())), 0);
    EXPECT_EQ(echo_.dispatched.load(), 0);
    // The loop adds t each pass, so after it the clock stands 1 s past the request. Times are
    // whole seconds, so one tick of the clock may be less than a real second, and the connection
    // stays.
    for (uint32_t t : {0u, 1u}) {
        g_now = g_now + t;
        tcp_svc_detached_tick(s);
        EXPECT_EQ(tcp_svc_conn_count(s), 1) << "second " << t;
    }
    // Two seconds past the request, the time has surely passed and the tick closes it.
    g_now = g_now + 1;
    tcp_svc_detached_tick(s);
    EXPECT_EQ(tcp_svc_conn_count(s), 0);
    tcp_svc_free(s);
}

TEST_F(TcpService, TickClosesAtMostItsLimit)
{
    st_tcp_svc_limits lim;
    tcp_svc_default_limits(&lim);
    lim.max_close_per_tick = 3;
    st_tcp_svc *s = detached();
    tcp_svc_set_limits(s, &lim);
    for (uint16_t i = 0; i < 5; ++i)
        ASSERT_NE(tcp_svc_detached_accept(s, 0x7F000001, i), nullptr);
    g_now = g_now + 11;
    // All five are idle past 10 s. The first tick closes three, the limit, and the second tick
    // closes the remaining two.
    tcp_svc_detached_tick(s);
    EXPECT_EQ(tcp_svc_conn_count(s), 2);
    tcp_svc_detached_tick(s);
    EXPECT_EQ(tcp_svc_conn_count(s), 0);
    tcp_svc_free(s);
}

TEST_F(TcpService, ConnectionData)
{
    st_tcp_svc *s = detached();
    uv_tcp_t *a = tcp_svc_detached_accept(s, 0x0A000001, 5555);
    uv_tcp_t *b = tcp_svc_detached_accept(s, 0x0A000002, 6666);
    uint8_t ka[24], kb[24];
    int la = 0, lb = 0;
    ASSERT_EQ(tcp_server_get_en_key(s, a, ka, &la), 0);
    ASSERT_EQ(tcp_server_get_en_key(s, b, kb, &lb), 0);
    EXPECT_EQ(la, 24);
    // Each connection gets its own 24-byte key.
    EXPECT_NE(memcmp(ka, kb, 24), 0);
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_EQ(tcp_server_get_remote_ip(s, b, &addr, &port), 0);
    EXPECT_EQ(addr, 0x0A000002u);
    EXPECT_EQ(port, 6666);
    tcp_server_set_cli_fsm(s, a, 2);
    EXPECT_EQ(tcp_server_get_cli_fsm(s, a), 2);
    EXPECT_EQ(tcp_server_get_cli_fsm(s, b), 0);
    auto *ud = static_cast<uint8_t *>(tcp_server_get_user_data(s, a));
    ASSERT_NE(ud, nullptr);
    EXPECT_TRUE(std::all_of(ud, ud + 16, [](uint8_t x) { return x == 0; }));
    EXPECT_NE(ud, tcp_server_get_user_data(s, b));

    tcp_server_close_client(s, a);
    EXPECT_EQ(tcp_svc_detached_read(s, a, nullptr, 0), -1);
    EXPECT_EQ(tcp_server_get_en_key(s, a, ka, &la), -1);
    // A failed lookup also sets the reported length to 0.
    EXPECT_EQ(la, 0);
    EXPECT_EQ(tcp_server_get_cli_fsm(s, a), 0);
    st_msg_buf *buf = tcp_server_get_snd_buf(s);
    // At rest the buffer's size holds MSG_MAX_LEN. A handler replaces it with the reply length, as
    // echo_handler sets 24.
    EXPECT_EQ(buf->size, static_cast<uint32_t>(MSG_MAX_LEN));
    // A size of 0 is refused by the send, which also logs the fault.
    buf->size = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tcp_server_snd(s, b), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("发送缓冲区数据不正确"), std::string::npos);
    tcp_svc_free(s);
}

TEST_F(TcpService, OverLoopback)
{
    // Port 0 lets the system choose the port; tcp_svc_get_bind_port reports what was taken.
    task_.cmd_port = 0;
    st_tcp_svc *s = start(&task_);
    uint16_t port = tcp_svc_get_bind_port(s);
    ASSERT_NE(port, 0);
    std::vector<uint8_t> m = msg_of(MSG_TOPIC_ONLINE, 1, 100);

    {
        vrtest::Client c;
        ASSERT_TRUE(c.connect_to(port));
        // The pieces may or may not arrive as separate reads: either way
        // exactly one reply comes back.
        ASSERT_TRUE(c.send_all(m.data(), 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(c.send_all(m.data() + 10, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(c.send_all(m.data() + 30, m.size() - 30));
        std::vector<uint8_t> r = c.read_reply();
        ASSERT_EQ(r.size(), 24u);
        // The reply counter is little-endian, so byte 20 holds the low byte of the count.
        EXPECT_EQ(r[20], 1);
        ASSERT_TRUE(c.send_all(m));
        r = c.read_reply();
        ASSERT_EQ(r.size(), 24u);
        EXPECT_EQ(r[20], 2);
    }
    struct Bad {
        const char *what;
        std::vector<uint8_t> bytes;
        bool shut;
    };
    std::vector<uint8_t> two = m;
    two.insert(two.end(), m.begin(), m.end());
    std::vector<uint8_t> huge = m;
    vrtest::rehead(huge, MSG_MAX_LEN + 1);
    std::vector<Bad> bad = {
        {"foreign topic", msg_of(MSG_TOPIC_REGISTER, 1), false},
        {"two messages in one write", two, false},
        {"length above 1 MiB", huge, false},
        {"23 bytes, then end of stream", std::vector<uint8_t>(m.begin(), m.begin() + 23), true},
    };
    for (auto &b : bad) {
        vrtest::Client c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send_all(b.bytes));
        // Half-closing the write side delivers end of stream to the service while a header is
        // still incomplete.
        if (b.shut)
            c.shut_write();
        EXPECT_TRUE(c.closed_by_peer()) << b.what;
        // The service keeps serving.
        vrtest::Client ok;
        // A fresh client after each bad one shows that a bad peer closes only its own connection.
        ASSERT_TRUE(ok.connect_to(port));
        ASSERT_TRUE(ok.send_all(m));
        EXPECT_EQ(ok.read_reply().size(), 24u) << b.what;
    }
}

// The service's port answers on IPv6 as on IPv4, and an IPv6 peer's
// address is known for the log, with 0 where an IPv4 address is asked.
TEST_F(TcpService, BothFamilies)
{
    task_.cmd_port = 0;
    st_tcp_svc *s = start(&task_);
    uint16_t port = tcp_svc_get_bind_port(s);
    ASSERT_NE(port, 0);
    for (bool v6 : {false, true}) {
        vrtest::Client c;
        // The same port answers on both families, so one service covers IPv4 and IPv6.
        ASSERT_TRUE(v6 ? c.connect6_to(port) : c.connect_to(port)) << v6;
        ASSERT_TRUE(c.send_all(msg_of(MSG_TOPIC_ONLINE, 1)));
        EXPECT_EQ(c.read_reply().size(), 24u) << v6;
    }
    // A port taken over IPv6 only fails the service as one taken over IPv4.
    int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    int on = 1;
    // With IPV6_V6ONLY the IPv4 side of the port stays free, so the failure shows the service
    // needs the IPv6 side as well.
    setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    ASSERT_EQ(bind(fd6, reinterpret_cast<sockaddr *>(&a6), sizeof(a6)), 0);
    ASSERT_EQ(listen(fd6, 1), 0);
    socklen_t len = sizeof(a6);
    // Reads back the port the system chose for the zero-port bind.
    getsockname(fd6, reinterpret_cast<sockaddr *>(&a6), &len);
    task_cfg_t other{};
    other.cmd_port = ntohs(a6.sin6_port);
    st_tcp_svc *second = tcp_svc_new(&cfg_, &other);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tcp_svc_start_thread(second), -1);
    tcp_svc_join(second);
    // The captured failure log is discarded, which keeps it out of the test output.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.result, -1);
    tcp_svc_free(second);
    close(fd6);
}

TEST_F(TcpService, OverTheLimitIsResetAtAcceptOverLoopback)
{
    server_guard_reset();
    st_tcp_svc_limits lim;
    tcp_svc_default_limits(&lim);
    lim.max_conns_per_source = 2;
    task_.cmd_port = 0;
    st_tcp_svc *s = start(&task_, &lim);
    uint16_t port = tcp_svc_get_bind_port(s);
    std::vector<uint8_t> m = msg_of(MSG_TOPIC_ONLINE, 1);
    vrtest::Client a, b, c, other;
    ASSERT_TRUE(a.connect_to(port));
    ASSERT_TRUE(b.connect_to(port));
    ASSERT_TRUE(c.connect_to(port));
    EXPECT_TRUE(c.closed_by_peer()) << "a third from one address";
    ASSERT_TRUE(other.connect_to(port, 0x7F000002));
    for (auto *cl : {&a, &b, &other}) {
        ASSERT_TRUE(cl->send_all(m));
        EXPECT_EQ(cl->read_reply().size(), 24u);
    }
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_CONN_SOURCE), 1u);
    server_guard_reset();
}

// IPv6 peers are limited per /64, under keys no IPv4 peer has: a third
// connection from ::1 is refused while IPv4 peers still get theirs.
TEST_F(TcpService, IPv6PeersAreLimitedByTheirPrefix)
{
    uint8_t a[16] = {0xfd, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    uint8_t same64[16] = {0xfd, 0x66, 0, 1, 0, 0, 0, 0, 0xaa, 0xbb, 0, 0, 0, 0, 0, 9};
    uint8_t other64[16] = {0xfd, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    uint32_t k = tcp_svc_source_key6(a);
    EXPECT_GE(k, 1u);
    EXPECT_LE(k, 0xFFFFFFu) << "inside 0.0.0.0/8, apart from every IPv4 peer";
    // Only the first 8 bytes, the /64, feed the key. same64 differs only after them, and other64
    // differs in byte 7.
    EXPECT_EQ(tcp_svc_source_key6(same64), k);
    EXPECT_NE(tcp_svc_source_key6(other64), k);

    server_guard_reset();
    st_tcp_svc_limits lim;
    tcp_svc_default_limits(&lim);
    lim.max_conns_per_source = 2;
    task_.cmd_port = 0;
    st_tcp_svc *s = start(&task_, &lim);
    uint16_t port = tcp_svc_get_bind_port(s);
    std::vector<uint8_t> m = msg_of(MSG_TOPIC_ONLINE, 1);
    vrtest::Client x, y, z, v4a, v4b;
    ASSERT_TRUE(x.connect6_to(port));
    ASSERT_TRUE(y.connect6_to(port));
    ASSERT_TRUE(z.connect6_to(port));
    // All three come from ::1, so they share one key and the third is refused.
    EXPECT_TRUE(z.closed_by_peer()) << "a third from one IPv6 prefix";
    // IPv4 loopback peers use their own key, so the full IPv6 prefix does not block them.
    ASSERT_TRUE(v4a.connect_to(port));
    ASSERT_TRUE(v4b.connect_to(port));
    for (auto *cl : {&x, &y, &v4a, &v4b}) {
        ASSERT_TRUE(cl->send_all(m));
        EXPECT_EQ(cl->read_reply().size(), 24u);
    }
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_CONN_SOURCE), 1u);
    server_guard_reset();
}

TEST_F(TcpService, PortInUseFailsTheStarter)
{
    task_.cmd_port = 0;
    st_tcp_svc *first = start(&task_);
    uint16_t port = tcp_svc_get_bind_port(first);
    ASSERT_NE(port, 0);

    task_cfg_t other{};
    other.cmd_port = port;
    st_tcp_svc *second = tcp_svc_new(&cfg_, &other);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tcp_svc_start_thread(second), -1);
    tcp_svc_join(second);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.result, -1);
    // The second service fails and logs the failure to listen.
    EXPECT_NE(log.find("监听本地地址失败"), std::string::npos) << log;
    tcp_svc_free(second);

    // The failed second service leaves the first serving on its port.
    vrtest::Client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send_all(msg_of(MSG_TOPIC_ONLINE, 1)));
    EXPECT_EQ(c.read_reply().size(), 24u);
}

TEST_F(TcpService, StopFlagEndsTheService)
{
    st_tcp_svc_limits lim;
    tcp_svc_default_limits(&lim);
    // A short tick makes the service see the stop flag within milliseconds.
    lim.tick_ms = 10;
    // reg_port is set to 0 because this service is of the register type.
    task_.reg_port = 0;
    cfg_.type = TASK_TYPE_REGISTER;
    st_tcp_svc *s = tcp_svc_new(&cfg_, &task_);
    tcp_svc_set_limits(s, &lim);
    ASSERT_EQ(tcp_svc_start_thread(s), 0);
    vrtest::Client c;
    ASSERT_TRUE(c.connect_to(tcp_svc_get_bind_port(s)));
    // An atomic store, because the service thread reads the flag while this thread writes it.
    __atomic_store_n(&task_.stop_flag, 1, __ATOMIC_SEQ_CST);
    tcp_svc_join(s);
    // A service ended by the stop flag reports -1 in result, closes every connection and counts
    // none.
    EXPECT_EQ(task_.result, -1);
    EXPECT_EQ(tcp_svc_conn_count(s), 0);
    EXPECT_TRUE(c.closed_by_peer());
    tcp_svc_free(s);

    // A type the framework does not know ends at once.
    cfg_.type = 3;
    st_tcp_svc *bad = tcp_svc_new(&cfg_, &task_);
    EXPECT_EQ(tcp_svc_start_thread(bad), -1);
    // Join is still called after the failed start, before the free.
    tcp_svc_join(bad);
    tcp_svc_free(bad);
}

// The management service's endpoints on a throw-away controller: the local
// socket and its root-only directory, a sender that is not root, the
// refusals told once and then counted, endpoints that cannot be bound, the
// UDP service switched off, and a long request that does not hold others.
#include "agent_token_store.h"
#include "dev_log.h"
#include "dev_mgt.h"
#include "dev_server_ini.h"
#include "dev_task.h"
#include "mng_lib.h"
#include "mng_proto.h"
#include "zut_keys.h"

#include "mgt_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes sealed(uint32_t code)
{
    bytes r(MNG_HDR_LEN);
    mng_hdr_init(r.data(), code);
    EXPECT_EQ(mng_hdr_seal(r.data(), mng_salt()), 0);
    return r;
}

// Records of the error ring that hold text.
int ring_count(const std::string &text)
{
    bytes out(160 * 65);
    size_t len = 0;
    if (log_read_from_ring(0, LOG_RING_ERROR, 0, out.data(), out.size(), &len) != 0)
        return -1;
    int n = 0;
    for (size_t off = 160; off + 160 <= len; off += 160)
        if (std::string(reinterpret_cast<const char *>(out.data() + off)).find(text) != std::string::npos)
            ++n;
    return n;
}

// Waits (up to 20 s, for a loaded machine) until fn holds.
template <class Fn> bool wait_until(Fn fn)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fn()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class MgtService : public vrtest::MgtRoot {
protected:
    void TearDown() override
    {
        dev_mgt_set_limits(0, 0);
        dev_mgt_set_port(0);
        dev_task_set_runner(nullptr);
        unlink(keys().c_str());
        zut_keys_reset();
        vrtest::MgtRoot::TearDown();
    }
    std::string sock() const { return root_ + "/run/mng.sock"; }
    std::string keys() const { return root_ + "/key/keys.conf"; }
    // Starts the service again with the current settings.
    int restart()
    {
        dev_mgt_stop();
        return dev_mgt_init();
    }
};

mode_t mode_of(const std::string &path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A datagram from an unprivileged user to the local socket: the child
// sends it, says so through the pipe, waits for the parent's word and
// exits 0 when no answer reached it.
pid_t send_as_nobody(const std::string &path, const bytes &req, int to_parent, int from_parent)
{
    pid_t child = fork();
    if (child != 0)
        return child;
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(10);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof(to.sun_path), "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(sa_family_t)) != 0 ||
        sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) !=
            static_cast<ssize_t>(req.size()))
        _exit(11);
    char c = 's';
    if (write(to_parent, &c, 1) != 1 || read(from_parent, &c, 1) != 1)
        _exit(12);
    char buf[64];
    _exit(recv(fd, buf, sizeof(buf), MSG_DONTWAIT) < 0 ? 0 : 13);
}

TEST_F(MgtService, LocalSocketServesRootAloneAndTellsARefusalOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    dev_mgt_set_limits(300, 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(mode_of(root_ + "/run"), 0700u);
    EXPECT_EQ(mode_of(sock()), 0600u);
    char version[128];
    ASSERT_EQ(mng_sys_version_get(version, nullptr, nullptr, nullptr), 0);

    // Opened up for the test only: the kernel's word on the sender decides.
    ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(chmod((root_ + "/run").c_str(), 0711), 0);
    ASSERT_EQ(chmod(sock().c_str(), 0666), 0);
    const uint64_t refused_before = dev_mgt_refused_total();
    for (int round = 0; round < 2; ++round) {
        int up[2], down[2];
        ASSERT_EQ(pipe(up), 0);
        ASSERT_EQ(pipe(down), 0);
        pid_t child = send_as_nobody(sock(), sealed(MNG_SERVER_INFO), up[1], down[0]);
        close(up[1]);
        close(down[0]);
        char c;
        ASSERT_EQ(read(up[0], &c, 1), 1) << "the child could not send";
        // The daemon reads its queue in order: with root's answer in, the
        // stranger's datagram has been dealt with.
        ASSERT_EQ(chmod((root_ + "/run").c_str(), 0700), 0);
        EXPECT_EQ(mng_sys_version_get(version, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(chmod((root_ + "/run").c_str(), 0711), 0);
        ASSERT_EQ(write(down[1], "g", 1), 1);
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
        close(up[0]);
        close(down[1]);
    }
    EXPECT_EQ(ring_count("management: refused a datagram from local socket of pid"), 1) << "told once";
    EXPECT_TRUE(wait_until([] { return ring_count("management: 2 datagrams refused in") == 1; }));
    EXPECT_EQ(dev_mgt_refused_total() - refused_before, 2u) << "what the status report counts";
}

TEST_F(MgtService, EndpointsThatCannotBeBoundStopTheStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    dev_mgt_stop();
    // The UDP port held by another program.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len), 0);
    uint16_t port = ntohs(a.sin_port);
    dev_mgt_set_port(port);
    char err[512] = "";
    EXPECT_EQ(dev_mgt_bind_endpoints(err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "Cannot bind the management endpoint 127.0.0.1:" + std::to_string(port) +
                                    " (UDP): Address already in use. Another program holds it: stop that program, "
                                    "or turn the UDP service off with mng_udp = off in keys.conf.");
    EXPECT_EQ(dev_mgt_init(), -1);
    EXPECT_EQ(dev_mgt_is_running(), 0);
    EXPECT_EQ(access(sock().c_str(), F_OK), -1) << "no half-bound service is left";

    // Switched off, the UDP service is not needed.
    std::ofstream(keys()) << "mng_udp = off\n";
    ASSERT_EQ(chmod(keys().c_str(), 0600), 0);
    zut_keys_reset();
    ASSERT_EQ(dev_mgt_init(), 0);
    EXPECT_EQ(dev_mgt_get_port(), 0);
    char version[128];
    EXPECT_EQ(mng_sys_version_get(version, nullptr, nullptr, nullptr), 0);
    close(holder);

    // The local socket: something else in its place, another live socket,
    // and a stale one, which is replaced.
    dev_mgt_stop();
    std::ofstream(sock()) << "x";
    EXPECT_EQ(dev_mgt_bind_endpoints(err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "Cannot bind the management socket " + sock() +
                                    ": something that is not a socket is in its place.");
    unlink(sock().c_str());
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    snprintf(u.sun_path, sizeof(u.sun_path), "%s", sock().c_str());
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&u), sizeof(u)), 0);
    EXPECT_EQ(dev_mgt_bind_endpoints(err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "Cannot bind the management socket " + sock() + ": another process serves it.");
    close(other); // its file stays behind, stale
    EXPECT_EQ(dev_mgt_init(), 0);
    EXPECT_EQ(mng_sys_version_get(version, nullptr, nullptr, nullptr), 0);

    // A directory others may enter is closed; one of another user refused.
    dev_mgt_stop();
    ASSERT_EQ(chmod((root_ + "/run").c_str(), 0755), 0);
    EXPECT_EQ(dev_mgt_init(), 0);
    EXPECT_EQ(mode_of(root_ + "/run"), 0700u);
    dev_mgt_stop();
    ASSERT_EQ(chown((root_ + "/run").c_str(), 65534, 65534), 0);
    EXPECT_EQ(dev_mgt_bind_endpoints(err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "Cannot bind the management socket " + sock() + ": " + root_ +
                                    "/run is not a directory of the daemon's own user.");
}

// An exchange with a center runs beside the service: other requests are
// answered meanwhile, and its own answer comes when it ends.
std::mutex s_gate_mutex;
std::condition_variable s_gate_cv;
bool s_in_exchange = false;
bool s_release = false;

// Consoles that read their replies late (a loaded host) are all answered:
// the replies wait in the daemon instead of being lost to a full buffer.
TEST_F(MgtService, RepliesWaitForConsolesThatReadLate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_EQ(restart(), 0);
    const bytes req = sealed(MNG_CENTER_STAT);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof(to.sun_path), "%s", sock().c_str());
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        int on = 1;
        sockaddr_un me{};
        me.sun_family = AF_UNIX;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(sa_family_t)), 0);
        ASSERT_EQ(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(req.size()));
    }
    bytes buf(MNG_BUF_SIZE);
    size_t answered = 0, largest = 0;
    // One deadline for all: a lost reply must not cost 20 s each.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int fd : fds) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) == 1) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            answered += n > 0;
            largest = std::max(largest, static_cast<size_t>(n > 0 ? n : 0));
        }
        close(fd);
    }
    EXPECT_EQ(answered, fds.size());
    EXPECT_GT(largest, 32768u) << "replies large enough to fill a default buffer";
}

int gated_runner(task_body_t, st_task_arg *arg)
{
    std::unique_lock<std::mutex> lock(s_gate_mutex);
    s_in_exchange = true;
    s_gate_cv.notify_all();
    s_gate_cv.wait(lock, [] { return s_release; });
    arg->result = CLI_TCP_ERR_CONNECT;
    return -1;
}

TEST_F(MgtService, LongRequestsDoNotHoldOthers)
{
    int index = 0;
    ASSERT_EQ(dev_cli_save_center_v2("10.0.0.1", "", 39000, "c", &index), 0);
    s_in_exchange = s_release = false;
    dev_task_set_runner(gated_runner);
    mng_set_slow_wait(60000);
    int rc = 0;
    char msg[128] = "";
    std::thread console([&] { rc = mng_center_connect_msg(index, msg, sizeof(msg)); });
    {
        std::unique_lock<std::mutex> lock(s_gate_mutex);
        ASSERT_TRUE(s_gate_cv.wait_for(lock, std::chrono::seconds(20), [] { return s_in_exchange; }));
    }
    char version[128];
    EXPECT_EQ(mng_sys_version_get(version, nullptr, nullptr, nullptr), 0) << "answered during the exchange";
    {
        std::lock_guard<std::mutex> lock(s_gate_mutex);
        s_release = true;
    }
    s_gate_cv.notify_all();
    console.join();
    mng_set_slow_wait(0);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(msg, "center 1 cannot be reached");
}

} // namespace

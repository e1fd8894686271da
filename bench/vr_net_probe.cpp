// Network probe of the end-to-end benchmarks (scripts/bench-*.sh).
//
//   vr_net_probe serve PORT
//       accepts TCP connections forever (IPv4 and IPv6); writes one byte on
//       each and closes
//   vr_net_probe ttfb [-p PAUSE_MS] COUNT TARGET...
//       TARGET = NETNS_PATH,ADDR,PORT,LABEL. COUNT connections per target,
//       taken in turns (one to each target, then the next round), each from
//       the network namespace of its target: time from connect() to the
//       first byte read. Prints per target "LABEL n median p90 p99" in
//       microseconds, and "LABEL fail N" when connections failed. With -p,
//       isolated connections: PAUSE_MS of nothing before each one, so every
//       thread on the way (the daemons' included) is asleep when it starts.
//   vr_net_probe wait-admit NETNS_PATH ADDR PORT TIMEOUT_MS
//       connects every 20 ms (each try given 200 ms) until one reads the
//       first byte; prints the milliseconds it took, status 1 on timeout
//
// ADDR is an IPv4 or an IPv6 address. Connections end with a reset, so no
// port stays in TIME_WAIT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void close_reset(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

int serve(int port)
{
    signal(SIGPIPE, SIG_IGN);
    int on = 1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 1024) != 0) {
        perror("serve");
        return 1;
    }
    // The same port on IPv6, when the host has it.
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = a.sin_port;
    if (fd6 >= 0) {
        setsockopt(fd6, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        if (bind(fd6, reinterpret_cast<sockaddr *>(&a6), sizeof(a6)) == 0 && listen(fd6, 1024) == 0)
            fds.push_back({fd6, POLLIN, 0});
    }
    printf("listening %d\n", port);
    fflush(stdout);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) <= 0)
            continue;
        for (auto &p : fds) {
            if (!(p.revents & POLLIN))
                continue;
            int c = accept(p.fd, nullptr, nullptr);
            if (c < 0)
                continue;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            (void)!write(c, "x", 1);
            close(c);
        }
    }
}

struct target {
    int ns = -1;
    sockaddr_storage addr{};
    std::string label;
    std::vector<double> us;
    int fail = 0;
};

// One connection from the current namespace: microseconds to the first
// byte, or a negative value when it failed within limit_ms.
double one(const sockaddr_storage &to, int limit_ms)
{
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int64_t t0 = now_ns();
    socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&to), len);
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLIN, 0};
    double r = -1;
    int64_t end = t0 + static_cast<int64_t>(limit_ms) * 1000000;
    for (;;) {
        int left = static_cast<int>((end - now_ns()) / 1000000);
        if (left < 0 || poll(&p, 1, left) <= 0)
            break;
        char b;
        ssize_t n = read(fd, &b, 1);
        if (n == 1)
            r = static_cast<double>(now_ns() - t0) / 1000.0;
        if (n == 1 || n == 0 || (n < 0 && errno != EAGAIN))
            break;
    }
    close_reset(fd);
    return r;
}

bool parse_addr(const char *addr, const char *port, sockaddr_storage *out)
{
    uint16_t p = htons(static_cast<uint16_t>(atoi(port)));
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, addr, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = p;
        return true;
    }
    auto *a4 = reinterpret_cast<sockaddr_in *>(out);
    a4->sin_family = AF_INET;
    a4->sin_port = p;
    return inet_pton(AF_INET, addr, &a4->sin_addr) == 1;
}

double pct(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

int ttfb(int count, int pause_ms, int argc, char **argv)
{
    std::vector<target> ts;
    for (int i = 0; i < argc; ++i) {
        std::string s = argv[i];
        std::vector<std::string> f;
        size_t pos = 0, c;
        while ((c = s.find(',', pos)) != std::string::npos) {
            f.push_back(s.substr(pos, c - pos));
            pos = c + 1;
        }
        f.push_back(s.substr(pos));
        target t;
        if (f.size() != 4 || !parse_addr(f[1].c_str(), f[2].c_str(), &t.addr) ||
            (t.ns = open(f[0].c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            fprintf(stderr, "bad target %s\n", argv[i]);
            return 2;
        }
        t.label = f[3];
        ts.push_back(std::move(t));
    }
    // A few unmeasured rounds first: caches, routes, neighbours.
    for (int round = pause_ms > 0 ? -5 : -20; round < count; ++round) {
        for (auto &t : ts) {
            if (setns(t.ns, CLONE_NEWNET) != 0) {
                perror("setns");
                return 2;
            }
            if (pause_ms > 0)
                usleep(static_cast<useconds_t>(pause_ms) * 1000);
            double us = one(t.addr, 1000);
            if (round < 0)
                continue;
            if (us < 0)
                ++t.fail;
            else
                t.us.push_back(us);
        }
    }
    for (auto &t : ts) {
        printf("%s %zu %.0f %.0f %.0f\n", t.label.c_str(), t.us.size(), pct(t.us, 0.5), pct(t.us, 0.9),
               pct(t.us, 0.99));
        if (t.fail)
            printf("%s fail %d\n", t.label.c_str(), t.fail);
    }
    return 0;
}

int wait_admit(const char *ns_path, const char *addr, const char *port, int timeout_ms)
{
    sockaddr_storage to{};
    int ns = open(ns_path, O_RDONLY | O_CLOEXEC);
    if (ns < 0 || !parse_addr(addr, port, &to) || setns(ns, CLONE_NEWNET) != 0) {
        perror("wait-admit");
        return 2;
    }
    int64_t t0 = now_ns();
    while ((now_ns() - t0) / 1000000 < timeout_ms) {
        if (one(to, 200) >= 0) {
            printf("%.0f\n", static_cast<double>(now_ns() - t0) / 1e6);
            return 0;
        }
        usleep(20000);
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && !strcmp(argv[1], "serve"))
        return serve(atoi(argv[2]));
    if (argc >= 6 && !strcmp(argv[1], "ttfb") && !strcmp(argv[2], "-p"))
        return ttfb(atoi(argv[4]), atoi(argv[3]), argc - 5, argv + 5);
    if (argc >= 4 && !strcmp(argv[1], "ttfb"))
        return ttfb(atoi(argv[2]), 0, argc - 3, argv + 3);
    if (argc == 6 && !strcmp(argv[1], "wait-admit"))
        return wait_admit(argv[2], argv[3], argv[4], atoi(argv[5]));
    fprintf(stderr, "usage: vr_net_probe serve PORT | ttfb [-p PAUSE_MS] COUNT NS,ADDR,PORT,LABEL... | "
                    "wait-admit NS ADDR PORT TIMEOUT_MS\n");
    return 2;
}

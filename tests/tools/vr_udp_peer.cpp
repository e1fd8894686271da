// Test program of the management plane's UDP side on isolated hosts: plays
// the local user who tries to reach the daemon's UDP service or to stand in
// for it. Run as root it makes sealed requests (with the host's salt, or
// the built-in one anybody knows); run as another user it sends them.
//
//   vr_udp_peer seal name TEXT [builtin]   a server-name request, as hex
//   vr_udp_peer seal rule-open [builtin]   a rule admitting every address, as hex
//   vr_udp_peer send HEX [--bind ADDR:PORT] [--dual] [--reuse] [--wait MS]
//                     sends to 127.0.0.1:22929 (::ffff:127.0.0.1 from a
//                     dual-stack socket); prints "port=P", then "answer
//                     status=S" or "no answer"; status 0 when answered
//   vr_udp_peer hold ADDR PORT [--reuse] [--dual] [--connect]
//                     binds (and connects to the daemon's port, as a
//                     console does) and counts what arrives; "ready pid=N"
//                     once bound, "received=N" when ended by SIGTERM
//   vr_udp_peer flood HEX SECONDS          sends HEX and garbage as fast as
//                                          it can; "sent=N"
#include "mng_proto.h"
#include "zut_keys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

volatile sig_atomic_t s_stop = 0;

int usage()
{
    fprintf(stderr, "usage: see the header of tests/tools/vr_udp_peer.cpp\n");
    return 2;
}

std::string to_hex(const bytes &b)
{
    std::string s;
    char h[3];
    for (uint8_t c : b) {
        snprintf(h, sizeof(h), "%02x", c);
        s += h;
    }
    return s;
}

bytes from_hex(const std::string &s)
{
    bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

int seal(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string what = argv[2];
    bytes req;
    int next = 3;
    if (what == "name" && argc >= 4) {
        st_mng_server_name_req b{};
        snprintf(b.name, sizeof(b.name), "%s", argv[3]);
        req.resize(MNG_HDR_LEN + sizeof(b));
        mng_hdr_init(req.data(), MNG_SERVER_NAME);
        memcpy(req.data() + MNG_HDR_LEN, &b, sizeof(b));
        next = 4;
    } else if (what == "rule-open") {
        const char *str[MNG_RULE_STR_COUNT] = {"tcp", nullptr, nullptr, nullptr, "0.0.0.0/0", nullptr, "open"};
        req.resize(MNG_RULE_EDIT_MAX);
        long n = mng_build_rule_edit_req(req.data(), req.size(), 1, 0, str);
        if (n < 0)
            return 1;
        req.resize(static_cast<size_t>(n));
    } else {
        return usage();
    }
    zut_keys builtin;
    zut_keys_defaults(&builtin);
    bool use_builtin = argc > next && strcmp(argv[next], "builtin") == 0;
    if (mng_hdr_seal(req.data(), use_builtin ? builtin.mng_salt : mng_salt()) != 0)
        return 1;
    printf("%s\n", to_hex(req).c_str());
    return 0;
}

// A UDP socket: IPv4, or IPv6 taking IPv4 too; bound when addr is given.
int open_socket(bool dual, bool reuse, const char *addr, int port)
{
    int fd = socket(dual ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int on = 1, off = 0;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (dual)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    if (!addr)
        return fd;
    int rc;
    if (dual) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, addr, &a.sin6_addr);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &a.sin_addr);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    if (rc != 0) {
        perror("bind");
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

int send_to_daemon(int fd, bool dual, const bytes &req)
{
    if (dual) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(MNG_DEFAULT_PORT);
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
        return static_cast<int>(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MNG_DEFAULT_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return static_cast<int>(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
}

int send_cmd(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    bytes req = from_hex(argv[2]);
    std::string bind_to;
    bool dual = false, reuse = false;
    int wait_ms = 3000;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bind" && i + 1 < argc)
            bind_to = argv[++i];
        else if (a == "--dual")
            dual = true;
        else if (a == "--reuse")
            reuse = true;
        else if (a == "--wait" && i + 1 < argc)
            wait_ms = atoi(argv[++i]);
        else
            return usage();
    }
    std::string addr;
    int port = 0;
    if (!bind_to.empty()) {
        size_t colon = bind_to.rfind(':');
        addr = bind_to.substr(0, colon);
        port = atoi(bind_to.c_str() + colon + 1);
    }
    int fd = open_socket(dual, reuse, bind_to.empty() ? (dual ? "::" : "0.0.0.0") : addr.c_str(), port);
    if (fd < 0)
        return 3;
    printf("port=%u\n", local_port(fd));
    fflush(stdout);
    if (send_to_daemon(fd, dual, req) != static_cast<int>(req.size()))
        return 3;
    pollfd p{fd, POLLIN, 0};
    if (wait_ms > 0 && poll(&p, 1, wait_ms) == 1) {
        uint8_t buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        uint16_t status = 0;
        if (n >= 4)
            memcpy(&status, buf + 2, 2);
        printf("answer status=%u\n", status);
        return 0;
    }
    printf("no answer\n");
    return 1;
}

void on_term(int)
{
    s_stop = 1;
}

int hold(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    bool dual = false, reuse = false, join = false;
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--dual") == 0)
            dual = true;
        else if (strcmp(argv[i], "--reuse") == 0)
            reuse = true;
        else if (strcmp(argv[i], "--connect") == 0)
            join = true;
    }
    int fd = open_socket(dual, reuse, argv[2], atoi(argv[3]));
    if (fd < 0)
        return 3;
    sockaddr_in daemon{};
    daemon.sin_family = AF_INET;
    daemon.sin_port = htons(MNG_DEFAULT_PORT);
    daemon.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (join && connect(fd, reinterpret_cast<sockaddr *>(&daemon), sizeof(daemon)) != 0)
        return 3;
    struct sigaction sa{};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    printf("ready pid=%d\n", static_cast<int>(getpid()));
    fflush(stdout);
    unsigned n = 0;
    while (!s_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            uint8_t buf[65536];
            if (recv(fd, buf, sizeof(buf), 0) >= 0)
                ++n;
        }
    }
    printf("received=%u\n", n);
    fflush(stdout);
    return 0;
}

int flood(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    bytes req = from_hex(argv[2]);
    int seconds = atoi(argv[3]);
    int fd = open_socket(false, false, "127.0.0.1", 0);
    if (fd < 0)
        return 3;
    bytes junk(64, 0x41);
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    unsigned long sent = 0;
    uint8_t buf[65536];
    do {
        send_to_daemon(fd, false, (sent & 1) ? junk : req);
        ++sent;
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < seconds);
    printf("sent=%lu\n", sent);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "seal")
        return seal(argc, argv);
    if (cmd == "send")
        return send_cmd(argc, argv);
    if (cmd == "hold")
        return hold(argc, argv);
    if (cmd == "flood")
        return flood(argc, argv);
    return usage();
}

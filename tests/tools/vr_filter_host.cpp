// Test program of the packet filter on isolated hosts. It seeds the state
// that the online and registration channels will fill once they exist, runs
// the library's real firewall thread, and offers the small network tools
// the system test, the demo and the connection-rate benchmark need.
//
//   vr_filter_host center RULES_FILE POOL_OUT ENABLED_IDS
//       controller: rule set from om_rules.ini text, a fresh key pool,
//       devices ENABLED_IDS (a,b,..) enabled in the registry with keys
//       of their own (fingerprint: the id in 32 hex digits); the first
//       one's pool is written to POOL_OUT for the agent; runs the filter
//       until SIGTERM
//   vr_filter_host agent CENTER_ADDR[,ADDR...] DEV_ID POOL_FILE
//       agent: the center's addresses, this device's id there, its pool
//   vr_filter_host serve-tcp PORT...        accept and close, forever (IPv4 and IPv6)
//   vr_filter_host serve-udp PORT           print the size of each datagram (both families)
//   vr_filter_host connect ADDR PORT MS     0 when connected within MS ms
//   vr_filter_host udp-send ADDR PORT SIZE  one datagram
//   vr_filter_host ping ADDR DATA_BYTES MS  one echo request (ICMP or ICMPv6); 0 on a reply
//   vr_filter_host raw-syn SRC DST SPORT DPORT
//       sends a fixed SYN through a raw socket and prints its hex
//   vr_filter_host raw-syn6 SRC DST SPORT DPORT plain|ext|frag MS
//       an IPv6 SYN as it is, behind hop-by-hop and destination options,
//       or in two fragments; 0 when a SYN-ACK answers within MS ms
// ADDR is an IPv4 or an IPv6 address.
//   vr_filter_host pcap FILE                one line per IPv4 packet
//   vr_filter_host connrate ADDR PORT SECONDS [PARALLEL]
//       connections opened and closed, PARALLEL (16) at a time; prints
//       connections per second
#include "agent_token_store.h"
#include "dev_log.h"
#include "dev_rule_ini.h"
#include "ip_core_flow.h"
#include "nf_core.h"
#include "server_key_pool.h"
#include "server_rule.h"
#include "task_cfg.h"
#include "zut.h"

#include "file_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::set<uint32_t> g_enabled;

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "vr_filter_host: %s\n", what.c_str());
    exit(2);
}

uint32_t addr_of(const char *text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        die(std::string("bad address ") + text);
    return ntohl(a.s_addr);
}

// A socket address of either family.
struct sock_to {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    sockaddr *sa() { return reinterpret_cast<sockaddr *>(&ss); }
};

sock_to sock_addr(const char *addr, const char *port)
{
    sock_to t;
    uint16_t p = htons(static_cast<uint16_t>(atoi(port)));
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&t.ss);
    if (inet_pton(AF_INET6, addr, &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = p;
        t.len = sizeof(sockaddr_in6);
        t.family = AF_INET6;
        return t;
    }
    auto *s4 = reinterpret_cast<sockaddr_in *>(&t.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = p;
    s4->sin_addr.s_addr = htonl(addr_of(addr));
    t.len = sizeof(sockaddr_in);
    return t;
}

std::string read_file(const char *path)
{
    std::string text;
    if (!vrtest::read_file(path, &text))
        die(std::string("cannot read ") + path);
    return text;
}

// Runs the firewall until SIGTERM or SIGINT.
int run_filter()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    static task_cfg_t task{};
    task.result = 1; // until the firewall reports
    std::thread fw(voderiv_firewall_main, &task);
    while (__atomic_load_n(&task.result, __ATOMIC_SEQ_CST) == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (task.result != 0) {
        fw.join();
        die("the filter did not start");
    }
    printf("filter ready pid %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    __atomic_store_n(&task.stop_flag, 1, __ATOMIC_SEQ_CST);
    fw.join();
    printf("filter stopped\n");
    return 0;
}

int cmd_center(int argc, char **argv)
{
    if (argc != 5)
        die("center RULES_FILE POOL_OUT ENABLED_IDS");
    zut_sys_set_start_server();
    std::stringstream ids(argv[4]);
    uint32_t first = 0;
    for (std::string id; std::getline(ids, id, ',');) {
        auto n = static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 10));
        g_enabled.insert(n);
        if (!first)
            first = n;
    }
    if (server_rule_init() != 0)
        die("rule engine");
    // The devices named on the command line are enabled, others unknown.
    for (uint32_t id : g_enabled) {
        server_rule_rec_dev_state(id, 0);
        char finger[40];
        snprintf(finger, sizeof(finger), "%032x", id);
        if (server_rule_key_set_device(id, finger) != 0)
            die("device keys");
    }
    server_rule_key_pool_update(); // the save may fail on a bare host; the pool is filled
    std::vector<uint8_t> pool(KEY_POOL_SIZE);
    if (server_rule_key_get_id_key_buf(first, pool.data(), pool.size()) != 0)
        die("key pool");
    std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char *>(pool.data()),
                                                   static_cast<std::streamsize>(pool.size()));

    std::string text = read_file(argv[2]);
    std::vector<st_rule_sec> secs(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    img.rules = secs.data();
    char msg[256] = "";
    if (rule_ini_parse_text(text.data(), text.size(), &img, msg, sizeof(msg)) != 0)
        die(std::string("rules: ") + msg);
    if (server_rule_load_from_image(&img) != 0)
        die("rule load");
    printf("rules loaded: %d white devices, %d white addresses\n", server_get_white_dev_in_rules(),
           server_get_white_ip_in_rules());
    return run_filter();
}

int cmd_agent(int argc, char **argv)
{
    if (argc != 5)
        die("agent CENTER_ADDR[,ADDR...] DEV_ID POOL_FILE");
    zut_sys_set_start_client();
    uint32_t dev = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
    std::string pool = read_file(argv[4]);
    constexpr int slot = 1;
    if (cli_init() != 0 || cli_update_key_pool_from(slot, pool.data(), pool.size()) != 0 ||
        cli_set_my_dev_id(dev, slot) != 0)
        die("agent tables");
    std::stringstream addrs(argv[2]);
    for (std::string a; std::getline(addrs, a, ',');)
        if (cli_add_ip_to_map(addr_of(a.c_str()), dev, slot) != 0)
            die("center address " + a);
    printf("center %s, device %u\n", argv[2], dev);
    return run_filter();
}

int listen_on(int type, const char *port)
{
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(port)));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
        die(std::string("bind ") + port);
    if (type == SOCK_STREAM && listen(fd, 1024) != 0)
        die("listen");
    return fd;
}

// The same port on IPv6 (-1 on a host without IPv6).
int listen_on6(int type, const char *port)
{
    int fd = socket(AF_INET6, type, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(atoi(port)));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1024) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int cmd_serve_tcp(int argc, char **argv)
{
    std::vector<pollfd> fds;
    for (int i = 2; i < argc; ++i) {
        fds.push_back({listen_on(SOCK_STREAM, argv[i]), POLLIN, 0});
        int fd6 = listen_on6(SOCK_STREAM, argv[i]);
        if (fd6 >= 0)
            fds.push_back({fd6, POLLIN, 0});
    }
    printf("listening\n");
    fflush(stdout);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (auto &p : fds)
            if (p.revents & POLLIN) {
                int c = accept(p.fd, nullptr, nullptr);
                if (c >= 0)
                    close(c);
            }
    }
}

int cmd_serve_udp(int argc, char **argv)
{
    if (argc != 3)
        die("serve-udp PORT");
    std::vector<pollfd> fds{{listen_on(SOCK_DGRAM, argv[2]), POLLIN, 0}};
    int fd6 = listen_on6(SOCK_DGRAM, argv[2]);
    if (fd6 >= 0)
        fds.push_back({fd6, POLLIN, 0});
    printf("listening\n");
    fflush(stdout);
    std::vector<char> buf(70000);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (auto &p : fds) {
            if (!(p.revents & POLLIN))
                continue;
            ssize_t n = recv(p.fd, buf.data(), buf.size(), 0);
            if (n >= 0) {
                printf("datagram %zd\n", n);
                fflush(stdout);
            }
        }
    }
}

int cmd_connect(int argc, char **argv)
{
    if (argc != 5)
        die("connect ADDR PORT MS");
    sock_to sa = sock_addr(argv[2], argv[3]);
    int fd = socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, sa.sa(), sa.len) != 0 && errno != EINPROGRESS)
        return 1;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, atoi(argv[4])) != 1)
        return 1;
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    close(fd);
    return err == 0 ? 0 : 1;
}

int cmd_udp_send(int argc, char **argv)
{
    if (argc != 5)
        die("udp-send ADDR PORT SIZE");
    sock_to sa = sock_addr(argv[2], argv[3]);
    int fd = socket(sa.family, SOCK_DGRAM, 0);
    std::vector<char> data(static_cast<size_t>(atoi(argv[4])), 'u');
    ssize_t n = sendto(fd, data.data(), data.size(), 0, sa.sa(), sa.len);
    close(fd);
    return n == static_cast<ssize_t>(data.size()) ? 0 : 1;
}

uint16_t csum(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

int cmd_ping(int argc, char **argv)
{
    if (argc != 5)
        die("ping ADDR DATA_BYTES MS");
    sock_to sa = sock_addr(argv[2], "0");
    bool v6 = sa.family == AF_INET6;
    // The kernel sums an ICMPv6 message itself (over its pseudo header).
    int fd = socket(sa.family, SOCK_RAW, v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP));
    if (fd < 0)
        die("raw socket");
    std::vector<uint8_t> m(8 + static_cast<size_t>(atoi(argv[3])));
    const uint16_t id = static_cast<uint16_t>(getpid());
    m[0] = v6 ? 128 : 8;
    m[4] = static_cast<uint8_t>(id >> 8);
    m[5] = static_cast<uint8_t>(id);
    m[7] = 1;
    for (size_t i = 8; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(i);
    if (!v6) {
        uint16_t c = csum(m.data(), m.size());
        m[2] = static_cast<uint8_t>(c >> 8);
        m[3] = static_cast<uint8_t>(c);
    }
    if (sendto(fd, m.data(), m.size(), 0, sa.sa(), sa.len) < 0)
        return 1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(atoi(argv[4]));
    std::vector<uint8_t> buf(70000);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1)
            return 1;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // An ICMPv6 socket hands over the message alone.
        if (v6 && n >= 8 && buf[0] == 129 && (buf[4] << 8 | buf[5]) == id) {
            printf("reply %zd bytes\n", n - 8);
            return 0;
        }
        if (v6 || n < 28)
            continue;
        size_t ihl = (buf[0] & 0x0F) * 4u;
        if (static_cast<size_t>(n) >= ihl + 8 && buf[ihl] == 0 && (buf[ihl + 4] << 8 | buf[ihl + 5]) == id) {
            printf("reply %zd bytes\n", n - static_cast<ssize_t>(ihl) - 8);
            return 0;
        }
    }
}

// A fixed SYN (Linux-like options) through a raw socket; its hex on stdout.
int cmd_raw_syn(int argc, char **argv)
{
    if (argc != 6)
        die("raw-syn SRC DST SPORT DPORT");
    const uint8_t opts[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    std::vector<uint8_t> p(60, 0);
    uint32_t src = addr_of(argv[2]), dst = addr_of(argv[3]);
    uint16_t sport = static_cast<uint16_t>(atoi(argv[4])), dport = static_cast<uint16_t>(atoi(argv[5]));
    p[0] = 0x45;
    p[3] = 60;
    p[4] = 0x12;
    p[5] = 0x34;
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    }
    uint16_t c = csum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    uint8_t *t = p.data() + 20;
    t[0] = static_cast<uint8_t>(sport >> 8);
    t[1] = static_cast<uint8_t>(sport);
    t[2] = static_cast<uint8_t>(dport >> 8);
    t[3] = static_cast<uint8_t>(dport);
    t[4] = 0x5E;
    t[5] = 0xED;
    t[6] = 0x00;
    t[7] = 0x01;
    t[12] = 0xA0;
    t[13] = 0x02;
    t[14] = 0xFA;
    t[15] = 0xF0;
    memcpy(t + 20, opts, sizeof(opts));
    std::vector<uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.push_back(0);
    pseudo.push_back(6);
    pseudo.push_back(0);
    pseudo.push_back(40);
    pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
    c = csum(pseudo.data(), pseudo.size());
    t[16] = static_cast<uint8_t>(c >> 8);
    t[17] = static_cast<uint8_t>(c);
    if (snd_new_pack(p.data(), p.size()) != 0)
        die("raw send");
    for (uint8_t b : p)
        printf("%02x", b);
    printf("\n");
    return 0;
}

// An IPv6 SYN from SRC:SPORT to DST:DPORT with Linux-like options: as it
// is (plain), behind hop-by-hop and destination options (ext), or cut
// after 24 bytes of TCP into two fragments (frag); sent through a raw
// socket. 0 when a SYN-ACK comes back within MS ms.
int cmd_raw_syn6(int argc, char **argv)
{
    if (argc != 8)
        die("raw-syn6 SRC DST SPORT DPORT plain|ext|frag MS");
    in6_addr src{}, dst{};
    if (inet_pton(AF_INET6, argv[2], &src) != 1 || inet_pton(AF_INET6, argv[3], &dst) != 1)
        die("bad IPv6 address");
    uint16_t sport = static_cast<uint16_t>(atoi(argv[4])), dport = static_cast<uint16_t>(atoi(argv[5]));
    std::string kind = argv[6];
    const uint8_t opts[20] = {2, 4, 0x05, 0xa0, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    std::vector<uint8_t> tcp(40, 0);
    tcp[0] = static_cast<uint8_t>(sport >> 8);
    tcp[1] = static_cast<uint8_t>(sport);
    tcp[2] = static_cast<uint8_t>(dport >> 8);
    tcp[3] = static_cast<uint8_t>(dport);
    tcp[4] = 0x6E;
    tcp[5] = 0xED;
    tcp[12] = 0xA0;
    tcp[13] = 0x02;
    tcp[14] = 0xFA;
    tcp[15] = 0xF0;
    memcpy(tcp.data() + 20, opts, sizeof(opts));
    // Checksum over the pseudo header of the final destination.
    std::vector<uint8_t> pseudo(40, 0);
    memcpy(pseudo.data(), &src, 16);
    memcpy(pseudo.data() + 16, &dst, 16);
    pseudo[35] = static_cast<uint8_t>(tcp.size());
    pseudo[39] = 6;
    pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
    uint16_t c = csum(pseudo.data(), pseudo.size());
    tcp[16] = static_cast<uint8_t>(c >> 8);
    tcp[17] = static_cast<uint8_t>(c);

    auto header = [&](uint8_t next, size_t payload) {
        std::vector<uint8_t> h(40, 0);
        h[0] = 0x60;
        h[4] = static_cast<uint8_t>(payload >> 8);
        h[5] = static_cast<uint8_t>(payload);
        h[6] = next;
        h[7] = 64;
        memcpy(h.data() + 8, &src, 16);
        memcpy(h.data() + 24, &dst, 16);
        return h;
    };
    std::vector<std::vector<uint8_t>> packets;
    if (kind == "plain") {
        auto p = header(6, tcp.size());
        p.insert(p.end(), tcp.begin(), tcp.end());
        packets.push_back(p);
    } else if (kind == "ext") {
        // Hop-by-hop (PadN) then destination options (PadN), 8 bytes each.
        std::vector<uint8_t> ext = {60, 0, 1, 4, 0, 0, 0, 0, 6, 0, 1, 4, 0, 0, 0, 0};
        auto p = header(0, ext.size() + tcp.size());
        p.insert(p.end(), ext.begin(), ext.end());
        p.insert(p.end(), tcp.begin(), tcp.end());
        packets.push_back(p);
    } else if (kind == "frag") {
        const uint32_t id = static_cast<uint32_t>(getpid()) * 2654435761u;
        // The first fragment holds the whole fixed TCP header, as a kernel
        // asks before it reassembles (RFC 8200).
        for (size_t off : {size_t(0), size_t(24)}) {
            size_t n = off == 0 ? 24 : tcp.size() - 24;
            std::vector<uint8_t> fh = {6, 0, static_cast<uint8_t>((off / 8) >> 5), static_cast<uint8_t>((off / 8) << 3 | (off == 0 ? 1 : 0)),
                                       static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                       static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
            auto p = header(44, fh.size() + n);
            p.insert(p.end(), fh.begin(), fh.end());
            p.insert(p.end(), tcp.begin() + static_cast<long>(off), tcp.begin() + static_cast<long>(off + n));
            packets.push_back(p);
        }
    } else {
        die("plain, ext or frag");
    }
    // Listen for the answer before asking.
    int rx = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
    int tx = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
    if (rx < 0 || tx < 0)
        die("raw sockets");
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = dst;
    for (auto &p : packets)
        if (sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != static_cast<ssize_t>(p.size()))
            die("raw send");
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(atoi(argv[7]));
    uint8_t buf[2048];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd pf{rx, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) != 1)
            return 1;
        ssize_t n = recv(rx, buf, sizeof(buf), 0);
        if (n >= 20 && (buf[0] << 8 | buf[1]) == dport && (buf[2] << 8 | buf[3]) == sport &&
            (buf[13] & 0x12) == 0x12) {
            printf("syn-ack\n");
            return 0;
        }
    }
}

// One line per IPv4 packet of an Ethernet or Linux-cooked capture:
//   <proto> <src>:<sport> > <dst>:<dport> len <ip total> <details> hex <ip packet>
// details: TCP "flags <hex> hdr <bytes> opt36 <0|1>", UDP "payload <bytes>
// first <hex>", ICMP "type <t> data0 <hex>".
int cmd_pcap(int argc, char **argv)
{
    if (argc != 3)
        die("pcap FILE");
    std::string f = read_file(argv[2]);
    auto u32 = [&](size_t off) {
        uint32_t v;
        memcpy(&v, f.data() + off, 4);
        return v;
    };
    if (f.size() < 24 || u32(0) != 0xa1b2c3d4)
        die("not a little-endian pcap file");
    uint32_t link = u32(20);
    size_t l2 = link == 1 ? 14 : link == 113 ? 16 : link == 276 ? 20 : 0;
    if (!l2)
        die("unknown link type");
    size_t pos = 24;
    while (pos + 16 <= f.size()) {
        uint32_t cap = u32(pos + 8);
        pos += 16;
        if (pos + cap > f.size())
            break;
        const auto *d = reinterpret_cast<const uint8_t *>(f.data() + pos);
        pos += cap;
        if (cap < l2 + 20 || (d[l2] >> 4) != 4)
            continue;
        const uint8_t *ip = d + l2;
        size_t n = cap - l2, ihl = (ip[0] & 0x0F) * 4u;
        size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
        uint16_t frag = static_cast<uint16_t>(ip[6] << 8 | ip[7]);
        char src[16], dst[16];
        inet_ntop(AF_INET, ip + 12, src, sizeof(src));
        inet_ntop(AF_INET, ip + 16, dst, sizeof(dst));
        const uint8_t *l4 = ip + ihl;
        size_t l4n = n > ihl ? n - ihl : 0;
        int sport = 0, dport = 0;
        std::string details;
        char tmp[128];
        if ((frag & 0x1FFF) != 0) {
            details = "fragment";
        } else if (ip[9] == 6 && l4n >= 20) {
            sport = l4[0] << 8 | l4[1];
            dport = l4[2] << 8 | l4[3];
            size_t hl = (l4[12] >> 4) * 4u;
            int opt36 = 0;
            for (size_t o = 20; o < hl && o < l4n;) {
                if (l4[o] == 0 || l4[o] == 1) {
                    ++o;
                    continue;
                }
                if (l4[o] == 36)
                    opt36 = 1;
                if (o + 1 >= l4n || l4[o + 1] < 2)
                    break;
                o += l4[o + 1];
            }
            snprintf(tmp, sizeof(tmp), "flags %02x hdr %zu opt36 %d", l4[13], hl, opt36);
            details = tmp;
        } else if (ip[9] == 17 && l4n >= 8) {
            sport = l4[0] << 8 | l4[1];
            dport = l4[2] << 8 | l4[3];
            size_t ulen = static_cast<size_t>(l4[4] << 8 | l4[5]);
            snprintf(tmp, sizeof(tmp), "payload %zu first %02x", ulen >= 8 ? ulen - 8 : 0, l4n > 8 ? l4[8] : 0);
            details = tmp;
        } else if (ip[9] == 1 && l4n >= 8) {
            snprintf(tmp, sizeof(tmp), "type %d data0 %02x", l4[0], l4n > 8 ? l4[8] : 0);
            details = tmp;
        }
        printf("%d %s:%d > %s:%d len %zu %s hex ", ip[9], src, sport, dst, dport, total, details.c_str());
        for (size_t i = 0; i < n && i < 128; ++i)
            printf("%02x", ip[i]);
        printf("\n");
    }
    return 0;
}

// Keeps `parallel` connection attempts in flight, like many clients at once:
// each finished attempt is closed and replaced at once.
int cmd_connrate(int argc, char **argv)
{
    if (argc != 5 && argc != 6)
        die("connrate ADDR PORT SECONDS [PARALLEL]");
    sock_to sa = sock_addr(argv[2], argv[3]);
    const int seconds = atoi(argv[4]);
    const int parallel = argc == 6 ? atoi(argv[5]) : 16;
    if (seconds <= 0 || seconds > 60 || parallel <= 0 || parallel > 256)
        die("1..60 seconds, 1..256 in parallel");
    auto open_one = [&]() {
        int fd = socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Reset on close: no TIME_WAIT, so the ports last the whole run.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        if (connect(fd, sa.sa(), sa.len) != 0 && errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        return fd;
    };
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    std::vector<pollfd> fds(static_cast<size_t>(parallel));
    std::vector<std::chrono::steady_clock::time_point> since(fds.size(), start);
    long ok = 0, failed = 0;
    for (auto &p : fds)
        p = {open_one(), POLLOUT, 0};
    while (std::chrono::steady_clock::now() < end) {
        if (poll(fds.data(), fds.size(), 100) < 0)
            continue;
        auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            pollfd &p = fds[i];
            bool timed_out = now - since[i] > std::chrono::seconds(1);
            if (p.fd >= 0 && !p.revents && !timed_out)
                continue;
            if (p.fd >= 0) {
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (p.revents && !err && !timed_out)
                    ++ok;
                else
                    ++failed;
                close(p.fd);
            }
            p = {open_one(), POLLOUT, 0};
            since[i] = now;
        }
    }
    for (auto &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.0f connections/s (%ld in %.2f s, %d in parallel, %ld failed)\n", ok / secs, ok, secs, parallel, failed);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        die("usage: see the header of tests/tools/vr_filter_host.cpp");
    std::string cmd = argv[1];
    if (cmd == "center")
        return cmd_center(argc, argv);
    if (cmd == "agent")
        return cmd_agent(argc, argv);
    if (cmd == "serve-tcp" && argc >= 3)
        return cmd_serve_tcp(argc, argv);
    if (cmd == "serve-udp")
        return cmd_serve_udp(argc, argv);
    if (cmd == "connect")
        return cmd_connect(argc, argv);
    if (cmd == "udp-send")
        return cmd_udp_send(argc, argv);
    if (cmd == "ping")
        return cmd_ping(argc, argv);
    if (cmd == "raw-syn")
        return cmd_raw_syn(argc, argv);
    if (cmd == "raw-syn6")
        return cmd_raw_syn6(argc, argv);
    if (cmd == "pcap")
        return cmd_pcap(argc, argv);
    if (cmd == "connrate")
        return cmd_connrate(argc, argv);
    die("unknown command " + cmd);
}

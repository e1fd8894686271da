// The queue loop's pieces that need no kernel queue (the loop itself runs
// in the filter system test): the outbound verdict policy, the fragments of
// a resend, and the raw send's refusals.
#include "file_io.h"
#include "nf_core.h"
#include "nf_queue_stat.h"
#include "pkt_builder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

const uint32_t k_src = pkt::ip(10, 0, 0, 2);
const uint32_t k_dst = pkt::ip(10, 0, 0, 1);

pkt::bytes no_df(pkt::bytes b)
{
    pkt::set_frag(b, 0);
    return b;
}

// A UDP datagram whose IP total length is total.
pkt::bytes datagram(size_t total, bool df)
{
    pkt::bytes b = pkt::udp(k_src, k_dst, 40000, 5353, pkt::bytes(total - 28, 'u'));
    return df ? b : no_df(b);
}

pkt::bytes with_options(pkt::bytes b)
{
    pkt::bytes l4(b.begin() + 20, b.end());
    pkt::bytes o = pkt::ipv4(b[9], k_src, k_dst, l4, 24);
    pkt::set_frag(o, pkt::get16(b, 6));
    return o;
}

TEST(NfCore, DeviceName)
{
    EXPECT_STREQ(get_mmap_cnode_name(), "/dev/voderiv-nod");
}

TEST(NfCore, OutboundVerdictPolicy)
{
    const pkt::bytes syn = pkt::tcp(k_src, k_dst, 40000, 22, pkt::SYN, 1, pkt::syn_options());
    const pkt::bytes tokened_syn = pkt::tcp(k_src, k_dst, 40000, 22, pkt::SYN, 1, pkt::bytes(36, 1));
    // A first data segment that fits a 1400-byte route only without the token.
    const pkt::bytes data_1390 = pkt::tcp(k_src, k_dst, 40000, 22, pkt::ACK, 1, {}, pkt::bytes(1350, 'd'));
    const pkt::bytes data_1406 = pkt::tcp(k_src, k_dst, 40000, 22, pkt::ACK, 1, pkt::bytes(16, 1), pkt::bytes(1350, 'd'));
    const pkt::bytes auth = no_df(pkt::udp(k_src, k_dst, 40000, 5353, pkt::bytes(18, 0xA3)));
    const pkt::bytes echo_2028 = no_df(pkt::icmp(k_src, k_dst, 8, 2000));
    const pkt::bytes echo_2028_df = pkt::icmp(k_src, k_dst, 8, 2000);
    enum { UNCHANGED, REPLACE, WHOLE, FRAGMENTS };
    struct Case {
        const char *name;
        pkt::bytes packet;
        pkt::bytes replacement;
        int resend;
        unsigned mtu;
        int want;
        size_t frag_data;
    } cases[] = {
        {"no packet handed over", {}, tokened_syn, 0, 1500, UNCHANGED, 0},
        {"no replacement", syn, {}, 0, 1500, UNCHANGED, 0},
        {"tokened SYN", syn, tokened_syn, 0, 1500, REPLACE, 0},
        {"route unknown: a small SYN", syn, tokened_syn, 0, 0, REPLACE, 0},
        {"route unknown: sized for 576 bytes", data_1390, data_1406, 0, 0, UNCHANGED, 0},
        {"route unknown: fragments of 576 bytes", datagram(1000, false), auth, 1, 0, FRAGMENTS, 552},
        {"token would outgrow a 1400-byte route", data_1390, data_1406, 0, 1400, UNCHANGED, 0},
        {"token fits a 1500-byte route", data_1390, data_1406, 0, 1500, REPLACE, 0},
        {"replacement cut short", syn, pkt::bytes(tokened_syn.begin(), tokened_syn.end() - 1), 0, 1500, UNCHANGED, 0},
        {"datagram that fits", datagram(128, true), auth, 1, 1500, WHOLE, 0},
        {"datagram of exactly the route", datagram(1400, false), auth, 1, 1400, WHOLE, 0},
        {"4000-byte datagram", datagram(4028, false), auth, 1, 1500, FRAGMENTS, 1480},
        {"1450-byte datagram on a 1400-byte route", datagram(1450, false), auth, 1, 1400, FRAGMENTS, 1376},
        {"odd route MTU", datagram(4028, false), auth, 1, 1499, FRAGMENTS, 1472},
        {"too large with DF", datagram(4028, true), auth, 1, 1500, UNCHANGED, 0},
        {"too large with header options", with_options(datagram(4028, false)), auth, 1, 1500, UNCHANGED, 0},
        {"original cut short", [] { pkt::bytes d = datagram(4028, false); d.pop_back(); return d; }(), auth, 1,
         1500, UNCHANGED, 0},
        {"later fragment", [] { pkt::bytes d = datagram(4028, false); pkt::set_frag(d, 0x0100); return d; }(), auth,
         1, 1500, UNCHANGED, 0},
        {"first fragment", [] { pkt::bytes d = datagram(4028, false); pkt::set_frag(d, 0x2000); return d; }(), auth,
         1, 1500, FRAGMENTS, 1480},
        {"2000-byte ping", echo_2028, echo_2028, 1, 1500, FRAGMENTS, 1480},
        {"2000-byte ping with DF", echo_2028_df, echo_2028_df, 1, 1500, UNCHANGED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        st_nf_out_plan plan{7, 7, 7};
        nf_out_policy(c.packet.empty() ? nullptr : c.packet.data(), c.packet.size(),
                      c.replacement.empty() ? nullptr : c.replacement.data(), c.replacement.size(), 2048, c.resend,
                      c.mtu, &plan);
        EXPECT_EQ(plan.replace, c.want != UNCHANGED);
        int resend = c.want == WHOLE ? NF_RESEND_WHOLE : c.want == FRAGMENTS ? NF_RESEND_FRAGMENTS : NF_RESEND_NONE;
        EXPECT_EQ(plan.resend, resend);
        EXPECT_EQ(plan.frag_data, c.frag_data);
    }
    // A replacement the buffer could not have held is not trusted.
    st_nf_out_plan plan{};
    nf_out_policy(syn.data(), syn.size(), tokened_syn.data(), tokened_syn.size(), tokened_syn.size() - 1, 0, 1500,
                  &plan);
    EXPECT_EQ(plan.replace, 0);
}

// Fragments reassemble to the original, each fits, offsets and MF right.
TEST(NfCore, FragmentsOfAResend)
{
    struct Case {
        const char *name;
        pkt::bytes packet;
        size_t frag_data;
        size_t count;
    } cases[] = {
        {"4000-byte datagram", datagram(4028, false), 1480, 3},
        {"exact multiple", datagram(20 + 2 * 1480, false), 1480, 2},
        {"smaller route", datagram(1450, false), 1376, 2},
        {"a first fragment itself", [] { pkt::bytes d = datagram(3000, false); pkt::set_frag(d, 0x2000); return d; }(),
         1480, 3},
        {"a later fragment itself", [] { pkt::bytes d = datagram(3000, false); pkt::set_frag(d, 0x0010); return d; }(),
         1480, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pkt::bytes &p = c.packet;
        uint16_t base = pkt::get16(p, 6);
        pkt::bytes joined;
        size_t i = 0;
        uint8_t hdr[60];
        size_t hdr_len = 0, off = 0, n = 0;
        int rc;
        while ((rc = nf_fragment_header(p.data(), p.size(), c.frag_data, i, hdr, sizeof(hdr), &hdr_len, &off, &n)) ==
               0) {
            pkt::bytes f(hdr, hdr + hdr_len);
            f.insert(f.end(), p.begin() + static_cast<long>(off), p.begin() + static_cast<long>(off + n));
            EXPECT_TRUE(pkt::ip_header_ok(f)) << i;
            EXPECT_EQ(pkt::get16(f, 2), f.size()) << i;
            EXPECT_LE(n, c.frag_data) << i;
            EXPECT_EQ(pkt::get16(f, 4), pkt::get16(p, 4)) << "same id " << i;
            uint16_t frag = pkt::get16(f, 6);
            EXPECT_EQ(frag & 0x1FFF, (base & 0x1FFF) + joined.size() / 8) << i;
            bool last = off + n == p.size();
            EXPECT_EQ((frag & 0x2000) != 0, !last || (base & 0x2000)) << i;
            EXPECT_TRUE(std::equal(f.begin() + 8, f.begin() + 10, p.begin() + 8)) << "TTL and protocol " << i;
            EXPECT_TRUE(std::equal(f.begin() + 12, f.begin() + 20, p.begin() + 12)) << "addresses " << i;
            joined.insert(joined.end(), f.begin() + 20, f.end());
            ++i;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(i, c.count);
        EXPECT_EQ(joined, pkt::bytes(p.begin() + 20, p.end()));
    }
    uint8_t hdr[60];
    size_t hdr_len = 0, off = 0, n = 0;
    pkt::bytes d = datagram(3000, false);
    EXPECT_EQ(nf_fragment_header(d.data(), d.size(), 1479, 0, hdr, sizeof(hdr), &hdr_len, &off, &n), -1)
        << "not a multiple of 8";
    EXPECT_EQ(nf_fragment_header(d.data(), d.size(), 0, 0, hdr, sizeof(hdr), &hdr_len, &off, &n), -1);
    EXPECT_EQ(nf_fragment_header(d.data(), d.size() - 1, 1480, 0, hdr, sizeof(hdr), &hdr_len, &off, &n), -1);
    EXPECT_EQ(nf_fragment_header(d.data(), d.size(), 1480, 0, hdr, 19, &hdr_len, &off, &n), -1);
    // An offset that would pass the field's end.
    pkt::set_frag(d, 0x1FF0);
    EXPECT_EQ(nf_fragment_header(d.data(), d.size(), 1480, 1, hdr, sizeof(hdr), &hdr_len, &off, &n), -1);
}

// Malformed bytes are refused as such before any socket is asked for, so
// the refusal holds with and without the right to open a raw socket; a
// whole packet leaves whole (root only: a datagram to ourselves on
// loopback).
TEST(NfCore, ResendRefusesPacketsItCannotSendWhole)
{
    pkt::bytes syn = pkt::tcp(pkt::ip(127, 0, 0, 1), pkt::ip(127, 0, 0, 1), 40000, 9, pkt::SYN, 1);
    struct Case {
        const char *name;
        pkt::bytes p;
        size_t len;
    } cases[] = {
        {"total length beyond the bytes given", syn, syn.size() - 1},
        {"total length below a header", [&] { pkt::bytes b = syn; pkt::put16(b, 2, 10); return b; }(), syn.size()},
        {"shorter than a header", syn, 19},
        {"header length past the bytes", [&] { pkt::bytes b = syn; b[0] = 0x4F; return b; }(), syn.size()},
        {"version 6", [&] { pkt::bytes b = syn; b[0] = 0x65; return b; }(), syn.size()},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(snd_new_pack(c.p.data(), c.len), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
    }
    errno = 0;
    EXPECT_EQ(snd_new_pack(nullptr, 60), -1);
    EXPECT_EQ(errno, EINVAL);

    if (geteuid() != 0)
        GTEST_SKIP() << "the send itself needs a raw socket (root)";
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl), 0);
    pkt::bytes d = pkt::udp(pkt::ip(127, 0, 0, 1), pkt::ip(127, 0, 0, 1), 40000, ntohs(sa.sin_port),
                            pkt::bytes(300, 'r'));
    // Bytes past the total length are not part of the packet.
    pkt::bytes padded = d;
    padded.resize(d.size() + 10, 0xEE);
    EXPECT_EQ(snd_new_pack(padded.data(), padded.size()), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[1024];
    EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 300);
    EXPECT_EQ(std::string(buf, 300), std::string(300, 'r'));
    close(fd);
}

// Receive loops: the setting is capped by the CPUs (a loop no CPU feeds
// would wait for nothing) and by the maximum; one loop keeps queues 16 and
// 18, several take one queue each from two ranges that meet neither each
// other nor those two.
TEST(NfCore, ReceiveLoopsAndTheirQueues)
{
    struct {
        uint32_t setting;
        long cpus;
        unsigned loops;
    } const cases[] = {{0, 8, 1}, {1, 8, 1}, {2, 8, 2}, {8, 2, 2}, {3, 1, 1}, {5, 0, 1},
                       {64, 128, 64}, {65, 128, 64}, {1000, 4, 4}};
    for (const auto &c : cases)
        EXPECT_EQ(nf_queue_workers_for(c.setting, c.cpus), c.loops) << c.setting << " on " << c.cpus << " CPUs";

    uint16_t in = 0, out = 0;
    ASSERT_EQ(nf_queue_numbers(1, 0, &in, &out), 0);
    EXPECT_EQ(in, NF_QUEUE_INPUT);
    EXPECT_EQ(out, NF_QUEUE_OUTPUT);
    for (unsigned n = 2; n <= NF_QUEUE_WORKERS_MAX; ++n) {
        std::set<uint16_t> seen = {NF_QUEUE_INPUT, NF_QUEUE_OUTPUT};
        for (unsigned k = 0; k < n; ++k) {
            ASSERT_EQ(nf_queue_numbers(n, k, &in, &out), 0);
            // The rules' ranges: 1600:1600+n-1 and 1800:1800+n-1.
            EXPECT_EQ(in, 1600 + k);
            EXPECT_EQ(out, 1800 + k);
            EXPECT_TRUE(seen.insert(in).second && seen.insert(out).second) << n << " loops, loop " << k;
        }
        EXPECT_EQ(nf_queue_numbers(n, n, &in, &out), -1);
    }
    EXPECT_EQ(nf_queue_numbers(0, 0, &in, &out), -1);
    EXPECT_EQ(nf_queue_numbers(NF_QUEUE_WORKERS_MAX + 1, 0, &in, &out), -1);
    EXPECT_EQ(nf_queue_numbers(2, 0, nullptr, &out), -1);
}

// Lines of the kernel's queue table as it prints them ("%5u %6u %-2u %1u
// %5u %5u %5u %8u %2d\n"), and what is not one.
TEST(NfQueueStat, LineCases)
{
    struct Case {
        std::string line;
        int rc;
        st_nf_queue_line want;
    } cases[] = {
        {"   16  12345 3  2 65535     7  1271     9001  1\n", 0, {16, 12345, 3, 7, 1271}},
        {"65535 4294967295 0  2 65535 4294967295     0 4294967295  1", 0, {65535, 4294967295u, 0, 4294967295u, 0}},
        {"18\t1 0 2 65535 0 5 2 1\n", 0, {18, 1, 0, 0, 5}},
        {"   16  12345 3  2 65535     7  1271     9001\n", -1, {}},          // a column short
        {"   16  12345 3  2 65535     7  1271     9001  1 1\n", -1, {}},     // one too many
        {"   16  12345 3  2 65535     7  4294967296     9001  1\n", -1, {}}, // past 32 bits
        {"   16  12345 3  2 65535    -7  1271     9001  1\n", -1, {}},
        {"   16  12345 3  2 65535    7x  1271     9001  1\n", -1, {}},
        {"   16  12345 3  2 65535     7  00000000001271     9001  1\n", -1, {}},
        {"\n", -1, {}},
        {"", -1, {}},
    };
    for (const auto &c : cases) {
        st_nf_queue_line q{};
        ASSERT_EQ(nf_queue_stat_parse_line(c.line.c_str(), c.line.size(), &q), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(q.queue, c.want.queue) << c.line;
            EXPECT_EQ(q.portid, c.want.portid) << c.line;
            EXPECT_EQ(q.waiting, c.want.waiting) << c.line;
            EXPECT_EQ(q.queue_dropped, c.want.queue_dropped) << c.line;
            EXPECT_EQ(q.user_dropped, c.want.user_dropped) << c.line;
        }
    }
    // The length given bounds the read: a line cut before its last column
    // is short, whatever follows in memory.
    const std::string full = "16 1 0 2 65535 0 5 2 1\n";
    st_nf_queue_line q{};
    EXPECT_EQ(nf_queue_stat_parse_line(full.c_str(), full.size() - 3, &q), -1);
    EXPECT_EQ(nf_queue_stat_parse_line(nullptr, 5, &q), -1);
    const std::string longer = std::string(NF_QUEUE_STAT_LINE_MAX, ' ') + full;
    EXPECT_EQ(nf_queue_stat_parse_line(longer.c_str(), longer.size(), &q), -1);
}

// The daemon's queues in the table: only the lines of its own port and
// queue numbers count, summed; other programs' queues, lines that are not
// the kernel's and an over-long line are passed over.
TEST(NfQueueStat, TableSumsTheDaemonsQueues)
{
    char path[] = "/tmp/vr-nfq-stat.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string table = "    0   4711 0  2 65535     9     9        9  1\n"   // another program
                              "   16    777 2  2 65535     1  1000      100  1\n"   // ours
                              "   17    777 5  2 65535    50    50       50  1\n"   // ours, not a queue of ours
                              "   16    778 5  2 65535    60    60       60  1\n"   // our queue number, another port
                              "garbage\n" +
                              std::string(400, '7') + " 18 777 0 2 65535 9 9 9 1\n" + // over-long
                              "   18    777 1  2 65535     3   271      100  1\n";   // ours
    ASSERT_TRUE(vrtest::write_file(path, table));
    const uint32_t queues[] = {16, 18};
    st_nf_queue_line sum{};
    size_t found = 9;
    ASSERT_EQ(nf_queue_stat_read(path, 777, queues, 2, &sum, &found), 0);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(sum.waiting, 3u);
    EXPECT_EQ(sum.queue_dropped, 4u);
    EXPECT_EQ(sum.user_dropped, 1271u);
    // Not bound (yet): found stays short of the queues asked.
    ASSERT_EQ(nf_queue_stat_read(path, 999, queues, 2, &sum, &found), 0);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(sum.user_dropped, 0u);
    unlink(path);
    EXPECT_EQ(nf_queue_stat_read(path, 777, queues, 2, &sum, &found), -1);
    // No filter holds the queues in this process: nothing to report.
    st_nf_queue_counts c;
    EXPECT_EQ(nf_queue_counts(&c), -1);
    EXPECT_EQ(c.bound, 0);
}

} // namespace

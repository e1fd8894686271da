// Outbound decisions on crafted packets: which packets get a token, in what
// form, and that everything else leaves byte for byte as it came.
#include "filter_env.h"
#include "ip_core_output.h"
#include "ip_wire.h"
#include "nf_core.h"

namespace {

using namespace fenv;
using pkt::val;

struct Out {
    // Starts at a value the tests never expect (they expect 0 or -1), so a handler that never
    // writes rc fails the check.
    int rc = -2;
    size_t new_len = 0;
    // Starts at -1, which no test expects, for the same reason as rc.
    int resend = -1;
    pkt::bytes packet; // the replacement, when one was built
};

// Runs ip_output_handle on p with a scratch buffer of cap bytes prefilled with 0xEE and keeps only
// the first new_len bytes as the replacement. The header length comes from the low nibble of byte
// 0 times 4, so 0x45 gives 20; an empty packet passes 0 instead of reading p[0].
Out out(const pkt::bytes &p, size_t cap = OUTPUT_REPLACE_BUF_SIZE)
{
    Out o;
    pkt::bytes buf(cap, 0xEE);
    o.rc = ip_output_handle(p.data(), p.size(), p.empty() ? 0 : (p[0] & 0x0F) * 4, buf.data(), buf.size(),
                            &o.new_len, &o.resend);
    // new_len 0 means no replacement was built, so packet stays empty.
    if (o.new_len)
        o.packet.assign(buf.begin(), buf.begin() + static_cast<long>(o.new_len));
    return o;
}

// Device id carried by a tokened SYN, checked the controller's way.
bool option_token(const pkt::bytes &p, uint64_t *dev)
{
    // Builds the flow key the same way the core does; if that fails the packet carries no usable
    // token and false is returned.
    st_flow_info rec{};
    if (ip_core_make_key(p.data(), p.size(), 1, &rec) != 0)
        return false;
    // The option check starts right after the IP header: 0x45 gives 20, so it reads the TCP header
    // with its options.
    size_t ihl = (p[0] & 0x0F) * 4u;
    return check_spa_by_opt_v5(&rec, p.data() + ihl, p.size() - ihl, dev) == 0;
}

// FilterEnv with device 5 enabled, plus one center known only by configuration in slot 2 and not
// in the address map.
class Outbound : public FilterEnv {
protected:
    // Device 5 is the target that appears as "0->5" in the expected log lines.
    std::vector<uint32_t> enabled_devices() const override { return {5}; }
    // A center configured at k_center_cfg port 39000 (control identity
    // window), not in the center address map.
    void SetUp() override
    {
        FilterEnv::SetUp();
        st_dev_center_info &c = sys_->centers.centers[2];
        c.used = 1;
        c.server_id = 2;
        snprintf(c.addr, sizeof(c.addr), "%s", "10.9.0.3");
        c.port = 39000;
        sys_->centers.count = 1;
    }
    static constexpr uint32_t k_center_cfg = (10u << 24) | (9u << 16) | 3u;

    // Looks up the record keyed from the agent side (agent, remote, local port, remote port,
    // protocol); true when hash_find returns 0.
    static bool flow(uint32_t remote, uint16_t local_port, uint16_t remote_port, uint8_t proto, st_flow_info *s)
    {
        st_flow_info k = key(k_agent, remote, local_port, remote_port, proto);
        return hash_find(&k, s) == 0;
    }
};

TEST_F(Outbound, SynTokens)
{
    struct Case {
        const char *name;
        uint32_t dst;
        uint16_t dport;
        bool tokened;
        uint64_t dev;
    } cases[] = {
        {"center address", k_center, 443, true, k_dev},
        {"not a center", k_stranger, 443, false, 0},
        {"configured center, its port", k_center_cfg, 39000, true, FLOW_DEV_CONTROL},
        {"configured center, port + 100", k_center_cfg, 39100, true, FLOW_DEV_CONTROL},
        {"configured center, port + 101", k_center_cfg, 39101, false, 0},
        {"configured center, port - 1", k_center_cfg, 38999, false, 0},
    };
    // Each case bumps the source port first, so the first case uses 47001, the port in the log
    // line checked after the loop, and every case is a new flow.
    uint16_t sport = 47000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++sport;
        pkt::bytes syn = pkt::tcp(k_agent, c.dst, sport, c.dport, pkt::SYN, 0xA0B0C0D0u + sport, pkt::syn_options());
        Out o = out(syn);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.resend, 0);
        st_flow_info s{};
        // Checked before the tokened branch: untokened SYNs must be recorded too.
        ASSERT_TRUE(flow(c.dst, sport, c.dport, 6, &s)) << "every new outbound flow is recorded";
        EXPECT_EQ(s.state & FLOW_ORIGIN_MASK, FLOW_ORIGIN_OUT);
        EXPECT_TRUE(s.flag & FLOW_FLAG_SYN);
        EXPECT_EQ(val(s.out_packets), 1u);
        EXPECT_EQ(val(s.out_bytes), syn.size());
        if (!c.tokened) {
            EXPECT_EQ(o.new_len, 0u);
            continue;
        }
        // The token adds 16 bytes: a 60-byte SYN (20 IP, 20 TCP, 20 options) becomes 76.
        ASSERT_EQ(o.new_len, syn.size() + 16);
        const pkt::bytes &r = o.packet;
        EXPECT_EQ(pkt::get16(r, 2), syn.size() + 16);
        // Data offset 14 words is 56 bytes, the 40 original plus the 16-byte option at TCP offset
        // 40 (absolute 60).
        EXPECT_EQ(r[20 + 12] >> 4, 14) << "56-byte TCP header";
        EXPECT_EQ(r[20 + 40], 0x24) << "the option follows the original ones";
        EXPECT_EQ(r[20 + 41], 16);
        // Bytes 32..40 (offset, flags, window, checksum, urgent) are skipped because offset and
        // checksum change.
        EXPECT_TRUE(std::equal(syn.begin() + 12, syn.begin() + 20, r.begin() + 12)) << "addresses";
        EXPECT_TRUE(std::equal(syn.begin() + 20, syn.begin() + 32, r.begin() + 20)) << "ports, sequence, ack";
        EXPECT_TRUE(std::equal(syn.begin() + 40, syn.begin() + 60, r.begin() + 40)) << "options unchanged";
        EXPECT_TRUE(pkt::ip_header_ok(r));
        EXPECT_TRUE(pkt::l4_ok(r));
        uint64_t dev = 0;
        EXPECT_TRUE(option_token(r, &dev));
        EXPECT_EQ(dev, c.dev);
    }
    // Exactly one matching line across all cases: only the first case goes to port 47001.
    EXPECT_EQ(count_lines(LOG_RING_INFO, "[ ][T][S][0->5]-[P][][-1]-[6][10.9.0.2]:[47001]->[10.9.0.1]:[443]"), 1);
}

TEST_F(Outbound, FirstSmallDataSegmentOfAnOutboundFlow)
{
    struct Case {
        const char *name;
        size_t payload;
        bool tokened;
    } cases[] = {
        {"1 byte", 1, true},
        {"1399 bytes", 1399, true},
        {"1400 bytes", 1400, false},
        {"no payload", 0, false},
    };
    uint16_t sport = 48000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++sport;
        // The flow was opened by this host; its entry in connection tracking
        // was lost, so a data segment reaches the queue.
        ASSERT_EQ(out(pkt::tcp(k_agent, k_center, sport, 22, pkt::SYN, 1)).new_len, 40u + 16);
        // Flags ACK plus 0x08, sequence 2, payload of c.payload bytes of 0x61.
        pkt::bytes data = pkt::tcp(k_agent, k_center, sport, 22, pkt::ACK | 0x08, 2, {}, pkt::bytes(c.payload, 0x61));
        Out o = out(data);
        EXPECT_EQ(o.new_len, c.tokened ? data.size() + 16 : 0u);
        if (c.tokened) {
            EXPECT_TRUE(pkt::l4_ok(o.packet));
            // The payload moves from offset 40 to 56, behind the 16 inserted bytes.
            EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), o.packet.begin() + 56)) << "payload after the option";
        }
        EXPECT_EQ(out(data).new_len, 0u) << "only once per flow";
    }
    // A connection older than the filter: its first queued segment only
    // makes the record, the next small one carries the token, once.
    pkt::bytes old_flow = pkt::tcp(k_agent, k_center, 48100, 23, pkt::ACK, 1, {}, pkt::bytes(10, 1));
    // First call on a flow with no seen SYN only creates the record; the second tokens, the third
    // gets nothing.
    EXPECT_EQ(out(old_flow).new_len, 0u);
    EXPECT_EQ(out(old_flow).new_len, old_flow.size() + 16);
    EXPECT_EQ(out(old_flow).new_len, 0u);
}

TEST_F(Outbound, AnswersOfLocalServersAreLeftAlone)
{
    // sshd listens on TCP 22 (the /proc fixtures): its answer of an aged-out
    // flow leaves unchanged and unrecorded.
    pkt::bytes answer = pkt::tcp(k_agent, k_center, 22, 40000, pkt::ACK, 5, {}, pkt::bytes(100, 2));
    // Source port 22 matches a listening socket, so the packet is neither changed nor recorded.
    EXPECT_EQ(out(answer).new_len, 0u);
    st_flow_info s{};
    EXPECT_FALSE(flow(k_center, 22, 40000, 6, &s));
    // Port 23 has no listener: the flow is recorded, but as its first segment it gets no token.
    pkt::bytes other = pkt::tcp(k_agent, k_center, 23, 40000, pkt::ACK, 5, {}, pkt::bytes(100, 2));
    EXPECT_EQ(out(other).new_len, 0u);
    EXPECT_TRUE(flow(k_center, 23, 40000, 6, &s));
}

TEST_F(Outbound, BuildFailuresLeaveThePacketUnchanged)
{
    // 28 bytes of options: no room left for 16 more.
    pkt::bytes opts(28, 1);
    // A 20-byte TCP header plus 28 bytes of options is 48; 16 more would be 64.
    pkt::bytes long_hdr = pkt::tcp(k_agent, k_center, 49001, 22, pkt::SYN, 1, opts);
    Out o = out(long_hdr);
    // The failure still returns 0; only the error log line and new_len 0 show it.
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.new_len, 0u);
    EXPECT_EQ(count_lines(LOG_RING_ERROR, "build tcp spa error"), 1);
    // A buffer too small for the grown segment.
    o = out(pkt::tcp(k_agent, k_center, 49002, 22, pkt::SYN, 1, pkt::syn_options()), 60 + 16);
    EXPECT_EQ(o.new_len, 0u);
    EXPECT_EQ(count_lines(LOG_RING_ERROR, "build tcp spa error"), 2);
}

TEST_F(Outbound, IcmpEchoRequests)
{
    struct Case {
        const char *name;
        uint32_t dst;
        uint8_t type;
        size_t data;
        bool tokened;
        bool recorded;
    } cases[] = {
        {"echo request with 56 data bytes to a center", k_center, 8, 56, true, true},
        {"echo request with 16 data bytes", k_center, 8, 16, false, true},
        {"3000-byte echo request: larger than the buffer", k_center, 8, 3000 - 28, false, true},
        {"echo request to a stranger", k_stranger, 8, 56, false, true},
        {"echo reply", k_center, 0, 56, false, false},
        {"destination unreachable", k_center, 3, 28, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reinitialising the core per case drops flows from earlier cases, so each request is the
        // first of its exchange.
        ip_core_release();
        ASSERT_EQ(ip_core_init(), 0);
        pkt::bytes e = pkt::icmp(k_agent, c.dst, c.type, c.data);
        Out o = out(e);
        EXPECT_EQ(o.rc, 0);
        st_flow_info s{};
        // Echo flows are keyed with local port 8, remote port 0, protocol 1; replies and
        // unreachables make no record.
        EXPECT_EQ(flow(c.dst, 8, 0, 1, &s), c.recorded);
        if (!c.tokened) {
            EXPECT_EQ(o.new_len, 0u);
            EXPECT_EQ(o.resend, 0);
            continue;
        }
        // Same length as the request: the token is written in place, over ICMP data bytes 28..46,
        // 18 bytes, more than the 16-data-byte case holds.
        ASSERT_EQ(o.new_len, e.size());
        // resend 1 means the original request is sent after the replacement.
        EXPECT_EQ(o.resend, 1) << "the untouched request follows";
        EXPECT_TRUE(pkt::icmp_ok(o.packet));
        EXPECT_TRUE(std::equal(e.begin(), e.begin() + 20, o.packet.begin())) << "IP header unchanged";
        EXPECT_TRUE(std::equal(e.begin() + 46, e.end(), o.packet.begin() + 46)) << "data after the token kept";
        uint64_t dev = 0;
        EXPECT_EQ(check_spa_by_content_v5(o.packet.data() + 28, o.packet.size() - 28, &dev), 0);
        EXPECT_EQ(dev, k_dev);
        EXPECT_EQ(out(e).new_len, 0u) << "only the first request of an exchange";
    }
}

TEST_F(Outbound, UdpAuthorisationDatagrams)
{
    // One datagram sent repeatedly on the same flow; calls 1 to 6 get a replacement, the seventh
    // does not.
    pkt::bytes d = pkt::udp(k_agent, k_center, 52000, 5353, pkt::bytes(100, 3));
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        Out o = out(d);
        if (n > 6) {
            EXPECT_EQ(o.new_len, 0u) << "a flow past 5 outbound datagrams gets none";
            EXPECT_EQ(o.resend, 0);
            continue;
        }
        // 46 = 20 IP + 8 UDP + 18 token bytes, whatever the original payload size.
        ASSERT_EQ(o.new_len, 46u);
        EXPECT_EQ(o.resend, 1);
        const pkt::bytes &r = o.packet;
        EXPECT_EQ(pkt::get16(r, 2), 46);
        // UDP length 26 = 8-byte header + 18-byte token.
        EXPECT_EQ(pkt::get16(r, 24), 26);
        EXPECT_EQ(pkt::get16(r, 26), 0) << "UDP checksum 0";
        EXPECT_TRUE(std::equal(d.begin() + 12, d.begin() + 24, r.begin() + 12)) << "addresses and ports";
        EXPECT_TRUE(pkt::ip_header_ok(r));
        uint64_t dev = 0;
        EXPECT_EQ(check_spa_by_content_v5(r.data() + 28, 18, &dev), 0);
        EXPECT_EQ(dev, k_dev);
    }
    // An answered flow needs no more authorisation.
    pkt::bytes d2 = pkt::udp(k_agent, k_center, 52001, 5353, pkt::bytes(10, 3));
    ASSERT_EQ(out(d2).new_len, 46u);
    st_flow_info k = key(k_agent, k_center, 52001, 5353, 17);
    // Counting a 40-byte packet on the flow with argument 1 makes the next datagram get no
    // replacement.
    ASSERT_EQ(hash_count_packet(&k, 1, 40), 0);
    EXPECT_EQ(out(d2).new_len, 0u);

    // A stranger destination on port 53 gets nothing.
    EXPECT_EQ(out(pkt::udp(k_agent, k_stranger, 52002, 53, pkt::bytes(10, 3))).new_len, 0u);
    // Too large for the raw resend is the queue loop's concern; the
    // datagram itself is only read as far as its header.
    Out big = out(pkt::udp(k_agent, k_center, 52003, 5353, pkt::bytes(3000, 3)));
    // Still 46 bytes: only the header of the 3000-byte datagram is read.
    EXPECT_EQ(big.new_len, 46u);
}

// Packets larger than the route: the decision builds the token, the queue
// loop's policy says how it leaves, and the log line comes only from the
// queue loop once it has.
TEST_F(Outbound, LargePacketsKeepTheirTokenAndLogOnlyWhatLeft)
{
    struct Case {
        const char *name;
        pkt::bytes packet;
        size_t new_len;
        int resend;
        const char *line;
    } cases[] = {
        {"4000-byte datagram", pkt::udp(k_agent, k_center, 54001, 5353, pkt::bytes(4000, 3)), 46, NF_RESEND_FRAGMENTS,
         "[ ][T][N][0->5]-[P][][-1]-[17][10.9.0.2]:[54001]->[10.9.0.1]:[5353]"},
        {"2000-byte ping", pkt::icmp(k_agent, k_center, 8, 2000), 2028, NF_RESEND_FRAGMENTS,
         "[ ][T][N][0->5]-[P][][-1]-[1][10.9.0.2]:[8]->[10.9.0.1]:[0]"},
        {"datagram that fits", pkt::udp(k_agent, k_center, 54002, 5353, pkt::bytes(1000, 3)), 46, NF_RESEND_WHOLE,
         "[ ][T][N][0->5]-[P][][-1]-[17][10.9.0.2]:[54002]->[10.9.0.1]:[5353]"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Byte layout per pkt::set_frag with 0; ip_output_decide sees the packet before any
        // fragmenting.
        pkt::set_frag(c.packet, 0); // as sent by a socket that may fragment
        pkt::bytes buf(OUTPUT_REPLACE_BUF_SIZE);
        size_t new_len = 0;
        int resend = 0;
        st_flow_info token{};
        ASSERT_EQ(ip_output_decide(c.packet.data(), c.packet.size(), 20, buf.data(), buf.size(), &new_len, &resend,
                                   &token),
                  0);
        EXPECT_EQ(new_len, c.new_len);
        // ip_output_decide always asks for a resend here; nf_out_policy with a 1500 route then
        // picks fragments for 4028 and 2028 bytes and whole for 1028.
        EXPECT_EQ(resend, 1);
        EXPECT_TRUE(token.flag & FLOW_FLAG_TOKEN);
        // ip_output_decide alone logs nothing; the line appears only after ip_output_log_token.
        EXPECT_EQ(count_lines(LOG_RING_INFO, c.line), 0) << "nothing has left yet";
        st_nf_out_plan plan{};
        nf_out_policy(c.packet.data(), c.packet.size(), buf.data(), new_len, buf.size(), resend, 1500, &plan);
        EXPECT_EQ(plan.replace, 1);
        EXPECT_EQ(plan.resend, c.resend);
        ip_output_log_token(&token);
        EXPECT_EQ(count_lines(LOG_RING_INFO, c.line), 1);
    }
    // No token, no line.
    pkt::bytes buf(OUTPUT_REPLACE_BUF_SIZE);
    size_t new_len = 0;
    int resend = 0;
    st_flow_info token{};
    pkt::bytes plain = pkt::udp(k_agent, k_stranger, 54003, 53, pkt::bytes(10, 3));
    // A stranger destination gives no replacement and a token record without FLOW_FLAG_TOKEN.
    ASSERT_EQ(ip_output_decide(plain.data(), plain.size(), 20, buf.data(), buf.size(), &new_len, &resend, &token), 0);
    EXPECT_EQ(new_len, 0u);
    EXPECT_FALSE(token.flag & FLOW_FLAG_TOKEN);
    // Counting every line that starts with "[ ][" shows that logging an untokened record adds
    // none.
    int before = count_lines(LOG_RING_INFO, "[ ][");
    ip_output_log_token(&token);
    EXPECT_EQ(count_lines(LOG_RING_INFO, "[ ]["), before);
}

TEST_F(Outbound, NotParsedLeavesUnchanged)
{
    pkt::bytes syn = pkt::tcp(k_agent, k_center, 53001, 22, pkt::SYN, 1);
    pkt::bytes v6 = syn;
    // Version nibble 6 on a packet laid out as IPv4 gives rc -1.
    v6[0] = 0x60;
    pkt::bytes bad_total = syn;
    // Total length 1000 on a 40-byte packet gives rc -1.
    pkt::put16(bad_total, 2, 1000);
    pkt::bytes later = syn;
    // Fragment offset 0x0020 (32 units of 8 bytes) marks a later fragment: rc 0, untouched.
    pkt::put16(later, 6, 0x0020);
    struct Case {
        const char *name;
        pkt::bytes p;
        int rc;
    } cases[] = {
        {"IPv6 header whose payload length is wrong", v6, -1},
        {"total length beyond the packet", bad_total, -1},
        {"later fragment", later, 0},
        {"TCP header cut short", pkt::ipv4(6, k_agent, k_center, pkt::bytes(8, 0)), 0},
        {"empty", {}, 0},
    };
    for (const auto &c : cases) {
        Out o = out(c.p);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        EXPECT_EQ(o.new_len, 0u) << c.name;
        EXPECT_EQ(o.resend, 0) << c.name;
    }
    // None of the rejected packets left a record.
    EXPECT_EQ(ip_core_flow_count(), 0u);
    // Other protocols are recorded and counted, never changed.
    pkt::bytes gre = pkt::ipv4(47, k_agent, k_center, pkt::bytes(16, 0));
    EXPECT_EQ(out(gre).new_len, 0u);
    EXPECT_EQ(out(gre).new_len, 0u);
    st_flow_info s{};
    ASSERT_TRUE(flow(k_center, 0, 0, 47, &s));
    EXPECT_EQ(val(s.out_packets), 2u);
}

} // namespace

// Inbound decisions on crafted packets, with the real rule engine and key
// pool and tokens built by the agent side.
#include "filter_env.h"
#include "drop_reasons.h"
#include "ip_core_input.h"
#include "ip_core_output.h"
#include "ip_wire.h"

#include <atomic>

namespace {

std::atomic<uint32_t> g_uptime{100000};

// Uptime seen by the filter's start-up bypass.
uint32_t fake_uptime(void)
{
    return g_uptime.load();
}

} // namespace

namespace {

using namespace fenv;
using pkt::val;

constexpr int k_sentinel = 7;

class Inbound : public FilterEnv {
protected:
    // The device registry: devices 5 and 9 are enabled, the rest unknown.
    std::vector<uint32_t> enabled_devices() const override { return {5, 9}; }
    void SetUp() override
    {
        FilterEnv::SetUp();
        zut_sys_set_start_server();
        g_uptime = 100000;
        input_set_uptime_source(fake_uptime);
        // Hand over what earlier tests counted, so the counters start at 0.
        make_filter_stat_info(0, 6, 0);
    }
    void TearDown() override
    {
        zut_sys_set_start_client();
        input_set_uptime_source(nullptr);
        FilterEnv::TearDown();
    }

    // Verdict of the inbound dispatcher: 0 pass, 1 drop, k_sentinel untouched.
    static int in(const pkt::bytes &p, int *rc = nullptr)
    {
        int drop = k_sentinel;
        int r = ip_input_handle(p.data(), p.size(), (p[0] & 0x0F) * 4, &drop);
        if (rc)
            *rc = r;
        return drop;
    }

    static bool stored(const st_flow_info &k, st_flow_info *out = nullptr)
    {
        st_flow_info tmp{};
        return hash_find(&k, out ? out : &tmp) == 0;
    }

    static pkt::bytes plain_udp(uint32_t src, uint16_t sport, uint16_t dport, size_t n = 32)
    {
        return pkt::udp(src, k_center, sport, dport, pkt::bytes(n, 0x5A));
    }

    // The agent's authorisation datagram for a UDP flow.
    static pkt::bytes auth_datagram(uint32_t src, uint16_t sport, uint16_t dport, uint64_t dev)
    {
        pkt::bytes d = plain_udp(src, sport, dport);
        // A nonce of the port's own: the same token from another port is a replay.
        const uint8_t nonce[4] = {9, 8, static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport)};
        st_spa_auth_info a = auth(dev, nonce);
        pkt::bytes out(2048);
        size_t len = 0;
        EXPECT_EQ(build_udp_spa_packet_v5(d.data(), d.size(), &a, out.data(), out.size(), &len), 0);
        out.resize(len);
        return out;
    }

    static pkt::bytes tokened_echo(uint32_t src, uint64_t dev)
    {
        pkt::bytes e = pkt::icmp(src, k_center, 8, 56);
        const uint8_t nonce[4] = {1, 3, 5, 7};
        st_spa_auth_info a = auth(dev, nonce);
        pkt::bytes out(2048);
        size_t len = 0;
        EXPECT_EQ(build_icmp_spa_content_v5(e.data(), e.size(), &a, out.data(), out.size(), &len), 0);
        out.resize(len);
        return out;
    }
};

TEST_F(Inbound, BootWindowPassesAndNoRuleSetDrops)
{
    load_rules(k_rules_white);
    pkt::bytes syn = pkt::tcp(k_stranger, k_center, 40001, 22, pkt::SYN, 1);
    st_flow_info k = key(k_center, k_stranger, 22, 40001, 6);

    zut_sys_set_start_client();
    EXPECT_EQ(in(syn), k_sentinel) << "client type";
    zut_sys_set_start_server();
    g_uptime = 299;
    EXPECT_EQ(in(syn), k_sentinel) << "299 s after boot";
    EXPECT_FALSE(stored(k));
    g_uptime = 300;
    EXPECT_EQ(in(syn), 1) << "300 s after boot";
    EXPECT_TRUE(stored(k));

    // The window is a setting: 0 filters from boot, a longer one passes
    // longer; the default comes back when set again.
    struct {
        uint32_t window, uptime;
        int verdict;
    } windows[] = {
        {0, 0, 1}, {0, 299, 1}, {600, 599, k_sentinel}, {600, 600, 1}, {INPUT_BOOT_WINDOW_DEFAULT, 299, k_sentinel},
    };
    uint16_t port = 40100;
    for (const auto &w : windows) {
        input_set_boot_window(w.window);
        g_uptime = w.uptime;
        pkt::bytes p = pkt::tcp(k_stranger, k_center, ++port, 22, pkt::SYN, 1);
        EXPECT_EQ(in(p), w.verdict) << "window " << w.window << ", uptime " << w.uptime;
    }
    EXPECT_EQ(input_get_boot_window(), static_cast<uint32_t>(INPUT_BOOT_WINDOW_DEFAULT));
    g_uptime = 100000;

    // A controller without a rule set cannot decide: it drops, unrecorded.
    ASSERT_EQ(server_rule_init(), 0);
    pkt::bytes other = pkt::tcp(k_stranger, k_center, 40002, 22, pkt::SYN, 1);
    EXPECT_EQ(in(other), 1) << "no rule set loaded";
    EXPECT_FALSE(stored(key(k_center, k_stranger, 22, 40002, 6)));
    pkt::bytes token = tokened_syn(k_agent, k_center, 40003, 22, k_dev);
    EXPECT_EQ(in(token), 1) << "no rule set loaded, a valid token";
}

// A flood of dropped SYNs (tokenless or with forged tokens) writes a line
// a second per cause and a count, while every admitted connection keeps
// its own line: the flood cannot wipe the filter ring.
TEST_F(Inbound, FloodOfDropsLeavesTheAdmittedLines)
{
    load_rules(k_rules_white);
    pkt::bytes forged = tokened_syn(k_stranger, k_center, 30000, 22, k_dev);
    forged[forged.size() - 1] ^= 0x55;
    ASSERT_EQ(in(tokened_syn(k_agent, k_center, 42000, 22, k_dev)), 0);
    for (uint16_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(in(pkt::tcp(k_stranger, k_center, static_cast<uint16_t>(20000 + i), 22, pkt::SYN, 1)), 1);
        pkt::bytes f = forged;
        f[21] = static_cast<uint8_t>(i); // another source port each
        f[20] = static_cast<uint8_t>(i >> 8);
        pkt::fix_l4_csum(f, 16);
        ASSERT_EQ(in(f), 1);
    }
    // Another connection: another sequence number, so another token.
    ASSERT_EQ(in(tokened_syn(k_agent, k_center, 42001, 22, k_dev, 0x01020305)), 0);
    const int burst = DEV_LOG_LIMIT_BURST;
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "-[D]"), burst) << "both kinds of SYN share their cause";
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "-[P]"), 2);
    EXPECT_EQ(count_lines(LOG_RING_ERROR, "rcv a like spa packet"), burst);
    g_now += 1;
    ASSERT_EQ(in(pkt::tcp(k_stranger, k_center, 19999, 22, pkt::SYN, 1)), 1);
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "dropped first packets"), 1);
    EXPECT_EQ(count_lines(LOG_RING_FILTER, std::to_string(10000 - burst) + " more suppressed"), 1);
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "-[D]"), burst + 1);
}

// Without a white-list entry a drop is still a drop, and so is its line
// limited: a rule set of denials alone leaves no way to flood the ring.
TEST_F(Inbound, FloodOfDropsWithoutAWhiteListIsLimitedToo)
{
    load_rules(k_rules_black);
    dev_log_limit_reset();
    for (uint16_t i = 0; i < 1000; ++i)
        ASSERT_EQ(in(pkt::tcp(k_stranger, k_center, static_cast<uint16_t>(20000 + i), 22, pkt::SYN, 1)), 1);
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "-[D]"), DEV_LOG_LIMIT_BURST);
}

TEST_F(Inbound, TcpFirstSegments)
{
    load_rules(k_rules_white);
    // An option that claims to run past the TCP header.
    pkt::bytes overrun = tokened_syn(k_agent, k_center, 41006, 22, k_dev);
    overrun[20 + 12] = static_cast<uint8_t>((overrun[20 + 12] & 0x0F) | (7 << 4)); // header 28 bytes
    pkt::fix_l4_csum(overrun, 16);
    pkt::bytes wrong_hash = tokened_syn(k_agent, k_center, 41007, 22, k_dev);
    wrong_hash[wrong_hash.size() - 1] ^= 0x55;

    struct Case {
        const char *name;
        pkt::bytes packet;
        uint16_t sport, dport;
        int verdict;
        bool verified;
        uint64_t dev;
        uint8_t origin;
        const char *log;
    } cases[] = {
        {"valid token of the white-listed device", tokened_syn(k_agent, k_center, 41001, 22, k_dev), 41001, 22, 0,
         true, k_dev, FLOW_ORIGIN_IN, "[T][S][5->0]-[P][TL]"},
        {"same device, port outside its rules", tokened_syn(k_agent, k_center, 41002, 80, k_dev), 41002, 80, 1, true,
         k_dev, FLOW_ORIGIN_IN, "[T][S][5->0]-[D][GR]"},
        {"valid token, device without rules of its own", tokened_syn(k_agent, k_center, 41003, 22, 9), 41003, 22, 1,
         true, 9, FLOW_ORIGIN_IN, "[T][S][9->0]-[D][GR]"},
        {"tokenless SYN", pkt::tcp(k_stranger, k_center, 41004, 22, pkt::SYN, 1, pkt::syn_options()), 41004, 22, 1,
         false, 0, FLOW_ORIGIN_IN, "[F][S][0->0]-[D][GR]"},
        {"mid-stream segment of an unknown flow", pkt::tcp(k_agent, k_center, 41005, 22, pkt::ACK, 1), 41005, 22, 1,
         false, 0, FLOW_ORIGIN_MID, "[F][N][0->0]-[D][GR]"},
        {"token option running past the header", overrun, 41006, 22, 1, false, 0, FLOW_ORIGIN_IN, "[F][S][0->0]-[D][GR]"},
        {"token with a wrong hash", wrong_hash, 41007, 22, 1, false, 0, FLOW_ORIGIN_IN, "[F][S][0->0]-[D][GR]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dev_log_limit_reset(); // each case's drop line is written (one a second)
        int rc = -1;
        EXPECT_EQ(in(c.packet, &rc), c.verdict);
        EXPECT_EQ(rc, 0);
        st_flow_info s{};
        uint32_t src = pkt::get32(c.packet.data() + 12);
        ASSERT_TRUE(stored(key(k_center, src, c.dport, c.sport, 6), &s));
        EXPECT_EQ(val(s.dev_id), c.dev);
        EXPECT_EQ((s.state & FLOW_STATE_VERIFIED) != 0, c.verified);
        EXPECT_EQ(s.state & FLOW_ORIGIN_MASK, c.origin);
        EXPECT_EQ((s.state & FLOW_STATE_DROP) != 0, c.verdict == 1);
        EXPECT_EQ(val(s.in_packets), 1u);
        EXPECT_EQ(val(s.in_bytes), c.packet.size());
        char where[64];
        snprintf(where, sizeof(where), "[0]-[6][%s]:[%u]", src == k_agent ? "10.9.0.2" : "10.9.0.77", c.sport);
        std::string line = std::string(c.log) + where;
        EXPECT_EQ(count_lines(LOG_RING_FILTER, line), 1) << line;
    }
    // The local program behind port 22 names the filter line.
    EXPECT_GE(count_lines(LOG_RING_FILTER, "[sshd][T][S][5->0]-[P][TL][0]-[6][10.9.0.2]:[41001]->[10.9.0.1]:[22]"), 1);
    EXPECT_EQ(count_lines(LOG_RING_ERROR, "rcv a like spa packet"), 1);

    uint32_t pass[4], deny[4];
    input_get_filter_stat(pass, deny);
    EXPECT_EQ(pass[FILTER_STAT_TCP], 1u);
    EXPECT_EQ(deny[FILTER_STAT_TCP], 5u) << "the mid-stream segment is not a new inbound flow";
    st_pro_state_info st[DEV_PROC_STATE_COUNT];
    dev_process_copy_state(st);
    bool found = false;
    for (const auto &r : st)
        if (std::string(r.name) == "sshd") {
            found = true;
            EXPECT_GE(val(r.with_dev), 2u);
        }
    EXPECT_TRUE(found);
}

TEST_F(Inbound, WhiteListGateAndKeptVerdicts)
{
    // A rule set that white-lists nothing drops what its rules drop: the
    // deletion of the last white-listed device does not open the host.
    load_rules(k_rules_black);
    ASSERT_EQ(input_get_open_without_white_list(), 0) << "the default";
    pkt::bytes syn = pkt::tcp(k_stranger, k_center, 42001, 22, pkt::SYN, 1);
    EXPECT_EQ(in(syn), 1) << "no white-list entry: a drop stays a drop";
    st_flow_info s{};
    ASSERT_TRUE(stored(key(k_center, k_stranger, 22, 42001, 6), &s));
    EXPECT_TRUE(s.state & FLOW_STATE_DROP) << "the rule verdict is kept in the flow";
    uint32_t pass[4], deny[4];
    input_get_filter_stat(pass, deny);
    EXPECT_EQ(deny[FILTER_STAT_TCP], 1u) << "counted as the rules decided";

    // Only an operator who asks for it gets the old opening, and only while
    // nothing is white-listed.
    input_set_open_without_white_list(1);
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 42003, 22, pkt::SYN, 1)), 0) << "openWithoutWhiteList=1";
    load_rules(k_rules_white);
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 42004, 22, pkt::SYN, 1)), 1) << "a white entry arms the filter";
    input_set_open_without_white_list(0);

    // Without room in the flow table the computed drop still holds.
    ip_core_release();
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 42002, 22, pkt::SYN, 1)), 1);
    EXPECT_EQ(count_lines(LOG_RING_ERROR, "create hash tbl err at input tcp"), 1);
    EXPECT_EQ(count_lines(LOG_RING_ERROR, "input_tcp_handle error"), 1);
    ASSERT_EQ(ip_core_init(), 0);
}

TEST_F(Inbound, MalformedPassesUnreadableTransportIsJudgedUntokened)
{
    load_rules(k_rules_white);
    pkt::bytes syn = pkt::tcp(k_stranger, k_center, 43001, 22, pkt::SYN, 1);
    pkt::bytes later = syn;
    pkt::put16(later, 6, 0x0010); // fragment offset 16
    pkt::bytes short_total = syn;
    pkt::put16(short_total, 2, static_cast<uint16_t>(syn.size() - 4));
    pkt::bytes cut_tcp = pkt::ipv4(6, k_stranger, k_center, pkt::bytes(12, 0));
    // A later fragment or a TCP header cut short carries no token and no
    // ports: the address rules and the global action (deny) judge it.
    struct Case {
        const char *name;
        pkt::bytes p;
        int hdr_len;
        int rc;
        int drop;
    } cases[] = {
        {"later fragment", later, 20, 0, 1},
        {"total length below the captured length", short_total, 20, -1, 0},
        {"header length disagrees with the queue's", syn, 24, -1, 0},
        {"IPv6 header whose payload length is wrong", [&] { pkt::bytes v = syn; v[0] = 0x65; return v; }(), 20, 0, 1},
        {"TCP header cut short", cut_tcp, 20, 0, 1},
        {"empty", {}, 20, -1, 0},
    };
    for (const auto &c : cases) {
        int drop = k_sentinel;
        int rc = ip_input_handle(c.p.data(), c.p.size(), c.hdr_len, &drop);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(drop, c.drop) << c.name;
    }
    EXPECT_EQ(ip_core_flow_count(), 0u) << "nothing without ports is stored";
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "[F][N][0->0]-[D][GR][0]-[6][10.9.0.77]:[0]->[10.9.0.1]:[0]"), 2);
}

TEST_F(Inbound, UdpAuthorisationDatagramAndStoredVerdict)
{
    load_rules(k_rules_white);
    // The authorisation datagram is consumed; the flow takes the verdict.
    EXPECT_EQ(in(auth_datagram(k_agent, 50001, 5353, k_dev)), 1);
    st_flow_info s{};
    ASSERT_TRUE(stored(key(k_center, k_agent, 5353, 50001, 17), &s));
    EXPECT_FALSE(s.state & FLOW_STATE_DROP);
    EXPECT_EQ(val(s.dev_id), k_dev);
    EXPECT_EQ(val(s.in_packets), 0u) << "the carrier is not traffic of the flow";
    EXPECT_EQ(in(plain_udp(k_agent, 50001, 5353)), 0);
    EXPECT_EQ(in(plain_udp(k_stranger, 50002, 5353)), 1) << "tokenless flow: global deny";
    EXPECT_EQ(in(plain_udp(k_stranger, 50002, 5353)), 1) << "and it stays";

    uint32_t pass[4], deny[4];
    input_get_filter_stat(pass, deny);
    EXPECT_EQ(pass[FILTER_STAT_UDP], 1u) << "the authorised flow counts as passed";
    EXPECT_EQ(deny[FILTER_STAT_UDP], 1u);

    // The carrier is dropped even while nothing is white-listed: it is not
    // the application's data.
    load_rules(k_rules_black);
    EXPECT_EQ(in(auth_datagram(k_agent, 50003, 5353, k_dev)), 1);
}

TEST_F(Inbound, UdpTokenLookedForInTheFirstSixDatagramsOnly)
{
    load_rules(k_rules_white);
    // The token arrives as datagram n of a flow that started tokenless.
    for (int n = 2; n <= 7; ++n) {
        SCOPED_TRACE(n);
        uint16_t sport = static_cast<uint16_t>(51000 + n);
        for (int i = 1; i < n; ++i)
            EXPECT_EQ(in(plain_udp(k_agent, sport, 5353)), 1);
        pkt::bytes token = auth_datagram(k_agent, sport, 5353, k_dev);
        EXPECT_EQ(in(token), 1);
        bool examined = n <= 6;
        EXPECT_EQ(in(plain_udp(k_agent, sport, 5353)), examined ? 0 : 1);
    }
}

TEST_F(Inbound, RuleReloadReevaluatesUdpFlows)
{
    load_rules(k_rules_white);
    ASSERT_EQ(in(auth_datagram(k_agent, 52001, 5353, k_dev)), 1);
    EXPECT_EQ(in(plain_udp(k_agent, 52001, 5353)), 0);
    EXPECT_EQ(in(plain_udp(k_stranger, 52002, 5353)), 1);
    // Past the datagrams still examined for a token as well.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(in(plain_udp(k_agent, 52003, 7000)), 1);

    // UDP 5353 is closed to everyone; the global action permits the rest.
    g_now += 5;
    load_rules("[global]\naction=permit\n[1]\nprotocol=tcp\nport=22\nwhiteDev=5\n"
               "[2]\nprotocol=udp\nport=5353\nblackIp=0.0.0.0/0\n");
    EXPECT_EQ(in(plain_udp(k_agent, 52001, 5353)), 1) << "admitted flow, now denied";
    st_flow_info s{};
    ASSERT_TRUE(stored(key(k_center, k_agent, 5353, 52001, 17), &s));
    EXPECT_TRUE(s.state & FLOW_STATE_DROP);
    EXPECT_EQ(val(s.rule_tm), g_now);
    EXPECT_EQ(in(plain_udp(k_stranger, 52002, 5353)), 1) << "refused, and still refused";
    EXPECT_EQ(in(plain_udp(k_agent, 52003, 7000)), 0) << "refused flow, now permitted";
}

TEST_F(Inbound, EachFlowIsCountedOnce)
{
    load_rules(k_rules_white);
    auto sshd_decisions = [] {
        st_pro_state_info st[DEV_PROC_STATE_COUNT];
        dev_process_copy_state(st);
        for (const auto &r : st)
            if (std::string(r.name) == "sshd")
                return val(r.total);
        return 0u;
    };
    uint32_t sshd_before = sshd_decisions();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(in(plain_udp(k_stranger, 53001, 5353)), 1);
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 53002, 22, pkt::SYN, 1)), 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 53002, 22, pkt::ACK, 2)), 1);
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 53002, 22, pkt::SYN, 1)), 1) << "retransmitted SYN";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(in(pkt::icmp(k_stranger, k_center, 8, 56)), 1);
    ASSERT_EQ(in(auth_datagram(k_agent, 53003, 5353, k_dev)), 1);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(in(plain_udp(k_agent, 53003, 5353)), 0);

    uint32_t pass[4], deny[4];
    input_get_filter_stat(pass, deny);
    EXPECT_EQ(deny[FILTER_STAT_UDP], 1u);
    EXPECT_EQ(deny[FILTER_STAT_TCP], 1u);
    EXPECT_EQ(deny[FILTER_STAT_ICMP], 1u);
    EXPECT_EQ(pass[FILTER_STAT_UDP], 1u);
    EXPECT_EQ(sshd_decisions() - sshd_before, 1u) << "the program behind port 22 counts the flow once too";
    for (const auto &k : {key(k_center, k_stranger, 5353, 53001, 17), key(k_center, k_stranger, 22, 53002, 6)}) {
        st_flow_info s{};
        ASSERT_TRUE(stored(k, &s));
        EXPECT_TRUE(s.flag & FLOW_FLAG_COUNTED);
    }
}

// A new flow to a port whose program is not known yet asks the tracker to
// look (a service started since its last refresh); a known one does not.
TEST_F(Inbound, UnknownProgramAsksForARefresh)
{
    load_rules(k_rules_white);
    const uint64_t now = 1000000, long_ago = now - DEV_PROC_ASKED_GAP_MS;
    ASSERT_EQ(dev_get_listen_app_in_tm(), 0);
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 54001, 22, pkt::SYN, 1)), 1);
    EXPECT_EQ(dev_process_refresh_due(now, long_ago), 0) << "sshd is known on 22";
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 54002, 4444, pkt::SYN, 1)), 1);
    EXPECT_EQ(dev_process_refresh_due(now, long_ago), 1) << "nothing known on 4444";
}

TEST_F(Inbound, DhcpPassesWithoutRecord)
{
    load_rules(k_rules_white);
    for (uint16_t port : {67, 68}) {
        pkt::bytes d = pkt::udp(k_stranger, k_center, port == 67 ? 68 : 67, port, pkt::bytes(300, 0));
        EXPECT_EQ(in(d), 0) << port;
    }
    EXPECT_EQ(ip_core_flow_count(), 0u);
}

TEST_F(Inbound, IcmpEchoAndErrors)
{
    load_rules(k_rules_white);
    // Echo: the tokened request is consumed, the exchange follows its verdict.
    EXPECT_EQ(in(tokened_echo(k_agent, k_dev)), 1);
    EXPECT_EQ(in(pkt::icmp(k_agent, k_center, 8, 56)), 0);
    EXPECT_EQ(in(pkt::icmp(k_stranger, k_center, 8, 56)), 1) << "tokenless echo request";
    EXPECT_EQ(in(pkt::icmp(k_stranger, k_center, 0, 56)), 1) << "reply without a request: the rules";
    EXPECT_EQ(in(pkt::icmp(k_stranger, k_center, 13, 12)), 1) << "timestamp request: the rules";
    EXPECT_EQ(in(pkt::icmp(k_stranger, k_center, 8, 0)), 1) << "no echo data";

    // Error messages take the verdict of the flow of the packet they quote.
    pkt::bytes out_udp = pkt::udp(k_center, k_stranger, 33000, 53, pkt::bytes(20, 1));
    size_t new_len = 0;
    int resend = 0;
    pkt::bytes buf(2048);
    ASSERT_EQ(ip_output_handle(out_udp.data(), out_udp.size(), 20, buf.data(), buf.size(), &new_len, &resend), 0);
    pkt::bytes dropped_syn = pkt::tcp(k_stranger, k_center, 44001, 22, pkt::SYN, 1);
    ASSERT_EQ(in(dropped_syn), 1);
    pkt::bytes our_rst = pkt::tcp(k_center, k_stranger, 22, 44001, pkt::RST | pkt::ACK, 0);

    auto error_about = [](const pkt::bytes &quoted, uint8_t type, uint8_t code) {
        pkt::bytes m(8, 0);
        m[0] = type;
        m[1] = code;
        m.insert(m.end(), quoted.begin(), quoted.begin() + std::min<size_t>(quoted.size(), 28));
        pkt::put16(m, 2, pkt::ref_csum(m.data(), m.size()));
        return pkt::ipv4(1, k_stranger, k_center, m);
    };
    struct Case {
        const char *name;
        pkt::bytes p;
        int verdict;
        int cr_lines;
    } cases[] = {
        {"port unreachable about our UDP datagram", error_about(out_udp, 3, 3), 0, 1},
        {"time exceeded about our answer in a dropped flow", error_about(our_rst, 11, 0), 1, 1},
        {"unreachable about a flow we do not know", error_about(pkt::udp(k_center, k_stranger, 1, 2, {}), 3, 3), 1,
         0},
        {"quoted bytes that are not IPv4", error_about(pkt::bytes(28, 0x60), 3, 1), 1, 0},
    };
    for (const auto &c : cases) {
        int before = count_lines(LOG_RING_FILTER, "][CR][");
        EXPECT_EQ(in(c.p), c.verdict) << c.name;
        EXPECT_EQ(count_lines(LOG_RING_FILTER, "][CR][") - before, c.cr_lines) << c.name;
    }
}

TEST_F(Inbound, OtherProtocolsRecordAndFollowTheirFlow)
{
    load_rules(k_rules_white);
    pkt::bytes gre = pkt::ipv4(47, k_stranger, k_center, pkt::bytes(16, 0));
    EXPECT_EQ(in(gre), 1);
    EXPECT_EQ(in(gre), 1);
    st_flow_info s{};
    ASSERT_TRUE(stored(key(k_center, k_stranger, 0, 0, 47), &s));
    EXPECT_EQ(val(s.in_packets), 2u);
    uint32_t pass[4], deny[4];
    input_get_filter_stat(pass, deny);
    EXPECT_EQ(deny[FILTER_STAT_OTHER], 1u);

    // A new rule set re-evaluates the flow on its next packet.
    g_now += 5;
    load_rules("[global]\naction=permit\n[1]\nprotocol=tcp\nport=22\nwhiteDev=5\n");
    EXPECT_EQ(in(gre), 0);
}

TEST_F(Inbound, RuleReloadReevaluatesLongConnections)
{
    load_rules(k_rules_white);
    pkt::bytes syn = pkt::tcp(k_stranger, k_center, 45001, 8080, pkt::SYN, 7);
    pkt::bytes ack = pkt::tcp(k_stranger, k_center, 45001, 8080, pkt::ACK, 8);
    ASSERT_EQ(in(syn), 1);
    uint32_t first_check = g_now;
    EXPECT_EQ(in(ack), 1) << "same rules: the stored verdict";
    EXPECT_EQ(count_lines(LOG_RING_INFO, "check rule by hash"), 0);

    g_now += 30;
    load_rules(k_rules_permit);
    EXPECT_EQ(in(ack), 0);
    std::string line = "check rule by hash, long connect: " + std::to_string(first_check) + ", " + std::to_string(g_now);
    EXPECT_EQ(count_lines(LOG_RING_INFO, line), 1) << line;
    g_now += 1;
    EXPECT_EQ(in(ack), 0);
    EXPECT_EQ(count_lines(LOG_RING_INFO, "check rule by hash"), 1) << "once per reload";

    // A retransmitted SYN is judged by its own token again.
    EXPECT_EQ(in(tokened_syn(k_stranger, k_center, 45001, 8080, k_dev, 7)), 0);
    st_flow_info s{};
    ASSERT_TRUE(stored(key(k_center, k_stranger, 8080, 45001, 6), &s));
    EXPECT_EQ(val(s.dev_id), k_dev);
}

// The agent's outbound path tokens a SYN; the controller's inbound path
// admits it with the same pool.
TEST_F(Inbound, AgentTokenAdmittedByTheController)
{
    load_rules(k_rules_white);
    for (uint32_t seq : {0x11223344u, 0u}) {
        SCOPED_TRACE(seq);
        uint16_t sport = seq ? 46001 : 46002;
        pkt::bytes syn = pkt::tcp(k_agent, k_center, sport, 22, pkt::SYN, seq, pkt::syn_options());
        pkt::bytes buf(OUTPUT_REPLACE_BUF_SIZE);
        size_t new_len = 0;
        int resend = 0;
        ASSERT_EQ(ip_output_handle(syn.data(), syn.size(), 20, buf.data(), buf.size(), &new_len, &resend), 0);
        ASSERT_EQ(new_len, syn.size() + 16);
        buf.resize(new_len);
        EXPECT_EQ(pkt::get32(buf.data() + 24), seq) << "the sequence number is the nonce, untouched";
        EXPECT_EQ(in(buf), 0);
        st_flow_info s{};
        ASSERT_TRUE(stored(key(k_center, k_agent, 22, sport, 6), &s));
        EXPECT_EQ(val(s.dev_id), k_dev);
        EXPECT_TRUE(s.state & FLOW_STATE_VERIFIED);
    }
}

// A tokened first packet seen on the way and sent again from elsewhere:
// dropped whatever the rules and openWithoutWhiteList say, logged as a
// replay with its own drop reason, and the flow gets no device rights;
// the agent's retransmission passes. Over TCP, UDP and ICMP.
// A captured packet sent again from src (and source port sport when not
// 0), its checksums made good (the transport one at csum_off, 0: none
// covers the addresses).
pkt::bytes resent(pkt::bytes p, uint32_t src, uint16_t sport, size_t csum_off)
{
    pkt::put32(p, 12, src);
    if (sport)
        pkt::put16(p, 20, sport);
    pkt::set_frag(p, pkt::get16(p, 6));
    if (csum_off)
        pkt::fix_l4_csum(p, csum_off);
    return p;
}

TEST_F(Inbound, ReplayedTokensAreDroppedRetransmissionsPass)
{
    load_rules(k_rules_permit); // address rules would let the stranger in
    drop_reason_reset();
    input_set_open_without_white_list(1);
    pkt::bytes syn = tokened_syn(k_agent, k_center, 47001, 22, k_dev, 0x0BADF00D);
    ASSERT_EQ(in(syn), 0);
    EXPECT_EQ(in(syn), 0) << "the agent's retransmission";
    pkt::bytes copy = resent(syn, k_stranger, 0, 16);
    // The checksums are right, the token is the agent's: only the source differs.
    EXPECT_EQ(in(copy), 1);
    EXPECT_EQ(in(copy), 1) << "and again";
    st_flow_info s{};
    ASSERT_TRUE(stored(key(k_center, k_stranger, 22, 47001, 6), &s));
    EXPECT_EQ(s.state & FLOW_SRC_MASK, FLOW_SRC_REPLAY);
    EXPECT_FALSE(s.state & FLOW_STATE_VERIFIED) << "no device or group rule may apply";
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "[T][S][5->0]-[D][REPLAY][0]-[6][10.9.0.77]:[47001]"), 2);
    pkt::bytes other_port = resent(syn, k_agent, 47002, 16);
    EXPECT_EQ(in(other_port), 1) << "same address, another port";
    EXPECT_EQ(in(syn), 0) << "the agent's own flow is untouched";
    // A rule reload forgets nothing.
    load_rules(k_rules_permit);
    pkt::bytes third = resent(syn, k_agent, 47003, 16);
    EXPECT_EQ(in(third), 1) << "after a reload";

    // The UDP authorisation datagram and the ICMP echo content likewise.
    pkt::bytes dgram = auth_datagram(k_agent, 50101, 5353, k_dev);
    EXPECT_EQ(in(dgram), 1) << "the carrier is consumed";
    pkt::bytes dgram_copy = resent(dgram, k_stranger, 0, 0);
    EXPECT_EQ(in(dgram_copy), 1);
    EXPECT_EQ(in(plain_udp(k_stranger, 50101, 5353)), 1) << "the replayer's flow stays dropped";
    EXPECT_EQ(in(plain_udp(k_agent, 50101, 5353)), 0);
    pkt::bytes echo = tokened_echo(k_agent, k_dev);
    EXPECT_EQ(in(echo), 1) << "the tokened request is consumed";
    pkt::bytes echo_copy = resent(echo, k_stranger, 0, 0);
    EXPECT_EQ(in(echo_copy), 1);
    EXPECT_EQ(in(pkt::icmp(k_stranger, k_center, 8, 56)), 1) << "the replayer's exchange stays dropped";
    EXPECT_EQ(in(pkt::icmp(k_agent, k_center, 8, 56)), 0);
    input_set_open_without_white_list(0);

    uint32_t drops[DROP_REASON_SLOTS];
    drop_reason_minute(zut_get_cur_timestamp(), drops);
    EXPECT_EQ(drops[FLOW_SRC_REPLAY >> 2], 6u);
}

TEST(FilterText, DecisionSourcesAndDirections)
{
    st_flow_info r{};
    r.local_addr = pkt::ip(10, 0, 0, 1);
    r.remote_addr = pkt::ip(10, 0, 0, 2);
    r.local_port = 9999;
    r.remote_port = 1234;
    r.proto = 6;
    r.dev_id = 42;
    r.rule_id = 3;
    r.flag = FLOW_FLAG_INBOUND | FLOW_FLAG_TOKEN | FLOW_FLAG_SYN;
    struct Case {
        uint8_t src;
        const char *text;
    } cases[] = {{0x00, "TL"}, {0x04, "TD"}, {0x08, "UD"}, {0x0C, "UK"}, {0x10, "GR"},
                 {0x14, "CR"}, {0x18, "GROUP"}, {0x1C, "DS"}, {0x20, "REPLAY"}, {0x3C, "UK"}};
    for (const auto &c : cases) {
        r.state = static_cast<uint8_t>(c.src | FLOW_STATE_DROP);
        EXPECT_EQ(std::string(make_packet_debug_info(&r)),
                  std::string("[ ][T][S][42->0]-[D][") + c.text + "][3]-[6][10.0.0.2]:[1234]->[10.0.0.1]:[9999]");
    }
    r.flag = 0;
    r.state = 0;
    EXPECT_STREQ(make_packet_debug_info(&r), "[ ][F][N][0->42]-[P][][-1]-[6][10.0.0.1]:[9999]->[10.0.0.2]:[1234]");
}

} // namespace

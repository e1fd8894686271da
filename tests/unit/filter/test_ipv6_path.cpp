// IPv6 through the packet path: the bounded view of the header and its
// extension chain, and the same inbound and outbound decisions as IPv4
// (token option of a SYN, ICMPv6 echo, UDP authorisation datagram, address
// rules), with packets the agent side builds and the controller side
// judges.
#include "filter_env.h"
#include "dev_server_ini.h"
#include "ip_core_csum.h"
#include "ip_core_input.h"
#include "ip_core_output.h"
#include "ip_wire.h"
#include "nf_core.h"

#include <atomic>

namespace {

using namespace fenv;
using pkt::a6;
using pkt::addr6;
using pkt::val;

// The controller's address, which SetUp maps to k_dev's slot; k_agent6 sends the tokened packets,
// k_stranger6 lies inside the fd77::/16 black prefix used below, and k_other6 shares the fd66
// prefix but is never configured as a center.
const addr6 k_center6 = a6("fd66::1");
const addr6 k_agent6 = a6("fd66::2");
const addr6 k_stranger6 = a6("fd77::9");
const addr6 k_other6 = a6("fd66::99");
// Seeded into the drop out-parameter before each inbound call, so a call that returns without
// writing a verdict shows up as 7 rather than as a pass or a drop.
constexpr int k_sentinel = 7;

// The uptime the input path reads once SetUp installs fake_uptime; SetUp resets it to 100000, and
// the boot-window case lowers it to 599.
std::atomic<uint32_t> g_uptime{100000};
uint32_t fake_uptime(void)
{
    return g_uptime.load();
}

TEST(Ip6View, ExtensionChains)
{
    // A bare 20-byte TCP header: 0x50 in byte 12 is a data offset of 5 words, and the ports and
    // flags stay zero.
    pkt::bytes tcp(20, 0);
    tcp[12] = 0x50;
    // Each case gives the expected parse result, whether the transport header is readable, the
    // protocol, the transport offset and whether the packet is a non-first fragment. Offsets are
    // 40 plus the extensions walked: 40 + 8 + 16 = 64 for the two option headers. A misplaced
    // hop-by-hop header stops the walk at 48 with protocol 0. Nine headers stop after eight, at 40
    // + 64, with the ninth's type 60 as the protocol.
    struct Case {
        const char *name;
        pkt::bytes p;
        int rc;
        int l4_ok;
        uint8_t proto;
        size_t l4_off;
        int later_fragment;
    } cases[] = {
        {"plain TCP", pkt::ipv6(6, k_agent6, k_center6, tcp), 0, 1, 6, 40, 0},
        {"hop-by-hop, destination options", pkt::ipv6(6, k_agent6, k_center6, tcp, {pkt::opts6(0), pkt::opts6(60, 2)}),
         0, 1, 6, 64, 0},
        {"routing header", pkt::ipv6(6, k_agent6, k_center6, tcp, {pkt::opts6(43)}), 0, 1, 6, 48, 0},
        {"first fragment", pkt::ipv6(6, k_agent6, k_center6, tcp, {pkt::frag6(0, true)}), 0, 1, 6, 48, 0},
        {"later fragment", pkt::ipv6(6, k_agent6, k_center6, tcp, {pkt::frag6(3, false)}), 0, 0, 6, 48, 1},
        {"authentication header", pkt::ipv6(17, k_agent6, k_center6, pkt::bytes(8, 0), {{51, pkt::bytes(15, 0)}}), 0,
         1, 17, 56, 0},
        {"hop-by-hop not first", pkt::ipv6(6, k_agent6, k_center6, tcp, {pkt::opts6(60), pkt::opts6(0)}), 0, 0, 0, 48,
         0},
        {"nine extension headers",
         pkt::ipv6(6, k_agent6, k_center6, tcp, std::vector<pkt::ext6>(9, pkt::opts6(60))), 0, 0, 60, 40 + 8 * 8, 0},
        {"no next header", pkt::ipv6(59, k_agent6, k_center6, {}, {pkt::opts6(60)}), 0, 1, 59, 48, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        st_ip6_view v{};
        // ASSERT, so a failed parse never goes on to compare a view it did not fill.
        ASSERT_EQ(ip6_view_parse(c.p.data(), c.p.size(), &v), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(v.l4_ok, c.l4_ok);
        EXPECT_EQ(v.proto, c.proto);
        EXPECT_EQ(v.l4_off, c.l4_off);
        EXPECT_EQ(v.later_fragment, c.later_fragment);
        // total_len must equal the whole buffer, because pkt::ipv6 writes a payload length that
        // covers every byte it builds.
        EXPECT_EQ(v.total_len, c.p.size());
        EXPECT_EQ(memcmp(v.src, k_agent6.data(), 16), 0);
    }

    // Every cut of a chain is refused or read as unreadable, never past its
    // end; the payload length bounds the walk, not the bytes after it.
    pkt::bytes chain = pkt::ipv6(6, k_agent6, k_center6, tcp, {pkt::opts6(0), pkt::opts6(43), pkt::frag6(0, false)});
    // Each proper prefix still carries the payload length of the full chain, so the claimed length
    // runs past the bytes given and must be refused.
    for (size_t n = 0; n < chain.size(); ++n) {
        pkt::bytes cut(chain.begin(), chain.begin() + static_cast<long>(n));
        st_ip6_view v{};
        EXPECT_NE(ip6_view_parse(cut.data(), cut.size(), &v), 0) << n;
        // Once the fixed header is present, the payload length is rewritten to n - 40 so it agrees
        // with the cut. Parsing may then pass or fail, but a pass must not place the transport
        // header beyond the n bytes.
        if (n >= 40) {
            pkt::put16(cut, 4, static_cast<uint16_t>(n - 40));
            if (n > 40 && ip6_view_parse(cut.data(), cut.size(), &v) == 0) {
                EXPECT_LE(v.l4_off, n) << n;
            }
        }
    }
    pkt::bytes jumbo = chain;
    // A payload length of 0, the jumbogram form, is refused outright even though every byte of the
    // chain is present.
    pkt::put16(jumbo, 4, 0);
    st_ip6_view v{};
    EXPECT_EQ(ip6_view_parse(jumbo.data(), jumbo.size(), &v), -1) << "payload length 0";
}

TEST(Ip6Checksums, TransportSumsOverThePseudoHeader)
{
    // The SYN sits behind an 8-byte destination options header, and its checksum is overwritten
    // with 0xBEEF. A 0 return together with l4_ok6 then shows the sum was rewritten over the
    // pseudo-header starting at l4, not at 40.
    pkt::bytes syn = pkt::tcp6(k_agent6, k_center6, 40000, 22, pkt::SYN, 7, pkt::syn_options(), {pkt::opts6(60)});
    size_t l4 = pkt::l4_off6(syn);
    pkt::put16(syn, l4 + 16, 0xBEEF);
    ASSERT_EQ(compute_tcp_checksum(syn.data(), syn.size(), syn.data() + l4), 0);
    EXPECT_TRUE(pkt::l4_ok6(syn, 6));
    pkt::bytes echo = pkt::icmp6(k_agent6, k_center6, 128, 33);
    // Offset 42 is the ICMPv6 checksum: 40 bytes of fixed header plus 2 for type and code. It is
    // zeroed so the recomputation has to fill it.
    pkt::put16(echo, 42, 0);
    ASSERT_EQ(compute_icmp6_checksum(echo.data(), echo.size(), echo.data() + 40), 0);
    EXPECT_TRUE(pkt::l4_ok6(echo, 58));
    // A routed or fragmented packet's sum cannot be made here.
    pkt::bytes routed = pkt::tcp6(k_agent6, k_center6, 40000, 22, pkt::SYN, 7, {}, {pkt::opts6(43)});
    // With a routing header, the pseudo-header's destination would be the route's final hop rather
    // than the header's field, so the function returns -1 instead of a sum.
    EXPECT_EQ(compute_tcp_checksum(routed.data(), routed.size(), routed.data() + 48), -1);
    // Offset 40 is the destination options header, not the transport header at 48, and the
    // function checks the pointer against the chain and refuses it.
    EXPECT_EQ(compute_tcp_checksum(syn.data(), syn.size(), syn.data() + 40), -1) << "not the transport header";
}

// Controller-side fixture: devices 5 and 9 enabled, the server setting on, uptime taken from
// g_uptime, and the center's IPv6 address mapped. TearDown undoes the setting and the uptime
// source before the base teardown.
class Ipv6Path : public FilterEnv {
protected:
    std::vector<uint32_t> enabled_devices() const override { return {5, 9}; }
    void SetUp() override
    {
        FilterEnv::SetUp();
        zut_sys_set_start_server();
        g_uptime = 100000;
        input_set_uptime_source(fake_uptime);
        make_filter_stat_info(0, 6, 0);
        // Without this mapping no inbound packet to k_center6 could be tied to k_dev, so a failure
        // aborts the test in SetUp.
        ASSERT_EQ(cli_add_ip6_to_map(k_center6.data(), k_dev, k_center_slot), 0);
    }
    void TearDown() override
    {
        zut_sys_set_start_client();
        input_set_uptime_source(nullptr);
        FilterEnv::TearDown();
    }

    // Runs one inbound packet and returns its drop verdict, 0 for pass and 1 for drop as the cases
    // use it. The handler itself must return 0 every time. The third argument is the low nibble of
    // byte 0 times 4, read the IPv4 way whatever the version.
    static int in(const pkt::bytes &p)
    {
        int drop = k_sentinel;
        EXPECT_EQ(ip_input_handle(p.data(), p.size(), (p[0] & 0x0F) * 4, &drop), 0);
        return drop;
    }

    // Keys a flow as the controller sees it: the center is local and the peer is remote, so an
    // inbound packet's destination port becomes local_port.
    static st_flow_info key6(const addr6 &local, const addr6 &remote, uint16_t lport, uint16_t rport, uint8_t proto)
    {
        st_flow_info k{};
        k.family = FLOW_FAMILY_V6;
        memcpy(k.local6, local.data(), 16);
        memcpy(k.remote6, remote.data(), 16);
        k.local_port = lport;
        k.remote_port = rport;
        k.proto = proto;
        return k;
    }

    // Reports whether hash_find returns 0; when out is null the record goes to a scratch copy, so
    // callers that test presence need no storage.
    static bool stored(const st_flow_info &k, st_flow_info *out = nullptr)
    {
        st_flow_info tmp{};
        return hash_find(&k, out ? out : &tmp) == 0;
    }

    // The agent's builders, as the outbound path runs them.
    static pkt::bytes tokened(const pkt::bytes &p, uint64_t dev, int (*build)(const void *, size_t,
                                                                                const st_spa_auth_info *, void *,
                                                                                size_t, size_t *))
    {
        // A SYN's nonce is its sequence number; the others' are random.
        uint8_t nonce[4] = {4, 3, 2, 1};
        // When the parse fails or the protocol is not TCP, the fixed nonce {4,3,2,1} is kept.
        // Bytes l4_off+4..+7 are the TCP sequence number.
        st_ip6_view v{};
        if (ip6_view_parse(p.data(), p.size(), &v) == 0 && v.proto == IP_PROTO_TCP)
            memcpy(nonce, p.data() + v.l4_off + 4, 4);
        st_spa_auth_info a = auth(dev, nonce);
        // 2048 bytes is room for any packet built here. len starts at 0 and the buffer is trimmed
        // to whatever length the builder reports.
        pkt::bytes out(2048);
        size_t len = 0;
        EXPECT_EQ(build(p.data(), p.size(), &a, out.data(), out.size(), &len), 0);
        out.resize(len);
        return out;
    }

    static pkt::bytes syn6(const addr6 &src, uint16_t sport, uint16_t dport, uint64_t dev,
                           const std::vector<pkt::ext6> &exts = {})
    {
        // A sequence number (the token's nonce) of the port's own.
        pkt::bytes p = pkt::tcp6(src, k_center6, sport, dport, pkt::SYN, 0x0A0B0000u + sport, {2, 4, 5, 0xA0}, exts);
        // With dev 0 the SYN leaves untokened. The sequence number is 0x0A0B0000 + sport, so port
        // 41001 (0xA029) gives 0x0A0BA029 and every port gets its own nonce. The options are a
        // 4-byte MSS of 0x05A0 = 1440.
        return dev ? tokened(p, dev, build_tcp_spa_in_opt_v5) : p;
    }

    // new_len 0 means no replacement was written. resend starts at -1 so a path that never sets it
    // is visible.
    struct Out {
        size_t new_len = 0;
        int resend = -1;
        pkt::bytes packet;
    };
    static Out out(const pkt::bytes &p)
    {
        Out o;
        pkt::bytes buf(OUTPUT_REPLACE_BUF_SIZE);
        EXPECT_EQ(ip_output_handle(p.data(), p.size(), 0, buf.data(), buf.size(), &o.new_len, &o.resend), 0);
        // Only the first new_len bytes of the OUTPUT_REPLACE_BUF_SIZE buffer form the replacement
        // packet.
        o.packet.assign(buf.begin(), buf.begin() + static_cast<long>(o.new_len));
        return o;
    }
};

TEST_F(Ipv6Path, InboundTcpDecisions)
{
    load_rules(k_rules_white);
    pkt::bytes tcp_hdr(20, 0);
    tcp_hdr[12] = 0x50;
    tcp_hdr[13] = pkt::SYN;
    // A first fragment carrying only 12 of the 20 TCP header bytes, so the flags in byte 13 are
    // absent.
    pkt::bytes first_cut = pkt::ipv6(6, k_stranger6, k_center6, pkt::bytes(tcp_hdr.begin(), tcp_hdr.begin() + 12),
                                     {pkt::frag6(0, true)});
    // Fragment offset 2 with no earlier flow: no transport header to read and nothing to attach
    // the fragment to.
    pkt::bytes later = pkt::ipv6(6, k_stranger6, k_center6, tcp_hdr, {pkt::frag6(2, false)});
    // The 8-byte destination options header is cut to 4 bytes and the payload length set to 4. The
    // lengths agree, yet the header is incomplete.
    pkt::bytes chain_cut = pkt::ipv6(6, k_stranger6, k_center6, {}, {pkt::opts6(60)});
    chain_cut.resize(chain_cut.size() - 4);
    pkt::put16(chain_cut, 4, 4);
    pkt::bytes too_long = pkt::ipv6(6, k_stranger6, k_center6, tcp_hdr, std::vector<pkt::ext6>(9, pkt::opts6(60)));
    // Next header 135 names no extension or transport the path handles. It is judged, recorded and
    // logged under protocol 135.
    pkt::bytes unknown = pkt::ipv6(135, k_stranger6, k_center6, tcp_hdr);

    struct Case {
        const char *name;
        pkt::bytes p;
        int verdict;
        bool recorded;
        uint64_t dev;
    } cases[] = {
        {"tokened SYN", syn6(k_agent6, 41001, 22, k_dev), 0, true, k_dev},
        {"tokened SYN behind hop-by-hop and destination options",
         syn6(k_agent6, 41002, 22, k_dev, {pkt::opts6(0), pkt::opts6(60)}), 0, true, k_dev},
        {"tokenless SYN", syn6(k_stranger6, 41003, 22, 0), 1, true, 0},
        {"tokenless SYN behind extension headers", syn6(k_stranger6, 41004, 22, 0, {pkt::opts6(0), pkt::opts6(60)}),
         1, true, 0},
        {"tokened SYN of a device with no rule for the port", syn6(k_agent6, 41005, 80, k_dev), 1, true, k_dev},
        {"first fragment without the whole TCP header", first_cut, 1, false, 0},
        {"later fragment of a new flow", later, 1, false, 0},
        {"chain cut short", chain_cut, 1, false, 0},
        {"chain longer than the walk", too_long, 1, false, 0},
        {"an upper layer of no handler of its own", unknown, 1, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The flow count before and after shows whether this packet created a flow record.
        size_t flows = ip_core_flow_count();
        EXPECT_EQ(in(c.p), c.verdict);
        EXPECT_EQ(ip_core_flow_count(), flows + (c.recorded ? 1 : 0));
        if (!c.recorded)
            continue;
        st_ip6_view v{};
        ASSERT_EQ(ip6_view_parse(c.p.data(), c.p.size(), &v), 0);
        st_flow_info s{};
        uint16_t sport = pkt::get16(c.p, v.l4_off), dport = pkt::get16(c.p, v.l4_off + 2u);
        addr6 src;
        memcpy(src.data(), v.src, 16);
        // Non-TCP cases that create a flow stop here; the ports read above are only used to key
        // TCP flows.
        if (v.proto != IP_PROTO_TCP)
            continue;
        ASSERT_TRUE(stored(key6(k_center6, src, dport, sport, 6), &s));
        EXPECT_EQ(val(s.dev_id), c.dev);
        // A dropped SYN's flow is still stored, marked FLOW_STATE_DROP; a passed one is stored
        // without that flag.
        EXPECT_EQ((s.state & FLOW_STATE_DROP) != 0, c.verdict == 1);
    }
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "[sshd][T][S][5->0]-[P][TL][0]-[6][fd66::2]:[41001]->[fd66::1]:[22]"), 1);
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "[F][S][0->0]-[D][GR][0]-[6][fd77::9]:[41003]->[fd66::1]:[22]"), 1);
    // The two fragment cases are logged under protocol 6 with ports 0, because neither exposes a
    // full TCP header.
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "[F][N][0->0]-[D][GR][0]-[6][fd77::9]:[0]->[fd66::1]:[0]"), 2)
        << "judged without ports";
    // The cut chain and the nine-header chain are logged under 60, the header at which the walk
    // stopped.
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "[F][N][0->0]-[D][GR][0]-[60][fd77::9]:[0]->[fd66::1]:[0]"), 2);
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "[F][N][0->0]-[D][GR][0]-[135][fd77::9]:[0]->[fd66::1]:[0]"), 1);
    // The lookup takes source then destination, agent first. Protocol is part of the key, so the
    // same addresses and ports under UDP (17) find no device.
    EXPECT_EQ(ip_core_find_hash6(k_agent6.data(), 41001, k_center6.data(), 22, 6), k_dev);
    EXPECT_EQ(ip_core_find_hash6(k_agent6.data(), 41001, k_center6.data(), 22, 17), FLOW_NO_DEVICE);
}

TEST_F(Ipv6Path, AddressRulesOfBothFamiliesAndTheWhiteListGate)
{
    // Rule 2 holds black entries of both families. Rule 3 whitelists fd66::2 through fd66::3 and
    // blacklists ::/0, so every other IPv6 source is dropped on port 2223.
    load_rules("[global]\naction=permit\n"
               "[1]\nprotocol=tcp\nport=22\nwhiteDev=5\n"
               "[2]\nprotocol=tcp\nport=2222\nblackIp=10.9.0.0/24,fd77::/16\n"
               "[3]\nprotocol=tcp\nport=2223\nwhiteIp=fd66::2-fd66::3\nblackIp=::/0\n");
    struct Case {
        const char *name;
        addr6 src;
        uint16_t dport;
        int verdict;
        const char *source;
    } cases[] = {
        {"in the IPv6 black prefix", k_stranger6, 2222, 1, "[D][UD]"},
        {"outside it", k_other6, 2222, 0, "[P][GR]"},
        {"in the white range", k_agent6, 2223, 0, "[P][UD]"},
        {"past the white range", a6("fd66::4"), 2223, 1, "[D][UD]"},
    };
    uint16_t sport = 42000;
    for (const auto &c : cases) {
        // sport is incremented before use, so each case has its own source port and the log search
        // below matches exactly one line.
        EXPECT_EQ(in(syn6(c.src, ++sport, c.dport, 0)), c.verdict) << c.name;
        EXPECT_EQ(count_lines(LOG_RING_FILTER, std::string("[F][S][0->0]-") + c.source + "[0]-[6][" +
                                                  zut_ip6_addr_to_str(c.src.data(), nullptr) + "]:[" +
                                                  std::to_string(sport) + "]"),
                  1)
            << c.name;
    }
    // The same rule 2 drops the IPv4 stranger, so a single blackIp list applies to both families.
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 42100, 2222, pkt::SYN, 1)), 1) << "the IPv4 entry of the same list";

    // Deny rules without any white entry keep their drops for IPv6 too.
    load_rules("[global]\naction=deny\n[1]\nprotocol=tcp\nport=22\nblackDev=9\n");
    EXPECT_EQ(in(syn6(k_stranger6, 42200, 22, 0)), 1);
    EXPECT_EQ(in(pkt::tcp(k_stranger, k_center, 42200, 22, pkt::SYN, 1)), 1);
    // With openWithoutWhiteList on, the tokenless IPv6 SYN that the deny rule would drop passes.
    // The setting is switched back off at once.
    input_set_open_without_white_list(1);
    EXPECT_EQ(in(syn6(k_stranger6, 42201, 22, 0)), 0) << "openWithoutWhiteList=1";
    input_set_open_without_white_list(0);

    // The boot window passes IPv6 as it passes IPv4.
    input_set_boot_window(600);
    g_uptime = 599;
    EXPECT_EQ(in(syn6(k_stranger6, 42202, 22, 0)), k_sentinel);
    input_set_boot_window(INPUT_BOOT_WINDOW_DEFAULT);
}

TEST_F(Ipv6Path, UdpIcmpv6AndNeighbourDiscovery)
{
    load_rules(k_rules_white);
    // The agent's builder replaces the 40-byte payload with the token, so the datagram is 40 IPv6
    // + 8 UDP + 18 token bytes = 66.
    pkt::bytes auth = tokened(pkt::udp6(k_agent6, k_center6, 50001, 5353, pkt::bytes(40, 1)), k_dev,
                              build_udp_spa_packet_v5);
    ASSERT_EQ(auth.size(), 40u + 26);
    EXPECT_TRUE(pkt::l4_ok6(auth, 17)) << "an IPv6 datagram carries its checksum";
    EXPECT_EQ(in(auth), 1) << "the authorisation datagram is consumed";
    // After the authorisation is consumed, the agent's ordinary datagram passes; the stranger's
    // identical one is dropped.
    EXPECT_EQ(in(pkt::udp6(k_agent6, k_center6, 50001, 5353, pkt::bytes(40, 1))), 0);
    EXPECT_EQ(in(pkt::udp6(k_stranger6, k_center6, 50002, 5353, pkt::bytes(40, 1))), 1);
    // Ports 547 to 546 are DHCPv6 server to client, which passes without any token.
    EXPECT_EQ(in(pkt::udp6(k_stranger6, k_center6, 547, 546, pkt::bytes(40, 1))), 0) << "DHCPv6";

    pkt::bytes echo = tokened(pkt::icmp6(k_agent6, k_center6, 128, 56), k_dev, build_icmp_spa_content_v5);
    EXPECT_TRUE(pkt::l4_ok6(echo, 58));
    EXPECT_EQ(in(echo), 1) << "the tokened echo request is consumed";
    EXPECT_EQ(in(pkt::icmp6(k_agent6, k_center6, 128, 56)), 0) << "the exchange follows its verdict";
    EXPECT_EQ(in(pkt::icmp6(k_stranger6, k_center6, 128, 56)), 1);
    st_flow_info s{};
    // An ICMPv6 flow is keyed with local port 0 and the echo type 128 in the remote port slot.
    ASSERT_TRUE(stored(key6(k_center6, k_agent6, 0, 128, 58), &s));
    EXPECT_EQ(val(s.dev_id), k_dev);

    size_t flows = ip_core_flow_count();
    // Types 133 to 136 are router solicitation and advertisement and neighbour solicitation and
    // advertisement. All pass, even from the stranger.
    for (uint8_t type : {133, 134, 135, 136})
        EXPECT_EQ(in(pkt::icmp6(k_stranger6, k_center6, type, 24)), 0) << int(type);
    EXPECT_EQ(ip_core_flow_count(), flows) << "neighbour discovery leaves no flow";

    // An error message takes the verdict of the flow it quotes.
    pkt::bytes ours = pkt::udp6(k_center6, k_stranger6, 33000, 53, pkt::bytes(20, 1));
    Out o = out(ours);
    EXPECT_EQ(o.new_len, 0u);
    auto error_about = [](const pkt::bytes &quoted) {
        // Type 1 code 4 is destination unreachable, port unreachable: 4 bytes of type, code and
        // checksum, 4 unused bytes, then the quoted packet. fix_csum6 fills the checksum at offset
        // 2.
        pkt::bytes m(8, 0);
        m[0] = 1;
        m[1] = 4;
        m.insert(m.end(), quoted.begin(), quoted.end());
        pkt::bytes p = pkt::ipv6(58, k_stranger6, k_center6, m);
        pkt::fix_csum6(p, 58, 2);
        return p;
    };
    EXPECT_EQ(in(error_about(ours)), 0);
    EXPECT_EQ(count_lines(LOG_RING_FILTER, "][CR]["), 1);
    // The quoted packet is IPv4, so no IPv6 flow matches and the error is dropped.
    EXPECT_EQ(in(error_about(pkt::udp(k_center, k_stranger, 33000, 53, {0}))), 1) << "quoting IPv4: no flow";
}

TEST_F(Ipv6Path, OutboundTokens)
{
    // A center configured at fd66::3 (its ip6 list), control port 39000.
    auto image = std::make_unique<st_dev_ini_cfg>();
    // cmd_port and reg_port, plus center entry 2 with both addresses, are copied into the system
    // configuration by dev_ini_cp_to_sys_v2.
    image->cmd_port = 39000;
    image->reg_port = 39001;
    st_dev_ini_center &e = image->centers[2];
    e.used = DEV_INI_CENTER_USED;
    e.index = 2;
    snprintf(e.ip, sizeof(e.ip), "10.9.0.3");
    snprintf(e.ip6, sizeof(e.ip6), "fd66::3");
    dev_ini_cp_to_sys_v2(image.get());

    struct Case {
        const char *name;
        addr6 dst;
        uint16_t dport;
        std::vector<pkt::ext6> exts;
        bool tokened;
        uint64_t dev;
    } cases[] = {
        {"center address", k_center6, 443, {}, true, k_dev},
        {"center address behind destination options", k_center6, 443, {pkt::opts6(60)}, true, k_dev},
        {"routed toward the center", k_center6, 443, {pkt::opts6(43)}, false, 0},
        {"not a center", k_other6, 443, {}, false, 0},
        {"configured center's control port", a6("fd66::3"), 39000, {}, true, FLOW_DEV_CONTROL},
        {"configured center, port + 101", a6("fd66::3"), 39101, {}, false, 0},
    };
    uint16_t sport = 53000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case its own nonce: the same token from another port is a replay.
        ++sport;
        pkt::bytes syn = pkt::tcp6(k_agent6, c.dst, sport, c.dport, pkt::SYN, 0x11223344u + sport, pkt::syn_options(), c.exts);
        Out o = out(syn);
        // TCP never asks for a resend; a tokened SYN is only replaced in place.
        EXPECT_EQ(o.resend, 0);
        if (!c.tokened) {
            EXPECT_EQ(o.new_len, 0u);
            continue;
        }
        // The token option adds 16 bytes. The payload length field must grow with it, to the new
        // total minus the 40-byte fixed header.
        ASSERT_EQ(o.new_len, syn.size() + 16);
        EXPECT_EQ(pkt::get16(o.packet, 4), syn.size() + 16 - 40) << "payload length";
        EXPECT_TRUE(pkt::l4_ok6(o.packet, 6));
        size_t l4 = pkt::l4_off6(o.packet);
        // syn_options gives a data offset of 10 words (20 bytes of options); 16 more bytes make 14
        // words. That places the new option at l4 + 20 + 20 = l4 + 40.
        EXPECT_EQ(o.packet[l4 + 12] >> 4, 14) << "data offset + 4";
        EXPECT_EQ(o.packet[l4 + 40], SPA_OPT_KIND) << "the option after the existing ones";
        st_flow_info rec{};
        // The flow key is built from the replaced packet, and check_spa_by_opt_v5 decodes the
        // option back into the device id each case expects.
        ASSERT_EQ(ip_core_make_key(o.packet.data(), o.packet.size(), 1, &rec), 0);
        uint64_t dev = 0;
        EXPECT_EQ(check_spa_by_opt_v5(&rec, o.packet.data() + l4, o.packet.size() - l4, &dev), 0);
        EXPECT_EQ(dev, c.dev);
    }

    // The registration target over IPv6 gets the control identity.
    ASSERT_EQ(cli_rec_reg_ip6(a6("fd66::7").data(), 39001), 0);
    // A SYN with no options is 60 bytes (40 + 20), so the token makes 76. After cli_clear_reg_ip
    // the same target is no longer tokened.
    EXPECT_EQ(out(pkt::tcp6(k_agent6, a6("fd66::7"), 53100, 39001, pkt::SYN, 1)).new_len, 60u + 16);
    cli_clear_reg_ip();
    EXPECT_EQ(out(pkt::tcp6(k_agent6, a6("fd66::7"), 53101, 39001, pkt::SYN, 1)).new_len, 0u);

    // UDP: the authorisation datagram goes first, the datagram follows.
    Out u = out(pkt::udp6(k_agent6, k_center6, 53200, 5353, pkt::bytes(100, 2)));
    EXPECT_EQ(u.resend, 1);
    // 66 = 40 + 8 + 18. The token content starts at 48, right after the UDP header, and resend 1
    // asks for the original to follow.
    ASSERT_EQ(u.new_len, 66u);
    EXPECT_TRUE(pkt::l4_ok6(u.packet, 17));
    uint64_t dev = 0;
    EXPECT_EQ(check_spa_by_content_v5(u.packet.data() + 48, 18, &dev), 0);
    EXPECT_EQ(dev, k_dev);
    // ICMPv6 echo: the token over the start of the echo data.
    pkt::bytes echo = pkt::icmp6(k_agent6, k_center6, 128, 56);
    Out e6 = out(echo);
    EXPECT_EQ(e6.resend, 1);
    // The echo keeps its size: the 18 token bytes overwrite data right after the 8-byte echo
    // header at 48.
    ASSERT_EQ(e6.new_len, echo.size());
    EXPECT_TRUE(pkt::l4_ok6(e6.packet, 58));
    EXPECT_EQ(check_spa_by_content_v5(e6.packet.data() + 48, 18, &dev), 0);
    EXPECT_EQ(out(echo).new_len, 0u) << "only the first request of an exchange";
    // 8 data bytes cannot hold an 18-byte token, so the request leaves unchanged.
    EXPECT_EQ(out(pkt::icmp6(k_agent6, k_center6, 128, 8)).new_len, 0u) << "too short for the token";
    // The info log records the first case: source port 53001 to 443, device 0->5.
    EXPECT_EQ(count_lines(LOG_RING_INFO, "[ ][T][S][0->5]-[P][][-1]-[6][fd66::2]:[53001]->[fd66::1]:[443]"), 1);
}

// The agent's outbound path tokens an IPv6 SYN; the controller admits it.
TEST_F(Ipv6Path, AgentTokenAdmittedByTheController)
{
    load_rules(k_rules_white);
    // Sequence 0 and no device argument: the token comes entirely from the outbound path, then the
    // same bytes are judged inbound.
    pkt::bytes syn = pkt::tcp6(k_agent6, k_center6, 58358, 22, pkt::SYN, 0, pkt::syn_options());
    Out o = out(syn);
    ASSERT_EQ(o.new_len, syn.size() + 16);
    EXPECT_EQ(in(o.packet), 0);
    st_flow_info s{};
    ASSERT_TRUE(stored(key6(k_center6, k_agent6, 22, 58358, 6), &s));
    EXPECT_EQ(val(s.dev_id), k_dev);
    // The admitted flow is stored under k_dev and marked FLOW_STATE_VERIFIED.
    EXPECT_TRUE(s.state & FLOW_STATE_VERIFIED);
    // The same addresses as IPv4 numbers are another flow.
    EXPECT_EQ(ip_core_find_hash(0, 58358, 0, 22, 6), FLOW_NO_DEVICE);
}

TEST(Ip6OutPolicy, NothingIsFragmentedSoBothMustFitTheRoute)
{
    // The original is 40 + 8 + 1300 = 1348 bytes and the replacement 66. 2048 is the replacement
    // buffer's capacity.
    pkt::bytes orig = pkt::udp6(k_agent6, k_center6, 1, 2, pkt::bytes(1300, 0));
    pkt::bytes repl = pkt::udp6(k_agent6, k_center6, 1, 2, pkt::bytes(18, 0));
    struct Case {
        const char *name;
        int resend;
        unsigned mtu;
        int replace, how;
    } cases[] = {
        {"fits, resent whole", 1, 1500, 1, NF_RESEND_WHOLE},
        {"original larger than the route", 1, 1280, 0, NF_RESEND_NONE},
        {"unknown route: 1280", 1, 0, 0, NF_RESEND_NONE},
        {"no resend asked", 0, 1280, 1, NF_RESEND_NONE},
    };
    // 1348 fits 1500, so the packet is replaced and resent whole. It exceeds 1280, and an unknown
    // route (0) is taken as 1280, so nothing is replaced. With no resend asked only the 66-byte
    // replacement must fit, so it is replaced.
    for (const auto &c : cases) {
        st_nf_out_plan plan{};
        nf_out_policy(orig.data(), orig.size(), repl.data(), repl.size(), 2048, c.resend, c.mtu, &plan);
        EXPECT_EQ(plan.replace, c.replace) << c.name;
        EXPECT_EQ(plan.resend, c.how) << c.name;
    }
    pkt::bytes big = pkt::udp6(k_agent6, k_center6, 1, 2, pkt::bytes(1400, 0));
    st_nf_out_plan plan{};
    // A 1448-byte replacement exceeds the 1400 route, so it is refused even without a resend.
    nf_out_policy(orig.data(), orig.size(), big.data(), big.size(), 2048, 0, 1400, &plan);
    EXPECT_EQ(plan.replace, 0) << "a replacement larger than the route";
}

} // namespace

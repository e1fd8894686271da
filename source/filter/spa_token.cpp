/*
 * Builds packets that carry an authorisation token and checks tokens that arrive. Each of the
 * three builders (TCP option, ICMP echo content, UDP datagram) hands IPv6 input to its own
 * variant. The builders validate through builder_view or builder_view6, copy the packet into out,
 * write the token, then fix lengths and checksums. The checkers read a token from a TCP header or
 * from content and verify it through the server key functions. For a flow they also judge a replay
 * by remote address and port through replayed.
 */
#include "spa_token.h"

#include "agent_token_store.h"
#include "dev_log.h"
#include "ip_core_csum.h"
#include "ip_wire.h"
#include "server_key_pool.h"
#include "spa_replay.h"
#include "zut.h"

#include <cstring>

namespace {

constexpr size_t k_ip_hdr_room = 32; // longest IP header the builders copy
// The TCP builders refuse an output buffer with less than this many bytes beyond the input's total
// length.
constexpr size_t k_tcp_out_margin = 32;

// Common entry checks of the builders: a whole, unfragmented IPv4 packet of
// the protocol with a header of at most 32 bytes.
bool builder_view(const void *packet, size_t packet_len, const st_spa_auth_info *rec, const void *out,
                  size_t *out_len, uint8_t proto, st_ip_view *v)
{
    // Zeroed before any check, so every refusal leaves *out_len at 0.
    if (out_len)
        *out_len = 0;
    if (!packet || !rec || !out || !out_len)
        return false;
    if (ip_view_parse(packet, packet_len, v) != 0)
        return false;
    // A fragment lacks the rest of the segment the checksums cover.
    return v->hdr_len <= k_ip_hdr_room && v->proto == proto && !ip_view_is_fragment(v);
}

// The checksum covers its own field, so that field is zeroed before summing. The result is stored
// as returned, with no byte swap.
void put_ip_checksum(uint8_t *ip, size_t hdr_len)
{
    ip[IP_OFF_CSUM] = 0;
    ip[IP_OFF_CSUM + 1] = 0;
    uint16_t c = compute_ip_checksum(ip, hdr_len);
    memcpy(ip + IP_OFF_CSUM, &c, 2);
}

// The builders' entry checks for IPv6: a whole packet of the protocol
// whose transport header the extension headers lead to, neither a fragment
// (the rest of the segment is elsewhere) nor routed (the pseudo header
// would name another destination).
bool builder_view6(const void *packet, size_t packet_len, const st_spa_auth_info *rec, const void *out,
                   size_t *out_len, uint8_t proto, st_ip6_view *v)
{
    if (out_len)
        *out_len = 0;
    if (!packet || !rec || !out || !out_len)
        return false;
    if (ip6_view_parse(packet, packet_len, v) != 0)
        return false;
    return v->l4_ok && v->proto == proto && !v->fragment && !v->routing;
}

int build_tcp6(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out, size_t out_size,
               size_t *out_len)
{
    st_ip6_view v;
    if (!builder_view6(packet, packet_len, rec, out, out_len, IP_PROTO_TCP, &v))
        return -1;
    // Two bounds: room in out, and an IPv6 payload length that still fits after the option grows
    // it.
    if (static_cast<size_t>(v.total_len) + k_tcp_out_margin > out_size ||
        static_cast<size_t>(v.total_len) - IP6_HDR_LEN + SPA_OPT_LEN > IP_TOTAL_MAX)
        return -1;
    st_wire_reader seg = ip6_view_payload(packet, &v);
    st_tcp_view t;
    if (tcp_view_parse(&seg, &t) != 0 || t.hdr_len > SPA_TCP_HDR_ROOM)
        return -1;
    const auto *in = static_cast<const uint8_t *>(packet);
    auto *o = static_cast<uint8_t *>(out);
    // head ends at the TCP header, after any extension headers. The option goes after the existing
    // options, and the payload moves SPA_OPT_LEN bytes later.
    size_t head = static_cast<size_t>(v.l4_off) + t.hdr_len;
    size_t payload = static_cast<size_t>(v.total_len) - head;
    memcpy(o, in, head);
    spa_tcp_opt_write(o + head, rec);
    memcpy(o + head + SPA_OPT_LEN, in + head, payload);
    uint8_t *tcp = o + v.l4_off;
    // The data offset counts 32-bit words in the high nibble, and the low nibble is kept. A header
    // that grows from 20 to 32 bytes gets 8 << 4 = 0x80.
    tcp[TCP_OFF_DOFF] = static_cast<uint8_t>((((t.hdr_len + SPA_OPT_LEN) / 4) << 4) | (tcp[TCP_OFF_DOFF] & 0x0F));
    size_t total = static_cast<size_t>(v.total_len) + SPA_OPT_LEN;
    // The IPv6 payload length leaves out the 40-byte fixed header but counts the extension
    // headers.
    wire_put_be16(o + IP6_OFF_PAYLOAD_LEN, static_cast<uint16_t>(total - IP6_HDR_LEN));
    if (compute_tcp_checksum(o, total, tcp) != 0)
        return -1;
    *out_len = total;
    return 0;
}

int build_icmp6(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out, size_t out_size,
                size_t *out_len)
{
    st_ip6_view v;
    if (!builder_view6(packet, packet_len, rec, out, out_len, IP_PROTO_ICMPV6, &v))
        return -1;
    st_wire_reader msg = ip6_view_payload(packet, &v);
    uint8_t type = 0;
    // Only echo requests of at least SPA_ICMP_MIN_MSG bytes are taken. The whole packet is copied,
    // so its total length must fit out_size.
    if (msg.len < SPA_ICMP_MIN_MSG || wire_u8(&msg, 0, &type) != 0 || type != ICMP6_ECHO_REQUEST ||
        v.total_len > out_size)
        return -1;
    auto *o = static_cast<uint8_t *>(out);
    memcpy(o, packet, v.total_len);
    uint8_t *icmp = o + v.l4_off;
    // The content overwrites the message in place, so no length changes and only the checksum is
    // redone.
    spa_content_write(icmp + SPA_ICMP_CONTENT_OFF, rec);
    if (compute_icmp6_checksum(o, v.total_len, icmp) != 0)
        return -1;
    *out_len = v.total_len;
    return 0;
}

// The authorisation datagram over IPv6: the fixed header of the datagram
// it precedes (without its extension headers), its ports, the content.
// IPv6 has no datagram without a checksum: it is computed.
int build_udp6(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out, size_t out_size,
               size_t *out_len)
{
    st_ip6_view v;
    if (!builder_view6(packet, packet_len, rec, out, out_len, IP_PROTO_UDP, &v))
        return -1;
    st_wire_reader dgram = ip6_view_payload(packet, &v);
    // The output length is fixed; nothing of the original datagram's payload is kept.
    size_t total = IP6_HDR_LEN + SPA_UDP_DATAGRAM_LEN;
    if (!wire_has(&dgram, 0, UDP_HDR_LEN) || total > out_size)
        return -1;
    auto *o = static_cast<uint8_t *>(out);
    memcpy(o, packet, IP6_HDR_LEN);
    // Only the fixed header is copied, so next-header must name UDP directly.
    o[IP6_OFF_NEXT] = IP_PROTO_UDP;
    wire_put_be16(o + IP6_OFF_PAYLOAD_LEN, SPA_UDP_DATAGRAM_LEN);
    uint8_t *udp = o + IP6_HDR_LEN;
    // The original UDP header is copied for its ports, then its length field is overwritten.
    memcpy(udp, dgram.data, UDP_HDR_LEN);
    wire_put_be16(udp + UDP_OFF_LEN, SPA_UDP_DATAGRAM_LEN);
    spa_content_write(udp + UDP_HDR_LEN, rec);
    if (compute_udp_checksum(o, total, udp) != 0)
        return -1;
    *out_len = total;
    return 0;
}

bool is_ipv6(const void *packet, size_t len)
{
    // Any other version takes the IPv4 path.
    return ip_packet_version(packet, len) == 6;
}

} // namespace

extern "C" {

int build_tcp_spa_in_opt_v5(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out,
                            size_t out_size, size_t *out_len)
{
    if (is_ipv6(packet, packet_len))
        return build_tcp6(packet, packet_len, rec, out, out_size, out_len);
    st_ip_view v;
    if (!builder_view(packet, packet_len, rec, out, out_len, IP_PROTO_TCP, &v))
        return -1;
    // The grown packet must still fit the 16-bit IPv4 total length.
    if (static_cast<size_t>(v.total_len) + k_tcp_out_margin > out_size ||
        static_cast<size_t>(v.total_len) + SPA_OPT_LEN > IP_TOTAL_MAX)
        return -1;
    st_wire_reader seg = ip_view_payload(packet, &v);
    st_tcp_view t;
    // The option must fit the 60 bytes a data offset can express.
    if (tcp_view_parse(&seg, &t) != 0 || t.hdr_len > SPA_TCP_HDR_ROOM)
        return -1;
    const auto *in = static_cast<const uint8_t *>(packet);
    auto *o = static_cast<uint8_t *>(out);
    size_t head = static_cast<size_t>(v.hdr_len) + t.hdr_len;
    size_t payload = static_cast<size_t>(v.total_len) - head;
    memcpy(o, in, head);
    spa_tcp_opt_write(o + head, rec);
    memcpy(o + head + SPA_OPT_LEN, in + head, payload);

    uint8_t *tcp = o + v.hdr_len;
    tcp[TCP_OFF_DOFF] = static_cast<uint8_t>((((t.hdr_len + SPA_OPT_LEN) / 4) << 4) | (tcp[TCP_OFF_DOFF] & 0x0F));
    // The cast cannot truncate: the sum was checked against IP_TOTAL_MAX above.
    uint16_t total = static_cast<uint16_t>(v.total_len + SPA_OPT_LEN);
    wire_put_be16(o + IP_OFF_TOTAL_LEN, total);
    // The IPv4 header checksum is redone because the total length changed. The TCP checksum then
    // covers the finished packet.
    put_ip_checksum(o, v.hdr_len);
    if (compute_tcp_checksum(o, total, tcp) != 0)
        return -1;
    *out_len = total;
    return 0;
}

int build_icmp_spa_content_v5(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out,
                              size_t out_size, size_t *out_len)
{
    if (is_ipv6(packet, packet_len))
        return build_icmp6(packet, packet_len, rec, out, out_size, out_len);
    st_ip_view v;
    if (!builder_view(packet, packet_len, rec, out, out_len, IP_PROTO_ICMP, &v))
        return -1;
    st_wire_reader msg = ip_view_payload(packet, &v);
    uint8_t type = 0xFF;
    if (msg.len < SPA_ICMP_MIN_MSG || wire_u8(&msg, 0, &type) != 0 || type != ICMP_ECHO_REQUEST)
        return -1;
    // The whole echo request is copied: it must fit the caller's buffer.
    if (v.total_len > out_size)
        return -1;
    auto *o = static_cast<uint8_t *>(out);
    memcpy(o, packet, v.total_len);
    uint8_t *icmp = o + v.hdr_len;
    spa_content_write(icmp + SPA_ICMP_CONTENT_OFF, rec);
    // The ICMPv4 checksum covers only the message (msg.len bytes) and has no pseudo header.
    icmp[ICMP_OFF_CSUM] = 0;
    icmp[ICMP_OFF_CSUM + 1] = 0;
    uint16_t c = calculate_icmp_checksum(icmp, msg.len);
    memcpy(icmp + ICMP_OFF_CSUM, &c, 2);
    *out_len = v.total_len;
    return 0;
}

int build_udp_spa_packet_v5(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out,
                            size_t out_size, size_t *out_len)
{
    if (is_ipv6(packet, packet_len))
        return build_udp6(packet, packet_len, rec, out, out_size, out_len);
    st_ip_view v;
    if (!builder_view(packet, packet_len, rec, out, out_len, IP_PROTO_UDP, &v))
        return -1;
    st_wire_reader dgram = ip_view_payload(packet, &v);
    size_t total = static_cast<size_t>(v.hdr_len) + SPA_UDP_DATAGRAM_LEN;
    if (!wire_has(&dgram, 0, UDP_HDR_LEN) || total > out_size)
        return -1;
    auto *o = static_cast<uint8_t *>(out);
    // Only the IP and UDP headers are copied: the addresses and ports stay, the payload is
    // replaced.
    memcpy(o, packet, static_cast<size_t>(v.hdr_len) + UDP_HDR_LEN);
    uint8_t *udp = o + v.hdr_len;
    wire_put_be16(udp + UDP_OFF_LEN, SPA_UDP_DATAGRAM_LEN);
    // A zero UDP checksum means none in IPv4.
    wire_put_be16(udp + UDP_OFF_CSUM, 0);
    spa_content_write(udp + UDP_HDR_LEN, rec);
    // The shorter total length is written, so the header checksum is recomputed after it.
    wire_put_be16(o + IP_OFF_TOTAL_LEN, static_cast<uint16_t>(total));
    put_ip_checksum(o, v.hdr_len);
    *out_len = total;
    return 0;
}

} // extern "C"

namespace {

// A verified token of a device (the control identity's key is everyone's:
// nothing to remember) judged against the tokens admitted before: a
// replay when it came before from another address or port.
bool replayed(const st_flow_info *rec, uint64_t dev_id, const st_srv_key_match &m, uint32_t nonce)
{
    if (dev_id == SRV_CTRL_DEV_ID)
        return false;
    // The zero-initialised source holds a 16-byte IPv6 address, or an IPv4 address big-endian in
    // its first 4 bytes.
    st_spa_replay_src src{};
    if (rec->family == FLOW_FAMILY_V6) {
        src.family = 6;
        memcpy(src.addr, rec->remote6, sizeof(src.addr));
    } else {
        src.family = 4;
        wire_put_be32(src.addr, rec->remote_addr);
    }
    src.port = rec->remote_port;
    // The device id is narrowed to 32 bits. Slot and key generation come from the verification
    // match.
    st_spa_replay_token t{static_cast<uint32_t>(dev_id), m.slot, m.key_gen, nonce};
    // Only SPA_REPLAY_OTHER counts as a replay; any other result admits the token.
    return spa_replay_admit(&t, m.cur_gen, &src) == SPA_REPLAY_OTHER;
}

} // namespace

extern "C" {

int check_spa_by_opt_v5(const st_flow_info *rec, const void *tcp, size_t avail, uint64_t *dev_id)
{
    if (dev_id)
        *dev_id = 0;
    if (!rec || !tcp || !dev_id)
        return -1;
    st_wire_reader seg = wire_reader_make(tcp, avail);
    uint8_t doff = 0, flags = 0;
    uint32_t nonce = 0;
    // The nonce is the raw 4 bytes of the TCP sequence number field, not converted to host order.
    if (wire_u8(&seg, TCP_OFF_DOFF, &doff) != 0 || wire_u8(&seg, TCP_OFF_FLAGS, &flags) != 0 ||
        wire_bytes(&seg, TCP_OFF_SEQ, &nonce, sizeof(nonce)) != 0)
        return -1;
    size_t hdr_len = static_cast<size_t>(doff >> 4) * 4;
    // The data offset's high nibble times 4: 0x50 gives 20, a header without options and so
    // without a token; 0x80 gives 32.
    if (hdr_len <= TCP_HDR_MIN)
        return -1;
    st_spa_tcp_opt opt;
    // Without a token, or with a zero magic: -1 unless weak config is on. Then 1 for anything but
    // a pure SYN. A pure SYN gets 0 only when its remote address is a known device.
    if (spa_tcp_opt_find(static_cast<const uint8_t *>(tcp), hdr_len, avail, &opt) != 0 || opt.magic == 0) {
        if (!ip_core_get_weak_config())
            return -1;
        if (!tcp_is_pure_syn(flags))
            return 1;
        if (rec->family == FLOW_FAMILY_V6)
            return cli_find_dev_by_ip6(rec->remote6, nullptr) == 0 ? 0 : -1;
        return cli_find_dev_by_ip(rec->remote_addr, nullptr) == 0 ? 0 : -1;
    }
    st_srv_key_match m{};
    // The verifier's code is returned unchanged when verification fails.
    int rc = server_rule_key_verify(opt.magic, opt.dev_id, opt.key_index, nonce, opt.hash, &m);
    if (rc == 0) {
        *dev_id = opt.dev_id;
        return replayed(rec, opt.dev_id, m, nonce) ? SPA_CHECK_REPLAY : 0;
    }
    // Anyone can send tokens that do not verify: a line a second.
    if (!dev_log_limit(DEV_LOG_KIND_BAD_TOKEN, 0))
        return rc;
    char remote[64], local[64];
    if (rec->family == FLOW_FAMILY_V6) {
        zut_ip6_addr_to_str(rec->remote6, remote);
        zut_ip6_addr_to_str(rec->local6, local);
    } else {
        zut_ip_addr_to_str(rec->remote_addr, remote);
        zut_ip_addr_to_str(rec->local_addr, local);
    }
    dev_log_err(LOG_CODE_ERROR, "rcv a like spa packet, dev_id: %llu, key: %u, %d-%s:%d->%s:%d",
                static_cast<unsigned long long>(opt.dev_id), static_cast<unsigned>(opt.key_index), rec->proto,
                remote, rec->remote_port, local, rec->local_port);
    return rc;
}

int check_spa_by_content_v5(const void *content, size_t len, uint64_t *dev_id)
{
    if (dev_id)
        *dev_id = 0;
    st_spa_content c;
    if (!content || !dev_id || spa_content_parse(static_cast<const uint8_t *>(content), len, &c) != 0)
        return -1;
    uint32_t nonce = 0;
    // The nonce bytes are taken as they lie, the same way the TCP check reads its sequence field.
    memcpy(&nonce, c.nonce, sizeof(nonce));
    // A content check with no flow: the token is verified, but no replay is judged.
    if (server_rule_check_auth_info(c.magic, c.dev_id, c.key_index, nonce, c.hash) != 0)
        return -1;
    *dev_id = c.dev_id;
    return 0;
}

int check_spa_by_content_from(const st_flow_info *rec, const void *content, size_t len, uint64_t *dev_id)
{
    if (dev_id)
        *dev_id = 0;
    st_spa_content c;
    if (!rec || !content || !dev_id || spa_content_parse(static_cast<const uint8_t *>(content), len, &c) != 0)
        return -1;
    uint32_t nonce = 0;
    memcpy(&nonce, c.nonce, sizeof(nonce));
    st_srv_key_match m{};
    // Like check_spa_by_content_v5, but the key match is kept so replayed can judge the token
    // against the flow's source.
    if (server_rule_key_verify(c.magic, c.dev_id, c.key_index, nonce, c.hash, &m) != 0)
        return -1;
    *dev_id = c.dev_id;
    return replayed(rec, c.dev_id, m, nonce) ? SPA_CHECK_REPLAY : 0;
}

} // extern "C"

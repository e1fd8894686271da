#include "ip_core_output.h"

#include "auth_lib.h"
#include "agent_token_store.h"
#include "dev_log.h"
#include "listen_port_table.h"
#include "gen_rand.h"
#include "ip_core_input.h"
#include "ip_wire.h"
#include "spa_token.h"

#include <cstring>

namespace {

constexpr uint8_t k_origin_mask = FLOW_ORIGIN_MASK;

// Nonces of UDP and ICMP tokens.
void random_nonce(uint8_t out[4])
{
    gen_rand_pool(out, 4);
}

void fill_flow_fields(st_spa_auth_info *auth, const st_flow_info *rec)
{
    auth->proto = rec->proto;
    auth->local_addr = rec->local_addr;
    auth->remote_addr = rec->remote_addr;
    auth->local_port = rec->local_port;
    auth->remote_port = rec->remote_port;
}

// The center whose address is the record's remote address, in the map of
// its family.
bool find_center(const st_flow_info *rec, st_cli_center_ip *center)
{
    if (rec->family != FLOW_FAMILY_V6)
        return cli_find_dev_by_ip(rec->remote_addr, center) == 0;
    st_cli_center_ip6 c6{};
    if (cli_find_dev_by_ip6(rec->remote6, &c6) != 0)
        return false;
    *center = st_cli_center_ip{0, c6.dev_id, c6.center, c6.add_tm};
    return true;
}

// A controller's own service port or the registration target.
bool control_destination(const st_flow_info *rec)
{
    if (rec->family == FLOW_FAMILY_V6)
        return cli_check_rdns_pack6(rec->remote6, rec->remote_port) != 0;
    return cli_check_rdns_pack(rec->remote_addr, rec->remote_port) != 0;
}

// Authorisation record toward a center of the map, with a random nonce.
bool center_auth(const st_flow_info *rec, st_cli_center_ip *center, st_spa_auth_info *auth)
{
    if (!find_center(rec, center))
        return false;
    *auth = st_spa_auth_info{};
    random_nonce(auth->nonce);
    auth->dev_id = cli_get_my_dev_id(static_cast<int>(center->center));
    auth->center = center->center;
    fill_flow_fields(auth, rec);
    return cli_get_auth_info(auth) == 0;
}

// The working record names the token's device for the log line, which is
// written once the packet is known to have left.
void mark_token(st_flow_info *rec, uint64_t dev_id)
{
    rec->dev_id = dev_id;
    rec->flag |= FLOW_FLAG_TOKEN;
}

} // namespace

extern "C" {

int output_tcp_handle(const void *packet, size_t len, const void *tcp_header, st_flow_info *rec, void *buf,
                      size_t buf_size, size_t *new_len, int *resend)
{
    if (!packet || !tcp_header || !rec || !new_len || !resend)
        return -1;
    *new_len = 0;
    st_wire_reader seg;
    st_tcp_view tv{};
    if (tcp_view_at(packet, len, tcp_header, &seg, &tv) != 0)
        return -1;
    bool pure_syn = tcp_is_pure_syn(tv.flags);
    size_t payload = seg.len - tv.hdr_len;

    st_flow_info stored;

    flow_clear(&stored);
    if (hash_find(rec, &stored) != 0) {
        if (pure_syn) {
            rec->flag |= FLOW_FLAG_SYN;
        } else {
            rec->flag = static_cast<uint8_t>(rec->flag & ~FLOW_FLAG_SYN);
            // An answer of a local server whose flow expired: not ours to sign.
            if (dev_process_find(rec->local_port, IP_PROTO_TCP, nullptr, 0) == 0)
                return 0;
        }
        rec->state = static_cast<uint8_t>(rec->state & ~k_origin_mask);
        if (pure_syn) {
            // Stored with this packet already counted: one table visit less.
            rec->out_packets = 1;
            rec->out_bytes = static_cast<uint32_t>(len);
        }
        if (hash_add(rec) != 0) {
            dev_log_err(LOG_CODE_ERROR, "create hash tbl err at out tcp");
            return -1;
        }
        if (!pure_syn)
            return 0;
    } else {
        uint8_t bits = (tv.flags & TCP_FLAG_FIN) ? FLOW_FLAG_FIN : 0;
        bool first_data = !(tv.flags & TCP_FLAG_SYN) && (stored.state & k_origin_mask) == FLOW_ORIGIN_OUT &&
                          !(stored.flag & FLOW_FLAG_FIRST_DATA) && payload > 0 && payload <= OUTPUT_FIRST_DATA_MAX;
        if (first_data)
            bits |= FLOW_FLAG_FIRST_DATA;
        if (bits) {
            int before = hash_set_flags(rec, bits, nullptr);
            if (first_data && before >= 0 && !(before & FLOW_FLAG_FIRST_DATA))
                rec->pack |= FLOW_PACK_TOKEN;
        }
        if (pure_syn)
            rec->flag |= FLOW_FLAG_SYN;
        hash_count_packet(rec, 0, static_cast<uint32_t>(len));
    }
    if (!pure_syn && !(rec->pack & FLOW_PACK_TOKEN))
        return 0;

    st_spa_auth_info auth{};
    uint64_t log_dev = 0;
    if (control_destination(rec)) {
        auth.ctrl = 1;
        auth.dev_id = FLOW_DEV_CONTROL;
    } else {
        st_cli_center_ip center{};
        if (!find_center(rec, &center))
            return 0;
        auth.dev_id = cli_get_my_dev_id(static_cast<int>(center.center));
        auth.center = center.center;
        log_dev = center.dev_id;
    }
    // The sequence number is the nonce exactly as carried, zero included.
    memcpy(auth.nonce, tv.seq, sizeof(auth.nonce));
    fill_flow_fields(&auth, rec);
    *resend = 0;
    if (cli_get_auth_info(&auth) != 0 || build_tcp_spa_in_opt_v5(packet, len, &auth, buf, buf_size, new_len) != 0) {
        *new_len = 0;
        dev_log_err(LOG_CODE_ERROR, "build tcp spa error");
        return 0;
    }
    mark_token(rec, log_dev);
    return 0;
}

int output_udp_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec, void *buf, size_t buf_size,
                      size_t *new_len, int *resend)
{
    (void)hdr_len;
    if (!packet || !rec || !new_len || !resend)
        return -1;
    *new_len = 0;
    st_flow_info stored;
    flow_clear(&stored);
    bool want = false;
    if (hash_find(rec, &stored) != 0) {
        rec->state = static_cast<uint8_t>(rec->state & ~k_origin_mask);
        if (hash_add(rec) != 0) {
            dev_log_err(LOG_CODE_ERROR, "create hash tbl err at out udp");
            return -1;
        }
        want = true;
    } else {
        // Every unanswered datagram of a young flow is preceded by one, so
        // a lost authorisation datagram is made good by the next.
        want = stored.in_packets == 0 && stored.out_packets <= OUTPUT_UDP_TOKEN_PACKETS;
    }
    st_cli_center_ip center{};
    st_spa_auth_info auth{};
    if (want && center_auth(rec, &center, &auth)) {
        if (build_udp_spa_packet_v5(packet, len, &auth, buf, buf_size, new_len) == 0) {
            *resend = 1;
            mark_token(rec, center.dev_id);
        } else {
            *new_len = 0;
        }
    }
    hash_count_packet(rec, 0, static_cast<uint32_t>(len));
    return 0;
}

int output_icmp_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec, void *buf, size_t buf_size,
                       size_t *new_len, int *resend)
{
    (void)hdr_len; // the packet's own header says where the message starts
    if (!packet || !rec || !new_len || !resend)
        return -1;
    *new_len = 0;
    bool v6 = rec->family == FLOW_FAMILY_V6;
    if (rec->proto != (v6 ? IP_PROTO_ICMPV6 : IP_PROTO_ICMP)) {
        dev_log_err(LOG_CODE_ERROR, "在ICMP处理流程中，收到一个不是ICMP的报文");
        return -1;
    }
    const uint8_t echo = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO_REQUEST;
    st_wire_reader msg = ip_any_payload(packet, len, nullptr);
    uint8_t type = 0xFF;
    if (wire_u8(&msg, 0, &type) != 0 || type != echo)
        return 0;
    rec->local_port = echo;
    rec->remote_port = 0;
    st_flow_info stored;
    flow_clear(&stored);
    bool fresh = hash_find(rec, &stored) != 0;
    if (fresh) {
        rec->state = static_cast<uint8_t>(rec->state & ~k_origin_mask);
        if (hash_add(rec) != 0)
            return -1;
        st_cli_center_ip center{};
        st_spa_auth_info auth{};
        // The builder refuses what does not fit the buffer: a large echo
        // request then leaves unchanged.
        if (center_auth(rec, &center, &auth)) {
            if (build_icmp_spa_content_v5(packet, len, &auth, buf, buf_size, new_len) == 0) {
                *resend = 1;
                mark_token(rec, center.dev_id);
            } else {
                *new_len = 0;
            }
        }
    }
    hash_count_packet(rec, 0, static_cast<uint32_t>(len));
    return 0;
}

int output_other_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec, void *buf, size_t buf_size)
{
    (void)hdr_len;
    (void)buf;
    (void)buf_size;
    if (!packet || !rec)
        return -1;
    if (hash_find(rec, nullptr) != 0) {
        rec->state = static_cast<uint8_t>(rec->state & ~k_origin_mask);
        if (hash_add(rec) != 0)
            return -1;
    }
    hash_count_packet(rec, 0, static_cast<uint32_t>(len));
    return 0;
}

int ip_output_decide(const void *packet, size_t len, int hdr_len, void *buf, size_t buf_size, size_t *new_len,
                     int *resend, st_flow_info *token)
{
    if (token)
        flow_clear(token);
    if (!new_len || !resend)
        return -1;
    *new_len = 0;
    *resend = 0;
    int version = ip_packet_version(packet, len);
    size_t l4_off = 0;
    uint8_t icmp = IP_PROTO_ICMP;
    if (version == 6) {
        st_ip6_view v6{};
        if (ip6_view_parse(packet, len, &v6) != 0 || v6.total_len != len)
            return -1;
        // A later fragment or a chain that cannot be walked leaves as it
        // came: there is no transport header to put a token into.
        if (!v6.l4_ok)
            return 0;
        l4_off = v6.l4_off;
        icmp = IP_PROTO_ICMPV6;
    } else if (version == 4) {
        st_ip_view v{};
        if (ip_view_parse(packet, len, &v) != 0 || v.hdr_len != hdr_len || v.total_len != len)
            return -1;
        // Only raw sends fragment before this hook; a later fragment has no
        // transport header to read.
        if (ip_view_is_later_fragment(&v))
            return 0;
        l4_off = v.hdr_len;
    } else {
        return 0;
    }
    st_flow_info rec;
    flow_clear(&rec);
    if (ip_core_make_key(packet, len, 0, &rec) != 0)
        return -1;
    int off = static_cast<int>(l4_off);
    if (rec.proto == IP_PROTO_TCP)
        output_tcp_handle(packet, len, static_cast<const uint8_t *>(packet) + l4_off, &rec, buf, buf_size, new_len,
                          resend);
    else if (rec.proto == IP_PROTO_UDP)
        output_udp_handle(packet, len, off, &rec, buf, buf_size, new_len, resend);
    else if (rec.proto == icmp)
        output_icmp_handle(packet, len, off, &rec, buf, buf_size, new_len, resend);
    else
        output_other_handle(packet, len, off, &rec, buf, buf_size);
    // Nothing to resend without a replacement in front of it.
    if (*new_len == 0) {
        *resend = 0;
        rec.flag = static_cast<uint8_t>(rec.flag & ~FLOW_FLAG_TOKEN);
    }
    if (token)
        *token = rec;
    return 0;
}

void ip_output_log_token(const st_flow_info *token)
{
    if (token && (token->flag & FLOW_FLAG_TOKEN))
        dev_log_info(LOG_CODE_OUTPUT, "%s", make_packet_debug_info(token));
}

int ip_output_handle(const void *packet, size_t len, int hdr_len, void *buf, size_t buf_size, size_t *new_len,
                     int *resend)
{
    st_flow_info token;
    flow_clear(&token);
    int rc = ip_output_decide(packet, len, hdr_len, buf, buf_size, new_len, resend, &token);
    ip_output_log_token(&token);
    return rc;
}

} // extern "C"

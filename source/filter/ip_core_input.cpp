#include "ip_core_input.h"

#include "dev_log.h"
#include "drop_reasons.h"
#include "filter_stats.h"
#include "listen_port_table.h"
#include "dev_sys.h"
#include "ip_wire.h"
#include "server_rule.h"
#include "spa_token.h"
#include "text_out.h"
#include "zut.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t k_token_state = FLOW_STATE_VERIFIED;
constexpr uint8_t k_verdict_mask = FLOW_SRC_MASK | FLOW_STATE_DROP;

// Per-protocol counters of the packet thread, handed over every 10 s.
std::mutex s_stat_mutex;
st_filter_stat s_st_filter_stat{};
uint32_t s_stat_last_handover = 0;

int stat_index(int proto)
{
    switch (proto) {
    case IP_PROTO_TCP:
        return FILTER_STAT_TCP;
    case IP_PROTO_UDP:
        return FILTER_STAT_UDP;
    case IP_PROTO_ICMP:
        return FILTER_STAT_ICMP;
    default:
        return FILTER_STAT_OTHER;
    }
}

int drop_bit(const st_flow_info &rec)
{
    return (rec.state & FLOW_STATE_DROP) ? 1 : 0;
}

void set_drop(st_flow_info *rec, int drop)
{
    rec->state = static_cast<uint8_t>((rec->state & ~FLOW_STATE_DROP) | (drop ? FLOW_STATE_DROP : 0));
}

void set_origin(st_flow_info *rec, uint8_t origin)
{
    rec->state = static_cast<uint8_t>((rec->state & ~FLOW_ORIGIN_MASK) | (origin & FLOW_ORIGIN_MASK));
}

void set_token(st_flow_info *rec, bool valid, uint64_t dev_id)
{
    if (valid) {
        rec->flag |= FLOW_FLAG_TOKEN;
        rec->state |= k_token_state;
        rec->dev_id = dev_id;
    } else {
        rec->flag = static_cast<uint8_t>(rec->flag & ~FLOW_FLAG_TOKEN);
        rec->state = static_cast<uint8_t>(rec->state & ~k_token_state);
        rec->dev_id = 0;
    }
}

// The record's local or remote address in the usual text of its family.
text_out &put_addr(text_out &o, const st_flow_info &rec, bool local)
{
    if (rec.family != FLOW_FAMILY_V6) {
        uint32_t a = local ? rec.local_addr : rec.remote_addr;
        o.put_u64(a >> 24).put(".").put_u64((a >> 16) & 0xFF).put(".");
        return o.put_u64((a >> 8) & 0xFF).put(".").put_u64(a & 0xFF);
    }
    char text[ZUT_IP6_TEXT_SIZE];
    return o.put(zut_ip6_addr_to_str(local ? rec.local6 : rec.remote6, text));
}

const char *source_text(uint8_t state)
{
    switch (state & FLOW_SRC_MASK) {
    case 0x00:
        return "TL";
    case 0x04:
        return "TD";
    case 0x08:
        return "UD";
    case 0x10:
        return "GR";
    case 0x14:
        return "CR";
    case 0x18:
        return "GROUP";
    case FLOW_SRC_DEV_OFF:
        return "DS";
    case FLOW_SRC_REPLAY:
        return "REPLAY";
    default:
        return "UK";
    }
}

// Re-evaluates the rules of a stored record whose last check is older than
// the rule set. The rules run on a copy, outside the flow-table mutex (the
// rule engine and the log take their own locks), and the verdict is
// written back by key. *stored is updated to what was written.
void reevaluate_stored(st_flow_info *stored)
{
    st_flow_info copy = *stored;
    set_drop(&copy, input_check_rules(&copy) & 1);
    if (hash_store_verdict(&copy) == 0) {
        stored->state = static_cast<uint8_t>((stored->state & ~k_verdict_mask) | (copy.state & k_verdict_mask));
        stored->rule_id = copy.rule_id;
        stored->rule_tm = zut_get_cur_timestamp();
    }
}

bool rules_outdated(const st_flow_info &stored)
{
    return stored.rule_tm < server_rule_get_refresh_tm();
}

// A fresh token check of a known flow's SYN: its verdict, decision source,
// token bits and device replace the stored ones.
struct token_result {
    uint8_t state;
    uint8_t flag;
    int32_t rule_id;
    uint64_t dev_id;
};

void store_token_result(st_flow_info *stored, void *arg)
{
    const auto *r = static_cast<const token_result *>(arg);
    constexpr uint8_t mask = k_verdict_mask | k_token_state;
    stored->state = static_cast<uint8_t>((stored->state & ~mask) | (r->state & mask));
    stored->flag = static_cast<uint8_t>((stored->flag & ~FLOW_FLAG_TOKEN) | (r->flag & FLOW_FLAG_TOKEN));
    stored->rule_id = r->rule_id;
    stored->dev_id = r->dev_id;
}

void store_verdict_only(st_flow_info *stored, void *arg)
{
    const auto *src = static_cast<const st_flow_info *>(arg);
    stored->state = static_cast<uint8_t>((stored->state & ~k_verdict_mask) | (src->state & k_verdict_mask));
    stored->rule_id = src->rule_id;
}

// A rule set that white-lists nothing leaves drops as drops unless the
// operator asked for the old opening (openWithoutWhiteList).
std::atomic<bool> s_open_without_white{false};

// Uptime only grows: once past the boot window the per-packet system call
// is skipped for good (until the window is set again).
std::atomic<bool> s_past_boot_window{false};
std::atomic<uint32_t> s_boot_window{INPUT_BOOT_WINDOW_DEFAULT};
std::atomic<uint32_t (*)(void)> s_uptime_source{nullptr};

bool in_boot_window()
{
    uint32_t window = s_boot_window.load(std::memory_order_relaxed);
    if (window == 0)
        return false;
    if (uint32_t (*source)(void) = s_uptime_source.load(std::memory_order_relaxed))
        return source() < window;
    if (s_past_boot_window.load(std::memory_order_relaxed))
        return false;
    if (zut_get_sys_start_time() < window)
        return true;
    s_past_boot_window.store(true, std::memory_order_relaxed);
    return false;
}

// What the filter does before it judges a packet by the rules: an agent
// filters nothing inbound and a controller nothing in its boot window;
// a controller without a rule set drops, as no decision can be made.
enum class Gate { judge, pass, drop };

Gate inbound_gate()
{
    if (zut_sys_is_client_type() || in_boot_window())
        return Gate::pass;
    if (server_rule_get_refresh_tm() == 0)
        return Gate::drop;
    return Gate::judge;
}

// A packet whose transport header cannot be read (a later fragment, a
// header cut short, an extension chain that cannot be walked): judged as a
// packet without a token, by the address rules and the global action, with
// no ports; no flow is stored.
void judge_untokened(st_flow_info *rec)
{
    set_token(rec, false, 0);
    rec->local_port = 0;
    rec->remote_port = 0;
    set_origin(rec, FLOW_ORIGIN_IN);
    set_drop(rec, input_check_rules(rec) & 1);
}

// The transport header of a TCP or UDP packet is whole; other protocols
// are read by their handlers as far as they go.
bool transport_readable(uint8_t proto, const st_wire_reader &seg)
{
    if (proto == IP_PROTO_TCP) {
        st_tcp_view t;
        return tcp_view_parse(&seg, &t) == 0;
    }
    if (proto == IP_PROTO_UDP)
        return wire_has(&seg, 0, UDP_HDR_LEN) != 0;
    return true;
}

enum class icmp_kind { echo_request, echo_reply, error, neighbour, other };

// What an ICMP message of the record's family is; *echo is that family's
// echo request type, the pseudo-port of an echo exchange.
icmp_kind classify_icmp(const st_flow_info &rec, uint8_t type, uint8_t *echo)
{
    if (rec.family == FLOW_FAMILY_V6) {
        *echo = ICMP6_ECHO_REQUEST;
        switch (type) {
        case ICMP6_ECHO_REQUEST: return icmp_kind::echo_request;
        case ICMP6_ECHO_REPLY: return icmp_kind::echo_reply;
        case ICMP6_DEST_UNREACH:
        case ICMP6_PACKET_TOO_BIG:
        case ICMP6_TIME_EXCEEDED:
        case ICMP6_PARAM_PROBLEM: return icmp_kind::error;
        default:
            // Multicast listener and neighbour discovery messages keep the
            // link working; they open no service.
            return (type >= 130 && type <= 137) || type == 143 ? icmp_kind::neighbour : icmp_kind::other;
        }
    }
    *echo = ICMP_ECHO_REQUEST;
    switch (type) {
    case ICMP_ECHO_REQUEST: return icmp_kind::echo_request;
    case ICMP_ECHO_REPLY: return icmp_kind::echo_reply;
    case ICMP_DEST_UNREACH:
    case ICMP_REDIRECT:
    case ICMP_TIME_EXCEEDED:
    case ICMP_PARAM_PROBLEM: return icmp_kind::error;
    default: return icmp_kind::other;
    }
}

// DHCP (and DHCPv6) must work before any rule can admit it.
bool dhcp_port(const st_flow_info &rec)
{
    if (rec.local_port == 67 || rec.local_port == 68)
        return true;
    return rec.family == FLOW_FAMILY_V6 && (rec.local_port == 546 || rec.local_port == 547);
}

// Every admitted connection gets its line. Drops, which anyone can cause
// at will, get one a second per decision, token state and protocol, and a
// count of the others, so a flood neither costs a line per packet nor
// wipes the filter ring.
void log_decision(const st_flow_info *rec, int result)
{
    if (result == SRV_RULE_DENY)
        drop_reason_count((rec->state & FLOW_SRC_MASK) >> 2, zut_get_cur_timestamp());
    bool replay = (rec->state & FLOW_SRC_MASK) == FLOW_SRC_REPLAY;
    bool dropped = result == SRV_RULE_DENY &&
                   (replay || !s_open_without_white.load(std::memory_order_relaxed) ||
                    server_get_white_dev_in_rules() != 0 || server_get_white_ip_in_rules() != 0);
    if (dropped) {
        unsigned proto = rec->proto == IP_PROTO_TCP ? 0 : rec->proto == IP_PROTO_UDP ? 1 : rec->proto == IP_PROTO_ICMP ? 2 : 3;
        unsigned cause = ((rec->state & FLOW_SRC_MASK) >> 2) * 8 + ((rec->state & FLOW_STATE_VERIFIED) ? 4 : 0) + proto;
        if (!dev_log_limit(DEV_LOG_KIND_FILTER_DROP, cause))
            return;
    }
    dev_log_info(LOG_CODE_FILTER, "%s", make_packet_debug_info(rec));
}

// A valid token that came before from another source: dropped whatever the
// rules say (also with openWithoutWhiteList). The line shows whose token
// it was; the flow is not verified, so no device or group rule ever
// applies to it.
int judge_replay(st_flow_info *rec, uint64_t dev_id)
{
    rec->flag |= FLOW_FLAG_TOKEN;
    rec->dev_id = dev_id;
    rec->rule_id = 0;
    rec->state = static_cast<uint8_t>((rec->state & ~(k_verdict_mask | k_token_state)) | FLOW_SRC_REPLAY |
                                      FLOW_STATE_DROP);
    log_decision(rec, SRV_RULE_DENY);
    return SRV_RULE_DENY;
}

// The verdict of a first packet's token content (UDP, ICMP echo): the
// token's result goes into rec; true when it verified.
bool judge_content(st_flow_info *rec, const st_wire_reader &content)
{
    uint64_t dev_id = 0;
    int rc = content.len > 0 ? check_spa_by_content_from(rec, content.data, content.len, &dev_id) : -1;
    if (rc == SPA_CHECK_REPLAY) {
        judge_replay(rec, dev_id);
        return false;
    }
    set_token(rec, rc == 0, dev_id);
    set_drop(rec, input_check_rules(rec) & 1);
    return rc == 0;
}

bool is_replay(const st_flow_info &rec)
{
    return (rec.state & FLOW_SRC_MASK) == FLOW_SRC_REPLAY;
}

} // namespace

extern "C" {

int input_check_rules(st_flow_info *rec)
{
    if (!rec)
        return 0;
    int result = SRV_RULE_NONE;
    bool verified = (rec->state & FLOW_STATE_VERIFIED) != 0;
    if (verified) {
        result = server_rule_check_dev_rule(rec);
        if (result == SRV_RULE_NONE)
            result = server_rule_check_grp_rule(rec);
    }
    if (!verified || result == SRV_RULE_NONE)
        result = server_rule_check_ipv4_rule(rec);
    if (result != SRV_RULE_PERMIT && result != SRV_RULE_DENY) {
        dev_log_err(LOG_CODE_ERROR, "filter rule error unknown: %s", make_packet_debug_info(rec));
        return 0;
    }
    log_decision(rec, result);
    return result;
}

int input_check_tcp_action(const void *packet, size_t len, const void *tcp_header, st_flow_info *rec)
{
    if (!packet || !tcp_header || !rec)
        return 0;
    const auto *p = static_cast<const uint8_t *>(packet);
    const auto *t = static_cast<const uint8_t *>(tcp_header);
    if (t < p || t > p + len)
        return 0;
    uint64_t dev_id = 0;
    int rc = check_spa_by_opt_v5(rec, t, len - static_cast<size_t>(t - p), &dev_id);
    if (rc == SPA_CHECK_REPLAY)
        return judge_replay(rec, dev_id);
    set_token(rec, rc == 0, dev_id);
    return input_check_rules(rec);
}

int input_tcp_handle(const void *packet, size_t len, const void *tcp_header, st_flow_info *rec)
{
    if (!packet || !tcp_header || !rec)
        return -1;
    st_wire_reader seg;
    st_tcp_view tv{};
    if (tcp_view_at(packet, len, tcp_header, &seg, &tv) != 0)
        return -1;
    bool pure_syn = tcp_is_pure_syn(tv.flags);

    st_flow_info stored;

    flow_clear(&stored);
    if (hash_find(rec, &stored) != 0) {
        if (pure_syn) {
            rec->flag |= FLOW_FLAG_SYN;
            set_drop(rec, input_check_tcp_action(packet, len, tcp_header, rec) & 1);
            set_origin(rec, FLOW_ORIGIN_IN);
        } else {
            // Mid-stream: the flow predates us or was aged out; no token
            // can be expected, the address rules decide.
            rec->flag = static_cast<uint8_t>(rec->flag & ~(FLOW_FLAG_SYN | FLOW_FLAG_TOKEN));
            rec->state = static_cast<uint8_t>(rec->state & ~k_token_state);
            rec->dev_id = 0;
            set_drop(rec, input_check_rules(rec) & 1);
            set_origin(rec, FLOW_ORIGIN_MID);
        }
        // Stored with this packet already counted: one table visit less.
        rec->in_packets = 1;
        rec->in_bytes = static_cast<uint32_t>(len);
        if (hash_add(rec) != 0) {
            dev_log_err(LOG_CODE_ERROR, "create hash tbl err at input tcp");
            return -1;
        }
        return 0;
    }

    uint8_t end_bits = static_cast<uint8_t>(((tv.flags & TCP_FLAG_FIN) ? FLOW_FLAG_FIN : 0) |
                                            ((tv.flags & TCP_FLAG_RST) ? FLOW_FLAG_RST : 0));
    if (end_bits)
        hash_set_flags(rec, end_bits, nullptr);
    if (pure_syn) {
        // A retransmitted SYN or a reused port: its own token decides.
        rec->flag |= FLOW_FLAG_SYN;
        set_drop(rec, input_check_tcp_action(packet, len, tcp_header, rec) & 1);
        token_result r{rec->state, rec->flag, rec->rule_id, rec->dev_id};
        hash_update(rec, store_token_result, &r, &stored);
    } else {
        rec->dev_id = 0;
    }
    set_origin(rec, stored.state & FLOW_ORIGIN_MASK);

    if ((stored.state & FLOW_ORIGIN_MASK) == FLOW_ORIGIN_IN && rules_outdated(stored)) {
        dev_log_info(0, "check rule by hash, long connect: %u, %u", stored.rule_tm, server_rule_get_refresh_tm());
        reevaluate_stored(&stored);
    }
    set_drop(rec, drop_bit(stored));
    hash_count_packet(rec, 1, static_cast<uint32_t>(len));
    return 0;
}

int input_udp_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec)
{
    (void)hdr_len; // the packet's own header says where the datagram starts
    if (!packet || !rec)
        return -1;
    if (dhcp_port(*rec))
        return 0;

    st_flow_info stored;

    flow_clear(&stored);
    bool known = hash_find(rec, &stored) == 0;
    if (!known && rec->remote_port == 53) {
        uint32_t start = dev_get_firewall_start_tm();
        if (start != 0 && zut_get_cur_timestamp() - start <= INPUT_DNS_GRACE)
            return 0;
    }

    bool look = (!known || stored.in_packets <= INPUT_UDP_TOKEN_PACKETS) && !flow_local_is_multicast(rec);
    bool valid = false, replay = false;
    if (look) {
        st_wire_reader dgram = ip_any_payload(packet, len, nullptr);
        st_wire_reader content = wire_reader_sub(&dgram, UDP_HDR_LEN, dgram.len > UDP_HDR_LEN ? dgram.len - UDP_HDR_LEN : 0);
        uint64_t dev_id = 0;
        int rc = content.len > 0 ? check_spa_by_content_from(rec, content.data, content.len, &dev_id) : -1;
        replay = rc == SPA_CHECK_REPLAY;
        valid = rc == 0;
        if (replay)
            judge_replay(rec, dev_id);
        else
            set_token(rec, valid, dev_id);
    } else {
        set_origin(rec, stored.state & FLOW_ORIGIN_MASK);
    }

    if (replay) {
        // A replayed datagram is dropped; the flow it may belong to keeps
        // its verdict.
    } else if (valid) {
        set_drop(rec, input_check_rules(rec) & 1);
        if (known)
            hash_update(rec, store_verdict_only, rec, nullptr);
    } else if (known) {
        // A flow admitted or refused under an older rule set is judged again.
        if (rules_outdated(stored))
            reevaluate_stored(&stored);
        set_drop(rec, drop_bit(stored));
    } else {
        set_drop(rec, input_check_rules(rec) & 1);
    }

    if (!known) {
        set_origin(rec, FLOW_ORIGIN_IN);
        known = hash_add(rec) == 0;
    }
    if (valid) {
        // The authorisation datagram itself is consumed here; the flow
        // keeps the rule verdict for the datagrams that follow.
        rec->pack |= FLOW_PACK_CARRIER;
    } else if (known) {
        hash_count_packet(rec, 1, static_cast<uint32_t>(len));
    }
    return 0;
}

int make_content_to_info(const void *quoted, size_t len, st_flow_info *key)
{
    if (!quoted || !key)
        return -1;
    // An error message quotes the IP header and at least 8 bytes after it;
    // the quoted total length refers to the original packet, not to us.
    if (ip_packet_version(quoted, len) == 6) {
        st_ip6_view v;
        if (ip6_quoted_parse(quoted, len, &v) != 0 || !v.l4_ok)
            return -1;
        flow_clear(key);
        key->family = FLOW_FAMILY_V6;
        memcpy(key->local6, v.src, sizeof(key->local6));
        memcpy(key->remote6, v.dst, sizeof(key->remote6));
        key->proto = v.proto;
        key->flag = FLOW_FLAG_INBOUND;
        st_wire_reader whole = wire_reader_make(quoted, len);
        st_wire_reader l4 = wire_reader_sub(&whole, v.l4_off, len - v.l4_off);
        if (v.proto == IP_PROTO_TCP || v.proto == IP_PROTO_UDP) {
            uint16_t sport = 0, dport = 0;
            if (wire_be16(&l4, 0, &sport) != 0 || wire_be16(&l4, 2, &dport) != 0)
                return -1;
            key->local_port = sport;
            key->remote_port = dport;
        } else if (v.proto == IP_PROTO_ICMPV6) {
            key->local_port = ICMP6_ECHO_REQUEST;
            key->remote_port = 0;
        }
        return 0;
    }
    st_wire_reader r = wire_reader_make(quoted, len);
    uint8_t b0 = 0, proto = 0;
    if (wire_u8(&r, 0, &b0) != 0 || (b0 >> 4) != 4)
        return -1;
    size_t ihl = static_cast<size_t>(b0 & 0x0F) * 4;
    uint32_t src = 0, dst = 0;
    if (ihl < IP_HDR_MIN || !wire_has(&r, 0, ihl) || wire_u8(&r, IP_OFF_PROTO, &proto) != 0 ||
        wire_be32(&r, IP_OFF_SRC, &src) != 0 || wire_be32(&r, IP_OFF_DST, &dst) != 0)
        return -1;
    flow_clear(key);
    key->local_addr = src;
    key->remote_addr = dst;
    key->proto = proto;
    key->flag = FLOW_FLAG_INBOUND;
    if (proto == IP_PROTO_TCP || proto == IP_PROTO_UDP) {
        uint16_t sport = 0, dport = 0;
        if (wire_be16(&r, ihl, &sport) != 0 || wire_be16(&r, ihl + 2, &dport) != 0)
            return -1;
        key->local_port = sport;
        key->remote_port = dport;
    } else if (proto == IP_PROTO_ICMP) {
        key->local_port = ICMP_ECHO_REQUEST;
        key->remote_port = 0;
    }
    return 0;
}

int input_icmp_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec)
{
    (void)hdr_len; // the packet's own header says where the message starts
    if (!packet || !rec)
        return -1;
    uint8_t icmp_proto = rec->family == FLOW_FAMILY_V6 ? IP_PROTO_ICMPV6 : IP_PROTO_ICMP;
    if (rec->proto != icmp_proto) {
        dev_log_err(LOG_CODE_ERROR, "在ICMP处理流程中，收到一个不是ICMP的报文");
        return -1;
    }
    st_wire_reader msg = ip_any_payload(packet, len, nullptr);
    uint8_t type = 0xFF, code = 0;
    if (wire_u8(&msg, 0, &type) != 0 || wire_u8(&msg, 1, &code) != 0) {
        set_drop(rec, input_check_rules(rec) & 1);
        return 0;
    }

    uint8_t echo = 0;
    icmp_kind kind = classify_icmp(*rec, type, &echo);
    bool echo_request = false, error_msg = false;
    st_flow_info key = *rec;
    switch (kind) {
    case icmp_kind::echo_request:
        rec->remote_port = echo;
        rec->local_port = 0;
        key = *rec;
        echo_request = true;
        break;
    case icmp_kind::echo_reply:
        rec->local_port = echo;
        rec->remote_port = 0;
        key = *rec;
        break;
    case icmp_kind::error: {
        rec->remote_port = type;
        rec->local_port = code;
        st_wire_reader quoted = wire_reader_sub(&msg, ICMP_HDR_LEN, msg.len > ICMP_HDR_LEN ? msg.len - ICMP_HDR_LEN : 0);
        // The quoted packet must be of the message's own family.
        if (make_content_to_info(quoted.data, quoted.len, &key) != 0 || key.family != rec->family) {
            set_drop(rec, input_check_rules(rec) & 1);
            return 0;
        }
        error_msg = true;
        break;
    }
    case icmp_kind::neighbour:
        return 0;
    case icmp_kind::other:
        set_drop(rec, input_check_rules(rec) & 1);
        return 0;
    }

    st_flow_info stored;

    flow_clear(&stored);
    if (hash_find(&key, &stored) != 0) {
        bool valid = false;
        if (echo_request) {
            st_wire_reader data = wire_reader_sub(&msg, ICMP_HDR_LEN, msg.len > ICMP_HDR_LEN ? msg.len - ICMP_HDR_LEN : 0);
            valid = judge_content(rec, data);
            set_origin(rec, FLOW_ORIGIN_IN);
            hash_add(rec);
            if (valid)
                rec->pack |= FLOW_PACK_CARRIER;
        } else {
            set_token(rec, false, 0);
            set_drop(rec, input_check_rules(rec) & 1);
        }
        return 0;
    }

    if (echo_request && rules_outdated(stored))
        reevaluate_stored(&stored);
    set_drop(rec, drop_bit(stored));
    set_origin(rec, stored.state & FLOW_ORIGIN_MASK);
    if (error_msg) {
        rec->state = static_cast<uint8_t>((rec->state & ~FLOW_SRC_MASK) | FLOW_SRC_ICMP_ERR);
        dev_log_info(LOG_CODE_FILTER, "%s", make_packet_debug_info(rec));
    }
    return 0;
}

int input_other_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec)
{
    (void)hdr_len;
    if (!packet || !rec)
        return -1;
    st_flow_info stored;
    flow_clear(&stored);
    bool known = hash_find(rec, &stored) == 0;
    if (known) {
        if (rules_outdated(stored))
            reevaluate_stored(&stored);
        set_drop(rec, drop_bit(stored));
    } else {
        set_token(rec, false, 0);
        set_drop(rec, input_check_rules(rec) & 1);
        set_origin(rec, FLOW_ORIGIN_IN);
        rec->in_packets = 1;
        rec->in_bytes = static_cast<uint32_t>(len);
        hash_add(rec);
        return 0;
    }
    hash_count_packet(rec, 1, static_cast<uint32_t>(len));
    return 0;
}

int ip_input_handle(const void *packet, size_t len, int hdr_len, int *drop)
{
    if (!drop)
        return -1;
    switch (inbound_gate()) {
    case Gate::pass:
        return 0;
    case Gate::drop:
        drop_reason_count(DROP_REASON_NO_RULES, zut_get_cur_timestamp());
        *drop = 1;
        return 0;
    case Gate::judge:
        break;
    }
    st_flow_info rec;
    flow_clear(&rec);
    // The transport header, or null when it cannot be read.
    const uint8_t *l4 = nullptr;
    if (ip_packet_version(packet, len) == 6) {
        // Nothing of IPv6 passes unexamined: what cannot be read whole is
        // judged by what can (addresses, the last next header).
        st_ip6_view v{};
        bool whole = packet && ip6_view_parse(packet, len, &v) == 0 && v.total_len == len;
        if (!whole && (!packet || ip6_quoted_parse(packet, len, &v) != 0))
            v = st_ip6_view{};
        if (!whole)
            v.l4_ok = 0;
        if (ip_core_make_key6(packet, &v, 1, &rec) == 0) {
            st_wire_reader seg = ip6_view_payload(packet, &v);
            if (transport_readable(v.proto, seg))
                l4 = seg.data;
        }
    } else {
        st_ip_view v{};
        if (!packet || ip_view_parse(packet, len, &v) != 0 || v.hdr_len != hdr_len || v.total_len != len) {
            *drop = 0;
            return -1;
        }
        if (ip_core_make_key(packet, len, 1, &rec) != 0) {
            *drop = 0;
            return -1;
        }
        // Only whole packets and first fragments carry the transport header.
        st_wire_reader seg = ip_view_payload(packet, &v);
        if (!ip_view_is_later_fragment(&v) && transport_readable(v.proto, seg))
            l4 = seg.data;
    }

    int rc = 0;
    const char *err_text = nullptr;
    bool icmp = rec.proto == (rec.family == FLOW_FAMILY_V6 ? IP_PROTO_ICMPV6 : IP_PROTO_ICMP);
    if (!l4) {
        judge_untokened(&rec);
    } else if (rec.proto == IP_PROTO_TCP) {
        rc = input_tcp_handle(packet, len, l4, &rec);
        err_text = "input_tcp_handle error";
    } else if (rec.proto == IP_PROTO_UDP) {
        rc = input_udp_handle(packet, len, static_cast<int>(l4 - static_cast<const uint8_t *>(packet)), &rec);
        err_text = "input_udp_handle error";
    } else if (icmp) {
        rc = input_icmp_handle(packet, len, static_cast<int>(l4 - static_cast<const uint8_t *>(packet)), &rec);
        err_text = "input_icmp_handle error";
    } else {
        rc = input_other_handle(packet, len, static_cast<int>(l4 - static_cast<const uint8_t *>(packet)), &rec);
    }
    // A handler that failed after deciding keeps its decision: a flow that
    // could not be stored must not open the host.
    if (rc != 0 && err_text)
        dev_log_err(LOG_CODE_ERROR, "%s", err_text);

    int rule_drop = drop_bit(rec);
    int verdict = rule_drop;
    // A drop opens only where the operator asked for it while the rule set
    // white-lists nothing.
    if (verdict && !is_replay(rec) && s_open_without_white.load(std::memory_order_relaxed) &&
        server_get_white_dev_in_rules() == 0 && server_get_white_ip_in_rules() == 0)
        verdict = 0;
    if (rec.pack & FLOW_PACK_CARRIER)
        verdict = 1;
    *drop = verdict;

    if ((rec.state & FLOW_ORIGIN_MASK) == FLOW_ORIGIN_IN) {
        // One count per flow: its decision, not its packets. A flow that
        // could not be stored is a decision of its own each time.
        uint32_t dev_no = 0;
        st_flow_info stored;
        flow_clear(&stored);
        int before = hash_set_flags(&rec, FLOW_FLAG_COUNTED, &stored);
        bool counted = before >= 0 && (before & FLOW_FLAG_COUNTED);
        // Called either way: it also hands the counters over on time.
        make_filter_stat_info(rule_drop, rec.proto, counted ? 0 : 1);
        if (counted)
            return 0;
        if (before >= 0)
            dev_no = stored.dev_id == FLOW_DEV_CONTROL ? INPUT_STAT_CTRL_DEV : static_cast<uint32_t>(stored.dev_id);
        char name[DEV_PROC_NAME_SIZE];
        if (dev_process_find(rec.local_port, rec.proto, name, sizeof(name)) != 0) {
            name[0] = '\0';
            dev_process_ask_refresh(); // a service new since the last look
        }
        dev_process_add_state(name, rule_drop, dev_no);
    }
    return 0;
}

void make_filter_stat_info(int drop, int proto, int count)
{
    st_filter_stat handover{};
    bool hand = false;
    {
        std::lock_guard<std::mutex> lock(s_stat_mutex);
        if (count == 1) {
            int i = stat_index(proto);
            if (drop)
                s_st_filter_stat.deny[i] += 1;
            else
                s_st_filter_stat.pass[i] += 1;
        }
        uint32_t now = zut_get_cur_timestamp();
        if (zut_sys_is_server_type() && now - s_stat_last_handover > INPUT_STAT_PERIOD) {
            handover = s_st_filter_stat;
            s_st_filter_stat = st_filter_stat{};
            s_stat_last_handover = now;
            hand = true;
        }
    }
    // Handed over outside our lock: the statistics have their own.
    if (hand)
        dev_mng_update_stats_count(&handover);
}

void input_set_uptime_source(uint32_t (*fn)(void))
{
    s_uptime_source.store(fn, std::memory_order_relaxed);
}

void input_set_open_without_white_list(int open)
{
    s_open_without_white.store(open != 0, std::memory_order_relaxed);
}

int input_get_open_without_white_list(void)
{
    return s_open_without_white.load(std::memory_order_relaxed) ? 1 : 0;
}

void input_set_boot_window(uint32_t seconds)
{
    s_boot_window.store(seconds, std::memory_order_relaxed);
    s_past_boot_window.store(false, std::memory_order_relaxed);
}

uint32_t input_get_boot_window(void)
{
    return s_boot_window.load(std::memory_order_relaxed);
}

void input_get_filter_stat(uint32_t pass[4], uint32_t deny[4])
{
    std::lock_guard<std::mutex> lock(s_stat_mutex);
    for (int i = 0; i < FILTER_STAT_PROTOS; ++i) {
        if (pass)
            pass[i] = s_st_filter_stat.pass[i];
        if (deny)
            deny[i] = s_st_filter_stat.deny[i];
    }
}

const char *make_packet_debug_info(const st_flow_info *rec)
{
    thread_local char s_sz_debug_info[INPUT_DEBUG_INFO_SIZE];
    text_out o{s_sz_debug_info, sizeof(s_sz_debug_info)};
    if (!rec)
        return o.finish();
    const char *token = (rec->flag & FLOW_FLAG_TOKEN) ? "T" : "F";
    const char *syn = (rec->flag & FLOW_FLAG_SYN) ? "S" : "N";
    const char *verdict = (rec->state & FLOW_STATE_DROP) ? "D" : "P";
    if (rec->flag & FLOW_FLAG_INBOUND) {
        // "[%s][%s][%s][%llu->%d]-[%s][%s][%d]-[%d][%s]:[%d]->[%s]:[%d]"
        char name[DEV_PROC_NAME_SIZE];
        if (dev_process_find(rec->local_port, rec->proto, name, sizeof(name)) != 0 || name[0] == '\0')
            memcpy(name, " ", 2);
        o.put("[").put(name).put("][").put(token).put("][").put(syn).put("][").put_u64(rec->dev_id).put("->0]-[");
        o.put(verdict).put("][").put(source_text(rec->state)).put("][").put_i64(rec->rule_id).put("]-[");
        put_addr(o.put_i64(rec->proto).put("]["), *rec, false).put("]:[").put_i64(rec->remote_port).put("]->[");
        put_addr(o, *rec, true).put("]:[").put_i64(rec->local_port).put("]");
    } else {
        // "[ ][%s][%s][%d->%llu]-[%s][%s][%d]-[%d][%s]:[%d]->[%s]:[%d]"
        o.put("[ ][").put(token).put("][").put(syn).put("][0->").put_u64(rec->dev_id).put("]-[").put(verdict);
        put_addr(o.put("][][-1]-[").put_i64(rec->proto).put("]["), *rec, true).put("]:[").put_i64(rec->local_port);
        put_addr(o.put("]->["), *rec, false).put("]:[").put_i64(rec->remote_port).put("]");
    }
    return o.finish();
}

} // extern "C"

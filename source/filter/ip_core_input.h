// Inbound decisions of the packet filter (queue 16): the dispatcher that
// judges the first packet of every new inbound connection, its four
// per-protocol handlers, the rule evaluation over the rule engine, the
// per-protocol pass/drop counters and the filter-log texts.
//
// Handlers take the IPv4 or IPv6 packet with its total length (checked by
// the dispatcher to equal the captured length) and read it only through the
// bounded reader of ip_wire.h. They leave the verdict in the working
// record's drop bit. A packet whose transport header cannot be read (a
// later fragment, a header cut short, an IPv6 extension chain that cannot
// be walked) reaches no handler: it is judged as a packet without a token
// by the address rules and the global action, and no flow is stored.
#ifndef VR_IP_CORE_INPUT_H
#define VR_IP_CORE_INPUT_H

#include "ip_core_flow.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INPUT_BOOT_WINDOW_DEFAULT 300 // seconds after boot during which all passes
#define INPUT_BOOT_WINDOW_MAX 86400
#define INPUT_UDP_TOKEN_PACKETS 5 // inbound datagrams of a flow still examined
#define INPUT_DNS_GRACE 599       // seconds after the firewall start time
#define INPUT_STAT_PERIOD 10      // seconds between statistics hand-overs
#define INPUT_STAT_CTRL_DEV 3000  // statistics device number of the control identity
#define INPUT_DEBUG_INFO_SIZE 512

// Packet byte of an inbound working record: the packet is a token carrier
// (authorisation datagram or tokened echo request). It is consumed here:
// dropped whatever the rules say of its flow and whatever the white-list
// gate does.
#define FLOW_PACK_CARRIER 0x02

// Inbound entry point. packet[0..len) is the queued IPv4 or IPv6 packet,
// hdr_len its IHL x 4 as the queue loop read it (IPv4 only). *drop: 1 drop, 0 accept (left
// untouched in client type and in the boot window; 1 in server type while
// no rule set is loaded). 0, or -1 for a packet that could not be parsed
// (accepted).
int ip_input_handle(const void *packet, size_t len, int hdr_len, int *drop);

// Handlers: 0, or -1 when the TCP flow could not be stored or the packet
// is not ICMP (ICMP handler). tcp_header points into packet.
int input_tcp_handle(const void *packet, size_t len, const void *tcp_header, st_flow_info *rec);
int input_udp_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec);
int input_icmp_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec);
int input_other_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec);

// Device, then group (token verified only), then address rules and the
// global action. Logs the decision. 0 pass or 1 drop.
int input_check_rules(st_flow_info *rec);
// Token option of the segment, then input_check_rules. 0 or 1.
int input_check_tcp_action(const void *packet, size_t len, const void *tcp_header, st_flow_info *rec);
// Key of the flow of the packet quoted by an ICMP or ICMPv6 error message
// (quoted bytes [0..len)): that packet was sent by this host. 0, or -1
// when its header or ports cannot be read.
int make_content_to_info(const void *quoted, size_t len, st_flow_info *key);
// Counts one decision (when count is 1) and hands the counters to the
// management statistics at most every 10 s (server type).
void make_filter_stat_info(int drop, int proto, int count);
// Filter-log text of a record, in a per-thread buffer.
const char *make_packet_debug_info(const st_flow_info *rec);

// Seconds since boot as the boot window sees them: fn, or the system's
// uptime when fn is null (the default). With the system's, the window is
// left for good once the uptime passed it.
void input_set_uptime_source(uint32_t (*fn)(void));
// The boot window: a controller passes every inbound packet while the
// uptime is below it; 0 filters from boot. INPUT_BOOT_WINDOW_DEFAULT until
// set.
void input_set_boot_window(uint32_t seconds);
// openWithoutWhiteList: 1 lets a drop verdict pass while the rule set
// white-lists no device and no address (the old behaviour); 0, the
// default, keeps every drop.
void input_set_open_without_white_list(int open);
int input_get_open_without_white_list(void);
uint32_t input_get_boot_window(void);

// Counters not yet handed over (tests, management).
void input_get_filter_stat(uint32_t pass[4], uint32_t deny[4]);

#ifdef __cplusplus
}
#endif

#endif

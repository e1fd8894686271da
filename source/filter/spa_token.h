// Authorisation tokens in packets: the agent's three builders (TCP option,
// ICMP echo content, separate UDP datagram) and the controller's two
// checkers. Token layouts: spa_wire.h.
#ifndef VR_SPA_TOKEN_H
#define VR_SPA_TOKEN_H

#include "ip_core_flow.h"
#include "spa_wire.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Builders: packet[0..packet_len) is the queued IPv4 or IPv6 packet; the
// result is written to out[0..out_size) and its length to *out_len. 0, or
// -1 with *out_len = 0 and the packet to be sent unchanged. Fragments get
// no token, nor IPv6 packets with a routing header. Over IPv6 the same
// token is carried the same way (the TCP option after the extension
// headers, the ICMPv6 echo data, the UDP datagram with its checksum set).
//
// Copies a TCP segment with the 16-byte option appended after its options:
// data offset + 4, total length + 16, IP and TCP checksums recomputed. Fails
// when the IP header exceeds 32 bytes, the TCP header 44 bytes, or the
// packet plus 32 bytes does not fit out_size.
int build_tcp_spa_in_opt_v5(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out,
                            size_t out_size, size_t *out_len);
// Copies an echo request of at least 32 ICMP bytes with the 18-byte
// content over the start of its echo data; ICMP checksum recomputed.
int build_icmp_spa_content_v5(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out,
                              size_t out_size, size_t *out_len);
// Builds the authorisation datagram that precedes a UDP datagram: its IP
// header and ports, UDP length 26, UDP checksum 0, the 18-byte content.
int build_udp_spa_packet_v5(const void *packet, size_t packet_len, const st_spa_auth_info *rec, void *out,
                            size_t out_size, size_t *out_len);

// A valid token that was admitted before from another source address or
// port (spa_replay.h).
#define SPA_CHECK_REPLAY 2

// Token option of the TCP header at tcp (avail bytes at hand from tcp on)
// for the flow's working record, whose remote address and port are the
// token's source. 0 valid and *dev_id = the token's device, remembered with
// its source; SPA_CHECK_REPLAY and *dev_id = the token's device for a
// replay; otherwise -1 or 1 (weak trust, not a pure SYN) and *dev_id = 0.
int check_spa_by_opt_v5(const st_flow_info *rec, const void *tcp, size_t avail, uint64_t *dev_id);
// Token content at the start of content[0..len), verified only (nothing
// remembered). 0 valid and *dev_id = the token's device, else -1.
int check_spa_by_content_v5(const void *content, size_t len, uint64_t *dev_id);
// The same for the flow rec's first packet, judged and remembered as
// check_spa_by_opt_v5 does: 0, SPA_CHECK_REPLAY or -1.
int check_spa_by_content_from(const st_flow_info *rec, const void *content, size_t len, uint64_t *dev_id);

#ifdef __cplusplus
}
#endif

#endif

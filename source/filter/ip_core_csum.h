// Internet checksums (RFC 1071) for rewritten packets: 16-bit one's
// complement sum in network byte order, an odd trailing byte padded with
// zero. Results are returned as they are stored, so writing them into the
// header with memcpy puts them in network order.
#ifndef VR_IP_CORE_CSUM_H
#define VR_IP_CORE_CSUM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Over an IPv4 header whose checksum field the caller zeroed.
uint16_t compute_ip_checksum(const void *header, size_t length);
// Clears the TCP checksum of the segment at tcp_header inside ip_packet and
// writes the checksum over the pseudo header and the segment (total length
// minus IP header length). The packet's header and total length must lie
// within packet_len. An IPv6 packet uses its pseudo header; its segment
// must be the one its extension headers lead to, and a packet with a
// routing or fragment header is refused. 0, or -1 (nothing written) when
// these do not hold.
int compute_tcp_checksum(void *ip_packet, size_t packet_len, void *tcp_header);
// The same for a UDP datagram; a zero sum is sent as 0xFFFF.
int compute_udp_checksum(void *ip_packet, size_t packet_len, void *udp_header);
// The same for an ICMPv6 message (its checksum covers the pseudo header).
int compute_icmp6_checksum(void *ip_packet, size_t packet_len, void *icmp_header);
// Over an ICMP message whose checksum field the caller zeroed.
uint16_t calculate_icmp_checksum(const void *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif

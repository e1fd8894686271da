// Outbound decisions of the packet filter (queue 18): every new outbound
// connection is recorded and counted, and the first packet toward a center
// (or a controller's own service ports, or the registration target) gets
// an authorisation token: an option in the TCP segment, the start of the
// echo data of an ICMP echo request, or a separate datagram ahead of a UDP
// datagram. Outbound packets are never dropped.
#ifndef VR_IP_CORE_OUTPUT_H
#define VR_IP_CORE_OUTPUT_H

#include "ip_core_flow.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OUTPUT_FIRST_DATA_MAX 1399 // longest first data segment that takes a token
#define OUTPUT_UDP_TOKEN_PACKETS 5 // outbound datagrams of an unanswered flow that get one
#define OUTPUT_REPLACE_BUF_SIZE 2048

// Outbound entry point. packet[0..len) is the queued IPv4 or IPv6 packet,
// hdr_len its IHL x 4 (IPv4 only). A replacement, when one is built, is written to
// buf[0..buf_size) and its length to *new_len (0: the packet leaves
// unchanged). *resend = 1 asks the queue loop to send the untouched packet
// after the replacement. 0, or -1 for a packet that could not be parsed
// (it leaves unchanged).
int ip_output_handle(const void *packet, size_t len, int hdr_len, void *buf, size_t buf_size, size_t *new_len,
                     int *resend);

// The same decision without its log line: *token (may be null) is the
// flow's working record, with FLOW_FLAG_TOKEN set when a token was built.
// The queue loop logs it with ip_output_log_token once the tokened packet
// has actually left (ip_output_handle logs at once).
int ip_output_decide(const void *packet, size_t len, int hdr_len, void *buf, size_t buf_size, size_t *new_len,
                     int *resend, st_flow_info *token);
// The outbound filter line (category 2) of a token that left; nothing when
// token carries none.
void ip_output_log_token(const st_flow_info *token);

// Handlers, same outputs (a token is marked in rec, not logged); 0, or -1
// when the flow could not be stored (the packet leaves unchanged).
// tcp_header points into packet.
int output_tcp_handle(const void *packet, size_t len, const void *tcp_header, st_flow_info *rec, void *buf,
                      size_t buf_size, size_t *new_len, int *resend);
int output_udp_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec, void *buf, size_t buf_size,
                      size_t *new_len, int *resend);
int output_icmp_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec, void *buf, size_t buf_size,
                       size_t *new_len, int *resend);
int output_other_handle(const void *packet, size_t len, int hdr_len, st_flow_info *rec, void *buf, size_t buf_size);

#ifdef __cplusplus
}
#endif

#endif

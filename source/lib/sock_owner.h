// Who owns the UDP sockets of a local port, asked of the kernel (socket
// diagnostics over netlink) rather than read from /proc: one query per
// family, filtered by port in the kernel, so its cost does not grow with
// the sockets other users hold.
#ifndef VR_SOCK_OWNER_H
#define VR_SOCK_OWNER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A UDP socket as the kernel describes it.
typedef struct st_sock_owner {
    uint32_t uid;
    uint16_t remote_port;     // host order; 0 when the socket is not connected
    uint8_t remote_addr[16];  // an IPv4 address as ::ffff:a.b.c.d
} st_sock_owner;

// Every UDP socket of this network namespace, IPv4 and IPv6 (dual-stack
// and wildcard ones included), whose local port is port: at most cap of
// them in out, their number in *count (which may exceed cap). 0, or -1
// when the kernel could not be asked.
int sock_udp_port_owners(uint16_t port, st_sock_owner *out, size_t cap, size_t *count);

#ifdef __cplusplus
}
#endif

#endif

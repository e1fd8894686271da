// Management service of the daemon: a datagram socket in a directory only
// root may enter (the console's way in; the kernel names each sender), and
// the UDP service on 127.0.0.1:22929 for consoles that speak only UDP
// (unless keys.conf switches it off), served by one management thread
// with its own event loop; the statistics thread; and the dispatcher that
// carries each command code out. Only root is served: on the local socket
// by the sender's credentials, on UDP by the owners of the sender's port.
#ifndef VR_DEV_MGT_H
#define VR_DEV_MGT_H

#include "mng_proto.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MGT_LISTEN_ADDR MNG_DEFAULT_ADDR
#define MGT_LISTEN_PORT MNG_DEFAULT_PORT
#define MGT_STAT_PERIOD_MS 3000

// Binds the management endpoints now (the launcher calls it before the
// daemon's processes exist, so a refusal reaches the operator); the
// service started later takes them over. 0, or -1 with the reason, a
// line for the operator, in err.
int dev_mgt_bind_endpoints(char *err, size_t err_size);
// Rings, persisted totals, the endpoints (unless bound already), the
// management and statistics threads, then the initialised flag of the
// log. A second call while the service runs changes nothing. 0, or -1
// when the rings, an endpoint or the thread cannot be had.
int dev_mgt_init(void);
// Frees the log rings only once the service's threads have stopped; while
// they run (the daemon's whole life) nothing is freed.
void dev_mgt_release(void);
// Stops and joins both threads, closes every handle and the endpoints (and
// removes the socket file); the rings stay.
void dev_mgt_stop(void);
// 1 while the management thread serves requests.
int dev_mgt_is_running(void);

// Management datagrams refused since the daemon started.
uint64_t dev_mgt_refused_total(void);

// Test seams; the daemon never calls them. The UDP port the next bind
// takes (0 = an ephemeral port) and the local socket's path (null = the
// installation's, mng_unix_path); dev_mgt_get_port reports the UDP port in
// use (0 when none). The interval of the refusal report and the oldest a
// UDP datagram may be when its owner lookup ends (0 = the defaults, 60 s
// and 100 ms).
void dev_mgt_set_port(uint16_t port);
void dev_mgt_set_unix_path(const char *path);
void dev_mgt_set_limits(uint32_t report_ms, uint32_t max_age_ms);
uint16_t dev_mgt_get_port(void);

// Dispatcher: checks the header of the request (len bytes), copies it to
// the reply and carries the code out. The reply body (at most
// min(reply_cap, 65507) - 16 bytes) follows the header; its length in
// *body_len. 0, or -1 for a reply with status 0xFFFF.
int mng_msg_handle(const void *request, size_t len, void *reply, size_t reply_cap, size_t *body_len);

// Owner of the UDP socket bound to addr:port (host order) in a file of
// the /proc/net/udp or /proc/net/udp6 form at path: 0 with its uid, or -1
// when no socket is bound there or two owners differ. Sockets bound to the
// wildcard address and IPv6 sockets bound to ::ffff:addr or :: count.
int dev_mgt_udp_owner(const char *path, uint32_t addr, uint16_t port, uint32_t *uid);
// 1 when a UDP sender's port holds one socket, of either family and any
// address: root's, connected to the management service (asked of the
// kernel; /proc when it cannot be asked). A port with more sockets, or
// with a socket not made for us, may have been shared with the sender.
int dev_mgt_sender_is_root(uint32_t addr, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif

// Management service of the daemon: the UDP service on 127.0.0.1:22929
// that answers the console's datagrams (one management thread with its own
// event loop), the statistics thread, and the dispatcher that carries each
// command code out. Only requests from root-owned sockets are answered:
// the console runs as root.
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

// Rings, persisted totals, the management and statistics threads, then
// the initialised flag of the log. A second call while the service runs
// changes nothing. 0, or -1 when the rings cannot be had.
int dev_mgt_init(void);
// Frees the log rings only once the service's threads have stopped; while
// they run (the daemon's whole life) nothing is freed.
void dev_mgt_release(void);
// Stops and joins both threads and closes every handle (orderly stop and
// tests); the rings stay.
void dev_mgt_stop(void);
// 1 while the management thread serves requests.
int dev_mgt_is_running(void);

// Test seam: the port the next dev_mgt_init binds (0 = an ephemeral
// port); the daemon never calls it. dev_mgt_get_port reports the port in
// use (0 when not serving).
void dev_mgt_set_port(uint16_t port);
uint16_t dev_mgt_get_port(void);

// Dispatcher: checks the header of the request (len bytes), copies it to
// the reply and carries the code out. The reply body (at most
// min(reply_cap, 65507) - 16 bytes) follows the header; its length in
// *body_len. 0, or -1 for a reply with status 0xFFFF.
int mng_msg_handle(const void *request, size_t len, void *reply, size_t reply_cap, size_t *body_len);

// Owner of the IPv4 UDP socket bound to addr:port (host order) in the
// /proc/net/udp form of file path: 0 with its uid, or -1 when no socket
// is bound there or two owners differ. A socket bound to 0.0.0.0 counts.
int dev_mgt_udp_owner(const char *path, uint32_t addr, uint16_t port, uint32_t *uid);
// 1 when the sender addr:port (host order) is a socket of root.
int dev_mgt_sender_is_root(uint32_t addr, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif

// Guards of the controller's channels against strangers: the limits set in
// the main configuration, per-address rates of the work that costs CPU
// before a peer has proven anything (a registration's key pair, its second
// request, the signature check of an online or data authentication), the
// challenge window of a device per address, and the counts of what was
// refused, which the status report shows.
#ifndef VR_SERVER_GUARD_H
#define VR_SERVER_GUARD_H

#include "dev_server_ini.h"
#include "rate_limit.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Rated work.
#define SRV_RATE_REG_FIRST 0 // registration first exchange (draws a key pair)
#define SRV_RATE_REG_DATA 1  // registration second request (decryption, code check)
#define SRV_RATE_AUTH 2      // online or data authentication (signature check)
#define SRV_RATE_COUNT 3

// What was refused, counted since the start.
#define SRV_REFUSED_CONN_SERVICE 0 // over a service's connection limit or the descriptor budget
#define SRV_REFUSED_CONN_SOURCE 1  // over the connection limit of one address
#define SRV_REFUSED_DEADLINE 2     // a message or an unauthenticated connection past its time
#define SRV_REFUSED_OVERSIZE 3     // a header announcing more than the service accepts
#define SRV_REFUSED_FRAMING 4      // other framing errors
#define SRV_REFUSED_REG_FIRST 5    // registration first exchanges over their rate
#define SRV_REFUSED_REG_DATA 6     // registration second requests over their rate
#define SRV_REFUSED_AUTH 7         // authentications over their rate
#define SRV_REFUSED_CHALLENGE 8    // challenges over the window of a device and address
#define SRV_REFUSED_COUNT 9

// Addresses tracked per rate and challenge windows kept.
#define SRV_GUARD_SOURCES 4096
#define SRV_GUARD_CHAL_PAIRS 8192

typedef struct st_server_guard_cfg {
    uint32_t max_conn_service; // per service
    uint32_t max_conn_source;  // per service and address
    uint32_t msg_timeout;      // seconds from a message's first byte
    uint32_t auth_timeout;     // seconds from acceptance to authentication
    st_rate_cfg rates[SRV_RATE_COUNT];
} st_server_guard_cfg;

// The guard settings of the configuration's limits (their totals allow a
// burst of two seconds' worth).
void server_guard_cfg_from_ini(const st_dev_ini_limits *limits, st_server_guard_cfg *out);
// Takes the settings: the rates at once, the connection limits and times
// for the services started afterwards. Until called, the defaults apply.
void server_guard_configure(const st_server_guard_cfg *cfg);

// One piece of rated work from source (host order): 1 go ahead, 0 refused
// (counted and logged, at most a line a second).
int server_guard_take(int rate, uint32_t source);
// One challenge of a device from source: 1 within the window (at most max
// in window seconds from that address), 0 over it (counted). Other
// addresses never use up a device's window.
int server_guard_challenge(const char *finger, uint32_t source, uint32_t window, uint32_t max);

// Registration attempts that failed before their code matched, per source:
// a source past a few failures waits twice as long after each further one
// (1 s first, at most SRV_GUARD_REG_WAIT_MAX), and its attempts while it
// waits are refused without their code being looked at. An error-log line
// per source a minute at most, with the attempts since its last line.
#define SRV_GUARD_REG_FREE 3
#define SRV_GUARD_REG_WAIT_MAX 900
#define SRV_GUARD_REG_FORGET 86400
#define SRV_GUARD_REG_SOURCES 4096
// 1: the attempt of source may be checked; 0: it waits (counted, refused).
int server_guard_reg_admit(uint32_t source);
// An attempt of source failed before its code matched.
void server_guard_reg_failed(uint32_t source);
// Failures before waiting starts and the longest wait (tests; the
// defaults again after server_guard_reset).
void server_guard_reg_limits(uint32_t free_fails, uint32_t wait_max);
// Failed attempts since the start, and the sources that wait now.
uint64_t server_guard_reg_failures(void);
uint32_t server_guard_reg_waiting(void);

void server_guard_count(int what);
uint64_t server_guard_refused(int what);
// Forgets the counts, rates, windows and failed registrations; the
// defaults again (tests, with no service running). Times come from
// zut_get_cur_timestamp, which tests set.
void server_guard_reset(void);

#ifdef __cplusplus
}
#endif

#endif

// Online channel client: the agent's side of the online exchange with one
// center (challenge, signed authentication request, the answer's key pool,
// addresses, statistics and names installed for that center).
#ifndef VR_DEV_CLI_ONLINE_H
#define VR_DEV_CLI_ONLINE_H

#include "dev_cli_tcp.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Challenge answers carry the center's version text only from this length.
#define CLI_ONLINE_VERSION_REPLY_LEN 100
#define CLI_ONLINE_CHALLENGE_REPLY_MIN 36
#define CLI_ONLINE_MAX_ADDRS 31
#define CLI_ONLINE_POOL_LEN 6144
#define CLI_ONLINE_NAMES_LEN 6272 // pool, center name, device name

// Task body for one center (task argument: center id, address, port):
// runs the exchange, sets the result code and the progress's done flag.
void *light_online_tcp_task(st_task_arg *arg);
// The module's connection instance (limits can be set on it).
st_cli_tcp *dev_cli_online_conn(void);

#ifdef __cplusplus
}
#endif

#endif

// Data channel client: one request to a center's data channel (its control
// port + 2) and the center's answer. Authenticates like the online client
// (challenge, signed request, topic 103), takes the connection key the
// center encrypted to this device, sends the request AES-encrypted under
// it and hands the answer's body to the caller.
#ifndef VR_DEV_CLI_DATA_H
#define VR_DEV_CLI_DATA_H

#include "dev_cli_tcp.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sends request (request_len bytes) to the data channel of the center of
// that index with the data id as sub-code (100 + module id) and waits for
// the answer. answer_len is the answer area's capacity on entry; it is 0
// on return unless an answer shorter than the capacity came, copied to
// answer. result_code gets the answer's status word (1 the module
// succeeded, 2 it failed) when an answer came, and is left alone
// otherwise. 0 when the answer was delivered; -1 otherwise (center not in
// use, data id below 100, request too large, exchange failed, answer not
// shorter than the capacity).
int cli_snd_data_to_center(const void *request, size_t request_len, int center_index, uint16_t data_id,
                           void *answer, size_t *answer_len, int *result_code);

// One exchange with the data channel at address:port; the connection's
// result code (CLI_TCP_*). The answer goes where the running call said.
int snd_pack_to_center(uint32_t dev_id, uint16_t data_id, const void *request, size_t request_len,
                       const char *address, uint16_t port);
// The same with center center of om_server.ini (1..63): a controller
// whose key the agent keeps for it must answer in the second version with
// that key. snd_pack_to_center is this with center 0 (no key kept).
int snd_pack_to_center_of(int center, uint32_t dev_id, uint16_t data_id, const void *request, size_t request_len,
                          const char *address, uint16_t port);

// The module's connection instance (limits can be set on it).
st_cli_tcp *dev_cli_data_conn(void);

#ifdef __cplusplus
}
#endif

#endif

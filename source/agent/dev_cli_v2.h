// The agent's side of the second exchange version, shared by the online
// and data clients: the challenge request with header 2.0, the choice of
// version from the controller's answer (never back to the first version
// with a controller whose key the agent keeps), the check of that key
// against the center's trusted one, the signed authentication request,
// the check of the controller's signature on its replies, and trust on
// first use.
#ifndef VR_DEV_CLI_V2_H
#define VR_DEV_CLI_V2_H

#include "dev_cli_tcp.h"
#include "msg_v2.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One exchange with one center.
typedef struct st_cli_v2 {
    int center;                         // slot of om_server.ini, 0 for none
    int version;                        // 2 once the controller answered in version 2, else 1
    int trusted;                        // the center has a trusted key (it must speak version 2)
    int given;                          // that key's fingerprint was given by the operator
    uint8_t trusted_point[MSG_V2_POINT_LEN];
    uint8_t point[MSG_V2_POINT_LEN];    // the key the controller showed
    uint8_t kfp[MSG_V2_KFP_LEN];        // its fingerprint
    uint8_t t[MSG_V2_HASH_LEN];         // transcript so far
    uint8_t na[MSG_NONCE_LEN];          // this agent's nonce
    uint8_t nc[MSG_NONCE_LEN];          // the controller's challenge
    uint16_t topic;
} st_cli_v2;

// Starts an exchange with a center: its trusted key, if any. 0, or -1
// when the trust file does not load (nothing is then sent).
int cli_v2_begin(st_cli_v2 *x, int center, uint16_t topic);
// Builds and sends the challenge request with header 2.0 (a controller of
// the first version answers it as ever). 0 or -1.
int cli_v2_send_challenge(st_cli_tcp *conn, st_cli_v2 *x);
// The controller's challenge answer. A first-version answer is taken only
// from a center without a trusted key (x->version stays 1; the caller
// goes on in the first version); a version-2 one only with the trusted
// key, or any key when none is kept yet, and the signed authentication
// request is sent. 0 sent or to go on in version 1, -1 refused (logged).
int cli_v2_on_challenge(st_cli_tcp *conn, st_cli_v2 *x, const uint8_t *msg, size_t len, uint32_t *status,
                        char *version, size_t version_size);
// 1 when a reply of the exchange carries the controller's signature over
// the exchange, by the key it showed; else 0.
int cli_v2_reply_signed(const st_cli_v2 *x, const uint8_t *msg, size_t len);
// A key of the exchange from the connection key in key_ct (encrypted to
// this device's key). 0 or -1.
int cli_v2_exchange_key(const st_cli_v2 *x, const uint8_t *key_ct, uint16_t key_ct_len, const char *label,
                        uint8_t out[MSG_V2_KEY_LEN]);
// After a signed acceptance: keeps the controller's key for the center if
// none was kept (trust on first use, logged with its fingerprint). 0 or -1.
int cli_v2_keep_key(const st_cli_v2 *x);

#ifdef __cplusplus
}
#endif

#endif

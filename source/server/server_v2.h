// What the controller's channels share for the second protocol version:
// whether agents of the first version are still taken (legacy_peers), and
// the controller's identity (its key's point and fingerprint), which it
// shows to agents and signs its replies with.
#ifndef VR_SERVER_V2_H
#define VR_SERVER_V2_H

#include "msg_v2.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// legacy_peers of the main configuration, set at start (on until set).
void server_v2_set_legacy(int on);
int server_v2_legacy(void);

// The controller's key (the process's own key pair): its point and its
// fingerprint. 0 or -1 (no key loaded).
int server_v2_identity(uint8_t point[MSG_V2_POINT_LEN], uint8_t kfp[MSG_V2_KFP_LEN]);

// Whether a first-version request of a device may be served: legacy_peers
// on, and the device (fingerprint, may be null for one not known) has not
// spoken version 2. 1 yes, 0 no; a refusal is logged (at most a line a
// second) with what is known of the device and the peer (host order).
int server_v2_first_version_ok(const char *finger, const char *what, uint32_t peer);

#ifdef __cplusplus
}
#endif

#endif

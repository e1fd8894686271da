/*
 * Answers two questions that the controller's channels ask about the second protocol version. The
 * first is which key identity the controller shows: the point and fingerprint of its own key pair.
 * The second is whether a device may still use the first version. That is allowed only while
 * legacy mode is on, which it is until it is set off, and only if the device's disk record does
 * not show version 2 or later. Each refusal is logged under a rate limit.
 */
#include "server_v2.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "server_dev.h"
#include "zut.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> s_legacy{1};

// Log cause of refused first-version requests (the channels' own causes
// are below 64).
constexpr unsigned k_cause_old_version = 64;

} // namespace

extern "C" {

void server_v2_set_legacy(int on)
{
    s_legacy.store(on ? 1 : 0);
}

int server_v2_legacy(void)
{
    return s_legacy.load();
}

// The point goes into a local buffer first, so on failure neither output is written. Either output
// pointer may be null.
int server_v2_identity(uint8_t point[MSG_V2_POINT_LEN], uint8_t kfp[MSG_V2_KFP_LEN])
{
    uint8_t p[MSG_V2_POINT_LEN];
    if (auth_get_own_point(p) != 0)
        return -1;
    if (kfp && auth_key_finger(p, kfp) != 0)
        return -1;
    if (point)
        memcpy(point, p, sizeof(p));
    return 0;
}

int server_v2_first_version_ok(const char *finger, const char *what, uint32_t peer)
{
    bool spoke_v2 = false;
    if (finger) {
        st_srv_online_rec rec{};
        spoke_v2 = server_hash_disk_read(finger, &rec) == 0 && rec.proto >= MSG_V2;
    }
    // A null or unknown fingerprint leaves spoke_v2 false. With legacy mode on, such a device is
    // always served.
    if (s_legacy.load() && !spoke_v2)
        return 1;
    if (dev_log_limit(DEV_LOG_KIND_FRAMING, k_cause_old_version)) {
        char addr[64] = "";
        zut_ip_addr_to_str(peer, addr);
        dev_log_err(LOG_CODE_ERROR, "first-version %s refused (%s): %.32s from %s", what ? what : "request",
                    spoke_v2 ? "the device has spoken version 2" : "legacy_peers is off", finger ? finger : "-",
                    addr);
    }
    return 0;
}

} // extern "C"

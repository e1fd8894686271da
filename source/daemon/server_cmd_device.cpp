#include "server_cmd_device.h"

#include "dev_log.h"
#include "device_ops.h"
#include "server_cmd_rule.h"
#include "server_dev.h"

extern "C" {

int server_cmd_device_delete(int id)
{
    // The device goes first: once the registry no longer holds it, no rule
    // change can name it again, and the rules are cleaned after it.
    if (dev_srv_device_delete(id) != 0) {
        dev_log_err(LOG_CODE_ERROR, "delete device %d failed", id);
        return -1;
    }
    int rc = 0;
    char msg[512] = "";
    if (server_cmd_rules_drop_device(id, msg, sizeof(msg)) != 0) {
        dev_log_err(LOG_CODE_ERROR, "device %d deleted, but rules still name it (%s): remove it from them", id, msg);
        rc = -1;
    }
    if (server_write_finger_info_to_disk() != 0) {
        dev_log_err(LOG_CODE_ERROR, "device %d deleted, but the online record file was not rewritten", id);
        rc = -1;
    }
    dev_log_info(LOG_CODE_INFO, "device %d deleted", id);
    return rc;
}

} // extern "C"

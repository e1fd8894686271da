// Operations on the controller's devices. Each runs one read-change-write
// cycle of the device files (dev_device_ini.h) and then rebuilds the
// registry (server_dev.h) from what was written.
#ifndef VR_DEVICE_OPS_H
#define VR_DEVICE_OPS_H

#include "dev_device_rec.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads the list and the key files under the device lock into a fresh
// image and copies it into target, or into the process-wide list when
// target is null. On failure *line (when given) gets the reader's result:
// the failing line, or -1 when the list cannot be opened.
int dev_srv_load_client_from_db(int *line, st_srv_client_list *target);
// Under one hold of the device lock: reads the list into the process-wide
// list and rebuilds the registry from it, so no add or delete can slip in
// between. 0, or -1 with *line as for dev_srv_load_client_from_db.
int dev_srv_reload_client_table(int *line);

// Adds a device: registration (fingerprint and key given) or pre-creation
// by the administrator (no fingerprint: waits in state 2 with a drawn
// code, group 0). A code claims a device as server_dev_code_matches says;
// a claimed device keeps its own code and group, a device that registers
// again keeps its group and takes the new name as text. A key must load as a public key on the SM2 curve; it is stored
// as the key file reader gives it back (last line ended by '\n', at most
// DEV_DEVICE_KEY_MAX characters with it). The whole read-change-write runs under one hold of the device
// lock. On -1 msg holds the reason (at most msg_size - 2 bytes, never a
// cut character). rec_out (optional) receives the device's record.
int dev_srv_device_add_new(char *msg, int msg_size, const char *finger, int key_len, const char *key,
                           const char *name, const char *code, st_srv_client_rec *rec_out);
// Pre-creation by the operator: a device waiting in state 2 with a drawn
// ten-character code, in group (0..128). As dev_srv_device_add_new.
int dev_srv_device_precreate(char *msg, int msg_size, int group, st_srv_client_rec *rec_out);
// Sets the group (0..128) of device id (1..2999); 0 also when it already
// had that group, -1 when the slot holds no device. Only the operator
// changes a group: registration keeps it.
int dev_srv_device_set_group(int id, int group);
// 1 when code claims a device a registrant with finger may take: a device
// waiting for registration, or the device of that fingerprint; else 0.
// Nothing changes. The code rule is server_dev_code_matches.
int dev_srv_device_code_ok(const char *finger, const char *code);
// Deletes device id (1..2999) and its key file; 0 also when the slot was
// not in use.
int dev_srv_device_delete(int id);
// Sets the state (0..2) of device id (1..2999); 0 also when it already
// had that state, -1 when the slot holds no device.
int dev_srv_device_update_state(int id, int state);


#ifdef __cplusplus
}
#endif

#endif

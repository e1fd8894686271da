// The controller's device operations that reach beyond the device files.
#ifndef VR_SERVER_CMD_DEVICE_H
#define VR_SERVER_CMD_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

// Deletes device id (1..2999) with every right it had: its slot and key
// file, its online record (also on disk) and its id in every rule's device
// lists, so a device that takes the id later inherits nothing. 0, or -1
// (logged) when the device could not be deleted or a rule still names it.
int server_cmd_device_delete(int id);

#ifdef __cplusplus
}
#endif

#endif

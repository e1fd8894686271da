// The controller's device files: the device list "om_devices.ini" (one
// section per device) and the key file <id>.ini of every device (its
// fingerprint and public key), their reader and writer, and the three
// operations that change them: add, delete and state change.
#ifndef VR_DEV_DEVICE_INI_H
#define VR_DEV_DEVICE_INI_H

#include "dev_device_rec.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_DEVICE_ID_MAX 2999   // ids 1..2999
#define DEV_DEVICE_KEY_MAX 511   // public key text; its field keeps a terminator
#define DEV_DEVICE_SPACED_MAX 1023 // key text with a blank after every line end
#define DEV_DEVICE_CODE_LEN 4    // a device's own registration code

// Images: a zero-filled array of DEV_SRV_MAX_CLIENTS records. 0 or -1.
int ini_get_tmp_cli_buf(st_srv_client_list *image);
void ini_free_tmp_cli_buf(st_srv_client_list *image);
// Copies count and all records of image into list and stamps its load time.
void int_cp_tmp_cli_buf(st_srv_client_list *list, const st_srv_client_list *image);

// Reads <root>/device/<id>.ini into rec (fingerprint, key text appended,
// key length set from the text). A missing file counts as success.
int key_ini_read(uint32_t id, st_srv_client_rec *rec);

// Reads the list and the key files under the device lock into a fresh
// image and copies it into target, or into the process-wide list when
// target is null. On failure *line (when given) gets the reader's result:
// the failing line, or -1 when the list cannot be opened.
int dev_srv_load_client_from_db(int *line, st_srv_client_list *target);
// Writes the list and the key files under the device lock. Every file is
// replaced whole; the key files of deleted devices go in the same write.
// A value that would change the file's structure or not read back as it
// is (a control character, blanks at either end, " ;", a fingerprint that
// is not 32 hexadecimal characters, key text whose last line lacks its
// '\n', a state outside 0..2) refuses the whole write. 0 or -1.
int dev_srv_write_client_to_db(const st_srv_client_list *image);
// Under one hold of the device lock: reads the list into the process-wide
// list and rebuilds the registry from it, so no add or delete can slip in
// between. 0, or -1 with *line as for dev_srv_load_client_from_db.
int dev_srv_reload_client_table(int *line);

// Adds a device: registration (fingerprint and key given) or pre-creation
// by the administrator (no fingerprint: waits in state 2 with a drawn
// code). A key must load as a public key on the SM2 curve; it is stored
// as the key file reader gives it back (last line ended by '\n', at most
// DEV_DEVICE_KEY_MAX characters with it). The whole read-change-write runs under one hold of the device
// lock. On -1 msg holds the reason (at most msg_size - 2 bytes, never a
// cut character). rec_out (optional) receives the device's record.
int dev_srv_device_add_new(char *msg, int msg_size, const char *finger, int key_len, const char *key,
                           const char *name, const char *code, st_srv_client_rec *rec_out);
// Deletes device id (1..2999) and its key file; 0 also when the slot was
// not in use.
int dev_srv_device_delete(int id);
// Sets the state (0..2) of device id (1..2999); 0 also when it already
// had that state, -1 when the slot holds no device.
int dev_srv_device_update_state(int id, int state);

// The key text as it is stored: a blank after every '\n'. Returns the
// length written, or -1 when out (terminator included) is too small or
// the result would exceed DEV_DEVICE_SPACED_MAX characters.
int insert_space_after_newline(const char *text, char *out, int out_size);
// Removes a key file when it exists. 0 or -1.
int srv_del_client_key_file(const char *path);

// Text forms of both files, for the writer and for checks on prepared
// text. The list parser reads no key files and logs nothing; results as
// the file readers. Its image comes zero-filled or from an earlier parse
// (only records marked used are cleared).
int dev_srv_parse_client_text(const char *text, st_srv_client_list *image);
int dev_srv_parse_key_text(const char *text, st_srv_client_rec *rec);
// The file texts, malloc'd (free them), or null when a value is refused.
char *dev_srv_client_list_to_text(const st_srv_client_list *image, size_t *len);
char *dev_srv_key_file_to_text(const st_srv_client_rec *rec, size_t *len);

#ifdef __cplusplus
}
#endif

#endif

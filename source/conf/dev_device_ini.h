// The controller's device files: the device list "om_devices.ini" (one
// section per device) and the key file <id>.ini of every device (its
// fingerprint and public key), their reader and writer, and the locked
// read-change-write cycle of both (the operations are in device_ops.h).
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
#define DEV_DEVICE_CODE_LEN 4    // a device code of an earlier build
#define DEV_DEVICE_CODE_MAX 10   // a device code drawn now
#define DEV_DEVICE_GROUP_MAX 128 // groups 1..128; 0 none

// The group an "@N" in a device name gave under earlier builds: no '@' is
// group 0; otherwise the text after the first '@' must start with a number
// 1..128. The list takes it once for a device whose section has no group
// key; from then on the group is the operator's. 0 or -1 (no such group).
int dev_device_name_group(const char *name, int *group);

// Images: a zero-filled array of DEV_SRV_MAX_CLIENTS records. 0 or -1.
int ini_get_tmp_cli_buf(st_srv_client_list *image);
void ini_free_tmp_cli_buf(st_srv_client_list *image);
// Copies count and all records of image into list and stamps its load time.
void int_cp_tmp_cli_buf(st_srv_client_list *list, const st_srv_client_list *image);

// Reads <root>/device/<id>.ini into rec (fingerprint, key text appended,
// key length set from the text). A missing file counts as success.
int key_ini_read(uint32_t id, st_srv_client_rec *rec);

// Writes the list and the key files under the device lock. Every file is
// replaced whole; the key files of deleted devices go in the same write.
// A value that would change the file's structure or not read back as it
// is (a control character, blanks at either end, " ;", a fingerprint that
// is not 32 hexadecimal characters, key text whose last line lacks its
// '\n', a state outside 0..2) refuses the whole write. 0 or -1.
int dev_srv_write_client_to_db(const st_srv_client_list *image);

// One read-change-write cycle of both files under one hold of the device
// lock: the files are read into a fresh image and handed to change, which
// returns 1 to write the image back, 0 to leave the files, -1 to fail;
// after a write, written (may be null) sees the image, still under the
// lock. 0; -1 change failed; -2 no memory; -3 the files did not load
// (*line, when given, gets the reader's result: the failing line, or -1
// when the list cannot be opened); -4 the write failed.
typedef int (*dev_device_change_fn)(st_srv_client_list *image, void *ctx);
typedef int (*dev_device_written_fn)(const st_srv_client_list *image, void *ctx);
int dev_srv_device_cycle(dev_device_change_fn change, dev_device_written_fn written, void *ctx, int *line);

// PEM text as the key file reader gives it back: lines of printable ASCII
// without blanks at either end, each ended by '\n', at most
// DEV_DEVICE_KEY_MAX characters in all. 1 or 0.
int dev_srv_key_text_ok(const char *text, size_t len);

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

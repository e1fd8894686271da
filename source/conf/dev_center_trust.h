// The controller keys an agent trusts: "center/om_center_trust.ini", one
// section per center slot of om_server.ini (same number), beside it so
// that readers of om_server.ini of the first version still read that
// file. A slot with a record has spoken the second protocol version: its
// exchanges must come in version 2, signed by that key.
//
//   [1]
//   key=04...          the controller's public point, 130 hexadecimal characters
//   source=given       its fingerprint was given to center reg (or: first-use)
//
// The file is written whole under the server lock; a slot's record goes
// with its center (dev_cli_del_center_v2).
#ifndef VR_DEV_CENTER_TRUST_H
#define VR_DEV_CENTER_TRUST_H

#include "dev_center_rec.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_TRUST_FILE_NAME "om_center_trust.ini"
#define DEV_TRUST_POINT_LEN 65

typedef struct st_center_trust {
    int32_t used;                       // 1 when the slot has a record
    int32_t given;                      // 1: checked against a fingerprint the operator gave
    uint8_t point[DEV_TRUST_POINT_LEN]; // 0x04, X, Y
} st_center_trust;

// The whole table (DEV_MAX_CENTERS entries, slot 0 unused) from a text:
// 0, or the line of the first error (a key that is not a point of the
// curve's form, an unknown name or section). Fills table from scratch.
int dev_center_trust_parse_text(const char *text, st_center_trust *table);
// The record of a slot 1..63: 0 and *out (used 0 when it has none), or -1
// when the file exists and does not load (logged).
int dev_center_trust_get(int slot, st_center_trust *out);
// Sets a slot's record (replacing one it had). 0 or -1.
int dev_center_trust_set(int slot, const uint8_t point[DEV_TRUST_POINT_LEN], int given);
// Drops a slot's record; 0 also when it had none.
int dev_center_trust_del(int slot);
// The file's path.
const char *dev_center_trust_path(void);

#ifdef __cplusplus
}
#endif

#endif

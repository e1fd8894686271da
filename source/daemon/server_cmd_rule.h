// The controller's rule operations behind the console's rule commands:
// listing as aligned text or JSON, editing a section, one entry of a
// section's device list, and the global action. Every change is one
// read-change-write of om_rules.ini under the rule lock, followed by a
// reload of the rule engine.
#ifndef VR_SERVER_CMD_RULE_H
#define VR_SERVER_CMD_RULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RULE_CMD_ADD 1
#define RULE_CMD_UPDATE 2
#define RULE_CMD_DELETE 3

#define RULE_LIST_WHITE 1
#define RULE_LIST_BLACK 2
#define RULE_DEV_OP_ADD 1
#define RULE_DEV_OP_DEL 2

#define RULE_SHOW_MAX 128        // sections per listing
#define RULE_SHOW_RESERVE 4095   // a text listing stops once no more is free

// Lists up to count sections in use from section first (a first outside
// 1..4999 means 1; count 0 means 1, more than 128 means 128). *len is the
// capacity of out on entry and the text's length on return; the text is
// terminated and stops before a section that would not fit. On failure
// out holds the reason. 0 or -1.
int server_cmd_rule_print_info(int first, int count, int json, char *out, size_t *len);
// The same listing as one JSON object; sections that would not fit are
// left out. 0 or -1.
int server_cmd_rule_printf_info_by_json(int first, int count, char *out, size_t *len);

// Adds (op 1), updates (2) or deletes (3) section id. A list text may be
// null (unchanged), "del" (cleared) or a list in the rule file's syntax;
// a device list may name "all", groups and registered or waiting devices
// (ids 1..2999) only. Add without an id takes the lowest free section. On success 0 and the
// section in *id_out (0 for the delete of a section not in use); on
// failure -1 and the reason in msg (cut to cap). The file is left as it
// was on every failure before the write.
int server_cmd_rule_add_new(int op, int id, int *id_out, const char *protocol, const char *port,
                            const char *white_dev, const char *black_dev, const char *white_ip,
                            const char *black_ip, const char *remark, char *msg, size_t cap);
// Adds (op 1) or removes (op 2) entry (-1, a device id, 10000 + group) in
// the permitted (list 1) or denied (list 2) devices of section id. An add
// takes only a group or the id of a registered or waiting device
// (1..2999); a removal takes any entry the list holds.
int server_cmd_rules_update_dev(int id, int list, int op, int entry, char *msg, size_t cap);
// Removes a deleted device's id from the device lists of every section in
// one read-change-write of the rule file (logged with the sections
// changed), then reloads the engine. 0 (also when no section named it), or
// -1 with the reason in msg.
int server_cmd_rules_drop_device(int dev_id, char *msg, size_t cap);
// Sets the global action: 0 permit, 1 deny.
int server_cmd_global_action(int action, char *msg, size_t cap);

#ifdef __cplusplus
}
#endif

#endif

// Request library of the management plane: one exchange per request (a
// fresh socket, one datagram out, one reply in) and one function per
// command. The daemon is reached through its local socket, or by UDP when
// an address was given; either endpoint is used only when it is root's
// alone, and on the local socket only answers the kernel says root sent
// are taken. Functions return 0 for success and -1 for failure; a reply's
// non-zero result word is a failure too, unless a function returns the
// daemon's result itself (its comment says so). mng_last_error tells why
// the last exchange failed.
#ifndef VR_MNG_LIB_H
#define VR_MNG_LIB_H

#include "dev_center_rec.h"
#include "mng_proto.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MNG_WAIT_SHORT_MS 200   // quick codes (the flow lookup)
#define MNG_WAIT_LONG_MS 10000  // most codes: a live daemon under load may be slow; a dead one is refused at once
#define MNG_WAIT_SLOW_MS 30000  // codes that run an exchange with a center

#define MNG_NOT_STARTED_TEXT "Voderiv ZUZ or RAZ has not started yet."

// Why the last exchange failed.
#define MNG_ERR_NONE 0        // the daemon answered
#define MNG_ERR_NOT_RUNNING 1 // nothing serves the endpoint
#define MNG_ERR_BUSY 2        // no answer in time
#define MNG_ERR_UNTRUSTED 3   // the endpoint is not root's alone
#define MNG_ERR_ACCESS 4      // this user may not reach the endpoint
#define MNG_ERR_REFUSED 5     // the daemon answered with status 0xFFFF
#define MNG_ERR_REPLY 6       // the answer does not fit the request
#define MNG_ERR_LOCAL 7       // the request could not be made or sent
#define MNG_ERR_TOO_LONG 8    // a text does not fit its field (texts are never cut)
#define MNG_ERR_SALT 9        // the daemon refused the request header: another mng_salt
int mng_last_error(void);
// Forgets the last error (a later lookup must not speak for an earlier
// request).
void mng_clear_error(void);
// The reason of an MNG_ERR_* in words.
const char *mng_error_text(int err);

// Endpoint: an empty address means the local socket; otherwise UDP to the
// address and port (0 means 22929).
void mng_set_remote_addr(const char *addr, uint16_t port);
// Test seams: a UDP endpoint that stands for the default (a null address
// restores the local socket), the local socket's path (null: the
// installation's, mng_unix_path) and the time limits (0 restores a default).
void mng_set_default_remote(const char *addr, uint16_t port);
void mng_set_unix_path(const char *path);
void mng_set_wait_limits(int short_ms, int long_ms);
void mng_set_slow_wait(int ms);
// How long the console waits for the answer to a request of this code.
int mng_code_wait_ms(uint32_t code);

int udp_init(int *fd);
void udp_release(int fd);

// One exchange: seals the caller's header (random bytes, checksum), sends
// request_len bytes to the endpoint and waits for the datagram from that
// endpoint that echoes the header (the code's wait: short, long or slow).
// The body is taken by the request's code (mng_reply_accept) into out.
int cmd_snd(void *request, int request_len, void *out, int out_cap, int *out_len);

int cmd_get_log(int ring, int code_filter, int skip, void *out, int out_cap, int *out_len);
int mng_get_err_log(int skip, void *out, int cap, int *len);
int mng_get_info_log(int skip, void *out, int cap, int *len);
int mng_get_in_acl(int skip, void *out, int cap, int *len);
int mng_get_out_acl(int skip, void *out, int cap, int *len);
int mng_get_hashmap_log(int skip, void *out, int cap, int *len);
int mng_save_err_log(const char *path, uint32_t *count);
int mng_save_acl_in_log(const char *path, uint32_t *count);

// Buffers of 128, 64, 64 and 512 bytes (each may be null).
int mng_sys_version_get(char *version, char *uuid, char *finger, char *pubkey);
int mng_check_voderiv_state(void);
int mng_center_connect(int slot);
// The same with the daemon's reason of a failure in message (empty when
// the exchange itself failed: see mng_last_error).
int mng_center_connect_msg(int slot, char *message, size_t cap);
int mng_center_get_stats(st_dev_center_tbl *out);
int mng_center_del(int slot);
int mng_center_update(int slot, const char *host, int port);
// Returns the daemon's result (-1 with "服务请求超时" in message when the
// exchange fails); message gets at most msg_cap - 1 characters.
int mng_center_register(const char *auth_code, const char *device_name, const char *host, uint16_t port,
                        char *message, size_t msg_cap, int *slot);
// The same with the controller key's fingerprint the operator gave (null
// or empty: none, the key is trusted on first use): code 32.
int mng_center_register_key(const char *auth_code, const char *device_name, const char *host, uint16_t port,
                            const char *key_finger, char *message, size_t msg_cap, int *slot);
int mng_register_get_info(st_mng_reg_info *out);
int mng_register_set_auth_code(const char *code, int interval);
// *cap_len: capacity of out in, body length out.
int mng_device_get_info(void *out, int *cap_len, int max, int start, int key_type, const char *key);
int mng_device_get_all_summary(void *out, int *cap_len);
int mng_device_del_by_id(int id);
int mng_device_update_state(int id, int state);
// *id is 0 on failure; uid gets the unique code (8 bytes, terminated);
// message the daemon's text when message_cap is at least 128.
int mng_device_add_only(int *id, char *uid, char *message, size_t message_cap);
// Code 34: a device waiting for registration in group (0..128). *id is 0
// on failure; uid (16 bytes) gets its code terminated, *group_out its
// group; message the daemon's text when message_cap is at least 128. A
// daemon of an earlier build refuses the code (mng_last_error
// MNG_ERR_REFUSED).
int mng_device_add_in_group(int group, int *id, char *uid, int *group_out, char *message, size_t message_cap);
// Code 35: the operator's group (0..128) of device id. 0 or -1.
int mng_device_set_group(int id, int group);
int mng_server_get_info(st_mng_server_info *out);
// Returns the daemon's result; "ipc error" when the exchange fails.
int mng_server_reload(char *message, size_t cap);
int mng_server_register_set_state(int state);
int mng_server_update_ini_info(uint16_t a, uint16_t b, const char *name);
// Returns the daemon's result (-1 when the exchange fails); the listing
// text follows in out, terminated, cut to cap - 1 characters.
int mng_rule_show_info(int rule_id, int page, int json, char *out, size_t cap);
int mng_rules_update_dev(int rule_id, int list, int op, int device_id, char *message, size_t cap);
// -1 without sending when the request would exceed 10240 bytes.
int mng_rules_add_new(int op, int rule_id, int *new_id, const char *protocol, const char *port,
                      const char *white_dev, const char *black_dev, const char *white_ip, const char *black_ip,
                      const char *remark, char *message, size_t cap);
// Returns the daemon's result; "ipc err" when the exchange fails.
int mng_rule_global_act(int action, char *message, size_t cap);
// Addresses of one family: IPv4 asks with code 30, IPv6 with code 31 (a
// daemon too old for 31 refuses it: -1).
int mng_sys_hash_find(const char *remote_ip, const char *local_ip, uint16_t remote_port, uint16_t local_port,
                      uint8_t proto, int *result);
int mng_sys_qv_quit(void);
// Code 31: the daemon's status record.
int mng_status_get(st_mng_status *out);

#ifdef __cplusplus
}
#endif

#endif

// Registration client: joins a center with an authorisation code (first
// exchange with the machine code, then the device's identity and host
// description encrypted under a fresh transfer key), records the center in
// the main configuration file and brings it online.
#ifndef VR_DEV_REGISTER_H
#define VR_DEV_REGISTER_H

#include "dev_cli_tcp.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_REG_ERR_REFUSED 1 // the center refused; its text is the message

// Builds the registration data for code from the system information record
// into buf (cap bytes). Its length, or -1.
int get_request_pack(const char *auth_code, uint8_t *buf, size_t cap);

// Registers at host (IPv4 text or domain) and port with code under name.
// On success 0 and the center's index in *index_out; otherwise -1 and the
// reason in message (at least 128 bytes, as it is: the console translates
// it): "解析地址错误.", "给防火墙发送消息失败",
// "无法链接到服务器", the center's own refusal text, or empty.
int dev_register_task(const char *auth_code, const char *dev_name, const char *host, int port, char *message,
                      int *index_out);
// The same; key_finger (64 hexadecimal characters, ':' between pairs
// allowed; null or empty for none) is the controller key's fingerprint
// the operator read off the controller: then only a controller of the
// second version proving that key is registered with, and the code goes
// to nobody else. Without it the key shown is trusted on first use.
// The key is kept for the center (center/om_center_trust.ini).
int dev_register_task_key(const char *auth_code, const char *dev_name, const char *host, int port,
                          const char *key_finger, char *message, int *index_out);
// Task body of a registration (run by task_run).
void *client_register_tcp_task(st_task_arg *arg);
// The module's connection instance (limits can be set on it).
st_cli_tcp *dev_register_conn(void);
// Test seam: the source of the machine code (null restores
// auth_gen_machine_code).
void dev_register_set_machine_code_source(int (*source)(char *text_out, int capacity));

#ifdef __cplusplus
}
#endif

#endif

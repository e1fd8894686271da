// Registration client: joins a center with an authorisation code (first
// exchange with the machine code, then the device's identity and host
// description encrypted under a fresh transfer key), records the center in
// the main configuration file and brings it online.
#ifndef VR_DEV_REGISTER_H
#define VR_DEV_REGISTER_H

#include "dev_cli_tcp.h"
#include "dev_online_info.h"
#include "dev_version_info.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define REG_FIRST_REQ_LEN 116
#define REG_FIRST_REPLY_LEN 552
#define REG_RESPONSE_LEN 306
#define REG_MARKER 0x2A3B4C5Du
#define REG_PACK_BUF_SIZE 20480
#define REG_PUB_KEY_MAX 512
#define REG_TEXT_LEN 127
#define CLI_REG_ERR_REFUSED 1 // the center refused; its text is the message

#pragma pack(push, 1)
// Registration data (plaintext of the second request); the device's public
// key text follows it.
typedef struct st_reg_pack {
    uint32_t zero0;
    char dev_name[64];
    char domain[64];
    char finger[32];
    char auth_code[16];
    char second_name[16];
    st_dev_version_info version;
    uint8_t zero1[32];
    st_dev_online_info online;
    uint8_t zero2[4096];
    uint8_t md5[16];
    uint32_t pub_key_len;
} st_reg_pack;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_reg_pack) == 16342, "registration data layout");
static_assert(offsetof(st_reg_pack, dev_name) == 4, "registration data layout");
static_assert(offsetof(st_reg_pack, domain) == 68, "registration data layout");
static_assert(offsetof(st_reg_pack, finger) == 132, "registration data layout");
static_assert(offsetof(st_reg_pack, auth_code) == 164, "registration data layout");
static_assert(offsetof(st_reg_pack, second_name) == 180, "registration data layout");
static_assert(offsetof(st_reg_pack, version) == 196, "registration data layout");
static_assert(offsetof(st_reg_pack, online) == 280, "registration data layout");
static_assert(offsetof(st_reg_pack, zero2) == 12226, "registration data layout");
static_assert(offsetof(st_reg_pack, md5) == 16322, "registration data layout");
static_assert(offsetof(st_reg_pack, pub_key_len) == 16338, "registration data layout");
#endif

// The center's first answer (sub-code 1).
typedef struct st_reg_first_reply {
    uint8_t challenge[16];
    uint32_t pub_key_len; // 1..512
    char pub_key[REG_PUB_KEY_MAX + 1];
} st_reg_first_reply;

// The center's decision (sub-code 2; also a refusal of the first request).
typedef struct st_reg_response {
    int32_t result; // 1 accepted
    char text[REG_TEXT_LEN + 1];
    uint16_t cmd_port;
    char name[REG_TEXT_LEN + 1];
} st_reg_response;

// Parsers of the answers (whole messages, header included). 0 or -1.
int reg_parse_first_reply(const void *msg, size_t len, st_reg_first_reply *out);
int reg_parse_response(const void *msg, size_t len, st_reg_response *out);

// Builds the registration data for code from the system information record
// into buf (cap bytes). Its length, or -1.
int get_request_pack(const char *auth_code, uint8_t *buf, size_t cap);

// Registers at host (IPv4 text or domain) and port with code under name.
// On success 0 and the center's index in *index_out; otherwise -1 and the
// reason in message (at least 128 bytes): "解析地址错误.", "给防火墙发送消息失败",
// "无法链接到服务器", the center's own refusal text, or empty.
int dev_register_task(const char *auth_code, const char *dev_name, const char *host, int port, char *message,
                      int *index_out);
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

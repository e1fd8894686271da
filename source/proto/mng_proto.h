// Management datagrams between the console and the daemon: one UDP request,
// one UDP reply. The 16-byte header with its salted checksum, the command
// codes, every request and reply body, and the records the replies carry,
// with their builders and bounded parsers side by side. Integers are
// little-endian (the hosts' own order); text fields are NUL-terminated and
// NUL-padded to their width.
#ifndef VR_MNG_PROTO_H
#define VR_MNG_PROTO_H

#include "dev_log.h"
#include "filter_stat_rec.h"
#include "proc_state.h"
#include "task_cfg.h"
#include "wire.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MNG_DEFAULT_ADDR "127.0.0.1"
#define MNG_DEFAULT_PORT 22929
// The local endpoint: a datagram socket in a directory only root may enter.
#define MNG_UNIX_DIR "/run/voderiv"
#define MNG_UNIX_NAME "mng.sock"
#define MNG_HDR_LEN 16
#define MNG_STATUS_OK 0
#define MNG_STATUS_FAIL 0xFFFF
#define MNG_BUF_SIZE 1048576  // receive and reply buffers
#define MNG_UDP_MAX 65507     // largest UDP payload over IPv4: every reply fits it
#define MNG_RULE_EDIT_MAX 10240 // whole code 23 request

// Command codes; 0, 4, 15, 26, 28 and everything above 35 are unassigned.
// Code 31 came later: a daemon that does not know it answers 0xFFFF, so a
// console tells an older daemon by that answer.
#define MNG_LOG_READ 1
#define MNG_SYS_VERSION 2
#define MNG_CHECK_STATE 3
#define MNG_LOG_SAVE 5
#define MNG_CENTER_CONNECT 6
#define MNG_CENTER_STAT 7
#define MNG_CENTER_DEL 8
#define MNG_CENTER_UPDATE 9
#define MNG_CENTER_REG 10
#define MNG_REGISTER_INFO 11
#define MNG_REGISTER_AUTH_CODE 12
#define MNG_DEVICE_LIST 13
#define MNG_DEVICE_DEL 14
#define MNG_DEVICE_STATE 16
#define MNG_SERVER_INFO 17
#define MNG_DEVICE_ADD 18
#define MNG_SERVER_RELOAD 19
#define MNG_REGISTER_STATE 20
#define MNG_RULE_SHOW 21
#define MNG_RULE_DEVICE 22
#define MNG_RULE_EDIT 23
#define MNG_RULE_GLOBAL 24
#define MNG_DEVICE_SUMMARY 25
#define MNG_SERVER_NAME 27
#define MNG_SYS_QUIT 29
#define MNG_HASH_FIND 30
#define MNG_HASH_FIND6 31 // code 30 for an IPv6 flow
// Code 10 with the controller key's fingerprint the operator gave (a
// daemon of an earlier build refuses the unknown code).
#define MNG_CENTER_REG_KEY 32
#define MNG_STATUS 33     // the daemon's state at a glance (st_mng_status)
// Code 18 with the group of the new device; its reply carries the whole
// ten-character code, which code 18's field cannot (a daemon of this build
// refuses code 18 with a message; one of an earlier build refuses code 34).
#define MNG_DEVICE_ADD_GROUP 34
#define MNG_DEVICE_GROUP 35 // the operator sets a device's group
#define MNG_CODE_MAX 35

// Status of a reply whose request header did not verify (another
// mng_salt): a console of the first kind takes it as any refusal.
#define MNG_STATUS_BAD_HDR 0xFFFE

// Key types of code 13.
#define MNG_KEY_NONE 0
#define MNG_KEY_NAME 1
#define MNG_KEY_UID 2
#define MNG_KEY_FINGER 3

// Code 23 counted strings, in wire order.
#define MNG_RULE_STR_PROTOCOL 0
#define MNG_RULE_STR_PORT 1
#define MNG_RULE_STR_WHITE_DEV 2
#define MNG_RULE_STR_BLACK_DEV 3
#define MNG_RULE_STR_WHITE_IP 4
#define MNG_RULE_STR_BLACK_IP 5
#define MNG_RULE_STR_REMARK 6
#define MNG_RULE_STR_COUNT 7

#pragma pack(push, 1)

typedef struct st_mng_hdr {
    uint8_t rnd[2];   // fresh random bytes per request
    uint16_t status;  // 0 in a request; MNG_STATUS_OK / MNG_STATUS_FAIL in a reply
    uint32_t code;
    uint32_t zero;
    uint32_t hash;    // MurmurHash3 x86-32 of the header with the salt here
} st_mng_hdr;

// Request bodies.
typedef struct st_mng_log_read_req { int32_t ring; int32_t code_filter; int32_t skip; } st_mng_log_read_req;
typedef struct st_mng_log_save_req { int32_t ring; char path[256]; } st_mng_log_save_req;
// One signed word: codes 6, 8 (slot), 14 (device id), 20 (state), 24 (action).
typedef struct st_mng_word_req { int32_t value; } st_mng_word_req;
typedef struct st_mng_center_update_req { int32_t slot; int32_t port; char host[128]; } st_mng_center_update_req;
typedef struct st_mng_center_reg_req {
    char auth_code[16];
    char host[128];
    char dev_name[32];
    uint16_t port;
} st_mng_center_reg_req;
typedef struct st_mng_center_reg_key_req {
    st_mng_center_reg_req reg;
    char key_finger[96]; // 64 hexadecimal characters, ':' between pairs allowed; terminated
} st_mng_center_reg_key_req;
typedef struct st_mng_auth_code_req { char code[16]; int32_t interval; } st_mng_auth_code_req;
typedef struct st_mng_dev_list_req {
    int32_t max_count;
    int32_t start_id;  // the exact id when max_count is 1
    int32_t key_type;  // MNG_KEY_*
    char key[64];
} st_mng_dev_list_req;
typedef struct st_mng_dev_state_req { int32_t dev_id; int32_t state; } st_mng_dev_state_req;
typedef struct st_mng_dev_add_group_req { int32_t group; } st_mng_dev_add_group_req;
typedef struct st_mng_dev_group_req { int32_t dev_id; int32_t group; } st_mng_dev_group_req;
typedef struct st_mng_rule_show_req { int32_t json; int32_t rule_id; int32_t page; } st_mng_rule_show_req;
typedef struct st_mng_rule_dev_req { int32_t rule_id; int32_t list; int32_t op; int32_t dev_id; } st_mng_rule_dev_req;
// Followed by the seven counted strings (u32 n including the NUL, n bytes).
typedef struct st_mng_rule_edit_req { int32_t op; int32_t rule_id; } st_mng_rule_edit_req;
typedef struct st_mng_server_name_req { char name[64]; uint16_t a; uint16_t b; } st_mng_server_name_req;
typedef struct st_mng_hash_find_req {
    uint32_t remote_ip;
    uint16_t remote_port;
    uint32_t local_ip;
    uint16_t local_port;
    uint8_t proto;
} st_mng_hash_find_req;
// Addresses in network order (16 bytes each), ports as in code 30.
typedef struct st_mng_hash_find6_req {
    uint8_t remote_ip[16];
    uint16_t remote_port;
    uint8_t local_ip[16];
    uint16_t local_port;
    uint8_t proto;
} st_mng_hash_find6_req;

// Reply bodies.
typedef struct st_mng_version_rsp {
    char version[128];
    char uuid[64];
    char finger[64];
    char pubkey[512];
} st_mng_version_rsp;
// Result word alone: codes 8, 9, 14, 16, 20, 30.
typedef struct st_mng_result_rsp { int32_t result; } st_mng_result_rsp;
typedef struct st_mng_center_reg_rsp { int32_t result; int32_t slot; char msg[256]; } st_mng_center_reg_rsp;
// Code 6: the outcome and, on failure, its reason (within the 256 bytes
// a console of the first kind takes).
typedef struct st_mng_center_connect_rsp { int32_t result; char msg[128]; } st_mng_center_connect_rsp;
typedef struct st_mng_auth_code_rsp { int32_t result; uint8_t unused[256]; } st_mng_auth_code_rsp;
// Followed by n device view records of 104 bytes.
typedef struct st_mng_dev_list_rsp { int32_t total; char auth_code[8]; } st_mng_dev_list_rsp;
typedef struct st_mng_dev_add_rsp { int32_t dev_id; char uid[8]; char msg[128]; } st_mng_dev_add_rsp;
// Code 34: id 0 and the reason in msg when refused.
typedef struct st_mng_dev_add_group_rsp {
    int32_t dev_id;
    char uid[16];
    int32_t group;
    char msg[128];
} st_mng_dev_add_group_rsp;
// Result and message: codes 19, 22, 24.
typedef struct st_mng_result_msg_rsp { int32_t result; char msg[512]; } st_mng_result_msg_rsp;
typedef struct st_mng_rule_edit_rsp { int32_t result; int32_t rule_id; char msg[512]; } st_mng_rule_edit_rsp;

// Registration service block (code 11): the controller fills it from its
// registration task record.
typedef struct st_mng_reg_info {
    // Registration attempts refused before their code matched since the
    // start, and the sources held back for them now, in what were 8
    // reserved bytes (a daemon of an earlier build sends zeros).
    uint32_t reg_failed;
    uint32_t reg_waiting;
    uint32_t start_time;         // of the registration service
    int32_t countdown;
    char auth_code[16];
    uint8_t task[TASK_CFG_SIZE]; // the registration record's fields at their record offsets; no addresses
} st_mng_reg_info;

// Server information record (code 17).
#define MNG_SRV_INFO_VALID 0x01
#define MNG_SRV_INFO_STATE_SHIFT 1
#define MNG_SRV_INFO_STATE_MASK 0x1E
#define MNG_SRV_INFO_QUEUE 0x20 // the packet queues' counts below were read
#define MNG_SRV_INFO_PROCS DEV_PROC_STATE_COUNT // 32
// Counts of what the controller's channels refused since its start, then
// of the packets its queues dropped since they were bound, in what were
// 48 reserved bytes at offset 172 and 4 at offset 284 (a console of
// another build ignores them; a daemon of another build sends zeros and
// leaves MNG_SRV_INFO_QUEUE clear).
#define MNG_SRV_REFUSED_SLOTS 10
#define MNG_REFUSED_CONN_SERVICE 0 // connections over a service's limit or the descriptor budget
#define MNG_REFUSED_CONN_SOURCE 1  // connections over the limit of one address
#define MNG_REFUSED_DEADLINE 2     // connections past their time (message or authentication)
#define MNG_REFUSED_OVERSIZE 3     // headers announcing more than the service accepts
#define MNG_REFUSED_FRAMING 4      // other framing errors
#define MNG_REFUSED_REG_FIRST 5    // registration first exchanges over their rate
#define MNG_REFUSED_REG_DATA 6     // registration second requests over their rate
#define MNG_REFUSED_AUTH 7         // authentications over their rate
#define MNG_REFUSED_CHALLENGE 8    // challenges over a device's window from one address
#define MNG_REFUSED_MNG 9          // management requests refused
#define MNG_REFUSED_COUNT 10       // slots in use
typedef struct st_mng_server_info {
    uint16_t ctl_port;
    uint16_t reg_port;
    uint32_t start_time;
    uint8_t flags;            // bit 0 valid, bits 1..4 registration state
    uint8_t reserved1[3];
    char reg_state_text[16];
    char auth_code[8];
    int32_t left_time;
    int32_t interval;
    char name[128];
    uint32_t refused[MNG_SRV_REFUSED_SLOTS]; // what the channels refused, MNG_REFUSED_*
    uint32_t queue_dropped;      // kernel: a queue held its maximum of packets
    uint32_t queue_user_dropped; // kernel: the queue socket's receive buffer was full
    st_filter_stat yesterday;
    st_filter_stat today;
    uint32_t queue_enobufs;      // reads that found the queue socket overflowed
    st_pro_state_info procs[MNG_SRV_INFO_PROCS];
} st_mng_server_info;

// Daemon status (code 33).
#define MNG_STATUS_REC_VERSION 1
#define MNG_TYPE_CONTROLLER 1
#define MNG_TYPE_AGENT 2
// Queue rules of a family: unknown (not checked), present, absent.
#define MNG_QRULES_UNKNOWN 0
#define MNG_QRULES_PRESENT 1
#define MNG_QRULES_ABSENT 2
// Drops by decision source: the state byte's bits 2..5 as the index
// (FLOW_SRC_* >> 2), and one slot for drops while no rule set is loaded.
#define MNG_DROP_SLOTS 17
#define MNG_DROP_NO_RULES 16
// queue_flags: what the packet queue fields hold (a daemon of an earlier
// build sends 0 there: nothing known).
#define MNG_QUEUE_BOUND 0x01  // the filter holds the queues: buffer and reads below
#define MNG_QUEUE_KNOWN 0x02  // the kernel's counts were read
#define MNG_QUEUE_FORCED 0x04 // the buffer was set with SO_RCVBUFFORCE
typedef struct st_mng_status {
    uint32_t rec_version;     // MNG_STATUS_REC_VERSION
    uint8_t type;             // MNG_TYPE_*
    uint8_t started;          // 1 once start-up has finished
    uint8_t boot_window;      // 1 while the inbound filter passes everything after boot
    uint8_t rules_v4;         // MNG_QRULES_* (iptables)
    uint8_t rules_v6;         // MNG_QRULES_* (ip6tables)
    uint8_t global_action;    // 0 permit, 1 deny (controller)
    uint8_t reg_state;        // 1 normal, 2 auth-code, 3 disable; 0 none (controller)
    uint8_t reserved0;
    uint32_t start_time;      // the daemon's start, seconds since 1970
    uint32_t now;             // the daemon's clock when it answered
    uint32_t host_uptime;     // seconds since the host booted
    uint32_t boot_window_len; // seconds after boot the filter passes everything
    int32_t dev_registered;   // controller: devices in the registry
    int32_t dev_online;       // authenticated within MNG_ONLINE_RECENT seconds
    int32_t dev_disabled;
    int32_t dev_waiting;      // waiting for registration
    int32_t rules;            // rule sections loaded
    int32_t code_period;      // registration code: seconds between changes, 0 fixed
    int32_t code_left;        // seconds until the next change
    uint32_t drops_minute[MNG_DROP_SLOTS]; // inbound drops in the last 60 s by decision source
    // The packet queues since they were bound (in what were reserved bytes).
    uint8_t queue_flags;         // MNG_QUEUE_*
    uint8_t queue_loops;         // receive loops reading the queues; 0 from a daemon that does not say
    uint8_t reserved1[2];
    uint32_t queue_rcvbuf;       // the socket's receive buffer in effect, bytes as the kernel counts
    uint32_t queue_waiting;      // packets waiting for a verdict
    uint32_t queue_dropped;      // kernel: a queue held its maximum of packets
    uint32_t queue_user_dropped; // kernel: the socket's receive buffer was full
    uint32_t queue_enobufs;      // reads that found the socket overflowed
    uint8_t reserved[44];
} st_mng_status;
// An agent authenticates again every 30 minutes: a device whose last
// authentication is younger than this counts as online.
#define MNG_ONLINE_RECENT (35 * 60)

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_mng_status) == 192, "code 33 reply");
static_assert(offsetof(st_mng_status, start_time) == 12 && offsetof(st_mng_status, dev_registered) == 28 &&
                  offsetof(st_mng_status, code_left) == 52 && offsetof(st_mng_status, drops_minute) == 56 &&
                  offsetof(st_mng_status, queue_flags) == 124 && offsetof(st_mng_status, queue_rcvbuf) == 128 &&
                  offsetof(st_mng_status, queue_enobufs) == 144 && offsetof(st_mng_status, reserved) == 148,
              "code 33 reply");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the datagrams are the hosts' own little-endian order");
static_assert(sizeof(st_mng_hdr) == 16, "header is 16 bytes");
static_assert(offsetof(st_mng_hdr, status) == 2 && offsetof(st_mng_hdr, code) == 4, "header layout");
static_assert(offsetof(st_mng_hdr, zero) == 8 && offsetof(st_mng_hdr, hash) == 12, "header layout");
static_assert(sizeof(st_mng_log_read_req) == 12, "code 1 request");
static_assert(sizeof(st_mng_log_save_req) == 260, "code 5 request");
static_assert(sizeof(st_mng_word_req) == 4, "one-word request");
static_assert(sizeof(st_mng_center_update_req) == 136 && offsetof(st_mng_center_update_req, host) == 8,
              "code 9 request");
static_assert(sizeof(st_mng_center_reg_req) == 178, "code 10 request");
static_assert(sizeof(st_mng_center_reg_key_req) == 274, "code 32 request");
static_assert(offsetof(st_mng_center_reg_req, host) == 16 && offsetof(st_mng_center_reg_req, dev_name) == 144 &&
                  offsetof(st_mng_center_reg_req, port) == 176,
              "code 10 request");
static_assert(sizeof(st_mng_auth_code_req) == 20 && offsetof(st_mng_auth_code_req, interval) == 16, "code 12 request");
static_assert(sizeof(st_mng_dev_list_req) == 76 && offsetof(st_mng_dev_list_req, key) == 12, "code 13 request");
static_assert(sizeof(st_mng_dev_state_req) == 8, "code 16 request");
static_assert(sizeof(st_mng_dev_add_group_req) == 4, "code 34 request");
static_assert(sizeof(st_mng_dev_group_req) == 8, "code 35 request");
static_assert(sizeof(st_mng_dev_add_group_rsp) == 152 && offsetof(st_mng_dev_add_group_rsp, group) == 20 &&
                  offsetof(st_mng_dev_add_group_rsp, msg) == 24,
              "code 34 reply");
static_assert(sizeof(st_mng_rule_show_req) == 12, "code 21 request");
static_assert(sizeof(st_mng_rule_dev_req) == 16, "code 22 request");
static_assert(sizeof(st_mng_rule_edit_req) == 8, "code 23 request words");
static_assert(sizeof(st_mng_server_name_req) == 68 && offsetof(st_mng_server_name_req, a) == 64, "code 27 request");
static_assert(sizeof(st_mng_hash_find_req) == 13, "code 30 request");
static_assert(offsetof(st_mng_hash_find_req, remote_port) == 4 && offsetof(st_mng_hash_find_req, local_ip) == 6 &&
                  offsetof(st_mng_hash_find_req, local_port) == 10 && offsetof(st_mng_hash_find_req, proto) == 12,
              "code 30 request");
static_assert(sizeof(st_mng_hash_find6_req) == 37, "code 31 request");
static_assert(offsetof(st_mng_hash_find6_req, remote_port) == 16 && offsetof(st_mng_hash_find6_req, local_ip) == 18 &&
                  offsetof(st_mng_hash_find6_req, local_port) == 34 && offsetof(st_mng_hash_find6_req, proto) == 36,
              "code 31 request");
static_assert(sizeof(st_mng_version_rsp) == 768, "code 2 reply");
static_assert(offsetof(st_mng_version_rsp, uuid) == 128 && offsetof(st_mng_version_rsp, finger) == 192 &&
                  offsetof(st_mng_version_rsp, pubkey) == 256,
              "code 2 reply");
static_assert(sizeof(st_mng_center_reg_rsp) == 264, "code 10 reply");
static_assert(sizeof(st_mng_center_connect_rsp) == 132, "code 6 reply");
static_assert(sizeof(st_mng_auth_code_rsp) == 260, "code 12 reply");
static_assert(sizeof(st_mng_dev_list_rsp) == 12, "code 13 reply head");
static_assert(sizeof(st_mng_dev_add_rsp) == 140 && offsetof(st_mng_dev_add_rsp, msg) == 12, "code 18 reply");
static_assert(sizeof(st_mng_result_msg_rsp) == 516, "codes 19, 22, 24 reply");
static_assert(sizeof(st_mng_rule_edit_rsp) == 520 && offsetof(st_mng_rule_edit_rsp, msg) == 8, "code 23 reply");
static_assert(sizeof(st_mng_reg_info) == 1744 && offsetof(st_mng_reg_info, auth_code) == 16 &&
                  offsetof(st_mng_reg_info, countdown) == 12 && offsetof(st_mng_reg_info, task) == 32,
              "code 11 reply");
static_assert(sizeof(st_mng_server_info) == 9504, "code 17 reply");
static_assert(offsetof(st_mng_server_info, flags) == 8 && offsetof(st_mng_server_info, reg_state_text) == 12 &&
                  offsetof(st_mng_server_info, auth_code) == 28 && offsetof(st_mng_server_info, left_time) == 36 &&
                  offsetof(st_mng_server_info, interval) == 40 && offsetof(st_mng_server_info, name) == 44 &&
                  offsetof(st_mng_server_info, yesterday) == 220 && offsetof(st_mng_server_info, today) == 252 &&
                  offsetof(st_mng_server_info, procs) == 288 && offsetof(st_mng_server_info, refused) == 172 &&
                  offsetof(st_mng_server_info, queue_dropped) == 212 && offsetof(st_mng_server_info, queue_enobufs) == 284,
              "code 17 reply");
#endif

// Received bytes are read through the packet path's bounded reader
// (ip_wire.h: wire_reader_make, wire_has, wire_le16/32, wire_bytes).
// A text field of width bytes at off, copied into out (out_size >= 1) and
// terminated: at most min(width, out_size - 1) characters, stopping at the
// field's first NUL. -1 when the field is not wholly inside.
int mng_rd_text(const st_wire_reader *r, size_t off, size_t width, char *out, size_t out_size);

// Header. The checksum is MurmurHash3 x86-32 (seed 0) over the 16 header
// bytes while bytes 12..15 hold the salt.
uint32_t mng_hdr_hash(const void *hdr, uint32_t salt);
// Zeroes the header and sets the code (random bytes and checksum come at
// sending time, mng_hdr_seal).
void mng_hdr_init(void *hdr, uint32_t code);
// Draws the random bytes and writes the checksum. 0, or -1 when no random
// bytes can be had.
int mng_hdr_seal(void *hdr, uint32_t salt);
// Daemon side: 0 when len covers a header whose checksum is right.
int mng_hdr_verify(const void *req, size_t len, uint32_t salt);
// The salt of this installation (keys.conf, else the built-in default).
uint32_t mng_salt(void);
// The local endpoint's path into out: MNG_UNIX_DIR/MNG_UNIX_NAME for the
// default installation root, <root>/run/MNG_UNIX_NAME for another one (a
// throw-away installation never meets the host's daemon). 0, or -1 when
// it does not fit.
int mng_unix_path(char *out, size_t cap);

// The table of assigned command codes: each code's request body and how
// a console waits for its reply. The daemon pairs it with its handlers.
#define MNG_CODE_VARIABLE 0x01 // body_size is the minimum (code 23's counted strings follow)
#define MNG_CODE_QUICK 0x02    // the console waits the short time
#define MNG_CODE_SLOW 0x04     // runs an exchange with a center: the long wait, served off the service's loop
typedef struct st_mng_code_info {
    uint32_t code;
    uint32_t body_size;
    uint32_t flags; // MNG_CODE_*
} st_mng_code_info;
// The entry of code, or null for an unassigned code.
const st_mng_code_info *mng_code_info(uint32_t code);

// Request body sizes: the fixed size of a code's body, the minimum (8) for
// code 23, or -1 for an unassigned code.
long mng_req_body_size(uint32_t code);

// Daemon side request parsers. Each needs the whole body of its code (a
// short datagram fails) and refuses a text field without its terminator.
// req and len are the whole datagram, header included.
int mng_parse_req_fixed(const void *req, size_t len, uint32_t code, void *out, size_t out_size);
int mng_parse_log_save_req(const void *req, size_t len, st_mng_log_save_req *out);
int mng_parse_center_update_req(const void *req, size_t len, st_mng_center_update_req *out);
int mng_parse_center_reg_req(const void *req, size_t len, st_mng_center_reg_req *out);
int mng_parse_center_reg_key_req(const void *req, size_t len, st_mng_center_reg_key_req *out);
int mng_parse_auth_code_req(const void *req, size_t len, st_mng_auth_code_req *out);
int mng_parse_dev_list_req(const void *req, size_t len, st_mng_dev_list_req *out);
int mng_parse_server_name_req(const void *req, size_t len, st_mng_server_name_req *out);

// Code 23 request, parsed: each string points into the datagram and is
// terminated inside it, or is null when its length is 0.
typedef struct st_mng_rule_edit {
    int32_t op;
    int32_t rule_id;
    const char *str[MNG_RULE_STR_COUNT];
} st_mng_rule_edit;
int mng_parse_rule_edit_req(const void *req, size_t len, st_mng_rule_edit *out);
// Console side builder: header and body into buf (capacity cap); the
// strings may be null. Returns the request length, or -1 when it would
// exceed cap or MNG_RULE_EDIT_MAX.
long mng_build_rule_edit_req(void *buf, size_t cap, int32_t op, int32_t rule_id,
                             const char *const str[MNG_RULE_STR_COUNT]);

// Daemon side: writes the reply header (a copy of the request header with
// the status). reply holds at least MNG_HDR_LEN bytes.
void mng_reply_hdr(void *reply, const void *req, uint16_t status);

// Console side acceptance of a received datagram for the request req.
// Returns 1 when the datagram is not the reply to req (shorter than the
// header, or bytes 0..1 and 12..15 not echoed): keep waiting. Otherwise
// 0 with the body in out, or -1 for a refused reply (status not 0, a body
// the request's code does not allow, or one larger than out_cap). The
// body rules follow the request's code, never the reply's:
//   code 1: cut to out_cap (the caller checks for whole records);
//   code 5: *out_len is the u32 count at body offset 0 (4 bytes needed);
//   code 7: exactly the 41220-byte center table;
//   others: at most out_cap bytes.
int mng_reply_accept(const void *req, const void *reply, size_t reply_len, void *out, size_t out_cap,
                     size_t *out_len);

// Console side parsers of reply bodies (body = the bytes after the
// header). Texts are copied terminated.
int mng_parse_version_rsp(const void *body, size_t len, char version[128], char uuid[64], char finger[64],
                          char pubkey[512]);
// The result word of bodies that start with one; -1 for a short body.
int mng_parse_result(const void *body, size_t len, int32_t *result);
int mng_parse_center_reg_rsp(const void *body, size_t len, st_mng_center_reg_rsp *out);
// Code 6: an empty body is a success without a reason; otherwise exactly
// the record.
int mng_parse_center_connect_rsp(const void *body, size_t len, st_mng_center_connect_rsp *out);
int mng_parse_dev_add_rsp(const void *body, size_t len, st_mng_dev_add_rsp *out);
int mng_parse_dev_add_group_rsp(const void *body, size_t len, st_mng_dev_add_group_rsp *out);
int mng_parse_result_msg_rsp(const void *body, size_t len, st_mng_result_msg_rsp *out);
int mng_parse_rule_edit_rsp(const void *body, size_t len, st_mng_rule_edit_rsp *out);
int mng_parse_server_info(const void *body, size_t len, st_mng_server_info *out);
int mng_parse_reg_info(const void *body, size_t len, st_mng_reg_info *out);
// Code 31: exactly the record, of a version this build knows.
int mng_parse_status(const void *body, size_t len, st_mng_status *out);
// Device listing head: total (needs 4 bytes), the code (when 12 bytes are
// there) and the number of whole records that follow.
int mng_parse_dev_list_rsp(const void *body, size_t len, st_mng_dev_list_rsp *head, size_t *records);
// Device summary count: min(count word, (len - 4) / 52).
int mng_parse_dev_summary_rsp(const void *body, size_t len, size_t *records);
// The summary's records may be followed by MNG_SUMMARY_TAIL bytes per
// record: the characters of its code past the record's seven (a console
// of an earlier build ignores them; the daemon sends them only while the
// reply stays within MNG_SUMMARY_AREA, what such a console takes).
#define MNG_SUMMARY_TAIL 3
#define MNG_SUMMARY_AREA 156004
// The whole code of record index (of records) into out (at least 11
// bytes): the record's code, and its tail when the body carries them.
void mng_dev_summary_code(const void *body, size_t len, size_t records, size_t index, char *out, size_t out_size);
// Log records: the number of whole records; -1 when len is not a multiple
// of 160. Record i is read with mng_parse_log_record (text terminated).
int mng_parse_log_rsp(const void *body, size_t len, size_t *records);
int mng_parse_log_record(const void *body, size_t len, size_t index, st_log_record *out);

#ifdef __cplusplus
}
#endif

#endif

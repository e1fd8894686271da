// The rule file om_rules.ini: its in-memory image, reader, writer, template
// (dev_rule_ini.cpp) and the list parsers shared with the rule operations of
// the console (dev_rule_list.cpp).
#ifndef VR_DEV_RULE_INI_H
#define VR_DEV_RULE_INI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Rule slots; valid rule ids are 1..SRV_MAX_RULES_SEC-1, slot 0 is unused.
#define SRV_MAX_RULES_SEC 5000u
// Entries kept per list.
#define RULE_LIST_MAX 128
#define RULE_REMARK_SIZE 64

#define RULE_ACTION_PERMIT 0u
#define RULE_ACTION_DENY 1u

#define RULE_PROTO_ICMP 1u
#define RULE_PROTO_TCP 6u
#define RULE_PROTO_UDP 17u
#define RULE_PROTO_ALL 256u

// Device list values: -1 all devices, 1..10000 a device id, 10000+n group n.
#define RULE_DEV_ALL (-1)
#define RULE_DEV_GROUP_BASE 10000
#define RULE_DEV_GROUP_MAX 128
#define RULE_DEV_VALUE_MAX (RULE_DEV_GROUP_BASE + RULE_DEV_GROUP_MAX)

// Address form of an entry written as an explicit range; otherwise the form
// is the prefix length 0..32.
#define RULE_IP_FORM_RANGE '$'
// IPv6 entries of a list, kept beside its IPv4 entries: at most this many
// per list; the form is the prefix length 0..128, or RULE_IP6_FORM_RANGE.
#define RULE_LIST6_MAX 32
#define RULE_IP6_LEN 16
#define RULE_IP6_FORM_RANGE 0xFF

// The IPv6 entries of one address list; addresses network order.
typedef struct st_rule_ip6_list {
    uint32_t cnt;
    uint8_t start[RULE_LIST6_MAX][RULE_IP6_LEN];
    uint8_t end[RULE_LIST6_MAX][RULE_IP6_LEN];
    uint8_t form[RULE_LIST6_MAX];
} st_rule_ip6_list;

// One rule section.
typedef struct st_rule_sec {
    uint16_t used;      // 1 when the file has a section with this number
    uint16_t key_cnt;   // keys seen so far (reader bookkeeping)
    uint32_t id;        // the section number
    uint32_t protocol;  // 1..254, or RULE_PROTO_ALL
    uint32_t port_cnt;
    uint16_t port_start[RULE_LIST_MAX];
    uint16_t port_end[RULE_LIST_MAX];
    uint32_t white_dev_cnt;
    int32_t white_dev[RULE_LIST_MAX];
    uint32_t black_dev_cnt;
    int32_t black_dev[RULE_LIST_MAX];
    uint32_t white_ip_cnt;
    uint32_t white_ip_start[RULE_LIST_MAX]; // host byte order
    uint32_t white_ip_end[RULE_LIST_MAX];
    uint8_t white_ip_form[RULE_LIST_MAX];
    uint32_t black_ip_cnt;
    uint32_t black_ip_start[RULE_LIST_MAX];
    uint32_t black_ip_end[RULE_LIST_MAX];
    uint8_t black_ip_form[RULE_LIST_MAX];
    char remark[RULE_REMARK_SIZE];
    st_rule_ip6_list white_ip6; // the IPv6 entries of whiteIp
    st_rule_ip6_list black_ip6; // the IPv6 entries of blackIp
} st_rule_sec;

// The whole rule file. rules points to SRV_MAX_RULES_SEC records indexed by
// rule id; the caller owns that array.
typedef struct st_rule_ini {
    int32_t rule_cnt;        // sections whose first key was protocol
    uint32_t action;         // global action
    int32_t white_dev_total; // sum of the white-device list lengths
    int32_t white_ip_total;  // sum of the white-address list lengths (both families)
    st_rule_sec *rules;
} st_rule_ini;

// Reads <root>/rule/om_rules.ini into image under the rule lock. The image
// comes zero-filled from its allocator; records a previous read marked used
// are cleared again, so an image can be reused. 0, or -1 with
// "An error occurred at %d lines. \n %s" in message, cut to msg_size-2
// characters.
int dev_srv_load_rules_from_db(st_rule_ini *image, char *message, int msg_size);
// Writes the image whole (temporary file and rename) under the rule lock.
// An image the reader would not take back (bad protocol, port, device,
// address form, over-long list, a remark that would not read back) is refused
// and the file is left as it was. 0 or -1.
int dev_srv_save_rules_to_db(const st_rule_ini *image);

// The same without taking the rule lock, for a caller that holds it across a
// whole read-change-write cycle.
int dev_srv_load_rules_from_db_unlocked(st_rule_ini *image, char *message, int msg_size);
int dev_srv_save_rules_to_db_unlocked(const st_rule_ini *image);

// Reads rule-file text (len bytes, need not be NUL-terminated) into image,
// like dev_srv_load_rules_from_db but without file, lock or log.
int rule_ini_parse_text(const char *text, size_t len, st_rule_ini *image, char *message, int msg_size);
// Builds the text the writer would store; 0, or -1 with the reason in
// message (cut to msg_size-1) when the image cannot be written. The text is
// malloc'ed and NUL-terminated; the caller frees it.
int rule_ini_build_text(const st_rule_ini *image, char **text, size_t *len, char *message, int msg_size);

// Writes the commented template of a new installation. 0 or -1.
int wr_new_default_rule_ini(FILE *fp);

// "tcp" 6, "udp" 17, "icmp" 1, "all" 256 (any case), else the leading
// decimal number of the text (0 when there is none or it does not fit).
int rule_parse_pro(const char *text);
// Comma-separated lists; entries past capacity are ignored. Each returns the
// number of entries stored, or -1 on a format error (then nothing is
// stored).
//   ports: n (1..65535), a-b (both 1..65535, a <= b), all (= 1-65535)
int rule_parse_port(const char *text, uint16_t *starts, uint16_t *ends, int capacity);
//   devices: id (digits, 1..10128), gN (group 1..128, stored as 10000+N), all (-1)
int rule_parse_id(const char *text, int32_t *ids, int capacity);
//   addresses: a.b.c.d, a.b.c.d/len (0..32), a.b.c.d-e.f.g.h (start <= end)
int rule_parse_ip_ranges(const char *text, uint32_t *starts, uint32_t *ends, uint8_t *forms, int capacity);
// An address list of both families: IPv4 entries as rule_parse_ip_ranges
// (entries past capacity ignored unread), IPv6 entries (an address, a
// prefix such as fd00::/8, or a range a-b with a <= b) into *v6. More than
// RULE_LIST6_MAX IPv6 entries is an error: leaving one out of a black list
// would admit its addresses. The number of IPv4 entries, or -1 on a format
// error (then nothing is stored); the IPv6 count is in v6->cnt.
int rule_parse_ip_lists(const char *text, uint32_t *starts, uint32_t *ends, uint8_t *forms, int capacity,
                        st_rule_ip6_list *v6);
// Text of one IPv6 entry ("fd00::/8", "fd66::2/128", "a-b") into out (at
// least 96 bytes). 0, or -1 for a form the writer does not know.
int rule_ip6_entry_text(const st_rule_ip6_list *list, uint32_t i, char *out, size_t size);

// 1 when a device list value can be stored in the rule file, else 0.
int rule_dev_value_is_valid(int32_t value);
// Device ids an operator may put into a rule: 1..RULE_DEV_ID_MAX (whether
// such a device is registered is for the controller to judge).
#define RULE_DEV_ID_MAX 2999
// What an operator's device entry is: RULE_ENTRY_DEVICE (an id in range),
// RULE_ENTRY_GROUP, RULE_ENTRY_ALL (-1), RULE_ENTRY_BAD (anything else: 0,
// other negatives, 3000..10000, the plain number of a group).
#define RULE_ENTRY_BAD 0
#define RULE_ENTRY_DEVICE 1
#define RULE_ENTRY_GROUP 2
#define RULE_ENTRY_ALL 3
int rule_dev_entry_kind(int32_t value);
// Checks an operator's device list text (rule add/update): every plain id
// must be 1..RULE_DEV_ID_MAX; "all" and gN pass, as do format errors (the
// parser judges those). 0, or -1 with the first refused entry in bad (cut
// to bad_size).
int rule_dev_list_check(const char *text, char *bad, size_t bad_size);

#ifdef __cplusplus
}
#endif

#endif

// The controller's rule engine: device, group and IPv4 rule tables with
// their double-buffered loading, the device-group table, the global action,
// and the checks the inbound filter runs on a flow record.
#ifndef VR_SERVER_RULE_H
#define VR_SERVER_RULE_H

#include "key_pool_entry.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct st_flow_info st_flow_info;
typedef struct st_rule_ini st_rule_ini;

#define SRV_RULE_PERMIT 0
#define SRV_RULE_DENY 1
#define SRV_RULE_NONE 2 // no decision at this level

#define SRV_MAX_DEVICES 3000 // device ids 1..2999; list 0 holds rules for all devices
#define SRV_MAX_GROUP 128    // groups 1..128; group 0 = none
#define SRV_CTRL_PORT_WINDOW 100 // control port .. control port + 100

// Rule entries as the loaders hand them over; protocol 0 matches any.
typedef struct st_srv_grp_rule {
    uint16_t group; // 1..128
    uint8_t proto;
    uint8_t action; // 0 permit, 1 deny
    uint16_t port_low;
    uint16_t port_high;
} st_srv_grp_rule;

typedef struct st_srv_dev_rule {
    uint32_t dev_id; // 1..2999, or 0 for all devices
    uint8_t proto;
    uint8_t action;
    uint16_t port_low;
    uint16_t port_high;
} st_srv_dev_rule;

typedef struct st_srv_ipv4_rule {
    uint8_t action;
    uint8_t proto_low;
    uint8_t proto_high;
    uint32_t addr_low; // host order
    uint32_t addr_high;
    uint16_t port_low;
    uint16_t port_high;
} st_srv_ipv4_rule;

// An address rule over IPv6 addresses (network order, compared as
// 128-bit numbers).
typedef struct st_srv_ipv6_rule {
    uint8_t action;
    uint8_t proto_low;
    uint8_t proto_high;
    uint8_t addr_low[16];
    uint8_t addr_high[16];
    uint16_t port_low;
    uint16_t port_high;
} st_srv_ipv6_rule;

// Empties the tables, the device groups and the key pools, and forgets the
// global action and refresh time. Called once at controller start. 0 or -1.
int server_rule_init(void);

// Append a copy of entry to the table being built. 0, or -1 for a group
// outside 1..128, a device id above 2999, an action other than 0 or 1, or
// no memory.
int server_rule_add_grp_rule(const st_srv_grp_rule *entry);
int server_rule_add_dev_rule(const st_srv_dev_rule *entry);
int server_rule_add_ipv4_rule(const st_srv_ipv4_rule *entry);
int server_rule_add_ipv6_rule(const st_srv_ipv6_rule *entry);
// Make the built table active (an empty build makes the table absent) and
// set the refresh time to now.
void server_rule_change_grp_list(void);
void server_rule_change_dev_list(void);
void server_rule_change_ipv4_list(void);
void server_rule_change_ipv6_list(void);

// Any value but 1 records 0. 0.
int server_rule_rec_global_action(uint32_t action);
uint32_t server_rule_get_global_action(void);
// Group of a device (0 = none). 0, or -1 for an id above 2999 or a group
// above 128.
int server_rule_rec_grp_id(uint32_t dev_id, uint32_t group);
int server_rule_get_grp_id(uint32_t dev_id);
// State of a device as the registry has it (0 normal, 1 disabled, 2
// waiting, 3 no device); only state 0 gets the device rules. Every
// id starts with no device. 0, or -1 for an id above 2999.
int server_rule_rec_dev_state(uint32_t dev_id, int state);
// Time of the last swap of any table; 0 while no rule set was loaded.
uint32_t server_rule_get_refresh_tm(void);
// Rule sections of the rule set loaded last.
int server_rule_get_count(void);
// Counts of white-listed devices and address ranges of the loaded rule set.
int server_get_white_dev_in_rules(void);
int server_get_white_ip_in_rules(void);
// The control identity: all 64 bits set.
uint64_t server_rule_get_rdns_dev_id(void);

// Builds all tables from a rule-set image, records its global action and
// white-list counts, and swaps the tables in (group, device, IPv4, IPv6).
// Loads are serialised. Entries the tables refuse are skipped. 0 or -1.
int server_rule_load_from_image(const st_rule_ini *image);

// Checks on an inbound flow record, writing the decision source and the
// drop bit of its state byte. 0 permit, 1 deny, 2 no decision.
int server_rule_check_dev_rule(st_flow_info *rec);
int server_rule_check_grp_rule(st_flow_info *rec);
// Always decides: an address rule of the record's family (IPv4 or IPv6),
// else the global action.
int server_rule_check_ipv4_rule(st_flow_info *rec);

#ifdef __cplusplus
}
#endif

#endif

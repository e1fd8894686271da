// Main configuration file "om_server.ini": the controller's [server]
// section and the agent's numbered center sections; its in-memory image,
// reader and writer, the center operations and the default files of a new
// installation.
#ifndef VR_DEV_SERVER_INI_H
#define VR_DEV_SERVER_INI_H

#include "dev_center_rec.h"
#include "filter_stat_rec.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Values of a center entry's used field.
#define DEV_INI_CENTER_USED 1
#define DEV_INI_CENTER_DELETED 2 // dropped at the next write

typedef struct st_dev_ini_center {
    int32_t index; // section number 1..63
    int32_t used;  // DEV_INI_CENTER_*; anything else is free
    char remark[256];
    char ip[256];  // IPv4 or IPv6 address
    char dom[128];
    int32_t port;  // 0 means 39000
    char ip6[256]; // ip6: more IPv6 addresses of the center, comma-separated
} st_dev_ini_center;

#define DEV_INI_BOOT_WINDOW_MAX 86400
// IPv6 addresses an agent keeps per center: its ip (when IPv6) and ip6.
#define DEV_CENTER_IP6_MAX 8

// Limits of a controller's channels against strangers, in the [server]
// section. An absent or empty value, or 0, is the default; only values
// other than the default are written back.
typedef struct st_dev_ini_limits {
    int32_t max_conn_service; // maxConnPerService: open connections of one service (256)
    int32_t max_conn_source;  // maxConnPerSource: of one service from one address (8; an IPv6 /64 is one)
    int32_t msg_timeout;      // msgTimeout: seconds a message may take from its first byte (10)
    int32_t auth_timeout;     // authTimeout: seconds a connection may take to authenticate (15)
    int32_t reg_rate;         // regRatePerSource: registration first exchanges per address a minute (60)
    int32_t reg_burst;        // regBurstPerSource: of those at once (10)
    int32_t reg_data_rate;    // regDataRatePerSource: registration second requests per address a minute (20)
    int32_t reg_data_burst;   // regDataBurstPerSource (5)
    int32_t auth_rate;        // authRatePerSource: online and data authentications per address a minute (300)
    int32_t auth_burst;       // authBurstPerSource (30)
    int32_t reg_rate_total;   // regRateTotal: registration exchanges of all addresses a minute (6000)
    int32_t auth_rate_total;  // authRateTotal: authentications of all addresses a minute (30000)
} st_dev_ini_limits;

#define DEV_INI_LIMIT_MAX 10000000

// queueRcvBuf: bytes of the packet queue socket's receive buffer (both
// daemon types); absent, empty or 0: the default.
#define DEV_INI_QUEUE_RCVBUF_DEFAULT (8 * 1024 * 1024)
#define DEV_INI_QUEUE_RCVBUF_MIN 65536
#define DEV_INI_QUEUE_RCVBUF_MAX (1024 * 1024 * 1024)

// queueWorkers: receive loops reading the packet queues (both daemon
// types), each with its own pair of queues fed by the CPUs it runs on;
// absent, empty or 0: one (queues 16 and 18).
#define DEV_INI_QUEUE_WORKERS_MAX 64

// The defaults above.
void dev_ini_default_limits(st_dev_ini_limits *out);

typedef struct st_dev_ini_cfg {
    st_dev_ini_center centers[DEV_MAX_CENTERS];
    int32_t cmd_port;
    int32_t reg_port;
    int32_t reg_state; // 1..3; 1 when absent
    char remark[128];
    int32_t stop;      // ends the agent main loop when non-zero
    int32_t boot_window_set; // 1 when the file has bootWindow
    int32_t boot_window;     // bootWindow: seconds after boot the inbound filter passes everything
    int32_t open_without_white_set; // 1 when the file has openWithoutWhiteList
    int32_t open_without_white;     // openWithoutWhiteList: 1 lets a drop pass while no rule white-lists
    st_dev_ini_limits limits;
    int32_t queue_rcvbuf; // queueRcvBuf; 0 when absent (the default)
    int32_t queue_workers; // queueWorkers; 0 when absent (one)
    // legacy_peers: whether a controller takes authentications and
    // registrations of agents of the first protocol version. A file
    // without the line (an installation from before the second version)
    // reads as on.
    int32_t legacy_peers_set; // 1 when the file has legacy_peers
    int32_t legacy_peers;     // 0 or 1 as written
} st_dev_ini_cfg;

// The setting in force for an image: on unless the file says 0.
int dev_ini_legacy_peers_on(const st_dev_ini_cfg *image);

// Reads the file under the server lock. 0 or -1.
int dev_ini_read_v2(st_dev_ini_cfg *image);
// The same without an error-log line when the file is missing or does not
// parse (before a start has looked at the installation).
int dev_ini_peek_v2(st_dev_ini_cfg *image);
// Rewrites the file whole (temporary file and rename) under the server
// lock. -1 when a value would not read back unchanged (a control
// character, blanks at either end, " ;") or the write fails.
int dev_ini_write_v2(const st_dev_ini_cfg *image);
// Read, change, write under one hold of the server lock: change gets the
// image read from the file and returns 0 to write it, non-zero to stop.
// The file is written only when the read and change succeeded. 0 or -1.
int dev_ini_modify_v2(int (*change)(st_dev_ini_cfg *image, void *arg), void *arg);

// 0 when the main configuration file, the device list and the rule file
// can all be opened for reading.
int dev_ini_test_read_v2(void);
// Writes the default content of every one of the three files that does
// not exist yet; existing files are kept. 0 or -1.
int dev_ini_create_v2(void);
// The template of a new main configuration file.
int wr_new_default_server_ini(FILE *f);

// Copies the image into the system information record.
void dev_ini_cp_to_sys_v2(const st_dev_ini_cfg *image);
void cp_rdns_info_to_sys(const st_dev_ini_cfg *image);

int dev_srv_update_server_name(int unused1, int unused2, const char *name);

// Center operations on the file and the record; each holds the server lock
// across its read and write.
int dev_cli_save_center_v2(const char *addr, const char *domain, int port, const char *server_name,
                           int *index_out);
int dev_cli_del_center_v2(int index);
int dev_cli_update_center_v2(int index, const char *addr_or_domain, int port);
void dev_cli_up_center_remark_v2(int index, const char *server_name, const char *dev_name);
st_dev_center_info *dev_cli_get_center_info(int index);
// The IPv6 addresses of a center slot as the last copy of the file gave
// them (its ip when that is IPv6, then its ip6 list): at most cap of them
// into out, 16 bytes each, network order. The count (0 for a slot outside
// 0..63).
int dev_cli_get_center_ip6(int slot, uint8_t (*out)[16], int cap);
// Parses an ip6 value: IPv6 addresses separated by commas, at most
// DEV_CENTER_IP6_MAX. The count, or -1 for anything else.
int dev_ini_parse_ip6_list(const char *text, uint8_t (*out)[16], int cap);
// Center record fields set from the online answers.
void dev_cli_update_svr_version(int slot, const char *text);
// The center's filter statistics of today and yesterday, as totals.
void dev_cli_update_state(int slot, const st_filter_stat *today, const st_filter_stat *yesterday);

// The reader and writer on memory, for checks and tools: parse returns 0
// or the line of the first error; the text is malloc'd (free it), null
// when a value is refused.
int dev_ini_parse_server_text(const char *text, st_dev_ini_cfg *image);
char *dev_ini_server_to_text(const st_dev_ini_cfg *image, size_t *len);

#ifdef __cplusplus
}
#endif

#endif

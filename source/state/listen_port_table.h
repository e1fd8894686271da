// Which local program listens on a port: a table from (local port,
// protocol) to the name of the listening process, rebuilt from /proc every
// five minutes by a worker thread of the packet filter, and the per-program
// pass/drop counters of the inbound filter.
#ifndef VR_LISTEN_PORT_TABLE_H
#define VR_LISTEN_PORT_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "proc_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_PROC_TBL_CAP 10240
#define DEV_PROC_MAX_ELEMENTS 10000
#define DEV_PROC_REFRESH_MS 300000
#define DEV_PROC_ASKED_GAP_MS 5000 // least time between a refresh and one asked for
#define DEV_PROC_LINE_MAX 1023
#define DEV_PROC_UNKNOWN_NAME "Unknown"
#define DEV_PROC_TCP_LISTEN 0x0A

#pragma pack(push, 1)
// Process table element, keyed by pid.
typedef struct st_listen_proc_rec {
    char name[DEV_PROC_NAME_SIZE]; // lower-cased command name, terminated
    uint32_t pid;
    uint32_t reserved;
} st_listen_proc_rec;

// Port table element, keyed by its first 4 bytes.
typedef struct st_listen_port_rec {
    uint16_t port; // host order
    uint8_t proto; // 6 or 17
    uint8_t zero;
    char name[DEV_PROC_NAME_SIZE];
    uint32_t addr; // bound address, host order
    uint32_t reserved;
} st_listen_port_rec;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_listen_proc_rec) == 264, "process element is 264 bytes");
static_assert(offsetof(st_listen_proc_rec, pid) == 256, "process element layout");
static_assert(sizeof(st_listen_port_rec) == 268, "port element is 268 bytes");
static_assert(offsetof(st_listen_port_rec, name) == 4, "port element layout");
static_assert(offsetof(st_listen_port_rec, addr) == 260, "port element layout");
#endif

// One socket line of /proc/net/tcp or /proc/net/udp.
typedef struct st_proc_net_sock {
    uint32_t local_addr; // host order
    uint16_t local_port;
    uint8_t state;
    uint64_t inode;
} st_proc_net_sock;

// Parses line[0..len) (sl, local address:port, remote, state, five more
// columns, inode). 0, or -1 for a heading or malformed line.
int dev_proc_net_parse_line(const char *line, size_t len, st_proc_net_sock *out);

// Where /proc is (tests point it at prepared trees). 0, or -1 for a null or
// overlong path.
int dev_process_set_proc_root(const char *root);

int dev_process_init(void);
void dev_process_release(void);
// Tracker thread body (arg: st_nf_worker_arg): refresh, then wait 300 s,
// or less when a refresh is asked for (see dev_process_ask_refresh).
void dev_process_task_cb(void *arg);
// A new inbound flow found no program on its port: a service that started
// since the last refresh. Asks the tracker for a refresh, which runs
// DEV_PROC_ASKED_GAP_MS after the last one at the soonest, so a stream of
// connections to closed ports costs at most one refresh per gap. Cheap;
// for the packet thread.
void dev_process_ask_refresh(void);
// The tracker's decision, for a clock in milliseconds: 1 when an asked
// refresh is due at now_ms (the last refresh ran at last_ms).
int dev_process_refresh_due(uint64_t now_ms, uint64_t last_ms);
// The least gap between refreshes that were asked for (tests; default
// DEV_PROC_ASKED_GAP_MS).
void dev_process_set_asked_gap_ms(unsigned ms);
// One refresh from /proc; it answers every refresh asked for before it.
// 0 or -1.
int dev_get_listen_app_in_tm(void);
// 0 when a process listens on (port, proto), its name copied into
// name_out (may be null) cut to size - 1 characters and terminated; -1
// otherwise or without a table.
int dev_process_find(uint16_t port, uint8_t proto, char *name_out, size_t size);

// Counts one inbound decision for the program (null or empty: record 0).
void dev_process_add_state(const char *name, int drop, uint32_t dev_no);
// The 32 records, written by the packet thread; readers on other threads
// use dev_process_copy_state.
st_pro_state_info *dev_process_get_state(void);
void dev_process_copy_state(st_pro_state_info out[DEV_PROC_STATE_COUNT]);
// Restores saved records (names forced to end inside their field).
void dev_process_load_state(const st_pro_state_info in[DEV_PROC_STATE_COUNT]);

#ifdef __cplusplus
}
#endif

#endif

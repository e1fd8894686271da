// The packet filter's queue loop and firewall thread: queue 16 (inbound and
// forwarded) and queue 18 (outbound) in packet-copy mode on one netlink
// socket, read by one thread that asks the inbound and outbound decisions
// for every packet and answers with a verdict, possibly a replacement
// packet, and a raw resend of the untouched one. One read takes what is
// queued (up to NF_RECV_BATCH packets) and its verdicts leave together
// (nf_verdict_batch.h).
#ifndef VR_NF_CORE_H
#define VR_NF_CORE_H

#include "task_cfg.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

#define NF_QUEUE_INPUT 16
#define NF_QUEUE_OUTPUT 18
// With n > 1 receive loops (queueWorkers), loop k reads inbound queue
// NF_QUEUE_INPUT_FANOUT + k and outbound queue NF_QUEUE_OUTPUT_FANOUT + k,
// and the queue rules send a packet queued on CPU c to loop c % n.
#define NF_QUEUE_WORKERS_MAX 64
#define NF_QUEUE_INPUT_FANOUT 1600
#define NF_QUEUE_OUTPUT_FANOUT 1800
#define NF_COPY_RANGE 0xFFFF
// One whole queued packet plus the netlink and queue attributes around it.
#define NF_RECV_BUF_SIZE (0x10000 + 0x2000)
#define NF_RECV_BATCH 16 // queued packets one read takes at most
#define NF_REPLACE_BUF_SIZE 2048
#define NF_RECV_TIMEOUT_MS 500 // lets the loop see the stop flag while idle
// Room for a burst (a flood of SYNs): packets the kernel keeps per queue
// for the packet thread, and the receive buffer of its socket. A packet
// that finds no room is dropped, a connection's first one retried by its
// sender only a second later.
// At the limit the kernel drops the packet (the queue rules carry no
// bypass and the queues no fail-open flag): a full queue never lets a
// packet through undecided.
#define NF_QUEUE_MAXLEN 16384
#define NF_SOCKET_RCVBUF (8 * 1024 * 1024) // the default; queueRcvBuf sets another

// The receive buffer the next nf_init asks for, in bytes (0: the default).
void nf_set_queue_rcvbuf(uint32_t bytes);

// Receive loops the next nf_init starts, and the queue rules' form the
// scripts are told of: 0 or 1 one loop reading queues 16 and 18, else that
// many (see nf_queue_workers_for, with the CPUs of the moment). Set before
// the daemon's processes fork.
void nf_set_queue_workers(uint32_t n);
// The loops a setting gives on a host with cpus CPUs: 1 for 0, never more
// than the CPUs or NF_QUEUE_WORKERS_MAX.
unsigned nf_queue_workers_for(uint32_t setting, long cpus);
// The loops the next nf_init starts, as last set (1 when never set).
unsigned nf_queue_workers(void);
// The inbound and outbound queue of loop k of workers. 0, or -1 when k or
// workers is out of range.
int nf_queue_numbers(unsigned workers, unsigned k, uint16_t *in, uint16_t *out);
// The queues' state for the status reports.
typedef struct st_nf_queue_counts {
    int bound;              // 1 while the filter holds the queues
    int known;              // 1 when the kernel's counts below were read
    int forced;             // 1 when SO_RCVBUFFORCE set the buffer, 0 SO_RCVBUF (capped by net.core.rmem_max)
    uint32_t rcvbuf;        // receive buffer in effect, bytes as the kernel counts them (twice what was asked)
    uint32_t waiting;       // packets of both queues waiting for a verdict now
    uint32_t queue_dropped; // kernel: dropped because a queue held NF_QUEUE_MAXLEN packets
    uint32_t user_dropped;  // kernel: dropped because the socket's receive buffer was full
    uint32_t enobufs;       // reads that found the socket had overflowed (ENOBUFS)
    uint32_t workers;       // receive loops, one socket and queue pair each
} st_nf_queue_counts;

// Fills out; counts since the queues were bound. 0, or -1 when the filter
// does not hold the queues (out all zero).
int nf_queue_counts(st_nf_queue_counts *out);

// "/dev/voderiv-nod", in a per-thread buffer.
const char *get_mmap_cnode_name(void);

// Firewall thread body: flow table, queues, listening-port tables, then
// the receive loop, port tracker and flow ageing threads. Result word 0
// once running, -1 when the filter could not start. Returns when the stop
// flag is set, after its workers ended.
void voderiv_firewall_main(task_cfg_t *task_record);

// Why the last voderiv_firewall_main could not start the filter: one line
// naming the cause and the fix; empty when it started.
const char *nf_start_error(void);

// Opens the queues. 0, or -1 (message on standard error, nothing left open).
int nf_init(void);
void nf_release(void);
// Receive loop number index of st_nf_worker_arg arg.
void start_nf_task(void *arg);

// Queue callbacks. Return the verdict call's result, or 1 when the message
// carries no packet header (no id to answer).
int handle_packet_in(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data);
int handle_packet_out(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data);

// Sends the IPv4 or IPv6 packet packet[0..len) (its total length) as it is
// through a raw socket. 0, or -1 with errno: EINVAL for bytes that are not
// a whole packet (checked before any socket is opened), else the socket's
// (EMSGSIZE, for example, when larger than the route's MTU).
int snd_new_pack(const void *packet, size_t len);

// Route MTU counted on when the route could not be asked: the datagram
// size every IPv4 host accepts.
#define NF_MTU_FLOOR 576
#define NF_MTU6_FLOOR 1280 // every IPv6 link carries this
#define NF_ROUTE_MTU_CACHE_MS 1000 // a route's MTU is asked again after this

#define NF_RESEND_NONE 0
#define NF_RESEND_WHOLE 1     // the untouched packet as it is
#define NF_RESEND_FRAGMENTS 2 // the untouched packet in fragments that fit the route

// What the queue loop does with an outbound packet.
typedef struct st_nf_out_plan {
    int replace;      // accept with the replacement; 0: accept unchanged
    int resend;       // NF_RESEND_*, after the verdict
    size_t frag_data; // NF_RESEND_FRAGMENTS: transport bytes per fragment (multiple of 8)
} st_nf_out_plan;

// Verdict policy of an outbound packet: from the queued packet
// packet[0..len) (null or empty: none was handed over), the outbound
// decision's replacement[0..new_len) (0: none) built in a buffer of
// buf_size bytes, its resend request, and the MTU of the route toward the
// packet's destination (0: unknown, NF_MTU_FLOOR is used). Reads both
// packets through the bounded reader; makes no system call.
// - no packet or no whole replacement: unchanged;
// - a replacement larger than the route that may not be fragmented (DF):
//   unchanged, the token is not made;
// - no resend asked: the replacement;
// - resend: the replacement, then the original whole when it fits the
//   route, else in fragments (DF clear, plain 20-byte header, not a later
//   fragment itself); an original that can be neither leaves unchanged.
// IPv6 (NF_MTU6_FLOOR when the MTU is unknown): nothing is fragmented, so
// the replacement and a resent original must each fit the route, else the
// packet leaves unchanged.
void nf_out_policy(const void *packet, size_t len, const void *replacement, size_t new_len, size_t buf_size,
                   int resend, unsigned route_mtu, st_nf_out_plan *plan);

// Fragment index of the IPv4 packet packet[0..len) cut into pieces of
// frag_data transport bytes (a multiple of 8): its header is written to
// hdr[0..*hdr_len) (total length, MF, offset and checksum set; the packet's
// own offset and MF kept), its data is packet[*data_off..+*data_len).
// 0, 1 when index is past the last fragment, -1 for bad arguments.
int nf_fragment_header(const void *packet, size_t len, size_t frag_data, size_t index, void *hdr, size_t hdr_size,
                       size_t *hdr_len, size_t *data_off, size_t *data_len);

#ifdef __cplusplus
}
#endif

#endif

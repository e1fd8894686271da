// The packet filter's queue loop and firewall thread: queue 16 (inbound and
// forwarded) and queue 18 (outbound) in packet-copy mode on one netlink
// socket, read by one thread that asks the inbound and outbound decisions
// for every packet and answers with a verdict, possibly a replacement
// packet, and a raw resend of the untouched one.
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
#define NF_COPY_RANGE 0xFFFF
// One whole queued packet plus the netlink and queue attributes around it.
#define NF_RECV_BUF_SIZE (0x10000 + 0x2000)
#define NF_REPLACE_BUF_SIZE 2048
#define NF_START_WAIT_MS 2000
#define NF_RECV_TIMEOUT_MS 500 // lets the loop see the stop flag while idle

// "/dev/voderiv-nod", in a per-thread buffer.
const char *get_mmap_cnode_name(void);

// Firewall thread body: flow table, queues, listening-port tables, then
// the receive loop, port tracker and flow ageing threads. Result word 0
// once running, -1 when the filter could not start. Returns when the stop
// flag is set, after its workers ended.
void voderiv_firewall_main(task_cfg_t *task_record);

// Opens the queues. 0, or -1 (message on standard error, nothing left open).
int nf_init(void);
void nf_release(void);
// Receive loop (arg: st_nf_worker_arg).
void start_nf_task(void *arg);

// Queue callbacks. Return the verdict call's result, or 1 when the message
// carries no packet header (no id to answer).
int handle_packet_in(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data);
int handle_packet_out(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data);

// Sends the IPv4 packet packet[0..len) (its total length) as it is through
// a raw socket. 0, or -1 (for example larger than the route's MTU).
int snd_new_pack(const void *packet, size_t len);

#ifdef __cplusplus
}
#endif

#endif

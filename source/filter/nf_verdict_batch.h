// Verdicts of one read of the queue socket, sent together: one netlink
// message per packet, several messages in one datagram. Each message names
// its own queue and packet id, so grouping never gives a packet another
// packet's verdict, and a changed packet travels in its own packet's
// message. A verdict that something must follow (the resend of the
// untouched packet after its replacement) leaves at once, with those
// waiting before it.
#ifndef VR_NF_VERDICT_BATCH_H
#define VR_NF_VERDICT_BATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NF_VERDICT_BATCH_MAX 32             // verdicts waiting at most
#define NF_VERDICT_BATCH_BYTES (16 * 1024) // one datagram; a changed packet's verdict fits (NF_REPLACE_BUF_SIZE)

typedef struct st_nf_verdict_batch {
    size_t len;     // bytes of buf in use
    unsigned count; // verdicts waiting
    alignas(4) char buf[NF_VERDICT_BATCH_BYTES];
} st_nf_verdict_batch;

void nf_verdict_batch_init(st_nf_verdict_batch *b);

// Bytes of the verdict message for a packet of payload_len bytes (0: the
// verdict alone).
size_t nf_verdict_msg_size(size_t payload_len);

// Whether a verdict may wait for the others of its read: not when the
// caller sends something that must come after it (followed != 0).
int nf_verdict_may_wait(int followed);

// Adds the verdict of packet id of queue to the batch. 0, or -1 when it
// does not fit (full, or a payload larger than a datagram): nothing added.
int nf_verdict_batch_add(st_nf_verdict_batch *b, uint16_t queue, uint32_t id, uint32_t verdict, const void *payload,
                         size_t payload_len);

// Sends the waiting verdicts in one datagram on the netlink socket fd and
// empties the batch, also when the send fails. 0 (also for an empty
// batch, which sends nothing), or -1 with errno.
int nf_verdict_batch_send(st_nf_verdict_batch *b, int fd);

// Gives a verdict, payload_len bytes of payload replacing the packet (0:
// unchanged): sends the batch first when it is full, adds the verdict,
// and sends at once when it may not wait (followed). 0, or -1 with errno
// (EMSGSIZE: a payload no datagram carries; nothing was given).
int nf_verdict_give(st_nf_verdict_batch *b, int fd, uint16_t queue, uint32_t id, uint32_t verdict,
                    const void *payload, size_t payload_len, int followed);

#ifdef __cplusplus
}
#endif

#endif

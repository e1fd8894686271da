/*
 * Packs queue verdicts into one fixed buffer of netlink messages and sends them as a single
 * datagram. nf_verdict_give is the entry point: it rejects a verdict that even an empty batch
 * could not hold, adds it with nf_verdict_batch_add, flushes with nf_verdict_batch_send and
 * retries when the batch is full, and flushes at once when the verdict is followed. The batch's
 * len, count and buf are the only state, and each send resets them through nf_verdict_batch_init.
 */
#include "nf_verdict_batch.h"

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" {

void nf_verdict_batch_init(st_nf_verdict_batch *b)
{
    b->len = 0;
    b->count = 0;
}

size_t nf_verdict_msg_size(size_t payload_len)
{
    // Netlink header, aligned nfgenmsg and one aligned verdict-header attribute: 16 + 4 + 12 = 32
    // bytes. A 100-byte payload adds NLA_ALIGN(4 + 100) = 104, giving 136.
    size_t n = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) + NLA_ALIGN(NLA_HDRLEN + sizeof(nfqnl_msg_verdict_hdr));
    if (payload_len)
        n += NLA_ALIGN(NLA_HDRLEN + payload_len);
    return n;
}

int nf_verdict_may_wait(int followed)
{
    return followed == 0;
}

int nf_verdict_batch_add(st_nf_verdict_batch *b, uint16_t queue, uint32_t id, uint32_t verdict, const void *payload,
                         size_t payload_len)
{
    // The library's builders write without a bound: the room is checked here.
    if (payload_len > NF_VERDICT_BATCH_BYTES || (payload_len && !payload) || b->count >= NF_VERDICT_BATCH_MAX ||
        nf_verdict_msg_size(payload_len) > sizeof(b->buf) - b->len)
        return -1;
    nlmsghdr *nlh = nfq_nlmsg_put(b->buf + b->len, NFQNL_MSG_VERDICT, queue);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), static_cast<int>(verdict));
    if (payload_len)
        nfq_nlmsg_verdict_put_pkt(nlh, payload, static_cast<uint32_t>(payload_len));
    // Advancing by the aligned length keeps every following message on the 4-byte boundary netlink
    // expects within one datagram.
    b->len += NLMSG_ALIGN(nlh->nlmsg_len);
    b->count++;
    return 0;
}

int nf_verdict_batch_send(st_nf_verdict_batch *b, int fd)
{
    if (b->count == 0)
        return 0;
    ssize_t n;
    do
        n = send(fd, b->buf, b->len, 0);
    while (n < 0 && errno == EINTR);
    // The length is saved first because init clears it, and the batch is emptied whatever the send
    // returned.
    size_t want = b->len;
    nf_verdict_batch_init(b);
    if (n < 0)
        return -1;
    // A partial send counts as a failure.
    if (static_cast<size_t>(n) != want) {
        errno = EMSGSIZE;
        return -1;
    }
    return 0;
}

int nf_verdict_give(st_nf_verdict_batch *b, int fd, uint16_t queue, uint32_t id, uint32_t verdict,
                    const void *payload, size_t payload_len, int followed)
{
    // This compares against the whole buffer, not the room left, so a verdict no flush could make
    // room for fails before anything is sent.
    if (nf_verdict_msg_size(payload_len) > sizeof(b->buf)) {
        errno = EMSGSIZE;
        return -1;
    }
    int rc = 0;
    if (nf_verdict_batch_add(b, queue, id, verdict, payload, payload_len) != 0) {
        // Full: those waiting leave first, then this one has room.
        rc = nf_verdict_batch_send(b, fd);
        // The batch is empty after the flush, so this second refusal can only come from the
        // arguments.
        if (nf_verdict_batch_add(b, queue, id, verdict, payload, payload_len) != 0) {
            errno = EINVAL;
            return -1;
        }
    }
    if (!nf_verdict_may_wait(followed) && nf_verdict_batch_send(b, fd) != 0)
        return -1;
    // A failed flush is still reported even though this verdict was added.
    return rc;
}

} // extern "C"

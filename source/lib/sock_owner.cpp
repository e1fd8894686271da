/*
 * Lists the UDP sockets bound to one local port by asking the kernel's socket diagnostics over a
 * netlink socket. sock_udp_port_owners opens the socket and runs dump_family for IPv4 and then
 * IPv6; each call sends one dump request and reads replies until the kernel's end marker. Both
 * calls write into the same out array and add to the same *count, up to cap records but counting
 * every match.
 */
#include "sock_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// How long each wait for a reply part may last before the query fails with -1.
constexpr int k_reply_wait_ms = 1000;

// One dump of the family's UDP sockets whose local port is port. 0, or -1.
int dump_family(int fd, uint8_t family, uint16_t port, st_sock_owner *out, size_t cap, size_t *count)
{
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg;
    memset(&msg, 0, sizeof(msg));
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // The family doubles as the sequence number, so parts of this request are told apart and parts
    // with another number are skipped.
    msg.nlh.nlmsg_seq = family;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = IPPROTO_UDP;
    // All socket states, bound-only and connected alike.
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(port);
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(msg)))
        return -1;
    // Aligned so the buffer can be read as nlmsghdr records; one dump may span several recv calls,
    // hence the outer loop.
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int pr = poll(&p, 1, k_reply_wait_ms);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            return -1;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        // NLMSG_OK and NLMSG_NEXT walk the records of one datagram, shrinking left as they go.
        int left = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != family)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // The kernel filters by port already; a record of another port
            // is not one of ours.
            if (m->id.idiag_sport != htons(port))
                continue;
            // Past cap the socket is still counted, so *count tells the caller how many slots it
            // would need.
            if (*count < cap) {
                st_sock_owner &o = out[*count];
                memset(&o, 0, sizeof(o));
                o.uid = m->idiag_uid;
                o.remote_port = ntohs(m->id.idiag_dport);
                if (family == AF_INET) {
                    // IPv4 addresses are stored IPv4-mapped: bytes 10 and 11 are 0xFF and the
                    // address fills the last four.
                    o.remote_addr[10] = o.remote_addr[11] = 0xFF;
                    memcpy(o.remote_addr + 12, &m->id.idiag_dst[0], 4);
                } else {
                    memcpy(o.remote_addr, m->id.idiag_dst, 16);
                }
            }
            ++*count;
        }
    }
}

} // namespace

extern "C" int sock_udp_port_owners(uint16_t port, st_sock_owner *out, size_t cap, size_t *count)
{
    // cap 0 with a null out is accepted and only counts.
    if (!count || (cap && !out))
        return -1;
    *count = 0;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    int rc = dump_family(fd, AF_INET, port, out, cap, count);
    // IPv6 is asked only after IPv4 completed; on failure *count holds what was counted so far.
    if (rc == 0)
        rc = dump_family(fd, AF_INET6, port, out, cap, count);
    close(fd);
    return rc;
}

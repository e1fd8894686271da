// Verdicts sent together: which verdicts may wait for the rest of their
// read, and that every message of a datagram names its own packet with its
// own verdict and payload. A datagram socket pair stands in for the kernel.
#include "nf_verdict_batch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct given {
    uint16_t queue;
    uint32_t id;
    uint32_t verdict;
    std::string payload;
    bool operator==(const given &) const = default;
};

struct kernel_pair {
    int fds[2] = {-1, -1};
    kernel_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~kernel_pair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    int daemon() const { return fds[0]; }

    // The datagrams sent so far, each as the verdicts it carries. A message
    // the kernel would not read fails the test.
    std::vector<std::vector<given>> datagrams()
    {
        std::vector<std::vector<given>> out;
        std::vector<char> buf(1 << 17);
        for (;;) {
            ssize_t n = recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            out.push_back(parse(buf.data(), static_cast<size_t>(n)));
        }
        return out;
    }

    static std::vector<given> parse(const char *p, size_t n)
    {
        std::vector<given> v;
        size_t off = 0;
        while (off < n) {
            nlmsghdr h;
            EXPECT_GE(n - off, sizeof(h));
            if (n - off < sizeof(h))
                break;
            memcpy(&h, p + off, sizeof(h));
            EXPECT_EQ(h.nlmsg_type, (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT);
            EXPECT_TRUE(h.nlmsg_flags & NLM_F_REQUEST);
            EXPECT_GE(h.nlmsg_len, NLMSG_HDRLEN + sizeof(nfgenmsg));
            EXPECT_LE(h.nlmsg_len, n - off);
            if (h.nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg) || h.nlmsg_len > n - off)
                break;
            nfgenmsg g;
            memcpy(&g, p + off + NLMSG_HDRLEN, sizeof(g));
            given one{ntohs(g.res_id), 0, 0xFFFFFFFF, {}};
            int verdict_attrs = 0;
            size_t a = off + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(g));
            while (a + NLA_HDRLEN <= off + h.nlmsg_len) {
                nlattr at;
                memcpy(&at, p + a, sizeof(at));
                EXPECT_GE(at.nla_len, NLA_HDRLEN);
                EXPECT_LE(a + at.nla_len, off + h.nlmsg_len);
                if (at.nla_len < NLA_HDRLEN || a + at.nla_len > off + h.nlmsg_len)
                    break;
                const char *body = p + a + NLA_HDRLEN;
                size_t body_len = at.nla_len - NLA_HDRLEN;
                if (at.nla_type == NFQA_VERDICT_HDR) {
                    EXPECT_EQ(body_len, sizeof(nfqnl_msg_verdict_hdr));
                    nfqnl_msg_verdict_hdr vh;
                    memcpy(&vh, body, sizeof(vh));
                    one.id = ntohl(vh.id);
                    one.verdict = ntohl(vh.verdict);
                    verdict_attrs++;
                } else if (at.nla_type == NFQA_PAYLOAD) {
                    one.payload.assign(body, body_len);
                } else {
                    ADD_FAILURE() << "unexpected attribute " << at.nla_type;
                }
                a += NLA_ALIGN(at.nla_len);
            }
            EXPECT_EQ(verdict_attrs, 1);
            v.push_back(one);
            off += NLMSG_ALIGN(h.nlmsg_len);
        }
        return v;
    }
};

std::unique_ptr<st_nf_verdict_batch> new_batch()
{
    auto b = std::make_unique<st_nf_verdict_batch>();
    nf_verdict_batch_init(b.get());
    return b;
}

// One read's packets of both queues: accepts, drops and changed packets
// wait; a verdict that a resend must follow leaves at once with those
// before it; the end of the read sends the rest. Every packet gets its own
// verdict and its own payload, once, in order.
TEST(NfVerdictBatch, ReadSentTogetherFollowedVerdictAtOnce)
{
    kernel_pair k;
    auto b = new_batch();
    const std::string syn_with_token(60, 'T'), other_syn(64, 'S'), datagram_with_token(46, 'U');
    struct step {
        given v;
        bool followed;
        size_t datagrams_after; // datagrams the "kernel" has received after this verdict
    };
    const step steps[] = {
        {{16, 101, NF_ACCEPT, {}}, false, 0},
        {{18, 6, NF_ACCEPT, syn_with_token}, false, 0},
        {{16, 102, NF_DROP, {}}, false, 0},
        {{18, 7, NF_ACCEPT, other_syn}, false, 0},
        {{18, 8, NF_ACCEPT, datagram_with_token}, true, 1},
        {{16, 103, NF_DROP, {}}, false, 0},
        {{18, 9, NF_ACCEPT, {}}, false, 0},
    };
    std::vector<std::vector<given>> got;
    for (const step &s : steps) {
        ASSERT_EQ(nf_verdict_give(b.get(), k.daemon(), s.v.queue, s.v.id, s.v.verdict,
                                  s.v.payload.empty() ? nullptr : s.v.payload.data(), s.v.payload.size(), s.followed),
                  0);
        auto d = k.datagrams();
        EXPECT_EQ(d.size(), s.datagrams_after) << "after id " << s.v.id;
        got.insert(got.end(), d.begin(), d.end());
    }
    ASSERT_EQ(nf_verdict_batch_send(b.get(), k.daemon()), 0);
    auto rest = k.datagrams();
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::vector<given>{steps[0].v, steps[1].v, steps[2].v, steps[3].v, steps[4].v}));
    EXPECT_EQ(got[1], (std::vector<given>{steps[5].v, steps[6].v}));
    // Sent: an empty batch sends nothing (the loop sends after every read).
    ASSERT_EQ(nf_verdict_batch_send(b.get(), k.daemon()), 0);
    EXPECT_TRUE(k.datagrams().empty());
}

// A full batch leaves before the verdict that does not fit: none is lost
// or sent twice, whether the count or the bytes run out.
TEST(NfVerdictBatch, FullBatchSentFirst)
{
    kernel_pair k;
    auto b = new_batch();
    std::vector<given> want;
    for (uint32_t id = 1; id <= NF_VERDICT_BATCH_MAX + 3; id++) {
        want.push_back({16, id, id % 3 ? uint32_t{NF_ACCEPT} : uint32_t{NF_DROP}, {}});
        ASSERT_EQ(nf_verdict_give(b.get(), k.daemon(), 16, id, want.back().verdict, nullptr, 0, 0), 0);
    }
    ASSERT_EQ(nf_verdict_batch_send(b.get(), k.daemon()), 0);
    auto d = k.datagrams();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].size(), static_cast<size_t>(NF_VERDICT_BATCH_MAX));
    d[0].insert(d[0].end(), d[1].begin(), d[1].end());
    EXPECT_EQ(d[0], want);

    // A changed packet too large for what is left of the buffer.
    const size_t big = NF_VERDICT_BATCH_BYTES - nf_verdict_msg_size(0) - 64;
    const std::string changed(big, 'c');
    ASSERT_EQ(nf_verdict_give(b.get(), k.daemon(), 18, 50, NF_ACCEPT, nullptr, 0, 0), 0);
    ASSERT_EQ(nf_verdict_give(b.get(), k.daemon(), 18, 51, NF_ACCEPT, nullptr, 0, 0), 0);
    ASSERT_EQ(nf_verdict_give(b.get(), k.daemon(), 18, 52, NF_ACCEPT, changed.data(), changed.size(), 0), 0);
    d = k.datagrams(); // the full batch only; the changed packet waits
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], (std::vector<given>{{18, 50, NF_ACCEPT, {}}, {18, 51, NF_ACCEPT, {}}}));
    ASSERT_EQ(nf_verdict_batch_send(b.get(), k.daemon()), 0);
    d = k.datagrams();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], (std::vector<given>{{18, 52, NF_ACCEPT, changed}}));
}

// What a datagram cannot carry is refused whole, and a failed send is
// reported and leaves nothing behind to be sent again with another read.
TEST(NfVerdictBatch, Refusals)
{
    kernel_pair k;
    auto b = new_batch();
    ASSERT_EQ(nf_verdict_give(b.get(), k.daemon(), 16, 1, NF_ACCEPT, nullptr, 0, 0), 0);
    const std::string huge(NF_VERDICT_BATCH_BYTES, 'h');
    errno = 0;
    EXPECT_EQ(nf_verdict_give(b.get(), k.daemon(), 18, 2, NF_ACCEPT, huge.data(), huge.size(), 0), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(b->count, 1u);
    EXPECT_EQ(nf_verdict_batch_add(b.get(), 18, 2, NF_ACCEPT, nullptr, 5), -1); // a length without bytes
    EXPECT_EQ(b->count, 1u);

    close(k.fds[1]);
    k.fds[1] = -1;
    EXPECT_EQ(nf_verdict_batch_send(b.get(), k.daemon()), -1);
    EXPECT_EQ(b->count, 0u);
    EXPECT_EQ(b->len, 0u);
}

} // namespace

// The queue loop's pieces that need no kernel queue (the loop itself runs
// in the filter system test): the raw resend refuses what it cannot send
// whole.
#include "nf_core.h"
#include "pkt_builder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(NfCore, DeviceName)
{
    EXPECT_STREQ(get_mmap_cnode_name(), "/dev/voderiv-nod");
}

TEST(NfCore, ResendRefusesPacketsItCannotSendWhole)
{
    pkt::bytes syn = pkt::tcp(pkt::ip(10, 0, 0, 2), pkt::ip(10, 0, 0, 1), 40000, 22, pkt::SYN, 1);
    struct Case {
        const char *name;
        pkt::bytes p;
        size_t len;
    } cases[] = {
        {"total length beyond the bytes given", syn, syn.size() - 1},
        {"total length below a header", [&] { pkt::bytes b = syn; pkt::put16(b, 2, 10); return b; }(), syn.size()},
        {"shorter than a header", syn, 19},
    };
    for (const auto &c : cases)
        EXPECT_EQ(snd_new_pack(c.p.data(), c.len), -1) << c.name;
    EXPECT_EQ(snd_new_pack(nullptr, 60), -1);
}

} // namespace

// The table of admitted tokens: a token passes again from the source it
// came from and is a replay from any other, while its key lasts; the
// table keeps a bounded number, the oldest going first.
#include "spa_replay.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

st_spa_replay_src v4(uint8_t last, uint16_t port)
{
    st_spa_replay_src s{};
    s.family = 4;
    s.addr[0] = 10;
    s.addr[3] = last;
    s.port = port;
    return s;
}

st_spa_replay_src v6(uint8_t last, uint16_t port)
{
    st_spa_replay_src s{};
    s.family = 6;
    s.addr[0] = 0xfd;
    s.addr[15] = last;
    s.port = port;
    return s;
}

class Replay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(spa_replay_init(0), 0); }
    void TearDown() override { spa_replay_init(0); }
};

TEST_F(Replay, SameSourcePassesOtherSourceIsAReplay)
{
    const st_spa_replay_token t{5, 9, 3, 0xA1B2C3D4};
    const st_spa_replay_src agent = v4(2, 40000);
    ASSERT_EQ(spa_replay_admit(&t, 3, &agent), SPA_REPLAY_PASS);
    EXPECT_EQ(spa_replay_count(), 1u);
    struct Case {
        const char *what;
        st_spa_replay_src src;
        int want;
    } cases[] = {
        {"retransmission", agent, SPA_REPLAY_PASS},
        {"another address", v4(3, 40000), SPA_REPLAY_OTHER},
        {"another port", v4(2, 40001), SPA_REPLAY_OTHER},
        // The same 4 address bytes as IPv6 are another source.
        {"another family", [] { st_spa_replay_src s = v4(2, 40000); s.family = 6; return s; }(), SPA_REPLAY_OTHER},
        {"IPv6 source", v6(2, 40000), SPA_REPLAY_OTHER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(spa_replay_admit(&t, 3, &c.src), c.want) << c.what;
    EXPECT_EQ(spa_replay_count(), 1u) << "nothing more remembered";

    // Tokens that differ in any part are tokens of their own.
    const st_spa_replay_token others[] = {
        {6, 9, 3, 0xA1B2C3D4}, {5, 10, 3, 0xA1B2C3D4}, {5, 9, 2, 0xA1B2C3D4}, {5, 9, 3, 0xA1B2C3D5}};
    const st_spa_replay_src elsewhere = v6(9, 5000);
    for (const auto &o : others)
        EXPECT_EQ(spa_replay_admit(&o, 3, &elsewhere), SPA_REPLAY_PASS);
    for (const auto &o : others)
        EXPECT_EQ(spa_replay_admit(&o, 3, &agent), SPA_REPLAY_OTHER);
}

// Remembered while the key that made it is current (generation g) or
// previous (g + 1); after that the key verifies nothing, and a token of
// the same generation counts afresh.
TEST_F(Replay, RememberedWhileItsKeyLasts)
{
    const st_spa_replay_token t{5, 9, 7, 42};
    const st_spa_replay_src agent = v4(2, 40000), other = v4(3, 40000);
    ASSERT_EQ(spa_replay_admit(&t, 7, &agent), SPA_REPLAY_PASS);
    EXPECT_EQ(spa_replay_admit(&t, 8, &other), SPA_REPLAY_OTHER) << "previous key";
    EXPECT_EQ(spa_replay_admit(&t, 9, &other), SPA_REPLAY_PASS) << "key gone by";
    EXPECT_EQ(spa_replay_admit(&t, 9, &agent), SPA_REPLAY_PASS) << "nothing of it is kept";
    // Generations wrap around.
    const st_spa_replay_token w{5, 9, 0xFFFFFFFFu, 42};
    ASSERT_EQ(spa_replay_admit(&w, 0xFFFFFFFFu, &agent), SPA_REPLAY_PASS);
    EXPECT_EQ(spa_replay_admit(&w, 0, &other), SPA_REPLAY_OTHER);
}

// Bounded: a full table forgets its oldest token first, which can then be
// presented from elsewhere once; the younger ones stay.
TEST_F(Replay, FullTableForgetsTheOldestFirst)
{
    ASSERT_EQ(spa_replay_init(4), 0);
    EXPECT_EQ(spa_replay_capacity(), 4u);
    const st_spa_replay_src agent = v4(2, 40000), other = v4(3, 40000);
    for (uint32_t n = 0; n < 6; ++n) {
        st_spa_replay_token t{5, 1 + n % 2, 1, n};
        ASSERT_EQ(spa_replay_admit(&t, 1, &agent), SPA_REPLAY_PASS) << n;
        EXPECT_EQ(spa_replay_count(), n < 4 ? n + 1 : 4u);
    }
    // Tokens 2..5 remain (judging them adds nothing); 0 and 1 were
    // forgotten: from elsewhere they pass, once, as new.
    for (uint32_t n = 2; n < 6; ++n) {
        st_spa_replay_token t{5, 1 + n % 2, 1, n};
        EXPECT_EQ(spa_replay_admit(&t, 1, &other), SPA_REPLAY_OTHER) << n;
    }
    st_spa_replay_token first{5, 1, 1, 0};
    EXPECT_EQ(spa_replay_admit(&first, 1, &other), SPA_REPLAY_PASS);
    EXPECT_EQ(spa_replay_admit(&first, 1, &agent), SPA_REPLAY_OTHER);
    // Eviction unlinks from the middle of a chain: many tokens, one bucket
    // shape or another, never a lost younger token.
    ASSERT_EQ(spa_replay_init(64), 0);
    for (uint32_t n = 0; n < 1000; ++n) {
        st_spa_replay_token t{7, 3, 1, n * 2654435761u};
        ASSERT_EQ(spa_replay_admit(&t, 1, &agent), SPA_REPLAY_PASS);
    }
    EXPECT_EQ(spa_replay_count(), 64u);
    for (uint32_t n = 1000 - 64; n < 1000; ++n) {
        st_spa_replay_token t{7, 3, 1, n * 2654435761u};
        EXPECT_EQ(spa_replay_admit(&t, 1, &other), SPA_REPLAY_OTHER) << n;
    }
    EXPECT_EQ(spa_replay_bytes_full(), 64u * 36u + 64u * 4u);
}

} // namespace

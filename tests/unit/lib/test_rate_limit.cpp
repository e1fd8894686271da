/*
 * Tests the rate table's token buckets. Each source has its own burst, refilled at per_min tokens
 * a minute, and a shared total bucket bounds all sources together. The table tracks a limited
 * number of sources, and reconfiguring clamps the tokens already held. A config of all zeros sets
 * no limit.
 */
#include "rate_limit.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct TableDel {
    void operator()(st_rate_table *t) const { rate_table_free(t); }
};
using Table = std::unique_ptr<st_rate_table, TableDel>;

Table make(uint32_t per_min, uint32_t burst, uint32_t total_per_min, uint32_t total_burst, size_t sources = 16)
{
    st_rate_cfg c{per_min, burst, total_per_min, total_burst};
    return Table(rate_table_new(&c, sources));
}

// Sums rate_table_take over n attempts by one source at one instant; the tests compare the sum
// with the number of takes granted.
int takes(st_rate_table *t, uint32_t source, uint32_t now, int n)
{
    int ok = 0;
    for (int i = 0; i < n; ++i)
        ok += rate_table_take(t, source, now);
    return ok;
}

} // namespace

TEST(RateTable, BurstThenRatePerSource)
{
    Table t = make(30, 3, 0, 0); // one every 2 s, 3 at once
    const uint32_t t0 = 1000;
    EXPECT_EQ(takes(t.get(), 1, t0, 5), 3);
    EXPECT_EQ(takes(t.get(), 2, t0, 5), 3) << "each address its own";
    EXPECT_EQ(takes(t.get(), 1, t0 + 1, 1), 0) << "half a token";
    EXPECT_EQ(takes(t.get(), 1, t0 + 2, 2), 1);
    EXPECT_EQ(takes(t.get(), 1, t0 + 100, 5), 3) << "never more than the burst";
    EXPECT_EQ(takes(t.get(), 1, t0 - 50, 1), 0) << "a clock gone back adds nothing";
    // Refusals step by step: 5−3, 5−3, 1, 2−1, 5−3 and 1, which make 9.
    EXPECT_EQ(rate_table_refused(t.get()), 2u + 2u + 1u + 1u + 2u + 1u);
}

TEST(RateTable, TotalBoundsAllSourcesTogether)
{
    Table t = make(60, 10, 120, 4);
    EXPECT_EQ(takes(t.get(), 1, 10, 3) + takes(t.get(), 2, 10, 3), 4);
    EXPECT_EQ(takes(t.get(), 3, 11, 5), 2) << "two a second in total";
}

TEST(RateTable, FullTableHoldsNewSourcesToTheTotal)
{
    // Each source gets one token a second with a burst of 1. The total allows ten a second with a
    // burst of 5, so after two grants three remain.
    Table t = make(60, 1, 600, 5, 2); // two tracked addresses at most
    EXPECT_EQ(takes(t.get(), 1, 10, 1), 1);
    EXPECT_EQ(takes(t.get(), 2, 10, 1), 1);
    EXPECT_EQ(rate_table_sources(t.get()), 2u);
    // No room: the third address is not tracked, only the total holds it.
    EXPECT_EQ(takes(t.get(), 3, 10, 9), 3);
    EXPECT_EQ(rate_table_sources(t.get()), 2u);
    // Once the others' buckets are full again they make room.
    EXPECT_EQ(takes(t.get(), 3, 12, 3), 1);
    EXPECT_EQ(rate_table_sources(t.get()), 1u);
}

TEST(RateTable, NewRatesKeepTokensWithinTheNewBurst)
{
    Table t = make(60, 10, 0, 0);
    EXPECT_EQ(takes(t.get(), 1, 10, 2), 2);
    st_rate_cfg tighter{60, 2, 0, 0};
    rate_table_configure(t.get(), &tighter);
    // Eight of ten tokens were left; the new burst of 2 cuts them to two.
    EXPECT_EQ(takes(t.get(), 1, 10, 5), 2);
    st_rate_cfg open{0, 0, 0, 0};
    rate_table_configure(t.get(), &open);
    EXPECT_EQ(takes(t.get(), 1, 10, 100), 100) << "no limit";
}

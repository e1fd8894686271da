// Drops of the last minute by reason: counted per second, summed over the
// last 60 seconds, old seconds forgotten when their bucket comes round.
#include "drop_reasons.h"

#include <gtest/gtest.h>

TEST(DropReasons, LastMinuteBySlot)
{
    drop_reason_reset();
    uint32_t out[DROP_REASON_SLOTS];
    const uint32_t t0 = 1000000;
    drop_reason_count(2, t0);
    drop_reason_count(2, t0);
    drop_reason_count(7, t0 + 30);
    drop_reason_count(DROP_REASON_NO_RULES, t0 + 59);
    drop_reason_count(DROP_REASON_SLOTS, t0); // no such slot: ignored
    drop_reason_minute(t0 + 59, out);
    EXPECT_EQ(out[2], 2u);
    EXPECT_EQ(out[7], 1u);
    EXPECT_EQ(out[DROP_REASON_NO_RULES], 1u);
    // Sixty seconds on, the first second is gone, the others stay.
    drop_reason_minute(t0 + 60, out);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(out[7], 1u);
    // The same bucket a minute later starts afresh.
    drop_reason_count(2, t0 + 60);
    drop_reason_minute(t0 + 60, out);
    EXPECT_EQ(out[2], 1u);
    drop_reason_minute(t0 + 200, out);
    for (uint32_t v : out)
        EXPECT_EQ(v, 0u);
}

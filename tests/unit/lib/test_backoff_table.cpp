// Failed attempts per source: the wait that doubles, refusals inside it,
// the counts, the bounded table and the log line a minute.
#include "backoff_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct TableFree {
    void operator()(st_backoff_table *t) const { backoff_table_free(t); }
};
using Table = std::unique_ptr<st_backoff_table, TableFree>;

Table make(size_t sources = 16, uint32_t free_fails = 3, uint32_t max = 900)
{
    st_backoff_cfg cfg{};
    cfg.free_fails = free_fails;
    cfg.base = 1;
    cfg.max = max;
    cfg.forget = 86400;
    cfg.log_every = 60;
    cfg.max_sources = sources;
    return Table(backoff_table_new(&cfg));
}

constexpr uint32_t A = 0x0A000001, B = 0x0A000002;
constexpr uint32_t T0 = 1760000000;

} // namespace

// Each checked failure past the free ones doubles the wait, up to the
// longest; attempts inside it are refused and counted but add nothing.
TEST(BackoffTable, WaitDoublesPerSourceUpToTheLongest)
{
    Table t = make(16, 3, 16);
    uint32_t now = T0;
    st_backoff_note note;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(backoff_table_admit(t.get(), A, now, &note), 1);
        backoff_table_fail(t.get(), A, now, &note);
        EXPECT_EQ(note.wait, 0u) << i;
    }
    for (uint32_t want : {1u, 2u, 4u, 8u, 16u, 16u, 16u}) {
        ASSERT_EQ(backoff_table_admit(t.get(), A, now, nullptr), 1) << want;
        backoff_table_fail(t.get(), A, now, &note);
        EXPECT_EQ(note.wait, want);
        EXPECT_EQ(backoff_table_wait(t.get(), A, now), want);
        // Refused up to the last second of the wait, refusals not lengthening it.
        for (uint32_t s = 0; s < want; ++s)
            EXPECT_EQ(backoff_table_admit(t.get(), A, now + s, nullptr), 0) << want << "+" << s;
        now += want;
    }
    // Another source is not held back by A's failures.
    EXPECT_EQ(backoff_table_admit(t.get(), B, T0 + 1, nullptr), 1);
    EXPECT_EQ(backoff_table_wait(t.get(), B, T0 + 1), 0u);
    // Failures: 3 free + 7 checked + the refusals (1+2+4+8+16*3).
    EXPECT_EQ(backoff_table_failed(t.get()), 10u + 1 + 2 + 4 + 8 + 48);
    EXPECT_EQ(backoff_table_waiting(t.get(), now - 1), 1u);
    EXPECT_EQ(backoff_table_waiting(t.get(), now), 0u);
}

TEST(BackoffTable, CountsAllSourcesAndForgetsAQuietOne)
{
    Table t = make(16, 0, 900);
    backoff_table_fail(t.get(), A, T0, nullptr);
    backoff_table_fail(t.get(), B, T0, nullptr);
    backoff_table_fail(t.get(), B, T0 + 1, nullptr);
    EXPECT_EQ(backoff_table_failed(t.get()), 3u);
    EXPECT_EQ(backoff_table_waiting(t.get(), T0), 2u);
    EXPECT_EQ(backoff_table_waiting(t.get(), T0 + 1), 1u) << "A's second is over";
    EXPECT_EQ(backoff_table_wait(t.get(), B, T0 + 1), 2u);
    // A day without attempts: B starts anew (its next failure waits 1 s).
    st_backoff_note note;
    backoff_table_fail(t.get(), B, T0 + 1 + 86400, &note);
    EXPECT_EQ(note.wait, 1u);
    // A clock that went back neither forgets nor frees early.
    backoff_table_fail(t.get(), A, T0 - 100, &note);
    EXPECT_EQ(note.wait, 2u);
    EXPECT_EQ(backoff_table_admit(t.get(), A, T0 - 99, nullptr), 0);
}

// Full: a new source pushes out the one quiet for longest, and only it.
TEST(BackoffTable, FullTablePushesOutTheQuietestSource)
{
    Table t = make(3, 0, 900);
    for (uint32_t s = 1; s <= 3; ++s)
        backoff_table_fail(t.get(), s, T0, nullptr);
    // Source 1 is heard from again: now 2 is the quietest.
    EXPECT_EQ(backoff_table_admit(t.get(), 1, T0, nullptr), 0);
    backoff_table_fail(t.get(), 4, T0, nullptr);
    EXPECT_EQ(backoff_table_sources(t.get()), 3u);
    EXPECT_EQ(backoff_table_wait(t.get(), 2, T0), 0u) << "pushed out";
    EXPECT_EQ(backoff_table_admit(t.get(), 2, T0, nullptr), 1);
    for (uint32_t s : {1u, 3u, 4u})
        EXPECT_EQ(backoff_table_wait(t.get(), s, T0), 1u) << s;
    EXPECT_EQ(backoff_table_failed(t.get()), 5u) << "the count stays";
}

// One line per source a minute, carrying the attempts since its last line.
TEST(BackoffTable, OneLogLinePerSourceAMinute)
{
    Table t = make(16, 3, 900);
    int lines = 0;
    uint32_t reported = 0;
    auto note_of = [&](const st_backoff_note &n) {
        if (n.log) {
            ++lines;
            reported += n.attempts;
        }
    };
    st_backoff_note n;
    for (uint32_t i = 0; i < 50; ++i) {
        uint32_t now = T0 + i; // 50 attempts within one minute
        if (backoff_table_admit(t.get(), A, now, &n))
            backoff_table_fail(t.get(), A, now, &n);
        note_of(n);
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(reported, 1u) << "the first attempt's line";
    backoff_table_fail(t.get(), B, T0 + 5, &n);
    EXPECT_EQ(n.log, 1) << "another source has its own minute";
    // A minute after the line: the next attempt logs the 49 since.
    if (backoff_table_admit(t.get(), A, T0 + 60, &n))
        backoff_table_fail(t.get(), A, T0 + 60, &n);
    EXPECT_EQ(n.log, 1);
    EXPECT_EQ(n.attempts, 50u);
    EXPECT_EQ(backoff_table_failed(t.get()), 52u);
}

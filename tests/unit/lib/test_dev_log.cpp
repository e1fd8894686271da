/*
 * Tests a device logging module: messages formatted into fixed-size records with a "[time][code]"
 * prefix, kept in per-kind rings, read back with skip, filter and a banner, rate-limited when
 * repeated, dumped to files and handed to an uploader, plus filter statistics kept in a five-push
 * window and moved to yesterday at midnight. The fixture swaps the module's clock for the atomic
 * g_now, forces UTC and rebuilds the rings before every test, so each record's stamp and every
 * expected prefix come from g_now. Helpers copy raw ring bytes out and rebuild records with
 * log_record_parse. Statistics and limiter state outlive the fixture, so those tests first reset
 * them through the module's own calls.
 */
#include "dev_log.h"
#include "filter_stats.h"
#include "zut.h"

#include "file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because in NoIncrementIsLostToAConcurrentPush the main thread advances it while the
// counting thread may read the clock through fake_now.
std::atomic<uint32_t> g_now{0};
// Installed with zut_set_time_source in SetUp; every stamp, console time text and statistics push
// decision in these tests reads this value.
uint32_t fake_now()
{
    return g_now.load();
}

// Month and year are given as people write them and shifted to struct tm's 0-based month and
// 1900-based year; timegm reads the fields as UTC whatever TZ holds.
uint32_t utc(int y, int mon, int d, int h, int mi, int s = 0)
{
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<uint32_t>(timegm(&t));
}

// Expected console and file lines use the module's own time formatter, so these tests check where
// the text goes and not how a date is spelled.
std::string time_text(uint32_t t)
{
    return zut_get_time_string(t);
}

// The record count is len divided by the record size, rounded down, so trailing bytes too few for
// a record are ignored; every parse must succeed, and records keep the order they have in the
// buffer.
std::vector<st_log_record> records(const std::vector<uint8_t> &buf, size_t len)
{
    std::vector<st_log_record> out(len / sizeof(st_log_record));
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(log_record_parse(buf.data(), len, i, &out[i]), 0);
    return out;
}

// The buffer holds a full ring, so capacity never shortens the result; the tests below show that
// records come newest first and carry no banner.
std::vector<st_log_record> read_all(int ring)
{
    std::vector<uint8_t> buf(LOG_RING_SIZE * sizeof(st_log_record));
    size_t len = 0;
    EXPECT_EQ(log_read_all(ring, buf.data(), buf.size(), &len), 0);
    return records(buf, len);
}

// Unlike read_all, this result starts with the banner record, so callers index events from 1; the
// 1 MiB default is far above the 65 records a read returns.
std::vector<st_log_record> read_ring(int skip, int ring, int filter, size_t cap = 1 << 20)
{
    std::vector<uint8_t> buf(cap);
    size_t len = 0;
    EXPECT_EQ(log_read_from_ring(skip, ring, filter, buf.data(), cap, &len), 0);
    return records(buf, len);
}

// Safe to wrap as a C string because log_record_parse terminates the text inside its field (see
// BoundedParsers).
std::string text_of(const st_log_record &r)
{
    return std::string(r.text);
}

class DevLog : public ::testing::Test {
protected:
    // TZ is forced to UTC so the banner's dates match utc(); releasing before init gives empty
    // rings even if an earlier test left events behind; mod_init 1 makes events reach the rings
    // and not just the console.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        g_now = utc(2026, 9, 7, 10, 0);
        zut_set_time_source(fake_now);
        log_release_buffer();
        ASSERT_EQ(log_init_buffer(), 0);
        dev_log_set_mod_init(1);
    }
    // Undoes SetUp in reverse; clearing the time source lets any later code fall back to the
    // module's own clock.
    void TearDown() override
    {
        dev_log_set_mod_init(0);
        log_release_buffer();
        zut_set_time_source(nullptr);
    }
    // Logs quietly: the console lines are not under test here.
    template <typename Fn>
    void quiet(Fn &&fn)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The callable runs between the captures, and what it printed is discarded.
        fn();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    }
};

// A 200-byte argument shows the 126-byte limit counts the "[stamp][8]" prefix: with a ten-digit
// stamp the prefix is 15 bytes, leaving 111 x's.
TEST_F(DevLog, LongMessageIsCutTo126CharactersPrefixIncluded)
{
    std::string msg(200, 'x');
    quiet([&] {
        dev_log_info(LOG_CODE_INFO, "%s", msg.c_str());
        dev_log_info(0, "zero code");
    });
    // Newest first, so recs[1] is the long message and recs[0] the code-0 one.
    auto recs = read_all(LOG_RING_INFO);
    ASSERT_EQ(recs.size(), 2u);
    std::string stamp = "[" + std::to_string(g_now.load()) + "]";
    std::string prefix = stamp + "[8]";
    std::string cut = text_of(recs[1]);
    // The formatted path keeps at most 126 bytes, while log_save_msg keeps up to 127
    // (DirectSaveNeverOverrunsTheTextField).
    EXPECT_EQ(cut.size(), 126u);
    EXPECT_EQ(recs[1].len, 126);
    EXPECT_EQ(cut, prefix + std::string(126 - prefix.size(), 'x'));
    EXPECT_EQ(recs[1].code, LOG_CODE_INFO);
    EXPECT_EQ(recs[1].time, g_now.load());
    // Code 0 counts as 8 in the record's code; the text keeps the caller's.
    EXPECT_EQ(text_of(recs[0]), stamp + "[0]zero code");
    EXPECT_EQ(recs[0].len, (stamp + "[0]zero code").size());
    EXPECT_EQ(recs[0].code, LOG_CODE_INFO);
    // Code 0 is also stored as LOG_CODE_INFO when it goes through dev_log_err, yet the record
    // still lands in the error ring.
    quiet([] { dev_log_err(0, "zero error"); });
    auto errs = read_all(LOG_RING_ERROR);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(text_of(errs[0]), stamp + "[0]zero error");
    EXPECT_EQ(errs[0].code, LOG_CODE_INFO);
}

// Chinese messages are cut between characters, never inside one.
TEST_F(DevLog, MessagesAreCutAtCharacterBoundaries)
{
    // Each case names the area size including the terminator; only whole characters are kept. For
    // {6, "abc" + zhong} the text needs 7 bytes, so the three-byte character is dropped and "abc"
    // stays; "héllo wörld" at size 6 keeps h, the two-byte é and two l's, 5 bytes.
    const std::string zhong = "\xE4\xB8\xAD"; // three bytes
    const std::string face = "\xF0\x9F\x98\x80"; // four bytes
    struct Case {
        size_t size;
        std::string in, out;
    } cases[] = {
        {7, "abc" + zhong, "abc" + zhong},         // fits with its terminator
        {6, "abc" + zhong, "abc"},                 // one byte short
        {5, "ab" + zhong + "d", "ab"},             // two bytes of three
        {6, "ab" + zhong + "d", "ab" + zhong},     // cut right after it
        {6, "a" + face + "b", "a" + face},
        {5, "a" + face + "b", "a"},
        {3, "a" + face, "a"},
        {4, "\xE4\xB8" "abc", "\xE4\xB8" "a"}, // broken input stays as it was
        {4, "\x80\x80\x80\x80\x80", "\x80\x80\x80"},
        {1, "abc", ""},
        {6, "héllo wörld", "héll"},
    };
    // Broken sequences (a lone lead pair, a run of continuation bytes) are cut by plain byte
    // count, as the two cases above show.
    for (const auto &c : cases) {
        char area[32];
        // Filling with 'Z' exposes what the call writes: every byte from the end of the text up to
        // size-1 must become 0, and area[size] must stay 'Z'.
        memset(area, 'Z', sizeof(area));
        size_t n = dev_msg_format(area, c.size, "%s", c.in.c_str());
        EXPECT_EQ(std::string(area), c.out) << c.size << " " << c.in;
        EXPECT_EQ(n, c.out.size()) << c.in;
        for (size_t i = c.out.size(); i < c.size; ++i)
            EXPECT_EQ(area[i], '\0') << c.in << " at " << i;
        EXPECT_EQ(area[c.size], 'Z') << c.in; // nothing beyond the area
    }
    // A null area or a zero size returns 0 and writes nothing, not even a terminator.
    EXPECT_EQ(dev_msg_format(nullptr, 10, "x"), 0u);
    char one = 'Z';
    EXPECT_EQ(dev_msg_format(&one, 0, "x"), 0u);
    EXPECT_EQ(one, 'Z');

    // 60 three-byte characters, 180 bytes, overflow the record; the extra 'x' in the format shifts
    // the characters so the limit falls inside one.
    std::string msg;
    for (int i = 0; i < 60; ++i)
        msg += zhong;
    quiet([&] { dev_log_err(LOG_CODE_ERROR, "x%s", msg.c_str()); });
    auto recs = read_all(LOG_RING_ERROR);
    ASSERT_EQ(recs.size(), 1u);
    std::string prefix = "[" + std::to_string(g_now.load()) + "][12]x";
    std::string text = text_of(recs[0]);
    // The characters that fit whole after the prefix; the remaining bytes of the limit are too few
    // for a further character and stay empty.
    size_t whole = (LOG_TEXT_MAX - prefix.size()) / 3;
    EXPECT_EQ(text, prefix + msg.substr(0, whole * 3));
    EXPECT_EQ(recs[0].len, text.size());
}

TEST_F(DevLog, DirectSaveNeverOverrunsTheTextField)
{
    std::string msg(300, 'y');
    quiet([&] {
        // The third argument is the code and the fourth a length: 128 for a 300-byte text stores
        // 127 bytes, the text field's room beside its terminator.
        log_save_msg(LOG_RING_INFO, 8, msg.c_str(), 128);
        log_save_msg(LOG_RING_INFO, 8, "short", 100); // length beyond the text
        // A null text stores nothing, which is why only two records come back.
        log_save_msg(LOG_RING_INFO, 8, nullptr, 5);
    });
    auto recs = read_all(LOG_RING_INFO);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(text_of(recs[1]), std::string(127, 'y'));
    EXPECT_EQ(recs[1].len, 127);
    // slot is the record's index in its ring; the first save into a fresh ring lands in slot 0.
    EXPECT_EQ(recs[1].slot, 0);
    EXPECT_EQ(text_of(recs[0]), "short");
    EXPECT_EQ(recs[0].len, 5);
}

TEST_F(DevLog, RingKeepsTheNewest4096)
{
    quiet([] {
        // LOG_RING_SIZE + 1 events, so event 0 is overwritten by event 4096, which wraps into slot
        // 0.
        for (int i = 0; i <= LOG_RING_SIZE; ++i)
            dev_log_info(LOG_CODE_INFO, "ev %d", i);
    });
    auto recs = read_all(LOG_RING_INFO);
    ASSERT_EQ(recs.size(), static_cast<size_t>(LOG_RING_SIZE));
    std::string prefix = "[" + std::to_string(g_now.load()) + "][8]";
    EXPECT_EQ(text_of(recs.front()), prefix + "ev 4096");
    EXPECT_EQ(text_of(recs.back()), prefix + "ev 1");
    // The oldest was overwritten in place: slot 0 holds the newest.
    EXPECT_EQ(recs.front().slot, 0);
    EXPECT_EQ(recs.back().slot, 1);

    // log_read_all stops at the capacity.
    std::vector<uint8_t> buf(3 * sizeof(st_log_record) + 100);
    size_t len = 0;
    ASSERT_EQ(log_read_all(LOG_RING_INFO, buf.data(), buf.size(), &len), 0);
    EXPECT_EQ(len, 3 * sizeof(st_log_record));
}

// What a stranger can make the daemon write comes once a second per kind
// and cause after a short burst, with a count of the rest: a flood keeps
// the events before it.
TEST_F(DevLog, RepeatedLinesAreWrittenOnceASecondWithACount)
{
    // The fixture does not touch limiter state, so the test clears it before counting.
    dev_log_limit_reset();
    // A line is formatted only when the limiter lets it through; refused calls still count in the
    // limiter's totals.
    auto drop = [](unsigned cause, int i) {
        if (dev_log_limit(DEV_LOG_KIND_FILTER_DROP, cause))
            dev_log_info(LOG_CODE_FILTER, "drop %u.%d", cause, i);
    };
    auto count = [](const std::vector<st_log_record> &recs, const std::string &needle) {
        return std::count_if(recs.begin(), recs.end(),
                             [&](const st_log_record &r) { return text_of(r).find(needle) != std::string::npos; });
    };
    quiet([&] {
        dev_log_info(LOG_CODE_FILTER, "admitted before");
        dev_log_err(LOG_CODE_ERROR, "error before");
        // Every call falls in the same second: the first DEV_LOG_LIMIT_BURST are written and the
        // rest are only counted.
        for (int i = 0; i < 50000; ++i)
            drop(1, i);
        drop(2, 0); // another cause has its own
        EXPECT_EQ(dev_log_limit(DEV_LOG_KIND_MNG_REFUSED, 1), 1) << "and another kind";
        dev_log_limit_flush(); // the second has not ended: nothing to write
    });
    auto filter = read_all(LOG_RING_FILTER);
    // "admitted before", the burst of cause 1 and the single line of cause 2; the error record
    // went to the error ring.
    ASSERT_EQ(filter.size(), 2u + DEV_LOG_LIMIT_BURST);
    std::string prefix = "[" + std::to_string(g_now.load()) + "][1]";
    EXPECT_EQ(text_of(filter[0]), prefix + "drop 2.0");
    EXPECT_EQ(text_of(filter[1]), prefix + "drop 1." + std::to_string(DEV_LOG_LIMIT_BURST - 1));
    EXPECT_EQ(text_of(filter.back()), prefix + "admitted before");
    // The total counts every call of the kind, both causes: 50000 + 1. Only cause 1's calls beyond
    // the burst are suppressed.
    EXPECT_EQ(dev_log_limit_total(DEV_LOG_KIND_FILTER_DROP), 50001u);
    EXPECT_EQ(dev_log_limit_suppressed(DEV_LOG_KIND_FILTER_DROP), 50000u - DEV_LOG_LIMIT_BURST);

    // The next second: the count first, then one line.
    g_now += 1;
    quiet([&] {
        drop(1, 7);
        drop(1, 8);
    });
    filter = read_all(LOG_RING_FILTER);
    prefix = "[" + std::to_string(g_now.load()) + "][1]";
    EXPECT_EQ(text_of(filter[0]), prefix + "drop 1.7");
    EXPECT_EQ(text_of(filter[1]), prefix + "dropped first packets (cause 1): " +
                                      std::to_string(50000 - DEV_LOG_LIMIT_BURST) + " more suppressed in 1 s");

    // A flood that stops: its count is written by the flush once its
    // second has passed, and only once.
    quiet([&] {
        for (int i = 0; i < 3; ++i)
            drop(1, i);
    });
    g_now += 3;
    ::testing::internal::CaptureStdout();
    dev_log_limit_flush();
    dev_log_limit_flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dropped first packets (cause 1): 4 more suppressed in 3 s"), std::string::npos) << out;
    filter = read_all(LOG_RING_FILTER);
    // The earlier summary and this flushed one; the repeated flush added none.
    EXPECT_EQ(count(filter, "more suppressed"), 2);
    // The earlier events survived the flood.
    EXPECT_EQ(count(filter, "admitted before"), 1);
    auto errors = read_all(LOG_RING_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(text_of(errors[0]).find("error before"), std::string::npos);

    // A quiet slot gets its burst back; an unknown kind is never held back.
    g_now += DEV_LOG_LIMIT_BURST;
    for (int i = 0; i < DEV_LOG_LIMIT_BURST; ++i)
        EXPECT_EQ(dev_log_limit(DEV_LOG_KIND_FILTER_DROP, 1), 1) << i;
    // DEV_LOG_KIND_COUNT lies past the last kind and is always admitted; the reset then zeroes the
    // kind's total.
    EXPECT_EQ(dev_log_limit(DEV_LOG_KIND_COUNT, 0), 1);
    dev_log_limit_reset();
    EXPECT_EQ(dev_log_limit_total(DEV_LOG_KIND_FILTER_DROP), 0u);
}

TEST_F(DevLog, ConsoleOffKeepsTheRings)
{
    dev_log_set_console(0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    dev_log_info(LOG_CODE_INFO, "quiet one");
    // With mod_init 0 the event would only be printed; with the console off it leaves no trace at
    // all, so the info ring holds one record.
    dev_log_set_mod_init(0);
    dev_log_err(LOG_CODE_ERROR, "quiet early");
    dev_log_set_mod_init(1);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    dev_log_set_console(1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(dev_log_console_on(), 1);
    auto recs = read_all(LOG_RING_INFO);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(text_of(recs[0]).find("quiet one"), std::string::npos);
}

TEST_F(DevLog, ReadSkipsAndFilters)
{
    // 200 events in the info ring, codes alternating 8 and 2 (i even: 8).
    quiet([] {
        // Odd i uses LOG_CODE_OUTPUT (code 2), even i LOG_CODE_INFO (code 8), so each code has 100
        // events.
        for (int i = 0; i < 200; ++i)
            dev_log_info(i % 2 ? LOG_CODE_OUTPUT : LOG_CODE_INFO, "n%d", i);
    });
    // The number after the first 'n'; the "[stamp][code]" prefix holds only digits and brackets,
    // so that 'n' is the one in "n%d".
    auto n_of = [](const st_log_record &r) {
        std::string t = r.text;
        return std::stoi(t.substr(t.find('n') + 1));
    };
    // skip counts records that pass the filter. With filter 8 the newest matching events are 198,
    // 196, ...; skipping 10 of them starts at 178. With filter 2 the 100 odd events run 199..1;
    // skipping 90 leaves 19 down to 1, 10 records.
    struct Case {
        int skip, filter;
        size_t count;   // records after the banner
        int first, step; // event number of the first record, and the stride
    } cases[] = {
        {0, 0, 64, 199, -1},
        {10, 0, 64, 189, -1},  // 11th..74th newest
        {10, 8, 64, 178, -2},  // 11th..74th newest with code 8
        {90, 2, 10, 19, -2},   // only 100 with code 2
        {-5, 2, 64, 199, -2},  // a negative skip skips nothing
        {300, 0, 0, 0, 0},
        {0, 12, 0, 0, 0},
    };
    for (const auto &c : cases) {
        auto recs = read_ring(c.skip, LOG_RING_INFO, c.filter);
        // The extra record is the banner, present even when nothing matches (skip 300, or code 12
        // absent from the info ring).
        ASSERT_EQ(recs.size(), c.count + 1) << c.skip << "/" << c.filter;
        for (size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(n_of(recs[i + 1]), c.first + c.step * static_cast<int>(i)) << c.skip << "/" << c.filter;
            if (c.filter) {
                EXPECT_EQ(recs[i + 1].code, c.filter);
            }
        }
    }
}

TEST_F(DevLog, FilterCodeGoesToRingThree)
{
    quiet([] {
        // LOG_CODE_FILTER sends the event to the filter ring whether logged as info or as error,
        // and the error ring stays empty.
        dev_log_info(LOG_CODE_FILTER, "drop tcp");
        dev_log_err(LOG_CODE_FILTER, "drop udp");
        dev_log_info(LOG_CODE_INFO, "plain");
    });
    auto info = read_all(LOG_RING_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(text_of(info[0]).find("plain"), std::string::npos);
    EXPECT_TRUE(read_all(LOG_RING_ERROR).empty());
    auto filt = read_all(LOG_RING_FILTER);
    ASSERT_EQ(filt.size(), 2u);
    EXPECT_NE(text_of(filt[0]).find("][1]drop udp"), std::string::npos);
    EXPECT_NE(text_of(filt[1]).find("][1]drop tcp"), std::string::npos);

    // Filter 1 reads ring 3 whatever ring was asked for.
    for (int ring : {0, 2, 4, 9, -3}) {
        // With filter LOG_CODE_FILTER the ring argument is ignored, even 9 and -3, which
        // ReadCapacityAndArguments shows are refused with filter 0; recs[1] is the newest filter
        // record after the banner.
        auto recs = read_ring(0, ring, LOG_CODE_FILTER);
        ASSERT_EQ(recs.size(), 3u) << ring;
        EXPECT_EQ(text_of(recs[1]), text_of(filt[0]));
    }
}

TEST_F(DevLog, BannerAndEmptyRing)
{
    uint32_t start = utc(2026, 9, 7, 8, 30, 5);
    // The banner shows these two times in UTC; a last-connection time of 0 prints as the epoch.
    dev_log_set_rule_start_tm(start);
    dev_log_set_last_suc_to_center_tm(0);
    auto recs = read_ring(0, LOG_RING_ERROR, 0);
    ASSERT_EQ(recs.size(), 1u); // an empty ring gives the banner alone
    const st_log_record &b = recs[0];
    // The banner carries code LOG_CODE_FILTER, the current stamp, slot 0 and length 0, unlike
    // stored records, whose length matches their text.
    EXPECT_EQ(text_of(b), "系统启动时间:2026-09-07 08:30:05 ，上次成功连接到策略中心时间:1970-01-01 00:00:00 , VER:1.0.20260907");
    EXPECT_EQ(b.code, LOG_CODE_FILTER);
    EXPECT_EQ(b.time, g_now.load());
    EXPECT_EQ(b.slot, 0);
    EXPECT_EQ(b.len, 0);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&b);
    size_t tl = strlen(b.text);
    // The 128-byte text field is zero past its terminator, and so are bytes 140..159 of the
    // record.
    for (size_t i = tl; i < 128; ++i)
        EXPECT_EQ(raw[i], 0) << i;
    for (size_t i = 140; i < 160; ++i)
        EXPECT_EQ(raw[i], 0) << i;

    dev_log_set_last_suc_to_center_tm(utc(2026, 9, 6, 23, 59, 59));
    EXPECT_NE(text_of(read_ring(0, 0, 0)[0]).find("策略中心时间:2026-09-06 23:59:59 ,"), std::string::npos);
    // Both times are module state the fixture does not reset, so the test sets them back to 0.
    dev_log_set_rule_start_tm(0);
    dev_log_set_last_suc_to_center_tm(0);
}

TEST_F(DevLog, ReadCapacityAndArguments)
{
    quiet([] {
        for (int i = 0; i < 100; ++i)
            dev_log_err(LOG_CODE_ERROR, "e%d", i);
    });
    // Capacity is counted in whole records and includes the banner: below one record the call
    // fails, one record gives the banner alone, 3 records plus 10 bytes give the banner and two
    // events, and a read never exceeds 64 events plus the banner.
    const size_t rec = sizeof(st_log_record);
    struct Case {
        size_t cap;
        int rc;
        size_t len;
    } cases[] = {
        {rec - 1, -1, 0},
        {rec, 0, rec},
        {3 * rec + 10, 0, 3 * rec},
        {65 * rec, 0, 65 * rec},
        {200 * rec, 0, 65 * rec}, // 64 records and the banner at most
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> buf(c.cap);
        size_t len = 0;
        EXPECT_EQ(log_read_from_ring(0, LOG_RING_ERROR, 0, buf.data(), c.cap, &len), c.rc) << c.cap;
        if (c.rc == 0) {
            EXPECT_EQ(len, c.len) << c.cap;
        }
    }
    std::vector<uint8_t> buf(rec * 2);
    size_t len = 0;
    // A null buffer fails with filter 0, and so does any ring outside the valid range.
    EXPECT_EQ(log_read_from_ring(0, LOG_RING_ERROR, 0, nullptr, buf.size(), &len), -1);
    for (int ring : {-1, 5, 100})
        EXPECT_EQ(log_read_from_ring(0, ring, 0, buf.data(), buf.size(), &len), -1) << ring;
    // log_read_all refuses the same out-of-range rings.
    EXPECT_EQ(log_read_all(5, buf.data(), buf.size(), &len), -1);
    EXPECT_EQ(log_read_all(-1, buf.data(), buf.size(), &len), -1);
}

TEST_F(DevLog, ConsoleLines)
{
    std::string now = time_text(g_now.load());
    std::string prefix = "[" + std::to_string(g_now.load()) + "]";

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    dev_log_info(LOG_CODE_INFO, "hello %d", 7);
    dev_log_err(LOG_CODE_ERROR, "bad");
    dev_log_info(LOG_CODE_FILTER, "pass"); // printed as info, stored in ring 3
    log_save_msg(0, 8, "ring zero", 9);
    log_save_msg(7, 8, "ring seven", 10);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // A console line is the time text, "[rule]", a level padded to five characters and the record
    // text; errors go to stdout too, and the filter code prints as info though it is stored in
    // ring 3.
    EXPECT_EQ(out, "[" + now + "]:[rule]:[info ]---" + prefix + "[8]hello 7\n" +
                       "[" + now + "]:[rule]:[error]---" + prefix + "[12]bad\n" +
                       "[" + now + "]:[rule]:[info ]---" + prefix + "[1]pass\n");
    // log_save_msg prints to stderr with level "[unknown]" and the bare text, with no
    // "[stamp][code]" prefix.
    EXPECT_EQ(err, "[" + now + "]:[rule]:[unknown]---ring zero\n" +
                       "[" + now + "]:[rule]:[unknown]---ring seven\n");
    // Ring 0 is writable directly; a ring above 4 is not stored anywhere.
    EXPECT_EQ(read_all(0).size(), 1u);
    // Searches every ring from 1 up, so ring seven's text must appear in none.
    for (int ring = 1; ring < LOG_RING_COUNT; ++ring)
        for (const auto &r : read_all(ring))
            EXPECT_EQ(text_of(r).find("ring seven"), std::string::npos);

    // Before the management module is up events are printed only.
    dev_log_set_mod_init(0);
    ::testing::internal::CaptureStdout();
    dev_log_info(LOG_CODE_INFO, "early");
    dev_log_err(LOG_CODE_ERROR, "early err");
    out = ::testing::internal::GetCapturedStdout();
    // Before the management module is up lines lose the "[rule]:[level]" part, and the rings keep
    // only the two events stored earlier in this test.
    EXPECT_EQ(out, "[" + now + "]:---" + prefix + "[8]early\n" + "[" + now + "]:---" + prefix + "[12]early err\n");
    dev_log_set_mod_init(1);
    EXPECT_EQ(read_all(LOG_RING_INFO).size(), 1u);
    EXPECT_EQ(read_all(LOG_RING_ERROR).size(), 1u);
}

TEST_F(DevLog, ReleasedRingsPrintOnlyAndReadEmpty)
{
    // With the rings released logging still prints; a ring read returns the banner alone and
    // read_all returns nothing.
    log_release_buffer();
    ::testing::internal::CaptureStdout();
    dev_log_info(LOG_CODE_INFO, "after release");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("after release"), std::string::npos);
    EXPECT_EQ(read_ring(0, LOG_RING_INFO, 0).size(), 1u);
    EXPECT_TRUE(read_all(LOG_RING_INFO).empty());
    // Re-initialising gives empty rings: nothing logged while released is kept.
    ASSERT_EQ(log_init_buffer(), 0);
    EXPECT_TRUE(read_all(LOG_RING_INFO).empty());
}

class DevLogFile : public DevLog {
protected:
    // Each test gets its own fresh directory from mkdtemp; TearDown removes it before the base
    // TearDown restores the clock.
    void SetUp() override
    {
        DevLog::SetUp();
        char tmpl[] = "/tmp/dev_log_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir_);
        DevLog::TearDown();
    }
    std::string dir_;
};

TEST_F(DevLogFile, WritesNewestFirstWithTimeText)
{
    std::vector<std::string> expect;
    quiet([&] {
        for (int i = 0; i < 5; ++i) {
            // Each event gets its own second, so the order in the file can be checked by its
            // times.
            g_now = g_now + 1;
            dev_log_err(LOG_CODE_ERROR, "fail %d", i);
            // Prepended because the dump writes the newest record first; each line is the time
            // text, '-', the record text and a newline.
            expect.insert(expect.begin(), time_text(g_now) + "-[" + std::to_string(g_now.load()) + "][12]fail " +
                                              std::to_string(i) + "\n");
        }
    });
    std::string path = dir_ + "/dump.txt";
    // Preset to 99 so the call must overwrite it with the number of records written.
    uint32_t count = 99;
    ASSERT_EQ(log_write_all_to_files(LOG_RING_ERROR, path.c_str(), &count), 0);
    EXPECT_EQ(count, 5u);
    std::string want;
    for (const auto &l : expect)
        want += l;
    EXPECT_EQ(vrtest::read_file(path), want);

    std::string fresh = dir_ + "/fresh.txt";
    // An empty ring still creates the file, empty, and count becomes 0.
    ASSERT_EQ(log_write_all_to_files(LOG_RING_INFO, fresh.c_str(), &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vrtest::read_file(fresh), "");
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Only the permission bits are compared: the new file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DevLogFile, RefusesBadRingsAndUnsafePaths)
{
    quiet([] { dev_log_info(LOG_CODE_INFO, "x"); });
    std::string target = dir_ + "/target";
    {
        std::ofstream t(target);
        t << "keep";
    }
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string ok = dir_ + "/ok";

    struct Case {
        int ring;
        std::string path;
    } cases[] = {
        {5, ok}, {-1, ok}, {LOG_RING_INFO, link}, {LOG_RING_INFO, fifo}, {LOG_RING_INFO, dir_},
        {LOG_RING_INFO, dir_ + "/missing/dir/file"}, {LOG_RING_INFO, target},
    };
    for (const auto &c : cases) {
        uint32_t count = 7;
        EXPECT_EQ(log_write_all_to_files(c.ring, c.path.c_str(), &count), -1) << c.ring << " " << c.path;
        EXPECT_EQ(count, 0u) << c.path;
    }
    // An existing file is neither truncated nor written, whatever its mode.
    EXPECT_EQ(vrtest::read_file(target), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The bad-ring cases return before creating the file.
    EXPECT_FALSE(std::filesystem::exists(ok));
    // A dangling symlink is not followed to create its target.
    std::string dangling = dir_ + "/dangling", aim = dir_ + "/aim";
    ASSERT_EQ(symlink(aim.c_str(), dangling.c_str()), 0);
    // A null count pointer is accepted, and a null path fails.
    EXPECT_EQ(log_write_all_to_files(LOG_RING_INFO, dangling.c_str(), nullptr), -1);
    EXPECT_FALSE(std::filesystem::exists(aim));
    EXPECT_EQ(log_write_all_to_files(LOG_RING_INFO, nullptr, nullptr), -1);
}

TEST_F(DevLog, UploadReaderTakesNewFilterTextsOnce)
{
    quiet([] {
        // Directly saved records with code LOG_CODE_INFO are skipped by the uploader; the one with
        // LOG_CODE_OUTPUT is uploaded, text as given.
        dev_log_info(LOG_CODE_FILTER, "a");
        log_save_msg(LOG_RING_FILTER, LOG_CODE_INFO, "not uploaded", 12);
        log_save_msg(LOG_RING_FILTER, LOG_CODE_OUTPUT, "out", 3);
        dev_log_info(LOG_CODE_FILTER, "b");
    });
    std::vector<uint8_t> buf(2 * LOG_CLOUD_TEXT_SIZE + 50);
    size_t len = 0;
    // A capacity below one slot fails and consumes nothing, since "a" is still returned by the
    // next call.
    EXPECT_EQ(log_get_to_cloud(buf.data(), LOG_CLOUD_TEXT_SIZE - 1, &len), -1);
    // Each text takes a fixed LOG_CLOUD_TEXT_SIZE slot, oldest first; room for two slots stops
    // before "b".
    ASSERT_EQ(log_get_to_cloud(buf.data(), buf.size(), &len), 0);
    ASSERT_EQ(len, 2u * LOG_CLOUD_TEXT_SIZE);
    EXPECT_NE(std::string(reinterpret_cast<char *>(buf.data())).find("][1]a"), std::string::npos);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()) + LOG_CLOUD_TEXT_SIZE), "out");
    // The next call, through dev_log_get_to_cloud, resumes after "out" and returns only "b"; after
    // that nothing new remains, so a third call returns length 0.
    ASSERT_EQ(dev_log_get_to_cloud(buf.data(), buf.size(), &len), 0);
    ASSERT_EQ(len, 1u * LOG_CLOUD_TEXT_SIZE);
    EXPECT_NE(std::string(reinterpret_cast<char *>(buf.data())).find("][1]b"), std::string::npos);
    ASSERT_EQ(log_get_to_cloud(buf.data(), buf.size(), &len), 0);
    EXPECT_EQ(len, 0u);
}

TEST(DevLogRecords, BoundedParsers)
{
    // Every byte is 'z', so no text field holds a terminator.
    std::vector<uint8_t> body(2 * sizeof(st_log_record) + 10, 'z');
    st_log_record r;
    // Record 1 ends inside the buffer, while record 2 would need bytes past it, so only record 1
    // parses.
    EXPECT_EQ(log_record_parse(body.data(), body.size(), 1, &r), 0);
    EXPECT_EQ(strlen(r.text), 127u); // unterminated text is cut inside its field
    EXPECT_EQ(log_record_parse(body.data(), body.size(), 2, &r), -1);
    EXPECT_EQ(log_record_parse(body.data(), sizeof(st_log_record) - 1, 0, &r), -1);

    st_filter_stat s{{1, 2, 3, 4}, {5, 6, 7, 8}}, back{};
    uint8_t wire[40] = {};
    // Four 32-bit permits and four denials take 32 bytes: offset 8 ends exactly at 40, offset 9
    // one byte past it.
    EXPECT_EQ(filter_stat_write(wire, sizeof(wire), 8, &s), 0);
    EXPECT_EQ(filter_stat_write(wire, sizeof(wire), 9, &s), -1);
    // Byte 24 is the low byte of the first denial, which follows the 16 bytes of permits.
    EXPECT_EQ(wire[8 + 16], 5); // little-endian denials after the permits
    EXPECT_EQ(filter_stat_parse(wire, sizeof(wire), 8, &back), 0);
    EXPECT_EQ(memcmp(&s, &back, sizeof(s)), 0);
    EXPECT_EQ(filter_stat_parse(wire, sizeof(wire), 9, &back), -1);
    EXPECT_EQ(filter_stat_parse(wire, sizeof(wire), 41, &back), -1);
}

// Statistics. The module keeps its state for the life of the process, so
// each test first brings it to a known point through its own interface.
class DevStat : public DevLog {
protected:
    // For example rec(3) gives permits 3,4,5,6 and denials 30,31,32,33, the numbers
    // TotalIsLoggedInServerType expects.
    st_filter_stat rec(uint32_t base)
    {
        st_filter_stat s;
        for (int i = 0; i < FILTER_STAT_PROTOS; ++i) {
            s.pass[i] = base + i;
            s.deny[i] = base * 10 + i;
        }
        return s;
    }
    // Five pushes of nothing leave the window all zero; g_now ends on a
    // push, so the next push needs 61 more seconds.
    void flush_window()
    {
        // This first call handles counts still pending from earlier tests, so the pushes in the
        // loop carry only zeros.
        stat_update_log_in_tm();
        for (int i = 0; i < FILTER_STAT_WINDOW; ++i) {
            g_now = g_now + 61;
            stat_update_log_in_tm();
        }
        st_filter_stat t = get_total_filter_nums();
        for (int i = 0; i < FILTER_STAT_PROTOS; ++i)
            ASSERT_EQ(t.pass[i] + t.deny[i], 0u);
    }
};

TEST_F(DevStat, WindowHoldsTheLastFivePushes)
{
    // Traced from the results, the initialiser leaves an empty window with tail -1; each write
    // moves tail forward one slot, modulo five.
    st_filter_stat_window w = {{}, 0, -1, 0};
    for (uint32_t i = 1; i <= 6; ++i) {
        st_filter_stat r = rec(i);
        ASSERT_EQ(write_filter_state_to_queue(&w, &r), 0);
        if (i == 1) {
            EXPECT_EQ(w.tail, 0);
            EXPECT_EQ(w.count, 1);
        }
    }
    // The sixth write wraps into slot 0, so head moves to 1, where rec(2), now the oldest, sits.
    EXPECT_EQ(w.count, 5);
    EXPECT_EQ(w.head, 1);
    EXPECT_EQ(w.tail, 0);
    EXPECT_EQ(w.slot[0].pass[0], 6u);
    EXPECT_EQ(w.slot[1].pass[0], 2u);
    EXPECT_EQ(write_filter_state_to_queue(nullptr, &w.slot[0]), -1);

    g_now = utc(2026, 9, 7, 12, 0);
    flush_window();
    for (uint32_t i = 1; i <= 6; ++i) {
        st_filter_stat d = rec(i);
        // Handed over, then pushed 61 s later; rec(1) was pushed first and has left the window, so
        // the total is rec(2)..rec(6).
        dev_mng_update_stats_count(&d);
        g_now = g_now + 61;
        stat_update_log_in_tm();
    }
    st_filter_stat t = get_total_filter_nums();
    for (int p = 0; p < FILTER_STAT_PROTOS; ++p) {
        uint32_t pass = 0, deny = 0;
        for (uint32_t i = 2; i <= 6; ++i) {
            pass += rec(i).pass[p];
            deny += rec(i).deny[p];
        }
        EXPECT_EQ(t.pass[p], pass) << p;
        EXPECT_EQ(t.deny[p], deny) << p;
    }
}

TEST_F(DevStat, PushNeedsSixtyOneSeconds)
{
    g_now = utc(2026, 9, 8, 12, 0);
    flush_window();
    uint32_t t0 = g_now;
    st_filter_stat d = rec(1);
    struct Step {
        uint32_t at;
        bool add;          // hand over one record before the call
        uint32_t tcp_pass; // window total after the call
    } steps[] = {
        {t0 + 3, true, 0},    {t0 + 60, false, 0},  {t0 + 61, false, 1},  {t0 + 64, true, 1},
        {t0 + 121, false, 1}, {t0 + 122, false, 2}, {t0 + 183, false, 2},
    };
    for (const auto &s : steps) {
        if (s.add)
            dev_mng_update_stats_count(&d);
        g_now = s.at;
        stat_update_log_in_tm();
        EXPECT_EQ(get_total_filter_nums().pass[0], s.tcp_pass) << s.at - t0;
    }
    // A clock set back still pushes rather than stalling for ever.
    dev_mng_update_stats_count(&d);
    // Far earlier than the last push, yet the pushed total shows the added record arrives.
    g_now = t0 - 1000;
    stat_update_log_in_tm();
    EXPECT_EQ(get_total_filter_nums().pass[0], 3u);
}

TEST_F(DevStat, TotalIsLoggedInServerType)
{
    g_now = utc(2026, 9, 9, 12, 0);
    quiet([&] {
        flush_window();
        st_filter_stat d = rec(3);
        dev_mng_update_stats_count(&d);
        // In server mode a push also logs the window total to the info ring with code 8; client
        // mode is restored inside the same lambda so later tests are unaffected.
        zut_sys_set_start_server();
        g_now = g_now + 61;
        stat_update_log_in_tm();
        zut_sys_set_start_client();
    });
    auto info = read_all(LOG_RING_INFO);
    ASSERT_FALSE(info.empty());
    EXPECT_NE(text_of(info[0]).find("][8]per: 3,4,5,6, deny: 30,31,32,33"), std::string::npos);
}

TEST_F(DevStat, DayChangeMovesTodayOnce)
{
    st_filter_stat d = rec(1), zero{};
    // dev_srv_get_state fills either output and accepts null for the other.
    auto today = [] {
        st_filter_stat t;
        dev_srv_get_state(&t, nullptr);
        return t.pass[0];
    };
    auto yesterday = [] {
        st_filter_stat y;
        dev_srv_get_state(nullptr, &y);
        return y.pass[0];
    };
    // An update inside 00:05..00:59 clears the flag from earlier runs.
    g_now = utc(2026, 9, 1, 0, 30);
    // A zero delta changes no counter but clears the flag at 00:30, so the seeded state is not
    // moved by the first midnight step.
    dev_mng_update_stats_count(&zero);
    st_filter_stat t100 = rec(100), y7 = rec(7);
    dev_srv_set_state(&t100, &y7);
    ASSERT_EQ(today(), 100u);
    ASSERT_EQ(yesterday(), 7u);

    struct Step {
        uint32_t at;
        uint32_t today, yesterday; // after an update adding 1 TCP permit
    } steps[] = {
        {utc(2026, 9, 1, 23, 59, 59), 101, 7},
        {utc(2026, 9, 2, 0, 2), 0, 102},  // the delta lands before the move
        {utc(2026, 9, 2, 0, 3), 1, 102},  // no second move
        {utc(2026, 9, 2, 0, 4, 59), 2, 102},
        {utc(2026, 9, 2, 0, 5), 3, 102},  // clears the flag
        {utc(2026, 9, 3, 0, 0), 0, 4},    // next midnight moves again
        {utc(2026, 9, 3, 1, 0), 1, 4},    // outside hour 0: flag stays set
        {utc(2026, 9, 4, 0, 2), 2, 4},    // no update in 00:05..00:59: no move
        {utc(2026, 9, 4, 0, 59, 59), 3, 4},
        {utc(2026, 9, 5, 0, 1), 0, 4},
    };
    for (const auto &s : steps) {
        g_now = s.at;
        dev_mng_update_stats_count(&d);
        EXPECT_EQ(today(), s.today) << time_text(s.at);
        EXPECT_EQ(yesterday(), s.yesterday) << time_text(s.at);
    }
    // Every counter moves, not only the first.
    st_filter_stat t, y;
    dev_srv_get_state(&t, &y);
    for (int p = 0; p < FILTER_STAT_PROTOS; ++p) {
        // The last move carried four updates of d, so each counter of yesterday is four times d's
        // and today is zero.
        EXPECT_EQ(y.pass[p], 4u * d.pass[p]) << p;
        EXPECT_EQ(y.deny[p], 4u * d.deny[p]) << p;
        EXPECT_EQ(t.pass[p] + t.deny[p], 0u) << p;
    }
}

TEST_F(DevStat, NoIncrementIsLostToAConcurrentPush)
{
    g_now = utc(2026, 9, 10, 12, 0);
    flush_window();
    // Pushes run back to back while the packet thread counts, so counters
    // read and then zeroed apart would lose (or double) increments.
    constexpr uint32_t n = 300000;
    // The counting thread waits for go so its updates overlap the pushes.
    std::atomic<bool> go{false}, done{false};
    std::thread packets([&] {
        st_filter_stat one{};
        one.deny[FILTER_STAT_UDP] = 1;
        while (!go)
            std::this_thread::yield();
        for (uint32_t i = 0; i < n; ++i)
            dev_mng_update_stats_count(&one);
        done = true;
    });
    // Every push's value, rebuilt from the window totals: this total minus
    // the last one, plus the push that left the window.
    std::vector<uint32_t> pushed(FILTER_STAT_WINDOW, 0);
    uint32_t last_total = 0;
    auto push = [&] {
        g_now = g_now + 61;
        stat_update_log_in_tm();
        uint32_t total = get_total_filter_nums().deny[FILTER_STAT_UDP];
        // In 32-bit arithmetic a drop wraps and is undone by the added value: total 300 after 500,
        // with 400 leaving, gives 300 - 500 + 400 = 200.
        pushed.push_back(total - last_total + pushed[pushed.size() - FILTER_STAT_WINDOW]);
        last_total = total;
    };
    size_t racing = 0;
    go = true;
    for (; !done; ++racing)
        push();
    packets.join();
    // One push after join takes the increments counted since the last racing push, so the sum
    // covers all n.
    push();
    uint64_t sum = 0;
    for (uint32_t v : pushed)
        sum += v;
    EXPECT_EQ(sum, n);
    EXPECT_GT(racing, 100u) << "the pushes never overlapped the counting";
}

} // namespace

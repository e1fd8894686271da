// Packet-filter statistics of the daemon.
#include "filter_stats.h"

#include "dev_log.h"
#include "zut.h"

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Counters written by the packet thread while the statistics thread takes
// and zeroes them: every word is atomic so no increment is lost.
struct atomic_stat {
    // Pass counters sit at 0..FILTER_STAT_PROTOS-1 and deny counters at FILTER_STAT_PROTOS + i.
    // Each word is handled on its own.
    std::array<std::atomic<uint32_t>, 8> v{};

    void add(const st_filter_stat &d)
    {
        for (int i = 0; i < FILTER_STAT_PROTOS; ++i) {
            v[i].fetch_add(d.pass[i], std::memory_order_relaxed);
            v[FILTER_STAT_PROTOS + i].fetch_add(d.deny[i], std::memory_order_relaxed);
        }
    }
    // Each word is read separately, so with the packet thread adding at the same time, the record
    // can mix counts from two moments.
    st_filter_stat load() const
    {
        st_filter_stat r{};
        for (int i = 0; i < FILTER_STAT_PROTOS; ++i) {
            r.pass[i] = v[i].load(std::memory_order_relaxed);
            r.deny[i] = v[FILTER_STAT_PROTOS + i].load(std::memory_order_relaxed);
        }
        return r;
    }
    void store(const st_filter_stat &s)
    {
        for (int i = 0; i < FILTER_STAT_PROTOS; ++i) {
            v[i].store(s.pass[i], std::memory_order_relaxed);
            v[FILTER_STAT_PROTOS + i].store(s.deny[i], std::memory_order_relaxed);
        }
    }
    // Each exchange reads and zeroes its word in one step. An add that races it lands either in
    // this record or in the next take, never nowhere.
    st_filter_stat take()
    {
        st_filter_stat r{};
        for (int i = 0; i < FILTER_STAT_PROTOS; ++i) {
            r.pass[i] = v[i].exchange(0, std::memory_order_relaxed);
            r.deny[i] = v[FILTER_STAT_PROTOS + i].exchange(0, std::memory_order_relaxed);
        }
        return r;
    }
};

// Minute counters, emptied into the window by stat_update_log_in_tm.
atomic_stat s_cur_file_stat_data;
// Running daily totals; just after local midnight they move into yesterday's.
atomic_stat s_st_total_deny_pack_num_today;
atomic_stat s_st_total_deny_pack_num_yesterday;
// 1 once this midnight's rollover is done, so it runs once; minutes 5..59 of hour 0 set it back to
// 0 for the next night.
std::atomic<int> s_day_changed{0};

std::mutex s_lock_for_filer_stat;
// Empty window: head 0, tail -1, count 0. The first push moves tail to 0, so head and tail both
// point at slot 0.
st_filter_stat_window s_st_filter_stat_per_5min = {{}, 0, -1, 0};
st_filter_stat s_st_filter_total{};
bool s_stat_started = false;
uint32_t s_stat_last_push_tm = 0;

// Window sum, counter by counter (empty slots are zero).
st_filter_stat window_sum(const st_filter_stat_window &w)
{
    st_filter_stat t{};
    for (const auto &s : w.slot)
        for (int i = 0; i < FILTER_STAT_PROTOS; ++i) {
            t.pass[i] += s.pass[i];
            t.deny[i] += s.deny[i];
        }
    return t;
}

// Next slot after i; any stray index of a caller's window lands in range.
int32_t window_next(int32_t i)
{
    // The double modulo keeps negative indexes in range. For i = -1 it gives 0; for i = -7, -6 % 5
    // is -1, then (-1 + 5) % 5 = 4.
    return ((i + 1) % FILTER_STAT_WINDOW + FILTER_STAT_WINDOW) % FILTER_STAT_WINDOW;
}

void push_window(st_filter_stat_window &w, const st_filter_stat &rec)
{
    // When full, head and tail advance together and the new record overwrites the oldest. Example:
    // head 0, tail 4 becomes head 1, tail 0, and slot 0 is replaced.
    if (w.count >= FILTER_STAT_WINDOW) {
        w.head = window_next(w.head);
        w.tail = window_next(w.tail);
        w.count = FILTER_STAT_WINDOW;
    } else {
        w.tail = window_next(w.tail);
        // A negative count is taken as an empty window.
        w.count = w.count < 0 ? 1 : w.count + 1;
    }
    w.slot[w.tail] = rec;
}

void log_total(const st_filter_stat &t)
{
    if (!zut_sys_is_server_type())
        return;
    dev_log_info(LOG_CODE_INFO, "per: %d,%d,%d,%d, deny: %d,%d,%d,%d", static_cast<int>(t.pass[0]),
                 static_cast<int>(t.pass[1]), static_cast<int>(t.pass[2]), static_cast<int>(t.pass[3]),
                 static_cast<int>(t.deny[0]), static_cast<int>(t.deny[1]), static_cast<int>(t.deny[2]),
                 static_cast<int>(t.deny[3]));
}

// Cuts a 32-byte record out of caller memory (no alignment assumed).
st_filter_stat stat_from(const void *p)
{
    st_filter_stat s;
    memcpy(&s, p, sizeof(s));
    return s;
}

} // namespace

extern "C" {

void dev_mng_update_stats_count(const st_filter_stat *delta)
{
    if (!delta)
        return;
    s_cur_file_stat_data.add(*delta);
    s_st_total_deny_pack_num_today.add(*delta);

    time_t now = static_cast<time_t>(zut_get_cur_timestamp());
    struct tm tmv;
    // Only the hour-0 minutes matter. The rollover happens on the first call in 00:00..00:04; with
    // no call then, today keeps counting into the next day. This delta was already added, so it
    // goes to yesterday.
    if (!localtime_r(&now, &tmv) || tmv.tm_hour != 0)
        return;
    if (tmv.tm_min > 4) {
        s_day_changed.store(0);
    } else if (s_day_changed.load() == 0) {
        s_st_total_deny_pack_num_yesterday.store(s_st_total_deny_pack_num_today.take());
        s_day_changed.store(1);
    }
}

void stat_update_log_in_tm(void)
{
    uint32_t now = zut_get_cur_timestamp();
    st_filter_stat total;
    {
        std::lock_guard<std::mutex> guard(s_lock_for_filer_stat);
        // The first call only records the start time, so the first push comes at least 61 s later.
        if (!s_stat_started) {
            s_stat_started = true;
            s_stat_last_push_tm = now;
            return;
        }
        // Unsigned subtraction: the push happens once 61 s or more have passed since the last one.
        if (now - s_stat_last_push_tm < 61)
            return;
        push_window(s_st_filter_stat_per_5min, s_cur_file_stat_data.take());
        s_st_filter_total = window_sum(s_st_filter_stat_per_5min);
        total = s_st_filter_total;
        s_stat_last_push_tm = now;
    }
    // Logged after the lock is released.
    log_total(total);
}

int write_filter_state_to_queue(st_filter_stat_window *window, const st_filter_stat *record)
{
    if (!window || !record)
        return -1;
    st_filter_stat total;
    {
        std::lock_guard<std::mutex> guard(s_lock_for_filer_stat);
        push_window(*window, *record);
        // The total is the daemon's own window's sum, whichever window was pushed.
        s_st_filter_total = window_sum(s_st_filter_stat_per_5min);
        total = s_st_filter_total;
    }
    log_total(total);
    return 0;
}

st_filter_stat get_total_filter_nums(void)
{
    st_filter_stat total;
    {
        std::lock_guard<std::mutex> guard(s_lock_for_filer_stat);
        s_st_filter_total = window_sum(s_st_filter_stat_per_5min);
        total = s_st_filter_total;
    }
    log_total(total);
    return total;
}

// memcpy because the caller's buffers need no alignment.
void dev_srv_get_state(void *today_out, void *yesterday_out)
{
    if (today_out) {
        st_filter_stat s = s_st_total_deny_pack_num_today.load();
        memcpy(today_out, &s, sizeof(s));
    }
    if (yesterday_out) {
        st_filter_stat s = s_st_total_deny_pack_num_yesterday.load();
        memcpy(yesterday_out, &s, sizeof(s));
    }
}

void dev_srv_set_state(const void *today, const void *yesterday)
{
    if (today)
        s_st_total_deny_pack_num_today.store(stat_from(today));
    if (yesterday)
        s_st_total_deny_pack_num_yesterday.store(stat_from(yesterday));
}

} // extern "C"

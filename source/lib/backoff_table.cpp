#include "backoff_table.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct source_rec {
    uint32_t source;
    uint32_t fails;     // checked failures since the source started anew
    uint32_t last;      // its last attempt
    uint32_t until;     // no attempt is checked before this second
    uint32_t logged;    // second of its last log line
    bool ever_logged;
    uint32_t unlogged;  // attempts since that line
};

using lru_list = std::list<source_rec>; // most recently active first

} // namespace

struct st_backoff_table {
    std::mutex mu;
    st_backoff_cfg cfg{};
    lru_list order;
    std::unordered_map<uint32_t, lru_list::iterator> index;
    uint64_t failed = 0;
};

namespace {

// The record of source, moved to the front; a new one (pushing out the
// quietest when full) when it has none or its last attempt is forgotten.
source_rec &touch(st_backoff_table *t, uint32_t source, uint32_t now)
{
    auto it = t->index.find(source);
    if (it != t->index.end()) {
        t->order.splice(t->order.begin(), t->order, it->second);
        source_rec &r = t->order.front();
        // Unsigned: a clock that went back counts as no time passed.
        if (now > r.last && now - r.last >= t->cfg.forget) {
            r.fails = 0;
            r.until = 0;
        }
        return r;
    }
    if (t->index.size() >= t->cfg.max_sources) {
        t->index.erase(t->order.back().source);
        t->order.pop_back();
    }
    t->order.push_front(source_rec{source, 0, now, 0, 0, false, 0});
    t->index.emplace(source, t->order.begin());
    return t->order.front();
}

uint32_t wait_of(const source_rec &r, uint32_t now)
{
    return r.until > now ? r.until - now : 0;
}

// One failed attempt of r at now; fills note.
void count(st_backoff_table *t, source_rec &r, uint32_t now, st_backoff_note *note)
{
    ++t->failed;
    r.last = std::max(r.last, now);
    ++r.unlogged;
    bool log = !r.ever_logged || now < r.logged || now - r.logged >= t->cfg.log_every;
    if (note) {
        note->log = log ? 1 : 0;
        note->attempts = r.unlogged;
        note->wait = wait_of(r, now);
    }
    if (log) {
        r.ever_logged = true;
        r.logged = now;
        r.unlogged = 0;
    }
}

st_backoff_cfg sane(const st_backoff_cfg &c)
{
    st_backoff_cfg s = c;
    s.base = std::max<uint32_t>(s.base, 1);
    s.max = std::max(s.max, s.base);
    // A source is never forgotten while it still waits.
    s.forget = std::max(s.forget, s.max);
    s.max_sources = std::max<size_t>(s.max_sources, 1);
    return s;
}

} // namespace

extern "C" {

st_backoff_table *backoff_table_new(const st_backoff_cfg *cfg)
{
    if (!cfg)
        return nullptr;
    auto *t = new (std::nothrow) st_backoff_table();
    if (t)
        t->cfg = sane(*cfg);
    return t;
}

void backoff_table_free(st_backoff_table *t)
{
    delete t;
}

void backoff_table_configure(st_backoff_table *t, const st_backoff_cfg *cfg)
{
    if (!t || !cfg)
        return;
    std::lock_guard<std::mutex> g(t->mu);
    t->cfg = sane(*cfg);
    while (t->index.size() > t->cfg.max_sources) {
        t->index.erase(t->order.back().source);
        t->order.pop_back();
    }
}

int backoff_table_admit(st_backoff_table *t, uint32_t source, uint32_t now, st_backoff_note *note)
{
    if (note)
        *note = st_backoff_note{};
    if (!t)
        return 1;
    std::lock_guard<std::mutex> g(t->mu);
    auto it = t->index.find(source);
    if (it == t->index.end() || wait_of(*it->second, now) == 0)
        return 1;
    // Refusals keep the source in the table but do not lengthen its wait:
    // its next checked attempt comes when the wait is over.
    source_rec &r = touch(t, source, now);
    count(t, r, now, note);
    return 0;
}

void backoff_table_fail(st_backoff_table *t, uint32_t source, uint32_t now, st_backoff_note *note)
{
    if (note)
        *note = st_backoff_note{};
    if (!t)
        return;
    std::lock_guard<std::mutex> g(t->mu);
    source_rec &r = touch(t, source, now);
    ++r.fails;
    if (r.fails > t->cfg.free_fails) {
        uint32_t steps = r.fails - t->cfg.free_fails - 1;
        uint64_t wait = steps >= 32 ? t->cfg.max : std::min<uint64_t>(uint64_t{t->cfg.base} << steps, t->cfg.max);
        r.until = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{now} + wait, UINT32_MAX));
    }
    count(t, r, now, note);
}

uint32_t backoff_table_wait(st_backoff_table *t, uint32_t source, uint32_t now)
{
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(t->mu);
    auto it = t->index.find(source);
    return it == t->index.end() ? 0 : wait_of(*it->second, now);
}

uint64_t backoff_table_failed(st_backoff_table *t)
{
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(t->mu);
    return t->failed;
}

size_t backoff_table_waiting(st_backoff_table *t, uint32_t now)
{
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(t->mu);
    return static_cast<size_t>(
        std::count_if(t->order.begin(), t->order.end(), [now](const source_rec &r) { return wait_of(r, now) > 0; }));
}

size_t backoff_table_sources(st_backoff_table *t)
{
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(t->mu);
    return t->index.size();
}

} // extern "C"

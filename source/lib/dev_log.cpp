// Event log rings of the daemon.
#include "dev_log.h"

#include "text_out.h"
#include "zut.h"
#include "zut_i18n.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr size_t k_rec = sizeof(st_log_record);

// Ring storage is raw on purpose: worker threads are never joined and may
// log while the process exits, so nothing here may have a static destructor.
std::array<st_log_record *, LOG_RING_COUNT> s_rings{};
std::array<uint16_t, LOG_RING_COUNT> s_pp_core_log_write_pos{};
std::array<uint16_t, LOG_RING_COUNT> s_pp_last_handle_pos{};
std::mutex s_lock_for_log;

std::atomic<int> s_dev_mod_is_init{0};
std::atomic<int> s_debug{0};
std::atomic<dev_log_sink_fn> s_sink{nullptr};
std::atomic<int> s_console{1};
std::atomic<uint32_t> s_rule_start_tm{0};
std::atomic<uint32_t> s_last_suc_to_center_tm{0};

bool ring_ok(int ring)
{
    return ring >= 0 && ring < LOG_RING_COUNT;
}

uint16_t prev_of(uint16_t slot)
{
    return static_cast<uint16_t>((slot + LOG_RING_SIZE - 1) % LOG_RING_SIZE);
}

uint16_t next_of(uint16_t slot)
{
    return static_cast<uint16_t>((slot + 1) % LOG_RING_SIZE);
}

// Console lines of a thread that defers its printing (the packet thread):
// kept here until the thread has nothing else to do, so no write of the
// log stands between a packet and its verdict. Same texts, same order.
struct deferred_lines {
    size_t used = 0;
    char buf[16384];
};
// Allocated by the thread that asks for it and freed when it stops
// deferring (the packet thread, as its loop ends).
thread_local deferred_lines *t_deferred = nullptr;

// glibc's syslog tries /dev/log again (getpid, socket, connect, close) for
// every line while nothing listens there: four system calls per filter
// line on a host without a syslog reader. Looked for once a second instead.
bool syslog_reader_present()
{
    static std::atomic<uint64_t> looked{UINT64_MAX}; // no second looked at yet
    static std::atomic<bool> present{false};
    uint64_t now = zut_get_cur_timestamp();
    if (looked.exchange(now, std::memory_order_relaxed) != now) {
        struct stat st{};
        present.store(stat(_PATH_LOG, &st) == 0 && S_ISSOCK(st.st_mode), std::memory_order_relaxed);
    }
    return present.load(std::memory_order_relaxed);
}

// Whole console lines to standard output and, one by one, to the sink.
void put_lines(const char *text, size_t n)
{
    fwrite(text, 1, n, stdout);
    fflush(stdout);
    dev_log_sink_fn sink = s_sink.load();
    if (!sink)
        return;
    for (size_t at = 0; at < n;) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', n - at));
        size_t len = nl ? static_cast<size_t>(nl - (text + at)) + 1 : n - at;
        sink(text + at, len);
        at += len;
    }
}

// Caller holds the log lock.
void flush_deferred_locked()
{
    if (!t_deferred || t_deferred->used == 0)
        return;
    put_lines(t_deferred->buf, t_deferred->used);
    t_deferred->used = 0;
}

// "[time]:[rule]:[kind]---text" and the line end.
void put_frame(text_out &o, const char *now, const char *kind, const char *text)
{
    o.put("[").put(now).put("]:[rule]:[").put(kind).put("]---").put(text).put("\n");
}

void print_event(int ring, const char *text, uint32_t when, const char *kind = nullptr)
{
    const char *now = zut_get_time_string(when);
    if (ring == LOG_RING_INFO || ring == LOG_RING_ERROR) {
        if (!kind)
            kind = ring == LOG_RING_INFO ? "info " : "error";
        if (deferred_lines *d = t_deferred) {
            // Room for the longest line (time text, tags, 127-byte text).
            if (sizeof(d->buf) - d->used < 512)
                flush_deferred_locked();
            text_out o{d->buf + d->used, sizeof(d->buf) - d->used};
            put_frame(o, now, kind, text);
            if (!o.full()) {
                d->used += o.len;
                return;
            }
            d->buf[d->used] = '\0';
        }
        char line[512];
        text_out o{line, sizeof(line)};
        put_frame(o, now, kind, text);
        put_lines(line, o.len);
    } else {
        fprintf(stderr, "[%s]:[%s]:[%s]---%s\n", now, "rule", "unknown", text);
    }
}

void save_msg(int ring, int code, const char *text, int len, uint32_t now)
{
    if (!text)
        return;
    bool console = s_console.load(std::memory_order_relaxed) != 0;
    if (!s_dev_mod_is_init.load(std::memory_order_acquire)) {
        char line[512];
        int n = console ? snprintf(line, sizeof(line), "[%s]:---%s\n", zut_get_current_localtime(), text) : 0;
        if (n > 0) {
            std::lock_guard<std::mutex> guard(s_lock_for_log);
            put_lines(line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
        }
        return;
    }
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    if (code == 0)
        code = LOG_CODE_INFO;
    if (console)
        print_event(ring, text, now);
    if (code == LOG_CODE_FILTER)
        ring = LOG_RING_FILTER;
    if (!ring_ok(ring) || !s_rings[ring])
        return;
    uint16_t slot = s_pp_core_log_write_pos[ring];
    st_log_record &rec = s_rings[ring][slot];
    // A record gets its place and links when first written: the pages of
    // records never written are never touched (an idle daemon keeps most
    // of its five rings out of memory).
    rec.slot = slot;
    rec.next = next_of(slot);
    rec.prev = prev_of(slot);
    s_pp_core_log_write_pos[ring] = rec.next;
    // 127 characters and the terminator fill the text field exactly.
    size_t n = len > 0 ? strnlen(text, len > LOG_TEXT_SIZE - 1 ? LOG_TEXT_SIZE - 1 : static_cast<size_t>(len)) : 0;
    memcpy(rec.text, text, n);
    memset(rec.text + n, 0, LOG_TEXT_SIZE - n);
    rec.len = static_cast<uint16_t>(n);
    rec.code = code;
    rec.time = now;
}

// Length of n bytes of text cut back to the start of a UTF-8 character
// that the cut would leave incomplete.
size_t utf8_whole(const char *text, size_t n)
{
    size_t lead = n;
    for (int back = 0; back < 4 && lead > 0; ++back) {
        unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        if ((c & 0xC0) != 0x80) {
            --lead;
            size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return lead + need > n ? lead : n;
        }
        --lead;
    }
    return n; // no lead byte close enough: not a character to keep whole
}

// The event's text: "[time][code]" and the message, cut to 126 characters.
// Packet lines (filter decisions, tokens put into packets) have a fixed
// layout; every other format is the operator's text and is taken in the
// operator's language.
size_t format_event(char (&text)[LOG_TEXT_SIZE], uint32_t now, int code, const char *fmt, va_list ap)
{
    text_out o{text, sizeof(text)};
    o.put("[").put_u64(now).put("][").put_i64(code).put("]");
    size_t n = o.len;
    if (n >= LOG_TEXT_MAX)
        return 0;
    if (code != LOG_CODE_FILTER && code != LOG_CODE_OUTPUT)
        fmt = zut_tr(fmt);
    char *msg = text + n;
    size_t size = LOG_TEXT_SIZE - 1 - n;
    if (fmt && strcmp(fmt, "%s") == 0) {
        // A packet line, made by its own builder: copied, not formatted.
        const char *s = va_arg(ap, const char *);
        size_t want = s ? strlen(s) : 6; // printf's "(null)"
        size_t m = want < size ? want : size - 1;
        memcpy(msg, s ? s : "(null)", m);
        if (want >= size)
            m = utf8_whole(msg, size - 1);
        memset(msg + m, 0, size - m);
        return n + m;
    }
    return n + dev_msg_vformat(msg, size, fmt, ap);
}

void vlog(int ring, int code, const char *fmt, va_list ap)
{
    if (!fmt)
        return;
    // The text shows the caller's code; the record's code field alone
    // counts 0 as 8.
    uint32_t now = zut_get_cur_timestamp();
    char text[LOG_TEXT_SIZE];
    size_t len = format_event(text, now, code, fmt, ap);
    if (len == 0)
        return;
    save_msg(ring, code, text, static_cast<int>(len), now);
}

void log_line(int ring, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void log_line(int ring, int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(ring, code, fmt, ap);
    va_end(ap);
}

// Rate-limited lines: one slot per kind and cause. The slots have their
// own lock, never held while a line is written (the log lock).
struct limit_slot {
    uint32_t refilled;   // second of the last refill of the credit
    uint32_t credit;     // lines that may be written now
    uint32_t suppressed; // lines suppressed since the last one written
    uint32_t supp_first; // second of the first of them
    uint32_t supp_last;  // second of the last of them
    bool seen;
};

struct limit_kind {
    const char *name;
    int ring;
    int code;
};

constexpr limit_kind k_limit_kinds[DEV_LOG_KIND_COUNT] = {
    {"dropped first packets", LOG_RING_INFO, LOG_CODE_FILTER},
    {"tokens that do not verify", LOG_RING_ERROR, LOG_CODE_ERROR},
    {"channel framing errors", LOG_RING_ERROR, LOG_CODE_ERROR},
    {"refused connections", LOG_RING_ERROR, LOG_CODE_ERROR},
    {"connection events", LOG_RING_INFO, LOG_CODE_INFO},
    {"requests over their rate", LOG_RING_ERROR, LOG_CODE_ERROR},
    {"refused management requests", LOG_RING_ERROR, LOG_CODE_ERROR},
    {"queue socket overflows", LOG_RING_ERROR, LOG_CODE_ERROR},
};

std::mutex s_limit_mu;
limit_slot s_limit[DEV_LOG_KIND_COUNT][DEV_LOG_CAUSES];
std::atomic<uint64_t> s_limit_total[DEV_LOG_KIND_COUNT];
std::atomic<uint64_t> s_limit_supp[DEV_LOG_KIND_COUNT];
std::atomic<uint32_t> s_limit_pending{0}; // slots holding a count
std::atomic<uint32_t> s_limit_scanned{0}; // second of the last flush scan

struct limit_summary {
    int kind;
    unsigned cause;
    uint32_t count;
    uint32_t span;
};

void write_summary(const limit_summary &m)
{
    const limit_kind &k = k_limit_kinds[m.kind];
    log_line(k.ring, k.code, "%s (cause %u): %u more suppressed in %u s", k.name, m.cause, m.count,
             m.span ? m.span : 1);
}

// Takes a slot's count into a summary. Caller holds s_limit_mu.
limit_summary take_summary(int kind, unsigned cause, limit_slot &s, uint32_t now)
{
    limit_summary m{kind, cause, s.suppressed, now - s.supp_first};
    s.suppressed = 0;
    s_limit_pending.fetch_sub(1, std::memory_order_relaxed);
    return m;
}

// Copies the stored records of ring, newest first, that pass the filter,
// after skipping skip of them; at most max. Caller holds the log lock.
template <typename Fn>
void walk_newest_first(int ring, int filter, int skip, size_t max, Fn &&emit)
{
    const st_log_record *r = s_rings[ring];
    if (!r)
        return;
    uint16_t slot = prev_of(s_pp_core_log_write_pos[ring]);
    size_t copied = 0;
    for (int step = 0; step < LOG_RING_SIZE && copied < max; ++step) {
        const st_log_record &rec = r[slot];
        if (rec.code == 0)
            break;
        if (filter == 0 || filter == rec.code) {
            if (skip > 0) {
                --skip;
            } else {
                if (!emit(rec))
                    break;
                ++copied;
            }
        }
        slot = prev_of(slot);
    }
}

void build_banner(st_log_record &b)
{
    memset(&b, 0, sizeof(b));
    char start[64], last[64], ver[32];
    snprintf(start, sizeof(start), "%s", zut_get_time_string(s_rule_start_tm.load()));
    snprintf(last, sizeof(last), "%s", zut_get_time_string(s_last_suc_to_center_tm.load()));
    snprintf(ver, sizeof(ver), "%d.%d.%d", ZUT_VER_MAJOR, ZUT_VER_MINOR, ZUT_VER_BUILD);
    // Fits with room to spare for any four-digit year; a longer one is cut.
    if (snprintf(b.text, sizeof(b.text), _("系统启动时间:%s，上次成功连接到策略中心时间:%s, VER:%s"), start, last, ver) < 0)
        b.text[0] = '\0';
    b.code = LOG_CODE_FILTER;
    b.time = zut_get_cur_timestamp();
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

extern "C" {

size_t dev_msg_vformat(char *msg, size_t size, const char *fmt, va_list ap)
{
    if (!msg || size == 0)
        return 0;
    int want = fmt ? vsnprintf(msg, size, fmt, ap) : 0;
    size_t n = want < 0 ? 0 : static_cast<size_t>(want);
    if (n >= size)
        n = utf8_whole(msg, size - 1);
    memset(msg + n, 0, size - n);
    return n;
}

size_t dev_msg_format(char *msg, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t n = dev_msg_vformat(msg, size, fmt, ap);
    va_end(ap);
    return n;
}

int log_record_parse(const void *buf, size_t len, size_t index, st_log_record *out)
{
    if (!buf || !out || index >= len / k_rec)
        return -1;
    memcpy(out, static_cast<const uint8_t *>(buf) + index * k_rec, k_rec);
    out->text[LOG_TEXT_SIZE - 1] = '\0';
    return 0;
}

void dev_log_info(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_RING_INFO, code, fmt, ap);
    va_end(ap);
}

void dev_log_err(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_RING_ERROR, code, fmt, ap);
    va_end(ap);
}

void dev_log_debug(int code, const char *fmt, ...)
{
    if (!s_debug.load(std::memory_order_relaxed) || !s_console.load(std::memory_order_relaxed) || !fmt)
        return;
    uint32_t now = zut_get_cur_timestamp();
    char text[LOG_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_event(text, now, code, fmt, ap);
    va_end(ap);
    if (len == 0)
        return;
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    print_event(LOG_RING_INFO, text, now, "debug");
}

void dev_log_set_debug(int on)
{
    s_debug.store(on ? 1 : 0);
}

int dev_log_is_debug(void)
{
    return s_debug.load();
}

void dev_log_set_sink(dev_log_sink_fn sink)
{
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    s_sink.store(sink);
}

void dev_log_syslog_sink(const char *line, size_t len)
{
    if (!line || !syslog_reader_present())
        return;
    std::string_view l(line, len);
    if (!l.empty() && l.back() == '\n')
        l.remove_suffix(1);
    // syslog stamps time and program itself: the text after the tags.
    int priority = LOG_INFO;
    if (l.find("]:[error]---") != std::string_view::npos)
        priority = LOG_ERR;
    else if (l.find("]:[debug]---") != std::string_view::npos)
        priority = LOG_DEBUG;
    size_t body = l.find("---");
    if (body != std::string_view::npos)
        l.remove_prefix(body + 3);
    syslog(LOG_DAEMON | priority, "%.*s", static_cast<int>(l.size()), l.data());
}

void log_save_msg(int ring, int code, const char *text, int len)
{
    save_msg(ring, code, text, len, zut_get_cur_timestamp());
}

void dev_log_set_mod_init(int on)
{
    s_dev_mod_is_init.store(on ? 1 : 0, std::memory_order_release);
}

void dev_log_defer_print(int on)
{
    if (on) {
        if (!t_deferred)
            t_deferred = new (std::nothrow) deferred_lines;
        return;
    }
    dev_log_flush_deferred();
    delete t_deferred;
    t_deferred = nullptr;
}

void dev_log_flush_deferred(void)
{
    if (!t_deferred || t_deferred->used == 0)
        return;
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    flush_deferred_locked();
}

void dev_log_set_console(int on)
{
    s_console.store(on ? 1 : 0, std::memory_order_relaxed);
}

int dev_log_console_on(void)
{
    return s_console.load(std::memory_order_relaxed);
}

int dev_log_limit(int kind, unsigned cause)
{
    if (kind < 0 || kind >= DEV_LOG_KIND_COUNT)
        return 1;
    cause %= DEV_LOG_CAUSES;
    uint32_t now = zut_get_cur_timestamp();
    s_limit_total[kind].fetch_add(1, std::memory_order_relaxed);
    limit_summary due{};
    {
        std::lock_guard<std::mutex> g(s_limit_mu);
        limit_slot &s = s_limit[kind][cause];
        // A line a second, up to a burst: a quiet slot writes its next
        // lines at once; a clock gone back refills nothing.
        if (!s.seen) {
            s = limit_slot{now, DEV_LOG_LIMIT_BURST, 0, 0, 0, true};
        } else if (now > s.refilled) {
            s.credit = static_cast<uint32_t>(std::min<uint64_t>(DEV_LOG_LIMIT_BURST, uint64_t(s.credit) + (now - s.refilled)));
            s.refilled = now;
        }
        if (s.credit == 0) {
            if (s.suppressed++ == 0) {
                s.supp_first = now;
                s_limit_pending.fetch_add(1, std::memory_order_relaxed);
            }
            s.supp_last = now;
            s_limit_supp[kind].fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        --s.credit;
        if (s.suppressed)
            due = take_summary(kind, cause, s, now);
    }
    if (due.count)
        write_summary(due);
    return 1;
}

void dev_log_limit_flush(void)
{
    if (s_limit_pending.load(std::memory_order_relaxed) == 0)
        return;
    uint32_t now = zut_get_cur_timestamp();
    if (s_limit_scanned.exchange(now, std::memory_order_relaxed) == now)
        return;
    std::vector<limit_summary> due;
    {
        std::lock_guard<std::mutex> g(s_limit_mu);
        for (int k = 0; k < DEV_LOG_KIND_COUNT; ++k)
            for (unsigned c = 0; c < DEV_LOG_CAUSES; ++c) {
                limit_slot &s = s_limit[k][c];
                if (s.suppressed && s.supp_last != now)
                    due.push_back(take_summary(k, c, s, now));
            }
    }
    for (const auto &m : due)
        write_summary(m);
}

uint64_t dev_log_limit_total(int kind)
{
    return kind >= 0 && kind < DEV_LOG_KIND_COUNT ? s_limit_total[kind].load(std::memory_order_relaxed) : 0;
}

uint64_t dev_log_limit_suppressed(int kind)
{
    return kind >= 0 && kind < DEV_LOG_KIND_COUNT ? s_limit_supp[kind].load(std::memory_order_relaxed) : 0;
}

void dev_log_limit_reset(void)
{
    std::lock_guard<std::mutex> g(s_limit_mu);
    for (auto &row : s_limit)
        for (auto &s : row)
            s = limit_slot{};
    for (int k = 0; k < DEV_LOG_KIND_COUNT; ++k) {
        s_limit_total[k].store(0);
        s_limit_supp[k].store(0);
    }
    s_limit_pending.store(0);
    s_limit_scanned.store(0);
}

int dev_log_is_mod_init(void)
{
    return s_dev_mod_is_init.load(std::memory_order_acquire);
}

int log_init_buffer(void)
{
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    if (s_rings[0])
        return 0; // allocated once; a second call keeps the records
    std::array<st_log_record *, LOG_RING_COUNT> fresh{};
    for (auto &r : fresh) {
        r = static_cast<st_log_record *>(calloc(LOG_RING_SIZE, k_rec));
        if (!r) {
            printf("[%s:%d]->", "source/dev/dev_manage", 124);
            printf("malloc error\n");
            fflush(stdout);
            for (auto *p : fresh)
                free(p);
            return -1;
        }
    }
    s_rings = fresh;
    s_pp_core_log_write_pos.fill(0);
    s_pp_last_handle_pos.fill(0);
    return 0;
}

void log_release_buffer(void)
{
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    for (auto &r : s_rings) {
        free(r);
        r = nullptr;
    }
    s_pp_core_log_write_pos.fill(0);
    s_pp_last_handle_pos.fill(0);
}

void dev_log_set_rule_start_tm(uint32_t t)
{
    s_rule_start_tm.store(t);
}

void dev_log_set_last_suc_to_center_tm(uint32_t t)
{
    s_last_suc_to_center_tm.store(t);
}

int log_read_from_ring(int skip, int ring, int filter, void *out, size_t capacity, size_t *length)
{
    if (!out || !length)
        return -1;
    if (filter == LOG_CODE_FILTER)
        ring = LOG_RING_FILTER;
    if (!ring_ok(ring) || capacity < k_rec)
        return -1;
    auto *dst = static_cast<uint8_t *>(out);
    st_log_record banner;
    build_banner(banner);
    memcpy(dst, &banner, k_rec);
    size_t used = k_rec;
    // The copy is made under the lock: records are never returned torn and
    // the rings cannot be released under the reader.
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    walk_newest_first(ring, filter, skip, LOG_READ_MAX_RECORDS, [&](const st_log_record &rec) {
        if (capacity - used < k_rec)
            return false;
        memcpy(dst + used, &rec, k_rec);
        used += k_rec;
        return true;
    });
    *length = used;
    return 0;
}

int log_write_all_to_files(int ring, const char *path, uint32_t *count)
{
    if (count)
        *count = 0;
    if (!ring_ok(ring) || !path)
        return -1;
    // Copy first so the file is written without holding up the loggers.
    std::vector<st_log_record> recs;
    recs.reserve(LOG_RING_SIZE);
    {
        std::lock_guard<std::mutex> guard(s_lock_for_log);
        walk_newest_first(ring, 0, 0, LOG_RING_SIZE, [&](const st_log_record &rec) {
            recs.push_back(rec);
            return true;
        });
    }
    // The path comes from a request: only a new file is written, so nothing
    // that exists (a symlink, a FIFO, another file) is opened or truncated.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    char line[512];
    uint32_t written = 0;
    bool ok = true;
    for (const auto &rec : recs) {
        char text[LOG_TEXT_SIZE];
        memcpy(text, rec.text, sizeof(text));
        text[LOG_TEXT_SIZE - 1] = '\0';
        int n = snprintf(line, sizeof(line), "%s-%s\n", zut_get_time_string(rec.time), text);
        if (n < 0 || !write_all(fd, line, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        ++written;
    }
    if (close(fd) != 0)
        ok = false;
    if (count)
        *count = written;
    return ok ? 0 : -1;
}

int log_read_all(int ring, void *out, size_t capacity, size_t *length)
{
    if (!out || !length || !ring_ok(ring))
        return -1;
    auto *dst = static_cast<uint8_t *>(out);
    size_t used = 0;
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    walk_newest_first(ring, 0, 0, LOG_RING_SIZE, [&](const st_log_record &rec) {
        if (capacity - used < k_rec)
            return false;
        memcpy(dst + used, &rec, k_rec);
        used += k_rec;
        return true;
    });
    *length = used;
    return 0;
}

int log_get_to_cloud(void *out, size_t capacity, size_t *length)
{
    if (!out || !length || capacity < LOG_CLOUD_TEXT_SIZE)
        return -1;
    auto *dst = static_cast<uint8_t *>(out);
    size_t used = 0;
    std::lock_guard<std::mutex> guard(s_lock_for_log);
    const st_log_record *r = s_rings[LOG_RING_FILTER];
    if (r) {
        uint16_t slot = s_pp_last_handle_pos[LOG_RING_FILTER];
        const uint16_t end = s_pp_core_log_write_pos[LOG_RING_FILTER];
        for (int step = 0; step < LOG_RING_SIZE && slot != end; ++step) {
            const st_log_record &rec = r[slot];
            if (rec.code == LOG_CODE_FILTER || rec.code == LOG_CODE_OUTPUT) {
                if (capacity - used < LOG_CLOUD_TEXT_SIZE)
                    break; // taken on the next call
                memcpy(dst + used, rec.text, LOG_CLOUD_TEXT_SIZE);
                used += LOG_CLOUD_TEXT_SIZE;
            }
            slot = next_of(slot);
        }
        s_pp_last_handle_pos[LOG_RING_FILTER] = slot;
    }
    *length = used;
    return 0;
}

int dev_log_get_to_cloud(void *out, size_t capacity, size_t *length)
{
    return log_get_to_cloud(out, capacity, length);
}

} // extern "C"

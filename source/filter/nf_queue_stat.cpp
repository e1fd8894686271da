/*
 * Parses the kernel's per-queue statistics table, one line of nine blank-separated decimal columns
 * per queue, and sums the waiting and drop counts of chosen queues of one port id.
 * nf_queue_stat_read reads the file line by line, passes each whole line to
 * nf_queue_stat_parse_line, and adds matches with sums that stop at UINT32_MAX.
 */
#include "nf_queue_stat.h"

#include <cstdio>
#include <cstring>

namespace {

// Queue numbers are 16 bits: the table holds at most this many lines.
constexpr size_t k_lines_max = 65536 + 16;
constexpr int k_columns = 9;

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// A decimal column of at most 10 digits that fits 32 bits.
bool read_u32(const char *p, const char *end, uint32_t *out)
{
    // Ten digits reach at most 9999999999, so the 64-bit value cannot overflow and 4294967296 is
    // still rejected.
    if (p == end || end - p > 10)
        return false;
    uint64_t v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (v > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Sums stay at the top rather than wrap.
void add_to(uint32_t *to, uint32_t v)
{
    *to = *to > UINT32_MAX - v ? UINT32_MAX : *to + v;
}

} // namespace

extern "C" {

int nf_queue_stat_parse_line(const char *line, size_t len, st_nf_queue_line *out)
{
    if (!line || !out || len > NF_QUEUE_STAT_LINE_MAX)
        return -1;
    const char *p = line;
    // Parsing stops at an embedded NUL, and the trailing newline is dropped so the last column
    // reads as digits.
    const char *end = line + strnlen(line, len);
    if (end > line && end[-1] == '\n')
        --end;
    uint32_t col[k_columns];
    int n = 0;
    for (;;) {
        while (p < end && blank(*p))
            ++p;
        if (p == end)
            break;
        const char *start = p;
        while (p < end && !blank(*p))
            ++p;
        // A tenth column or any non-digit token fails the whole line.
        if (n == k_columns || !read_u32(start, p, &col[n]))
            return -1;
        ++n;
    }
    if (n != k_columns)
        return -1;
    *out = st_nf_queue_line{col[0], col[1], col[2], col[5], col[6]};
    return 0;
}

int nf_queue_stat_read(const char *path, uint32_t portid, const uint32_t *queues, size_t n, st_nf_queue_line *sum,
                       size_t *found)
{
    if (!path || !sum || !found || (n && !queues))
        return -1;
    *sum = st_nf_queue_line{};
    *found = 0;
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    // Two extra bytes hold the newline and terminator of a line of the maximum length.
    char line[NF_QUEUE_STAT_LINE_MAX + 2];
    bool cut = false; // the rest of a line too long for the buffer
    for (size_t i = 0; i < k_lines_max && fgets(line, sizeof(line), f); ++i) {
        size_t len = strnlen(line, sizeof(line));
        bool whole = len > 0 && line[len - 1] == '\n';
        // A line without a newline is skipped, and so is the rest of a cut line, however many
        // reads it takes.
        bool skip = cut || !whole;
        cut = !whole && len == sizeof(line) - 1;
        st_nf_queue_line q;
        if (skip || nf_queue_stat_parse_line(line, len, &q) != 0 || q.portid != portid)
            continue;
        // A queue listed twice counts once, since the loop stops at the first match.
        for (size_t k = 0; k < n; ++k) {
            if (queues[k] != q.queue)
                continue;
            ++*found;
            add_to(&sum->waiting, q.waiting);
            add_to(&sum->queue_dropped, q.queue_dropped);
            add_to(&sum->user_dropped, q.user_dropped);
            break;
        }
    }
    bool err = ferror(f) != 0;
    fclose(f);
    return err ? -1 : 0;
}

} // extern "C"

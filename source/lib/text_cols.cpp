/*
 * Writes aligned name/value lines and separator lines into caller buffers, refusing rather than
 * cutting any line that does not fit.
 */
#include "text_cols.h"

#include <cstdio>
#include <cstring>

namespace {

int sprint_line(char *buf, size_t cap, char ch)
{
    // 50 characters, the newline and the terminator: cap must be at least 52, and 51 is returned.
    if (!buf || cap < CMD_LINE_WIDTH + 2)
        return -1;
    memset(buf, ch, CMD_LINE_WIDTH);
    buf[CMD_LINE_WIDTH] = '\n';
    buf[CMD_LINE_WIDTH + 1] = 0;
    return CMD_LINE_WIDTH + 1;
}

} // namespace

int cmd_sprint_aligned_field(char *buf, size_t cap, const char *name, const char *value)
{
    if (!buf)
        return -1;
    const char *n = name ? name : "";
    const char *v = (value && *value) ? value : "---";
    size_t nl = strlen(n);
    // Example: name "Port" and value "8080" need 30 + 4 + 1 = 35 bytes plus the terminator. A name
    // longer than 30 is printed whole, with its value right after it.
    size_t need = (nl > CMD_ALIGN_WIDTH ? nl : CMD_ALIGN_WIDTH) + strlen(v) + 1;
    if (need + 1 > cap)
        return -1;
    return snprintf(buf, cap, "%-*s%s\n", CMD_ALIGN_WIDTH, n, v);
}

int cmd_sprint_split_line(char *buf, size_t cap)
{
    return sprint_line(buf, cap, '-');
}

int cmd_sprint_hdr_line(char *buf, size_t cap)
{
    return sprint_line(buf, cap, '=');
}

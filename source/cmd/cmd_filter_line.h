// The filter log's line of an inbound decision, read back and told in
// words: what "[prog][T][S][dev->0]-[P][UD][rule]-[proto][src]:[port]->
// [dst]:[port]" means. The text comes from the daemon: read bounded, and
// anything that does not fit the form is no line.
#ifndef VR_CMD_FILTER_LINE_H
#define VR_CMD_FILTER_LINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct st_filter_line {
    std::string program; // listening on the destination port; empty when unknown
    bool token = false;  // a valid token
    bool syn = false;    // the flow's first packet
    uint64_t dev_id = 0;
    bool dropped = false;
    std::string source;  // decision source code: TL, UD, GR, ...
    int64_t rule = 0;
    int proto = 0;
    uint8_t src[16] = {}; // IPv6, or IPv4 as ::ffff:a.b.c.d
    uint16_t src_port = 0;
    uint8_t dst[16] = {};
    uint16_t dst_port = 0;
    std::string src_text; // as the line wrote it
    std::string dst_text;
};

// An address of either family as 16 bytes (IPv4 as ::ffff:a.b.c.d).
bool filter_addr_parse(const char *text, uint8_t out[16]);
// Parses text (at most max bytes; a leading "[time][code]" is skipped).
// true when it is an inbound decision line.
bool filter_line_parse(const char *text, size_t max, st_filter_line *out);
// The decision source in words (every code the filter writes).
std::string filter_reason_words(const st_filter_line &l);
// One sentence: what was decided about which connection and why.
std::string filter_line_explain(const st_filter_line &l);

#endif

/*
 * Carries out the controller's rule commands on the rule file: listings as aligned text or JSON,
 * adding, updating or deleting a section, editing one section's device lists, dropping a device
 * from every list, and setting the default action. Every change follows one order: take the
 * rule-file lock, read the file into a fresh scratch buffer, check and change the copy, write it
 * back, leave the lock, then reload the file into the engine. Listings read without the lock and
 * fill the caller's buffer only with sections that fit whole. Failure reasons go into the caller's
 * msg buffer.
 */
#include "server_cmd_rule.h"

#include "dev_ini_check.h"
#include "dev_lock.h"
#include "dev_log.h"
#include "dev_rule_ini.h"
#include "safe_text.h"
#include "server_dev.h"
#include "server_init.h"
#include "text_cols.h"

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Rule sections are indexed by id from 1 up to SRV_MAX_RULES_SEC - 1. Index 0 is never listed,
// assigned or scanned.
constexpr int k_first_id = 1;
constexpr int k_last_id = static_cast<int>(SRV_MAX_RULES_SEC) - 1;
constexpr int k_reader_msg = 512;

// Pairs malloc_mem_for_rule_ini, so each early return frees the scratch buffer.
struct rule_buf_deleter {
    void operator()(st_rule_ini *p) const { free_mem_for_rule_ini(p); }
};
using rule_buf_ptr = std::unique_ptr<st_rule_ini, rule_buf_deleter>;

struct json_deleter {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Holds the rule-file lock for one scope. Copying is deleted so the unlock runs exactly once.
// Change commands close this scope before reload_rules, so the reload runs without the lock.
struct rule_file_guard {
    rule_file_guard() { dev_sys_rule_ini_lock(); }
    ~rule_file_guard() { dev_sys_rule_ini_unlock(); }
    rule_file_guard(const rule_file_guard &) = delete;
    rule_file_guard &operator=(const rule_file_guard &) = delete;
};

void put_text(char *msg, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void put_text(char *msg, size_t cap, const char *fmt, ...)
{
    // A null or zero-sized msg is ignored, so callers may pass no message buffer.
    if (!msg || cap == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, cap, fmt, ap);
    va_end(ap);
}

const char *proto_name(uint32_t proto, char *num, size_t size)
{
    switch (proto) {
    case RULE_PROTO_ALL: return "all";
    case RULE_PROTO_TCP: return "tcp";
    case RULE_PROTO_UDP: return "udp";
    case RULE_PROTO_ICMP: return "icmp";
    // An unnamed number is written into num, which must outlive the returned pointer; 47 gives
    // "47".
    default: snprintf(num, size, "%u", proto); return num;
    }
}

std::string ip_text(uint32_t lo, uint32_t hi)
{
    char b[40];
    snprintf(b, sizeof(b), "%u.%u.%u.%u-%u.%u.%u.%u", lo >> 24, (lo >> 16) & 0xFF, (lo >> 8) & 0xFF, lo & 0xFF,
             hi >> 24, (hi >> 16) & 0xFF, (hi >> 8) & 0xFF, hi & 0xFF);
    return b;
}

// The entries of an address list as shown: IPv4 ranges, then IPv6 entries
// as written (prefix or range).
std::vector<std::string> ip_texts(uint32_t n4, const uint32_t *lo, const uint32_t *hi, const st_rule_ip6_list &v6)
{
    std::vector<std::string> out;
    // Counts are clamped to the array sizes, so a corrupt count read from the file never reads
    // past the lists.
    for (uint32_t i = 0; i < (n4 < RULE_LIST_MAX ? n4 : RULE_LIST_MAX); ++i)
        out.push_back(ip_text(lo[i], hi[i]));
    for (uint32_t i = 0; i < (v6.cnt < RULE_LIST6_MAX ? v6.cnt : RULE_LIST6_MAX); ++i) {
        char b[128];
        // An IPv6 entry the formatter rejects is left out of the listing.
        if (rule_ip6_entry_text(&v6, i, b, sizeof(b)) == 0)
            out.push_back(b);
    }
    return out;
}

bool is_group(int32_t v)
{
    // Group values lie above RULE_DEV_GROUP_BASE and are shown as g plus the offset;
    // RULE_DEV_GROUP_BASE + 3 is "g3".
    return v > RULE_DEV_GROUP_BASE && v <= RULE_DEV_VALUE_MAX;
}

void add_item(std::string &s, const std::string &item)
{
    if (!s.empty())
        s += ", ";
    s += item;
}

// Appends one aligned line; false when the area cannot hold it.
bool put_field(std::string &out, const char *name, const std::string &value)
{
    // The printer needs the name's column, the value, a newline and a NUL.
    std::string line(CMD_ALIGN_WIDTH + strlen(name) + value.size() + 2, '\0');
    // n is the printed length; a negative n means the field did not fit, and section_text then
    // silently leaves that field out.
    int n = cmd_sprint_aligned_field(line.data(), line.size(), name, value.c_str());
    if (n < 0)
        return false;
    out.append(line.data(), static_cast<size_t>(n));
    return true;
}

// The aligned text of one section, separator line included.
std::string section_text(const st_rule_sec &r)
{
    std::string out;
    char num[16];
    put_field(out, "Rule ID", std::to_string(r.id));
    put_field(out, "Protocol", proto_name(r.protocol, num, sizeof(num)));
    uint32_t n = r.port_cnt < RULE_LIST_MAX ? r.port_cnt : RULE_LIST_MAX;
    if (n) {
        std::string v;
        for (uint32_t i = 0; i < n; ++i) {
            char b[16];
            // A single port prints as "80", the full range 1-65535 as "all", and any other range
            // as "1000-2000".
            if (r.port_start[i] == r.port_end[i])
                snprintf(b, sizeof(b), "%hu", r.port_start[i]);
            else if (r.port_start[i] == 1 && r.port_end[i] == 65535)
                snprintf(b, sizeof(b), "all");
            else
                snprintf(b, sizeof(b), "%hu-%hu", r.port_start[i], r.port_end[i]);
            add_item(v, b);
        }
        put_field(out, "Port", v);
    }
    n = r.white_dev_cnt < RULE_LIST_MAX ? r.white_dev_cnt : RULE_LIST_MAX;
    if (n) {
        std::string v;
        for (uint32_t i = 0; i < n; ++i) {
            int32_t d = r.white_dev[i];
            if (d == RULE_DEV_ALL)
                add_item(v, "all");
            else if (is_group(d))
                add_item(v, "g" + std::to_string(d - RULE_DEV_GROUP_BASE));
            else
                add_item(v, std::to_string(static_cast<uint32_t>(d)));
        }
        put_field(out, "WhiteDevices", v);
    }
    n = r.black_dev_cnt < RULE_LIST_MAX ? r.black_dev_cnt : RULE_LIST_MAX;
    if (n) {
        std::string v;
        for (uint32_t i = 0; i < n; ++i)
            add_item(v, r.black_dev[i] == RULE_DEV_ALL ? std::string("all")
                                                       : std::to_string(static_cast<uint32_t>(r.black_dev[i])));
        put_field(out, "Black Devices", v);
    }
    std::vector<std::string> ips = ip_texts(r.white_ip_cnt, r.white_ip_start, r.white_ip_end, r.white_ip6);
    if (!ips.empty()) {
        std::string v;
        for (const std::string &t : ips)
            add_item(v, t);
        put_field(out, "WhiteIPs", v);
    }
    ips = ip_texts(r.black_ip_cnt, r.black_ip_start, r.black_ip_end, r.black_ip6);
    if (!ips.empty()) {
        std::string v;
        for (const std::string &t : ips)
            add_item(v, t);
        put_field(out, "BlackIPs", v);
    }
    // A hand-edited file may hold anything: the listing shows safe text.
    std::string remark = safe_text(r.remark, sizeof(r.remark));
    if (!remark.empty())
        put_field(out, "Remark", remark);
    char line[CMD_LINE_WIDTH + 2];
    // The separator is appended only when the printer produced text.
    if (cmd_sprint_split_line(line, sizeof(line)) > 0)
        out += line;
    return out;
}

// JSON counterpart of section_text, with the same fields and clamps. Single ports are numbers and
// every range is a string, 1-65535 included. The caller owns the returned object. A failed cJSON
// add leaves that key or item out.
cJSON *section_json(const st_rule_sec &r)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    char num[16];
    cJSON_AddNumberToObject(o, "RuleID", r.id);
    cJSON_AddStringToObject(o, "Protocol", proto_name(r.protocol, num, sizeof(num)));
    uint32_t n = r.port_cnt < RULE_LIST_MAX ? r.port_cnt : RULE_LIST_MAX;
    if (n) {
        cJSON *a = cJSON_AddArrayToObject(o, "Port");
        // The `a &&` test skips the whole list when its array could not be created.
        for (uint32_t i = 0; a && i < n; ++i) {
            if (r.port_start[i] == r.port_end[i]) {
                cJSON_AddItemToArray(a, cJSON_CreateNumber(r.port_start[i]));
            } else {
                char b[16];
                snprintf(b, sizeof(b), "%hu-%hu", r.port_start[i], r.port_end[i]);
                cJSON_AddItemToArray(a, cJSON_CreateString(b));
            }
        }
    }
    n = r.white_dev_cnt < RULE_LIST_MAX ? r.white_dev_cnt : RULE_LIST_MAX;
    if (n) {
        cJSON *a = cJSON_AddArrayToObject(o, "WhiteDev");
        for (uint32_t i = 0; a && i < n; ++i) {
            int32_t d = r.white_dev[i];
            if (d == RULE_DEV_ALL)
                cJSON_AddItemToArray(a, cJSON_CreateString("all"));
            else if (is_group(d))
                cJSON_AddItemToArray(a, cJSON_CreateString(("g" + std::to_string(d - RULE_DEV_GROUP_BASE)).c_str()));
            else
                cJSON_AddItemToArray(a, cJSON_CreateNumber(static_cast<uint32_t>(d)));
        }
    }
    n = r.black_dev_cnt < RULE_LIST_MAX ? r.black_dev_cnt : RULE_LIST_MAX;
    if (n) {
        cJSON *a = cJSON_AddArrayToObject(o, "BlackDev");
        for (uint32_t i = 0; a && i < n; ++i) {
            int32_t d = r.black_dev[i];
            cJSON_AddItemToArray(a, d == RULE_DEV_ALL ? cJSON_CreateString("all")
                                                      : cJSON_CreateNumber(static_cast<uint32_t>(d)));
        }
    }
    std::vector<std::string> ips = ip_texts(r.white_ip_cnt, r.white_ip_start, r.white_ip_end, r.white_ip6);
    if (!ips.empty()) {
        cJSON *a = cJSON_AddArrayToObject(o, "WhiteIP");
        for (size_t i = 0; a && i < ips.size(); ++i)
            cJSON_AddItemToArray(a, cJSON_CreateString(ips[i].c_str()));
    }
    ips = ip_texts(r.black_ip_cnt, r.black_ip_start, r.black_ip_end, r.black_ip6);
    if (!ips.empty()) {
        cJSON *a = cJSON_AddArrayToObject(o, "BlackIP");
        for (size_t i = 0; a && i < ips.size(); ++i)
            cJSON_AddItemToArray(a, cJSON_CreateString(ips[i].c_str()));
    }
    std::string remark = safe_text(r.remark, sizeof(r.remark));
    if (!remark.empty())
        cJSON_AddStringToObject(o, "Remark", remark.c_str());
    return o;
}

void clamp_listing(int *first, int *count)
{
    // Ids outside the rule range (negative ones included) mean the first.
    if (*first < k_first_id || *first > k_last_id)
        *first = k_first_id;
    if (*count < 1)
        *count = 1;
    if (*count > RULE_SHOW_MAX)
        *count = RULE_SHOW_MAX;
}

// Reads the rule file into a fresh scratch buffer; null with the reason
// in msg.
rule_buf_ptr read_rules(char *msg, size_t cap, const char *no_buf_text, bool locked, bool listing)
{
    // A fresh buffer for each call, so no command ever changes the engine's loaded copy directly.
    rule_buf_ptr scratch(malloc_mem_for_rule_ini());
    if (!scratch) {
        put_text(msg, cap, "%s", no_buf_text);
        return nullptr;
    }
    char reader[k_reader_msg] = "";
    // locked is true for callers already inside a rule_file_guard scope; they use the _unlocked
    // loader.
    int r = locked ? dev_srv_load_rules_from_db_unlocked(scratch.get(), reader, sizeof(reader))
                   : dev_srv_load_rules_from_db(scratch.get(), reader, sizeof(reader));
    if (r != 0) {
        // Only listings prefix the reader's text with "Load rule error: ".
        if (listing)
            put_text(msg, cap, "Load rule error: %s", reader);
        else
            put_text(msg, cap, "%s", reader);
        return nullptr;
    }
    return scratch;
}

// The text form into out (capacity cap, cap >= 1).
int print_text(const st_rule_ini &ini, int first, int count, char *out, size_t cap, size_t *len)
{
    std::string head = ini.action == RULE_ACTION_DENY ? "Default action is DENY\n" : "Default action is PERMIT\n";
    char line[CMD_LINE_WIDTH + 2];
    if (cmd_sprint_hdr_line(line, sizeof(line)) > 0)
        head += line;
    // The header and its NUL must fit, or the output is empty and the result is -1.
    if (head.size() + 1 > cap) {
        out[0] = 0;
        *len = 0;
        return -1;
    }
    size_t used = head.size();
    memcpy(out, head.data(), used);
    int shown = 0;
    for (int id = first; id <= k_last_id && shown < count; ++id) {
        const st_rule_sec &r = ini.rules[id];
        if (!r.used)
            continue;
        // Stops while the remaining room is at most RULE_SHOW_RESERVE + 1 bytes, leaving that
        // space unused.
        if (cap - used <= RULE_SHOW_RESERVE + 1)
            break;
        std::string sec = section_text(r);
        if (sec.size() + 1 > cap - used)
            break; // stops before a section that does not fit
        memcpy(out + used, sec.data(), sec.size());
        used += sec.size();
        ++shown;
    }
    // The output is always NUL-terminated and *len excludes the NUL. The result is 0 even when
    // later sections were left out.
    out[used] = 0;
    *len = used;
    return 0;
}

bool del_word(const char *text)
{
    // Any text starting with "del" in any case, such as "DEL" or "delete", empties the list.
    return strncasecmp(text, "del", 3) == 0;
}

// Parses a device list into the section's list; a list longer than the
// section holds is a format error rather than cut.
bool take_dev_list(const char *text, int32_t *list, uint32_t *cnt)
{
    if (del_word(text)) {
        *cnt = 0;
        return true;
    }
    // One slot more than a section holds: a result of RULE_LIST_MAX + 1 marks a list that is too
    // long. Such a list is refused, and the section's list stays untouched.
    int32_t ids[RULE_LIST_MAX + 1];
    int n = rule_parse_id(text, ids, RULE_LIST_MAX + 1);
    if (n < 0 || n > RULE_LIST_MAX)
        return false;
    memcpy(list, ids, sizeof(int32_t) * static_cast<size_t>(n));
    *cnt = static_cast<uint32_t>(n);
    return true;
}

// An address list of both families; its IPv6 entries go to v6.
bool take_ip_list(const char *text, uint32_t *starts, uint32_t *ends, uint8_t *forms, uint32_t *cnt,
                  st_rule_ip6_list *v6)
{
    if (del_word(text)) {
        *cnt = 0;
        *v6 = st_rule_ip6_list{};
        return true;
    }
    uint32_t s[RULE_LIST_MAX + 1], e[RULE_LIST_MAX + 1];
    uint8_t f[RULE_LIST_MAX + 1];
    // Both families come from one parse. On success the IPv6 list is replaced whole, and "del"
    // clears both families.
    st_rule_ip6_list got;
    int n = rule_parse_ip_lists(text, s, e, f, RULE_LIST_MAX + 1, &got);
    if (n < 0 || n > RULE_LIST_MAX)
        return false;
    memcpy(starts, s, sizeof(uint32_t) * static_cast<size_t>(n));
    memcpy(ends, e, sizeof(uint32_t) * static_cast<size_t>(n));
    memcpy(forms, f, static_cast<size_t>(n));
    *cnt = static_cast<uint32_t>(n);
    *v6 = got;
    return true;
}

bool take_port_list(const char *text, st_rule_sec &r)
{
    if (del_word(text)) {
        r.port_cnt = 0;
        return true;
    }
    uint16_t s[RULE_LIST_MAX + 1], e[RULE_LIST_MAX + 1];
    int n = rule_parse_port(text, s, e, RULE_LIST_MAX + 1);
    if (n < 0 || n > RULE_LIST_MAX)
        return false;
    memcpy(r.port_start, s, sizeof(uint16_t) * static_cast<size_t>(n));
    memcpy(r.port_end, e, sizeof(uint16_t) * static_cast<size_t>(n));
    r.port_cnt = static_cast<uint32_t>(n);
    return true;
}

bool tcp_udp(uint32_t p)
{
    return p == RULE_PROTO_TCP || p == RULE_PROTO_UDP;
}

bool tcp_udp_icmp(uint32_t p)
{
    return tcp_udp(p) || p == RULE_PROTO_ICMP;
}

// Sets msg to the reason a text is refused; false, for the caller to return.
bool refuse(char *msg, size_t cap, const char *reason)
{
    put_text(msg, cap, "%s", reason);
    return false;
}

// A device a rule may name: one the registry holds (enabled, disabled or
// waiting for registration). An id of nobody would hand its rights to
// whichever device registers with it next.
bool device_known(int32_t id)
{
    // Negative states and SERVER_DEV_STATE_NONE and above count as unknown.
    int state = server_dev_get_state_by_id(static_cast<uint32_t>(id));
    return state >= 0 && state < SERVER_DEV_STATE_NONE;
}

// Checks a device list an operator typed (key names it in messages).
bool dev_list_allowed(const char *key, const char *text, const int32_t *ids, uint32_t cnt, char *msg, size_t cap)
{
    char bad[32];
    // The checker reports the first out-of-range entry in bad.
    if (rule_dev_list_check(text, bad, sizeof(bad)) != 0) {
        put_text(msg, cap, "The %s list holds the device id %s: device ids are 1..%d, groups are written gN.", key,
                 bad, RULE_DEV_ID_MAX);
        return false;
    }
    for (uint32_t i = 0; i < cnt; ++i) {
        // Group entries pass without a lookup; only plain device ids must be in the registry.
        if (rule_dev_entry_kind(ids[i]) == RULE_ENTRY_DEVICE && !device_known(ids[i])) {
            put_text(msg, cap, "The %s list names device %d, which is not a registered or waiting device.", key,
                     ids[i]);
            return false;
        }
    }
    return true;
}

// Applies the texts to section r (a copy in the scratch buffer). false
// with the reason in msg.
bool apply_texts(st_rule_sec &r, const char *protocol, const char *port, const char *white_dev,
                 const char *black_dev, const char *white_ip, const char *black_ip, const char *remark, char *msg,
                 size_t cap)
{
    if (protocol) {
        int p = rule_parse_pro(protocol);
        // RULE_PROTO_ALL is accepted as is; any other value must be 1..254.
        if (p != static_cast<int>(RULE_PROTO_ALL) && (p < 1 || p > 254))
            return refuse(msg, cap,
                          "The value of the 'Protocol=' keyword can only be numbers from 1 to 255, or 'tcp', 'udp', "
                          "'icmp', 'all'.");
        r.protocol = static_cast<uint32_t>(p);
    }
    if (port) {
        // The test uses r.protocol after this call's protocol text, so protocol and ports can be
        // set together. An update that gives only ports is checked against the section's current
        // protocol.
        if (!tcp_udp(r.protocol))
            return refuse(msg, cap, "When the protocol is not ‘tcp’ or ‘udp’, the port is invalid.");
        if (!take_port_list(port, r))
            return refuse(msg, cap, "The port format is incorrect.");
    }
    if (white_dev) {
        if (!tcp_udp_icmp(r.protocol))
            return refuse(msg, cap, "When the protocol is not ‘tcp’ or ‘udp’, the whiteDev is invalid.");
        if (!take_dev_list(white_dev, r.white_dev, &r.white_dev_cnt))
            return refuse(msg, cap, "The whiteDev format is incorrect.");
        // An emptied list names nobody, so "del" skips the checks.
        if (!del_word(white_dev) && !dev_list_allowed("whiteDev", white_dev, r.white_dev, r.white_dev_cnt, msg, cap))
            return false;
    }
    if (black_dev) {
        if (!tcp_udp_icmp(r.protocol))
            return refuse(msg, cap, "When the protocol is not ‘tcp’ or ‘udp’, 'blackDev' is invalid.");
        if (!take_dev_list(black_dev, r.black_dev, &r.black_dev_cnt))
            return refuse(msg, cap, "The blackDev format is incorrect.");
        if (!del_word(black_dev) && !dev_list_allowed("blackDev", black_dev, r.black_dev, r.black_dev_cnt, msg, cap))
            return false;
    }
    if (white_ip && !take_ip_list(white_ip, r.white_ip_start, r.white_ip_end, r.white_ip_form, &r.white_ip_cnt,
                                  &r.white_ip6))
        return refuse(msg, cap, "The whiteIp format is incorrect.");
    if (black_ip && !take_ip_list(black_ip, r.black_ip_start, r.black_ip_end, r.black_ip_form, &r.black_ip_cnt,
                                  &r.black_ip6))
        return refuse(msg, cap, "The blackIp format is incorrect.");
    if (remark) {
        // A control character would add lines to the file; a text that
        // does not fit is refused, never cut.
        size_t n = strlen(remark);
        // The remark must leave room for its terminating NUL.
        if (n >= sizeof(r.remark))
            return refuse(msg, cap, "The remark is longer than 63 bytes.");
        if (!dev_ini_value_ok(remark) || !safe_text_ok(remark, n, 0))
            return refuse(msg, cap, "The remark format is incorrect.");
        // The whole field is zeroed, so no bytes of the old remark remain after the new one.
        memset(r.remark, 0, sizeof(r.remark));
        memcpy(r.remark, remark, n);
    }
    return true;
}

// Writes the changed scratch buffer (rule lock held by the caller).
bool write_rules(const st_rule_ini *ini, char *msg, size_t cap)
{
    // Saves the whole scratch buffer, every section, not just the changed one.
    if (dev_srv_save_rules_to_db_unlocked(ini) != 0)
        return refuse(msg, cap, "Write ini file error.");
    return true;
}

// Loads the written file into the engine; its text on failure.
int reload_rules(char *msg, size_t cap)
{
    char text[k_reader_msg] = "";
    // Runs after the guard scope has ended. On failure the file already holds the change, and msg
    // gets the loader's text.
    if (load_rules_from_ini(text, sizeof(text)) != 0) {
        put_text(msg, cap, "%s", text);
        return -1;
    }
    return 0;
}

// Empties out (capacity cap), clamps the range and reads the rules; null
// with the reason in out and its length in *len.
rule_buf_ptr start_listing(int *first, int *count, char *out, size_t cap, size_t *len)
{
    // The output is emptied first, so on failure it holds only the reason, with *len set to its
    // length.
    out[0] = 0;
    *len = 0;
    clamp_listing(first, count);
    rule_buf_ptr ini = read_rules(out, cap, "Create ini buf error.", false, true);
    if (!ini)
        *len = strlen(out);
    return ini;
}

int print_listing(int first, int count, char *out, size_t *len)
{
    // *len comes in as the buffer's capacity and goes out as the text length.
    size_t cap = *len;
    rule_buf_ptr ini = start_listing(&first, &count, out, cap, len);
    if (!ini)
        return -1;
    return print_text(*ini, first, count, out, cap, len);
}

int print_json(int first, int count, char *out, size_t *len)
{
    size_t cap = *len;
    rule_buf_ptr ini = start_listing(&first, &count, out, cap, len);
    if (!ini)
        return -1;
    json_ptr root(cJSON_CreateObject());
    if (!root)
        return -1;
    cJSON_AddStringToObject(root.get(), "default_action", ini->action == RULE_ACTION_DENY ? "DENY" : "PERMIT");
    cJSON *rules = cJSON_AddArrayToObject(root.get(), "rules");
    if (!rules)
        return -1;
    // Sections are taken while the printed object still fits: each one's
    // own printed size plus a comma.
    char *empty = cJSON_PrintUnformatted(root.get());
    if (!empty)
        return -1;
    size_t total = strlen(empty);
    cJSON_free(empty);
    int shown = 0;
    for (int id = first; id <= k_last_id && shown < count; ++id) {
        const st_rule_sec &r = ini->rules[id];
        if (!r.used)
            continue;
        json_ptr item(section_json(r));
        if (!item)
            return -1;
        char *p = cJSON_PrintUnformatted(item.get());
        if (!p)
            return -1;
        size_t add = strlen(p) + (shown ? 1 : 0);
        cJSON_free(p);
        // One byte is kept for the NUL.
        if (total + add + 1 > cap)
            break;
        total += add;
        // The array now owns the item, so the guard releases it.
        cJSON_AddItemToArray(rules, item.release());
        ++shown;
    }
    char *text = cJSON_PrintUnformatted(root.get());
    if (!text)
        return -1;
    size_t n = strlen(text);
    int rc = -1;
    // The final text is checked against cap again. If it does not fit, the result is -1 and the
    // output stays empty from start_listing.
    if (n + 1 <= cap) {
        memcpy(out, text, n + 1);
        *len = n;
        rc = 0;
    }
    cJSON_free(text);
    return rc;
}

} // namespace

extern "C" {

int server_cmd_rule_print_info(int first, int count, int json, char *out, size_t *len)
{
    // A null out or len, or a capacity of 0, is refused before either is written.
    if (!out || !len || *len == 0)
        return -1;
    // The JSON entry point has its own exception guard.
    if (json)
        return server_cmd_rule_printf_info_by_json(first, count, out, len);
    try {
        return print_listing(first, count, out, len);
    } catch (...) {
        out[0] = 0;
        *len = 0;
        return -1;
    }
}

int server_cmd_rule_printf_info_by_json(int first, int count, char *out, size_t *len)
{
    if (!out || !len || *len == 0)
        return -1;
    try {
        return print_json(first, count, out, len);
    } catch (...) {
        out[0] = 0;
        *len = 0;
        return -1;
    }
}

int server_cmd_rule_add_new(int op, int id, int *id_out, const char *protocol, const char *port,
                            const char *white_dev, const char *black_dev, const char *white_ip,
                            const char *black_ip, const char *remark, char *msg, size_t cap)
{
    // msg is cleared first, so a success leaves it empty.
    put_text(msg, cap, "%s", "");
    if (id_out)
        *id_out = 0;
    // An id of 0 lets ADD pick the lowest free id. UPDATE and DELETE need an explicit id.
    if (id != 0 && (id < k_first_id || id > k_last_id)) {
        put_text(msg, cap, "%s", "rule id error.");
        return -1;
    }
    switch (op) {
    case RULE_CMD_ADD:
        if (!protocol) {
            put_text(msg, cap, "%s", "Must have ip-pro");
            return -1;
        }
        break;
    case RULE_CMD_UPDATE:
        if (id == 0) {
            put_text(msg, cap, "%s", "No rule id");
            return -1;
        }
        break;
    case RULE_CMD_DELETE:
        if (id == 0) {
            put_text(msg, cap, "%s", "No rule id");
            return -1;
        }
        break;
    default:
        put_text(msg, cap, "%s", "unknown cmd.");
        return -1;
    }

    {
        // The guard covers reading, checking and writing, so no other rule change can interleave
        // between them.
        rule_file_guard g;
        rule_buf_ptr ini = read_rules(msg, cap, "malloc buffer error.", true, false);
        if (!ini)
            return -1;
        if (id != 0) {
            bool used = ini->rules[id].used != 0;
            if (op == RULE_CMD_ADD && used) {
                put_text(msg, cap, "%s", "rule id is used.");
                return -1;
            }
            if (op == RULE_CMD_UPDATE && !used) {
                put_text(msg, cap, "%s", "rule id not find.");
                return -1;
            }
            if (op == RULE_CMD_DELETE && !used) {
                put_text(msg, cap, "%s", "rule id not find.");
                return -1;
            }
        } else {
            // Takes the lowest unused id: with ids 1 and 2 in use and 3 free, id becomes 3.
            for (int i = k_first_id; i <= k_last_id && id == 0; ++i)
                if (!ini->rules[i].used)
                    id = i;
            if (id == 0) {
                put_text(msg, cap, "%s", "Not find a exit id");
                return -1;
            }
        }
        st_rule_sec &r = ini->rules[id];
        if (op == RULE_CMD_DELETE) {
            // A deleted section is zeroed whole, which also clears used and id.
            memset(&r, 0, sizeof(r));
            ini->rule_cnt--;
        } else {
            // The texts go into a copy; the section changes only when all
            // of them are good.
            st_rule_sec next = r;
            if (op == RULE_CMD_ADD)
                memset(&next, 0, sizeof(next));
            if (!apply_texts(next, protocol, port, white_dev, black_dev, white_ip, black_ip, remark, msg, cap))
                return -1;
            if (op == RULE_CMD_ADD) {
                next.used = 1;
                next.id = static_cast<uint32_t>(id);
                ini->rule_cnt++;
            }
            r = next;
        }
        if (!write_rules(ini.get(), msg, cap))
            return -1;
    }
    // The reload runs outside the lock. *id_out is set only after the reload succeeds.
    if (reload_rules(msg, cap) != 0)
        return -1;
    if (id_out)
        *id_out = id;
    return 0;
}

int server_cmd_rules_update_dev(int id, int list, int op, int entry, char *msg, size_t cap)
{
    put_text(msg, cap, "%s", "");
    if (id < k_first_id || id > k_last_id) {
        put_text(msg, cap, "%s", "Rule ID range error.");
        return -1;
    }
    {
        rule_file_guard g;
        rule_buf_ptr ini = read_rules(msg, cap, "malloc buffer error.", true, false);
        if (!ini)
            return -1;
        st_rule_sec &r = ini->rules[id];
        if (!r.used) {
            put_text(msg, cap, "%s", "rule id not find.");
            return -1;
        }
        if (!tcp_udp_icmp(r.protocol)) {
            put_text(msg, cap, "%s", "Only rules for TCP, UDP, and ICMP protocols support blacklists and whitelists");
            return -1;
        }
        if (list != RULE_LIST_WHITE && list != RULE_LIST_BLACK) {
            put_text(msg, cap, "%s", "type error");
            return -1;
        }
        int32_t *ids = list == RULE_LIST_WHITE ? r.white_dev : r.black_dev;
        uint32_t &cnt = list == RULE_LIST_WHITE ? r.white_dev_cnt : r.black_dev_cnt;
        // cnt refers into the buffer, so a clamped count is also what the write stores.
        if (cnt > RULE_LIST_MAX)
            cnt = RULE_LIST_MAX;
        uint32_t at = cnt;
        // at is the entry's index, or cnt when the entry is absent; with duplicates the last match
        // wins.
        for (uint32_t i = 0; i < cnt; ++i)
            if (ids[i] == entry)
                at = i;
        if (op == RULE_DEV_OP_ADD) {
            int kind = rule_dev_entry_kind(entry);
            if (kind != RULE_ENTRY_DEVICE && kind != RULE_ENTRY_GROUP) {
                put_text(msg, cap, "The device id %d is not a device: device ids are 1..%d, groups are written gN.",
                         entry, RULE_DEV_ID_MAX);
                return -1;
            }
            if (kind == RULE_ENTRY_DEVICE && !device_known(entry)) {
                put_text(msg, cap, "Device %d is not a registered or waiting device.", entry);
                return -1;
            }
            // A full list is refused before duplicates are checked, so adding an entry that is
            // already in a full list reports too many devices.
            if (cnt >= RULE_LIST_MAX) {
                put_text(msg, cap, "%s", "The rule ID contains too many device lists.");
                return -1;
            }
            if (at != cnt) {
                put_text(msg, cap, "%s", "The device ID already exists.");
                return -1;
            }
            ids[cnt++] = entry;
        } else if (op == RULE_DEV_OP_DEL) {
            if (at == cnt) {
                put_text(msg, cap, "%s", "The device ID not exists.");
                return -1;
            }
            // The tail shifts left over the removed entry, and the freed last slot is zeroed. For
            // example, [5,7,9] without 7 gives [5,9,9] after the move, then [5,9,0] with cnt 2.
            memmove(ids + at, ids + at + 1, sizeof(int32_t) * (cnt - at - 1));
            ids[--cnt] = 0;
        } else {
            put_text(msg, cap, "%s", "Unknown type.");
            return -1;
        }
        if (!write_rules(ini.get(), msg, cap))
            return -1;
    }
    return reload_rules(msg, cap);
}

int server_cmd_rules_drop_device(int dev_id, char *msg, size_t cap)
{
    put_text(msg, cap, "%s", "");
    // Only plain device ids 1..RULE_DEV_ID_MAX are accepted; a group cannot be dropped here.
    if (dev_id < 1 || dev_id > RULE_DEV_ID_MAX) {
        put_text(msg, cap, "%s", "device id error.");
        return -1;
    }
    std::string changed;
    {
        rule_file_guard g;
        rule_buf_ptr ini = read_rules(msg, cap, "malloc buffer error.", true, false);
        if (!ini)
            return -1;
        // Compacts the list in its original order and zeroes the freed tail. For example,
        // [4,9,4,2] without 4 becomes [9,2,0,0] with cnt 2. The lambda returns whether anything
        // was removed.
        auto drop = [dev_id](int32_t *ids, uint32_t &cnt) {
            uint32_t kept = 0, n = cnt < RULE_LIST_MAX ? cnt : RULE_LIST_MAX;
            for (uint32_t i = 0; i < n; ++i)
                if (ids[i] != dev_id)
                    ids[kept++] = ids[i];
            bool any = kept != n;
            for (uint32_t i = kept; i < n; ++i)
                ids[i] = 0;
            cnt = kept;
            return any;
        };
        for (int id = k_first_id; id <= k_last_id; ++id) {
            st_rule_sec &r = ini->rules[id];
            if (!r.used)
                continue;
            bool white = drop(r.white_dev, r.white_dev_cnt);
            bool black = drop(r.black_dev, r.black_dev_cnt);
            if (white || black)
                changed += (changed.empty() ? "" : ", ") + std::to_string(id);
        }
        // When no rule names the device, nothing is written or reloaded and the result is 0.
        if (changed.empty())
            return 0;
        if (!write_rules(ini.get(), msg, cap))
            return -1;
    }
    dev_log_info(LOG_CODE_INFO, "device %d removed from the device lists of rules %s", dev_id, changed.c_str());
    return reload_rules(msg, cap);
}

int server_cmd_global_action(int action, char *msg, size_t cap)
{
    put_text(msg, cap, "%s", "");
    if (action != static_cast<int>(RULE_ACTION_PERMIT) && action != static_cast<int>(RULE_ACTION_DENY)) {
        put_text(msg, cap, "%s", "unknown action.");
        return -1;
    }
    // DENY needs at least one bound device and at least one whitelist entry in the configuration
    // the engine has loaded.
    if (action == static_cast<int>(RULE_ACTION_DENY)) {
        if (server_get_bind_dev_nums() < 1) {
            put_text(msg, cap, "%s", "No devices registered yet.");
            return -1;
        }
        // The loaded configuration: the buffer lives from server_init to
        // server_release; its header is read under its lock.
        int allowed = 0;
        const st_rule_ini *loaded = server_get_rule_buf();
        if (loaded) {
            server_rule_buf_lock();
            // The totals come from the loaded buffer, not the file, so written edits that were
            // never reloaded do not count.
            allowed = loaded->white_dev_total + loaded->white_ip_total;
            server_rule_buf_unlock();
        }
        if (allowed < 1) {
            put_text(msg, cap, "%s", "No allowed rules yet.");
            return -1;
        }
    }
    {
        rule_file_guard g;
        rule_buf_ptr ini = read_rules(msg, cap, "malloc buffer error.", true, false);
        if (!ini)
            return -1;
        // An unchanged action returns 0 without writing or reloading.
        if (ini->action == static_cast<uint32_t>(action))
            return 0;
        ini->action = static_cast<uint32_t>(action);
        if (!write_rules(ini.get(), msg, cap))
            return -1;
    }
    return reload_rules(msg, cap);
}

} // extern "C"

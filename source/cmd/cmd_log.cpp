// log: the newest records of the daemon's info, error or filter log (show,
// also followed as they come), and why the filter decided as it did about
// one source (why).
#include "cmd_common.h"
#include "cmd_filter_line.h"

#include "mng_lib.h"
#include "safe_text.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <getopt.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const s_help[] = {"Usage: log [show] [why]\n",
                              "Commands:",
                              "  show            Display log information.",
                              "  why             Explain the filter's last decisions about a source address",
                              "Examples:",
                              "  log show",
                              "  log why 10.0.0.3",
                              nullptr};

const char *const s_show_help[] = {"Usage: log show [-t <info|filter|error>][ -f ][ -j ] [ -h ]\n",
                                   "Options:",
                                   "  -t, --type       Configure the log type for display (optional; info by default)",
                                   "  -f, --follow     Print new lines as they come, oldest first, until interrupted",
                                   "  -j, --json       Output result in JSON format (optional)",
                                   "  -h, --help       Show this help message (optional)\n",
                                   "Examples:",
                                   "  log show -j",
                                   "  log show -t filter -f",
                                   nullptr};

const char *const s_why_help[] = {"Usage: log why <address>[:<port>] [ -n <count> ] [ -j ] [ -h ]\n",
                                  "Explains the filter's newest decisions about connections from the address",
                                  "(with a port: those from that source port or to that port of this host).",
                                  "An IPv6 address takes its port in brackets: [fd66::2]:2222.\n",
                                  "Options:",
                                  "  -n, --count      The number of decisions to explain (optional; 5 by default)",
                                  "  -j, --json       Output result in JSON format (optional)",
                                  "  -h, --help       Show this help message (optional)\n",
                                  "Examples:",
                                  "  log why 10.0.0.3",
                                  "  log why 10.0.0.3:2222 -n 10 -j",
                                  "  log why [fd66::2]:2222",
                                  nullptr};

// Bytes for one page response; fetch_page allocates this much for each request.
constexpr int k_log_cap = 32768;
constexpr int k_page = 64;        // records the daemon sends per request
// Paging loops stop at k_ring, so one walk through a ring makes at most 64 requests of k_page
// records.
constexpr int k_ring = 4096;      // records a ring holds
constexpr int k_why_default = 5;
constexpr int k_why_max = 64;

// Both values are set by cmd_log_set_follow and read only by follow.
int s_follow_interval_ms = 1000;
int s_follow_polls = -1; // -1: until interrupted

// The shape shared by mng_get_info_log, mng_get_err_log and mng_get_in_acl, so show, follow and
// why can take any ring.
typedef int (*log_fetch_fn)(int skip, void *out, int cap, int *len);

// One page of a ring: the records after the banner, newest first. 0, or
// -1 after printing the failure.
int fetch_page(log_fetch_fn fetch, int skip, int json, std::vector<st_log_record> *out)
{
    // out is emptied first, so a failure leaves no stale records from an earlier page.
    out->clear();
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, k_log_cap));
    // Starts at 0 and is set by fetch; the capacity goes in separately as k_log_cap.
    int len = 0;
    if (!buf || fetch(skip, buf, k_log_cap, &len) != 0) {
        free(buf);
        return cmd_fail(json, cmd_why("Failed to retrieve the message.").c_str());
    }
    size_t n = 0;
    if (mng_parse_log_rsp(buf, static_cast<size_t>(len), &n) != 0) {
        free(buf);
        return cmd_fail(json, "Error in the length of the received message.");
    }
    // Record 0 is the daemon's banner.
    for (size_t i = 1; i < n; ++i) {
        st_log_record r;
        // A record that will not parse ends the page early, keeping the records before it.
        if (mng_parse_log_record(buf, static_cast<size_t>(len), i, &r) != 0)
            break;
        out->push_back(r);
    }
    free(buf);
    return 0;
}

// The JSON form of one record; null when the object cannot be made.
cJSON *record_json(const st_log_record &r)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    cJSON_AddStringToObject(o, "time", cmd_json_time(r.time).c_str());
    cJSON_AddNumberToObject(o, "msgCode", r.code);
    cmd_json_add_text(o, "text", r.text, sizeof(r.text));
    return o;
}

void print_record(const st_log_record &r, int json)
{
    if (json) {
        cJSON *o = record_json(r);
        cmd_print_json(o);
        cJSON_Delete(o);
    } else {
        // Text form: the time, a dash, then the record's text through cmd_print_safe.
        fputs(zut_get_time_string(r.time), stdout);
        fputs("-", stdout);
        cmd_print_safe(r.text, 0);
    }
}

// Identity of a record between polls: ring slot, time, code and text must all match.
bool same(const st_log_record &a, const st_log_record &b)
{
    return a.slot == b.slot && a.time == b.time && a.code == b.code && strcmp(a.text, b.text) == 0;
}

// Follows a ring: prints what is new at every poll, oldest first, until
// interrupted (or the test's poll count is used up).
int follow(log_fetch_fn fetch, int json)
{
    std::vector<st_log_record> page;
    // The first page is printed reversed, because pages come newest first, and its front becomes
    // last, the newest record shown.
    if (fetch_page(fetch, 0, json, &page) != 0)
        return -1;
    for (auto it = page.rbegin(); it != page.rend(); ++it)
        print_record(*it, json);
    fflush(stdout);
    st_log_record last{};
    bool have_last = !page.empty();
    if (have_last)
        last = page.front();
    // A negative poll count loops until the process is interrupted; a count from
    // cmd_log_set_follow stops after that many polls.
    for (int polls = 0; s_follow_polls < 0 || polls < s_follow_polls; ++polls) {
        // poll with no descriptors only waits for the interval.
        poll(nullptr, 0, s_follow_interval_ms);
        // New records are those in front of the newest one already shown;
        // a page more when a whole page is new.
        std::vector<st_log_record> fresh;
        // With nothing shown yet there is no last record to search for, so the page walk is
        // skipped.
        bool found = !have_last;
        // Example: last is R and page 0 now reads C, B, A, R. fresh gets C, B, A, the walk stops
        // at R, they print as A, B, C, and C becomes last. If last is not found within k_ring,
        // every record collected is printed.
        for (int skip = 0; skip < k_ring && !found; skip += k_page) {
            if (fetch_page(fetch, skip, json, &page) != 0)
                return -1;
            for (const st_log_record &r : page) {
                if (have_last && same(r, last)) {
                    found = true;
                    break;
                }
                fresh.push_back(r);
            }
            // A short page is the end of the ring.
            if (page.size() < static_cast<size_t>(k_page))
                break;
        }
        // When nothing was shown before, page 0 becomes fresh, so the first records to appear are
        // printed in full.
        if (!have_last && fetch_page(fetch, 0, json, &fresh) != 0)
            return -1;
        for (auto it = fresh.rbegin(); it != fresh.rend(); ++it)
            print_record(*it, json);
        // last moves only when something new was printed, so an empty poll keeps searching for the
        // same record.
        if (!fresh.empty()) {
            last = fresh.front();
            have_last = true;
        }
        fflush(stdout);
    }
    return 0;
}

int log_show(int argc, char **argv)
{
    static const option opts[] = {{"type", required_argument, nullptr, 't'},
                                  {"follow", no_argument, nullptr, 'f'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    static const char *const info[] = {"info", nullptr};
    static const char *const error[] = {"error", nullptr};
    static const char *const filter[] = {"filter", nullptr};
    int json = 0, follow_on = 0, c;
    // Without -t the info log, as its help says.
    log_fetch_fn fetch = mng_get_info_log;
    const char *ring = "info";
    while ((c = getopt_long(argc, argv, "t:fjh", opts, nullptr)) != -1) {
        switch (c) {
        case 't':
            // Each -t word is matched against a one-word list; a later -t overrides an earlier
            // one.
            if (cmd_word_match(optarg, info) == 0) {
                fetch = mng_get_info_log;
                ring = "info";
            } else if (cmd_word_match(optarg, error) == 0) {
                fetch = mng_get_err_log;
                ring = "error";
            } else if (cmd_word_match(optarg, filter) == 0) {
                fetch = mng_get_in_acl;
                ring = "filter";
            } else {
                // An unknown word leaves no ring and is reported only after all options are read,
                // so a later -j still applies to the error.
                fetch = nullptr;
            }
            break;
        case 'f': follow_on = 1; break;
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_show_help); return 0;
        default: return cmd_fail(json, "Error: Unknown command");
        }
    }
    if (!fetch)
        return cmd_fail(json, "Error: Miss --type");
    if (optind < argc)
        return cmd_fail(json, "Error: Unknown option");
    // Following takes over from here; with -j each record is printed as its own JSON object.
    if (follow_on)
        return follow(fetch, json);
    std::vector<st_log_record> page;
    if (fetch_page(fetch, 0, json, &page) != 0)
        return -1;
    // Text mode prints the page newest first, unlike follow, which prints oldest first.
    if (!json) {
        for (const st_log_record &r : page)
            print_record(r, 0);
        return 0;
    }
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return cmd_fail(1, "Failed to create JSON object.");
    cJSON_AddNumberToObject(o, "code", 0);
    // The ring's name, which is info when -t was not given.
    cJSON_AddStringToObject(o, "log", ring);
    cJSON *list = cJSON_AddArrayToObject(o, "data_list");
    bool ok = list != nullptr;
    for (size_t i = 0; ok && i < page.size(); ++i) {
        cJSON *e = record_json(page[i]);
        // A record that cannot become JSON ends the list and is passed on as a failure through ok.
        ok = e && cJSON_AddItemToArray(list, e);
    }
    return cmd_json_finish(o, ok);
}

int log_why(int argc, char **argv)
{
    static const option opts[] = {{"count", required_argument, nullptr, 'n'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, count = k_why_default;
    const char *target = nullptr;
    // The address is a word of its own among the options.
    std::vector<char *> words(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-' && !(i > 1 && (strcmp(argv[i - 1], "-n") == 0 || strcmp(argv[i - 1], "--count") == 0))) {
            target = argv[i];
            words.erase(words.begin() + i);
            break;
        }
    }
    int p = cmd_parse_opts(static_cast<int>(words.size()), words.data(), "n:jh", opts, s_why_help, &json,
                           [&](int ch, const char *arg) {
                               if (ch != 'n')
                                   return CMD_OPT_UNKNOWN;
                               // count must be 1..64, so k_why_max also bounds how many decisions
                               // the search collects.
                               if (zut_safe_atoi(arg, &count) != 0 || count < 1 || count > k_why_max)
                                   return cmd_fail(json, "Error: --count takes 1 to 64.");
                               return 0;
                           });
    if (p <= 0)
        return p;
    if (!target)
        return cmd_fail(json, "Error: Missing the source address (log why ADDR[:PORT]).");
    // ADDR, ADDR:PORT, an IPv6 address alone, [ADDR] or [ADDR]:PORT.
    std::string addr_text = target, port_text;
    bool with_port = false, form_ok = true;
    // Bracketed form: "[fd66::2]:2222" gives address fd66::2 and port text 2222; anything after
    // "]" other than ":" rejects the form.
    if (!addr_text.empty() && addr_text[0] == '[') {
        size_t close = addr_text.find(']');
        std::string rest = close == std::string::npos ? std::string() : addr_text.substr(close + 1);
        form_ok = close != std::string::npos && (rest.empty() || rest[0] == ':');
        with_port = !rest.empty();
        port_text = with_port ? rest.substr(1) : std::string();
        addr_text = form_ok ? addr_text.substr(1, close - 1) : std::string();
    } else if (std::count(addr_text.begin(), addr_text.end(), ':') == 1) {
        with_port = true;
        port_text = addr_text.substr(addr_text.find(':') + 1);
        addr_text.resize(addr_text.find(':'));
    }
    uint8_t addr[16];
    int port_value = 0;
    // The address is turned into the same 16-byte form as the lines' sources, so memcmp below
    // compares both families alike.
    if (!form_ok || addr_text.empty() || !filter_addr_parse(addr_text.c_str(), addr) ||
        (with_port && (zut_safe_atoi(port_text.c_str(), &port_value) != 0 || port_value < 0 || port_value > 65535))) {
        std::string t = "Error: Invalid address '" + safe_text(target, 64) + "'. Expected IP or IP:PORT";
        return cmd_fail(json, t.c_str());
    }
    const uint16_t port = static_cast<uint16_t>(port_value);
    // The filter ring, newest first, page by page until enough decisions
    // about the source are found.
    std::vector<std::pair<st_log_record, st_filter_line>> found;
    std::vector<st_log_record> page;
    // Walks the filter ring newest first, a page at a time, until count matches are found, a short
    // page marks the end, or k_ring records have been read.
    for (int skip = 0; skip < k_ring && static_cast<int>(found.size()) < count; skip += k_page) {
        if (fetch_page(mng_get_in_acl, skip, json, &page) != 0)
            return -1;
        for (const st_log_record &r : page) {
            st_filter_line l;
            // A match needs a line that parses as a decision from the same address; with a port,
            // either its source port or its destination port must equal it.
            if (!filter_line_parse(r.text, sizeof(r.text), &l) || memcmp(l.src, addr, sizeof(addr)) != 0 ||
                (with_port && l.src_port != port && l.dst_port != port))
                continue;
            found.emplace_back(r, l);
            if (static_cast<int>(found.size()) >= count)
                break;
        }
        if (page.size() < static_cast<size_t>(k_page))
            break;
    }
    // Both modes report this when nothing matched; JSON puts it in msg with code 0, so finding no
    // match is not an error.
    std::string none = "The filter log holds no decision about " + safe_text(target, 64) +
                       " (drops of one kind are logged at most once a second; see log show -t filter).";
    if (!json) {
        if (found.empty()) {
            cmd_print_text(none.c_str());
            return 0;
        }
        for (const auto &f : found) {
            // Each decision is one line: the record's time, "- ", then the sentence from
            // filter_line_explain.
            std::string line = std::string(zut_get_time_string(f.first.time)) + "- " + filter_line_explain(f.second);
            cmd_print_text(line.c_str());
        }
        return 0;
    }
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return cmd_fail(1, "Failed to create JSON object.");
    cJSON_AddNumberToObject(o, "code", 0);
    cJSON_AddStringToObject(o, "msg", found.empty() ? none.c_str() : "ok");
    cJSON *list = cJSON_AddArrayToObject(o, "data_list");
    bool ok = list != nullptr;
    for (size_t i = 0; ok && i < found.size(); ++i) {
        const st_filter_line &l = found[i].second;
        cJSON *e = cJSON_CreateObject();
        ok = e && cJSON_AddItemToArray(list, e);
        if (!ok) {
            cJSON_Delete(e);
            break;
        }
        cJSON_AddStringToObject(e, "time", cmd_json_time(found[i].first.time).c_str());
        cJSON_AddStringToObject(e, "verdict", l.dropped ? "drop" : "pass");
        // reason holds the raw decision source code, such as UD or GR; explanation holds the
        // words.
        cJSON_AddStringToObject(e, "reason", l.source.c_str());
        cJSON_AddStringToObject(e, "explanation", filter_line_explain(l).c_str());
        cmd_json_add_text(e, "line", found[i].first.text, sizeof(found[i].first.text));
    }
    return cmd_json_finish(o, ok);
}

const st_cmd_sub s_subs[] = {{"show", log_show}, {"why", log_why}, {nullptr, nullptr}};

} // namespace

void cmd_log_set_follow(int interval_ms, int polls)
{
    // A non-positive interval falls back to 1000 ms; polls is kept as given, so a negative value
    // means no limit.
    s_follow_interval_ms = interval_ms > 0 ? interval_ms : 1000;
    s_follow_polls = polls;
}

int qv_log_cmd(int argc, char **argv)
{
    // Only show and why are dispatched, with the same trailing 1 as the device command.
    return cmd_module_dispatch(argc, argv, s_subs, s_help, 1);
}

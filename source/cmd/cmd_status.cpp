// status: the daemon at a glance (type, version, uptime, queue rules,
// start-up and boot window; a controller's devices, rules, registration
// and drops of the last minute; every center an agent knows).
#include "cmd_common.h"

#include "dev_center_rec.h"
#include "mng_lib.h"
#include "safe_text.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Shows a one-screen status of the daemon. status_cmd parses -j/-h, then reads three things from
// the daemon: the version string, one st_mng_status snapshot, and the table of centers. It passes
// all three to either print_plain or print_json. The small helpers turn single snapshot fields
// into words or sentences, and both printers share them, so a changed word shows up in both
// outputs. A failed center read is not fatal: the table is dropped, the plain output lists no
// centers, and JSON gives an empty "centers" array.
const char *const s_help[] = {"Usage: status [ -j ] [ -h ]\n",
                              "Shows the daemon at a glance: its type, version and uptime, its queue rules,",
                              "start-up and boot window; on a controller its devices, rules, registration",
                              "state and the drops of the last minute by reason; the centers it knows;",
                              "the packet queues' receive buffer and what the kernel dropped at their limit.\n",
                              "Options:",
                              "  -j, --json       Output result in JSON format (optional)",
                              "  -h, --help       Show this help message (optional)\n",
                              "Examples:",
                              "  status",
                              "  status -j",
                              nullptr};

// Drop slots (decision source >> 2) by their filter-log code and words.
struct drop_name {
    // Index into st.drops_minute. drops_text and print_json use it without a bounds check, so
    // every slot listed here must be a valid index of that array. The last entry uses
    // MNG_DROP_NO_RULES rather than a literal.
    int slot;
    // Shown in brackets in plain text and used as the key inside "dropsLastMinute" in JSON, so two
    // entries with one code would collide there.
    const char *code;
    const char *words;
};
// Fixes the order in which reasons appear in both outputs. A slot of drops_minute that has no
// entry here is still counted by drop_total but is never named.
const drop_name k_drops[] = {
    {0, "TL", "device rules"},       {1, "TD", "device rules (TD)"},
    {2, "UD", "address rules"},      {3, "UK", "unknown source"},
    {4, "GR", "global action"},      {5, "CR", "ICMP errors of UDP flows"},
    {6, "GROUP", "group rules"},     {7, "DS", "device not enabled"},
    {8, "REPLAY", "replayed token"},
    {MNG_DROP_NO_RULES, "NR", "no rule set loaded"},
};

// Only the two MNG_QRULES values have words; any other value reads as "unknown".
const char *qrules_word(int v)
{
    switch (v) {
    case MNG_QRULES_PRESENT: return "present";
    case MNG_QRULES_ABSENT: return "absent";
    default: return "unknown";
    }
}

// The registration states 1 to 3 are numbered here by hand; 0 and any other value print "unknown".
const char *reg_state_name(int s)
{
    switch (s) {
    case 1: return "normal";
    case 2: return "auth-pass";
    case 3: return "disable";
    default: return "unknown";
    }
}

// The word that sets a state with server register -s.
const char *reg_state_word(int s)
{
    // Only state 2 is named differently when setting it (auth-code) than when showing it
    // (auth-pass); every other state uses one word for both.
    return s == 2 ? "auth-code" : reg_state_name(s);
}

// Maps each DEV_CENTER_* connection state to a sentence for the center lines and the JSON "state"
// field; an unlisted value reads "unknown".
const char *center_state_words(int s)
{
    switch (s) {
    case DEV_CENTER_NOT_TRIED: return "not tried yet";
    case DEV_CENTER_FAILED: return "the last attempt failed";
    case DEV_CENTER_ONLINE: return "online";
    case DEV_CENTER_DELETED: return "the center does not know this device (deleted there)";
    case DEV_CENTER_REFUSED: return "the center has disabled this device";
    default: return "unknown";
    }
}

// Picks the largest unit that fits and shows only the next one or two. Seconds are dropped once
// hours appear: 90061 s gives "1 d 1 h 1 min", and 125 s gives "2 min 5 s".
std::string duration(uint32_t s)
{
    // 64 bytes hold the longest text any uint32_t can produce here.
    char b[64];
    if (s >= 86400)
        snprintf(b, sizeof(b), "%u d %u h %u min", s / 86400, s % 86400 / 3600, s % 3600 / 60);
    else if (s >= 3600)
        snprintf(b, sizeof(b), "%u h %u min", s / 3600, s % 3600 / 60);
    else if (s >= 60)
        snprintf(b, sizeof(b), "%u min %u s", s / 60, s % 60);
    else
        snprintf(b, sizeof(b), "%u s", s);
    // The buffer is copied into the returned std::string, so callers never hold the stack array.
    return b;
}

// The checks run in order: an agent always gets the "not used" text, whatever its window fields
// hold. A length of 0 means the window is off. Only after that does the open flag choose between
// the "open" and "over" texts.
std::string boot_text(const st_mng_status &st)
{
    if (st.type != MNG_TYPE_CONTROLLER)
        return "not used (an agent filters nothing inbound)";
    if (!st.boot_window_len)
        return "off (the filter judges from boot)";
    // The seconds left are the window length minus the host uptime. For example, a 300 s window at
    // 120 s of uptime reads "open for 180 s more".
    if (st.boot_window)
        return "open for " + std::to_string(st.boot_window_len - st.host_uptime) +
               " s more: every inbound connection passes until then";
    return "over (the filter judges every new connection)";
}

std::string queue_text(const st_mng_status &st)
{
    std::string t = std::string("IPv4 ") + qrules_word(st.rules_v4) + ", IPv6 " + qrules_word(st.rules_v6);
    // The warning appears only for an explicit ABSENT; an unknown value in either family adds
    // nothing.
    if (st.rules_v4 == MNG_QRULES_ABSENT || st.rules_v6 == MNG_QRULES_ABSENT)
        t += " (new connections of a family without its rules are not filtered now)";
    return t;
}

// The packet queues: their socket's buffer and what the kernel dropped
// since they were bound (a full queue or socket drops, never passes).
std::string queues_text(const st_mng_status &st)
{
    // Without the BOUND bit, none of the other queue fields are read.
    if (!(st.queue_flags & MNG_QUEUE_BOUND))
        return "unknown (the filter does not hold the queues, or the daemon does not report them)";
    // Several loops: each has its own queues and socket, fed by its CPUs.
    std::string t = st.queue_loops > 1 ? std::to_string(st.queue_loops) + " receive loops by CPU, each: " : "";
    // The FORCED bit decides which socket option the buffer size is attributed to.
    t += "receive buffer " + std::to_string(st.queue_rcvbuf) + " bytes (" +
                    ((st.queue_flags & MNG_QUEUE_FORCED) ? "SO_RCVBUFFORCE" : "SO_RCVBUF, capped by net.core.rmem_max") +
                    "); ";
    // The KNOWN bit gates only the three kernel counters. When it is clear, a sentence stands in
    // for them, but the overflowed-read count below is still printed.
    if (st.queue_flags & MNG_QUEUE_KNOWN)
        t += std::to_string(st.queue_waiting) + " waiting; dropped " + std::to_string(st.queue_dropped) +
             " (a queue full), " + std::to_string(st.queue_user_dropped) + " (socket buffer full); ";
    else
        t += "the kernel's counts could not be read; ";
    return t + std::to_string(st.queue_enobufs) + " overflowed reads";
}

// Sums every slot of drops_minute, including slots k_drops does not name, so the total can exceed
// the sum of the named parts.
uint32_t drop_total(const st_mng_status &st)
{
    uint32_t n = 0;
    for (uint32_t v : st.drops_minute)
        n += v;
    return n;
}

// Names only the non-zero slots, in k_drops order. For example, UK = 4 and DS = 1 give "5 (unknown
// source [UK] 4, device not enabled [DS] 1)". With no drops at all, the text is just "0".
std::string drops_text(const st_mng_status &st)
{
    std::string parts;
    for (const drop_name &d : k_drops) {
        if (!st.drops_minute[d.slot])
            continue;
        parts += parts.empty() ? "" : ", ";
        parts += std::string(d.words) + " [" + d.code + "] " + std::to_string(st.drops_minute[d.slot]);
    }
    std::string t = std::to_string(drop_total(st));
    return parts.empty() ? t : t + " (" + parts + ")";
}

void print_plain(const st_mng_status &st, const char *version, const st_dev_center_tbl *centers)
{
    bool ctl = st.type == MNG_TYPE_CONTROLLER;
    // The version is cut at 128 bytes, the size of the buffer status_cmd fills.
    std::string head = std::string(ctl ? "controller (raz-server)" : "agent (raz)") + " " + safe_text(version, 128);
    cmd_print_aligned_field("daemon", head.c_str());
    // If the daemon's clock reads earlier than its start time, the uptime shows 0 rather than an
    // unsigned difference that wraps.
    std::string up = duration(st.now >= st.start_time ? st.now - st.start_time : 0) + " (since " +
                     cmd_json_time(st.start_time) + ")";
    cmd_print_aligned_field("uptime", up.c_str());
    cmd_print_aligned_field("start-up", st.started ? "finished" : "in progress");
    cmd_print_aligned_field("boot window", boot_text(st).c_str());
    cmd_print_aligned_field("queue rules", queue_text(st).c_str());
    cmd_print_aligned_field("packet queues", queues_text(st).c_str());
    // The controller figures appear only once start-up has finished; an agent, or a controller
    // still starting, shows none of these lines.
    if (ctl && st.started) {
        // One 160-byte buffer is reused for both lines; snprintf truncates anything longer.
        char b[160];
        snprintf(b, sizeof(b), "%d registered, %d online, %d disabled, %d waiting for registration",
                 st.dev_registered, st.dev_online, st.dev_disabled, st.dev_waiting);
        cmd_print_aligned_field("devices", b);
        snprintf(b, sizeof(b), "%d, global action %s", st.rules, st.global_action ? "deny" : "permit");
        cmd_print_aligned_field("rules", b);
        std::string reg = reg_state_name(st.reg_state);
        if (st.reg_state == 2)
            reg += " (server register -s auth-code)";
        // A code period of 0 means the registration code never rotates, so no countdown is shown.
        reg += st.code_period ? "; the code changes every " + std::to_string(st.code_period) + " s, next in " +
                                    std::to_string(st.code_left) + " s"
                              : "; the code is fixed";
        cmd_print_aligned_field("registration", reg.c_str());
        cmd_print_aligned_field("drops, last minute", drops_text(st).c_str());
    }
    // Starts at index 1, so slot 0 of the table is never shown. Only entries whose used field is
    // exactly 1 are listed. A null table skips the loop.
    for (int i = 1; centers && i < DEV_MAX_CENTERS; ++i) {
        const st_dev_center_info &c = centers->centers[i];
        if (c.used != 1)
            continue;
        std::string name = "center " + std::to_string(c.server_id);
        std::string v = safe_text(c.addr, sizeof(c.addr)) + ":" + std::to_string(c.port);
        if (c.server_name[0])
            v += " (" + safe_text(c.server_name, sizeof(c.server_name)) + ")";
        v += std::string(": ") + center_state_words(c.conn_state);
        // A last_ok_time of 0 means the center was never online, and that part is left out.
        if (c.last_ok_time)
            v += ", last online " + cmd_json_time(c.last_ok_time);
        cmd_print_aligned_field(name.c_str(), v.c_str());
    }
}

// ok records whether every container object and the "queue" null were created. The individual
// number, string and bool additions are not checked. The root object and ok both go to
// cmd_json_finish.
int print_json(const st_mng_status &st, const char *version, const st_dev_center_tbl *centers)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return cmd_fail(1, "Failed to create JSON object.");
    bool ctl = st.type == MNG_TYPE_CONTROLLER;
    cJSON_AddNumberToObject(o, "code", 0);
    cJSON_AddStringToObject(o, "type", ctl ? "controller" : "agent");
    cmd_json_add_text(o, "version", version, 128);
    // Uses the same clamp to 0 as the plain output.
    cJSON_AddNumberToObject(o, "uptime", st.now >= st.start_time ? st.now - st.start_time : 0);
    cJSON_AddStringToObject(o, "startTime", cmd_json_time(st.start_time).c_str());
    cJSON_AddBoolToObject(o, "started", st.started);
    cJSON *boot = cJSON_AddObjectToObject(o, "bootWindow");
    bool ok = boot != nullptr;
    if (ok) {
        cJSON_AddBoolToObject(boot, "open", st.boot_window);
        cJSON_AddNumberToObject(boot, "seconds", st.boot_window_len);
        // "left" is 0 whenever the window is not open, even if a length is set.
        cJSON_AddNumberToObject(boot, "left", st.boot_window ? st.boot_window_len - st.host_uptime : 0);
    }
    cJSON *q = cJSON_AddObjectToObject(o, "queueRules");
    // Once ok is false it stays false. Each child is still filled if it alone was created.
    ok = ok && q;
    if (q) {
        cJSON_AddStringToObject(q, "ipv4", qrules_word(st.rules_v4));
        cJSON_AddStringToObject(q, "ipv6", qrules_word(st.rules_v6));
    }
    // When the queues are not bound, "queue" is null rather than an object, and a failure to add
    // that null also clears ok.
    if (!(st.queue_flags & MNG_QUEUE_BOUND)) {
        ok = ok && cJSON_AddNullToObject(o, "queue");
    } else {
        cJSON *pq = cJSON_AddObjectToObject(o, "queue");
        ok = ok && pq;
        if (pq) {
            bool known = st.queue_flags & MNG_QUEUE_KNOWN;
            cJSON_AddNumberToObject(pq, "rcvbuf", st.queue_rcvbuf);
            cJSON_AddBoolToObject(pq, "rcvbufForced", (st.queue_flags & MNG_QUEUE_FORCED) != 0);
            const struct {
                const char *name;
                uint32_t v;
            } kernel[] = {{"waiting", st.queue_waiting},
                          {"queueDropped", st.queue_dropped},
                          {"userDropped", st.queue_user_dropped}};
            // When the kernel counts could not be read, the three counters become null rather than
            // 0, so a reader can tell "unknown" apart from "none".
            for (const auto &k : kernel) {
                if (known)
                    cJSON_AddNumberToObject(pq, k.name, k.v);
                else
                    cJSON_AddNullToObject(pq, k.name);
            }
            cJSON_AddNumberToObject(pq, "overflowReads", st.queue_enobufs);
            // "loops" is added for any non-zero count, unlike the plain text, which mentions loops
            // only above one.
            if (st.queue_loops)
                cJSON_AddNumberToObject(pq, "loops", st.queue_loops);
        }
    }
    // Uses the same gate as the plain output: these keys are absent for an agent and for a
    // controller still starting.
    if (ctl && st.started) {
        cJSON *d = cJSON_AddObjectToObject(o, "devices");
        ok = ok && d;
        if (d) {
            cJSON_AddNumberToObject(d, "registered", st.dev_registered);
            cJSON_AddNumberToObject(d, "online", st.dev_online);
            cJSON_AddNumberToObject(d, "disabled", st.dev_disabled);
            cJSON_AddNumberToObject(d, "waiting", st.dev_waiting);
        }
        cJSON_AddNumberToObject(o, "rules", st.rules);
        cJSON_AddStringToObject(o, "globalAction", st.global_action ? "deny" : "permit");
        cJSON *r = cJSON_AddObjectToObject(o, "registration");
        ok = ok && r;
        if (r) {
            cJSON_AddStringToObject(r, "state", reg_state_name(st.reg_state));
            // "word" is the value to pass to server register -s; it differs from "state" only for
            // state 2.
            cJSON_AddStringToObject(r, "word", reg_state_word(st.reg_state));
            cJSON_AddNumberToObject(r, "codePeriod", st.code_period);
            cJSON_AddNumberToObject(r, "codeLeft", st.code_left);
        }
        cJSON *dr = cJSON_AddObjectToObject(o, "dropsLastMinute");
        ok = ok && dr;
        if (dr) {
            cJSON_AddNumberToObject(dr, "total", drop_total(st));
            // Every k_drops code is written, zero or not, unlike the plain text, which lists only
            // non-zero reasons.
            for (const drop_name &n : k_drops)
                cJSON_AddNumberToObject(dr, n.code, st.drops_minute[n.slot]);
        }
    }
    cJSON *list = cJSON_AddArrayToObject(o, "centers");
    ok = ok && list;
    // The loop stops at the first failed element, leaving ok false for cmd_json_finish.
    for (int i = 1; ok && centers && i < DEV_MAX_CENTERS; ++i) {
        const st_dev_center_info &c = centers->centers[i];
        if (c.used != 1)
            continue;
        cJSON *e = cJSON_CreateObject();
        // The element is attached to the array before it is filled. If creating or attaching it
        // fails, it is not owned by the array, so it is deleted here (cJSON_Delete accepts null).
        ok = e && cJSON_AddItemToArray(list, e);
        if (!ok) {
            cJSON_Delete(e);
            break;
        }
        cJSON_AddNumberToObject(e, "serverId", c.server_id);
        cmd_json_add_text(e, "addr", c.addr, sizeof(c.addr));
        cJSON_AddNumberToObject(e, "port", c.port);
        cmd_json_add_text(e, "serverName", c.server_name, sizeof(c.server_name));
        cJSON_AddNumberToObject(e, "connState", c.conn_state);
        cJSON_AddStringToObject(e, "state", center_state_words(c.conn_state));
        // An empty string means never online. The temporary std::string behind c_str() lives until
        // the end of this call.
        cJSON_AddStringToObject(e, "lastOnline", c.last_ok_time ? cmd_json_time(c.last_ok_time).c_str() : "");
    }
    return cmd_json_finish(o, ok);
}

} // namespace

int status_cmd(int argc, char **argv)
{
    int json = 0;
    cmd_opt_reset();
    // A result of 0 or less, from help or a parse error, is returned as the command's result
    // without reading anything.
    int p = cmd_parse_jh(argc, argv, s_help, &json);
    if (p <= 0)
        return p;
    char version[128] = "";
    st_mng_status st;
    // Only the version text is asked for here, with null for the other identity outputs. A failure
    // of either read ends the command with one message.
    if (mng_sys_version_get(version, nullptr, nullptr, nullptr) != 0 || mng_status_get(&st) != 0)
        return cmd_fail(json, cmd_why("The daemon's status could not be read").c_str());
    // The centers (an agent's, and a controller's own side as an agent).
    std::unique_ptr<st_dev_center_tbl> centers(new (std::nothrow) st_dev_center_tbl());
    // A failed read discards the table, so the printers receive null and skip the centers.
    if (centers && mng_center_get_stats(centers.get()) != 0)
        centers.reset();
    if (json)
        return print_json(st, version, centers.get());
    print_plain(st, version, centers.get());
    return 0;
}

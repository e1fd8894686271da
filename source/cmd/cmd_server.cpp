// server: the controller's own settings (show, authcode, reload, register,
// name).
#include "cmd_common.h"

#include "mng_lib.h"
#include "safe_text.h"
#include "server_code.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const s_help[] = {"Usage: server [show] [authcode] [register] [reload] [name]\n",
                              "Commands:",
                              "  show            Display information of server",
                              "  authcode        Manage Auth Code for register of server",
                              "  register        Manage register information",
                              "  reload          Reload a server's rule",
                              "  name            Set a server's name",
                              "Examples:",
                              "  server show",
                              nullptr};

const char *const s_show_help[] = {"Usage: server show [ -j ] [ -h ]\n",
                                   "Options:",
                                   "  -j, --json       Output result in JSON format (optional)",
                                   "  -h, --help       Show this help message (optional)\n",
                                   "Examples:",
                                   "  server show -j",
                                   nullptr};

const char *const s_authcode_help[] = {
    "Usage: server authcode { -i <minute> | -f } [ -j ] [ -h ]\n",
    "Options:",
    "  -i, --interval   Set the interval for auth code changes (request minutes)",
    "  -f, --fix        Set auth code to remain unchanged (strongly not recommended, optional)",
    "  -j, --json       Output result in JSON format (optional)",
    "  -h, --help       Show this help message (optional)\n",
    "Examples:",
    "  server authcode -i 30",
    nullptr};

const char *const s_reload_help[] = {"Usage: server reload [ -j ] [ -h ]\n",
                                     "Options:",
                                     "  -j, --json       Output result in JSON format (optional)",
                                     "  -h, --help       Show this help message (optional)\n",
                                     "Examples:",
                                     "  server reload -j",
                                     nullptr};

const char *const s_register_help[] = {
    "Usage: server register { -s <normal | disable | auth-code> } [ -j ] [ -h ]\n",
    "Options:",
    "  -s, --state      Set the state type of the registration service (normal, disable, auth-code - required)",
    "  -j, --json       Output result in JSON format (optional)",
    "  -h, --help       Show this help message (optional)\n",
    "Examples:",
    "  server register -s auth-code -j",
    nullptr};

const char *const s_name_help[] = {"Usage: server name { -u <name> | -d } [ -j ] [ -h ]\n",
                                   "Options:",
                                   "  -u, --update     Set the name of server (required)",
                                   "  -d, --delete     Delete the name of server",
                                   "  -j, --json       Output result in JSON format (optional)",
                                   "  -h, --help       Show this help message (optional)\n",
                                   "Examples:",
                                   "  server name -u example-server",
                                   nullptr};

// Bounds for -i in minutes, 5 to 480; the most sent to the controller is 480 * 60 = 28800 seconds.
constexpr int k_minutes_min = 5;
constexpr int k_minutes_max = 480;
constexpr size_t k_name_max = 63; // bytes of the 64-byte field

// Adds four unsigned counters; the sum wraps modulo 2^32 like any uint32_t sum.
uint32_t sum4(const uint32_t v[4])
{
    return v[0] + v[1] + v[2] + v[3];
}

// What the channels refused, by the record's slot.
const struct {
    // The same name is the label in text output and the key under "refused" in JSON; slot indexes
    // info->refused. Table order is output order.
    const char *name;
    int slot;
} k_refused[] = {
    {"RefusedConnFull", MNG_REFUSED_CONN_SERVICE},  {"RefusedConnPerIp", MNG_REFUSED_CONN_SOURCE},
    {"ClosedPastTime", MNG_REFUSED_DEADLINE},       {"RefusedOversize", MNG_REFUSED_OVERSIZE},
    {"RefusedFraming", MNG_REFUSED_FRAMING},        {"RefusedRegister", MNG_REFUSED_REG_FIRST},
    {"RefusedRegisterData", MNG_REFUSED_REG_DATA},  {"RefusedAuth", MNG_REFUSED_AUTH},
    {"RefusedChallenge", MNG_REFUSED_CHALLENGE},    {"RefusedMngRequest", MNG_REFUSED_MNG},
};

// What the packet queues dropped since they were bound, by the record's
// field.
const struct {
    const char *name;
    // A pointer to member lets one loop read each queue counter as info->*field, in both output
    // modes.
    uint32_t st_mng_server_info::*field;
} k_queue[] = {
    {"QueueDropped", &st_mng_server_info::queue_dropped},
    {"QueueUserDropped", &st_mng_server_info::queue_user_dropped},
    {"QueueOverflowReads", &st_mng_server_info::queue_enobufs},
};

// The word that sets a registration state (server register -s): the
// state's own name differs for auth-code, whose name is auth-pass.
const char *reg_state_word(int state)
{
    // These numbers agree with server_register's states table: normal 1, auth-code 2, disable 3.
    // Any other state gives "", which makes server_show skip the "(server register -s ...)" note.
    switch (state) {
    case 1: return "normal";
    case 2: return "auth-code";
    case 3: return "disable";
    default: return "";
    }
}

// New inbound connections per listening program (the filter line's first
// field), the columns named as in the JSON output.
void print_process_states(const st_mng_server_info *info)
{
    // The header is printed once, before the first named slot; if no slot has a name, nothing at
    // all is printed.
    bool head = false;
    char line[160];
    // Slots whose name starts with '\0' are unused and skipped.
    for (int i = 0; i < MNG_SRV_INFO_PROCS; ++i) {
        const st_pro_state_info &p = info->procs[i];
        if (!p.name[0])
            continue;
        if (!head) {
            cmd_print_hdr_line();
            snprintf(line, sizeof(line), "%-16s %10s %10s %10s %12s %10s", "processName", "totalPack", "permitPack",
                     "denyPack", "whiteDevPack", "other");
            cmd_print_text(line);
            head = true;
        }
        // The name's precision is bounded by strnlen over the field, so a name that fills the
        // field without a terminator is still printed within it.
        snprintf(line, sizeof(line), "%-16.*s %10u %10u %10u %12u %10u",
                 static_cast<int>(strnlen(p.name, sizeof(p.name))), p.name, p.total, p.pass, p.drop, p.with_dev,
                 p.without_dev);
        cmd_print_text(line);
    }
}

int server_show(int argc, char **argv)
{
    int json = 0;
    int p = cmd_parse_jh(argc, argv, s_show_help, &json);
    if (p <= 0)
        return p;
    // The record is zeroed with calloc and kept on the heap.
    st_mng_server_info *info = static_cast<st_mng_server_info *>(calloc(1, sizeof(st_mng_server_info)));
    if (!info || mng_server_get_info(info) != 0) {
        free(info);
        return cmd_fail(json, cmd_why(json ? "error" : "Get server information error.").c_str());
    }
    // Without MNG_SRV_INFO_VALID the record's fields are not shown at all.
    if (!(info->flags & MNG_SRV_INFO_VALID)) {
        free(info);
        return cmd_fail(json, "The controller is still starting; try again shortly.");
    }
    // The counts of failed registrations come with the registration block.
    st_mng_reg_info reg{};
    // A failed registration lookup does not fail the command; those two counts then show as
    // "unknown" in text or null in JSON.
    bool reg_known = mng_register_get_info(&reg) == 0;
    // Clears any error left by that lookup.
    mng_clear_error();
    const st_filter_stat *days[2] = {&info->yesterday, &info->today};
    const char *prefixes[2] = {"yesterday", "today"};
    // The registration state is packed into flags; mask and shift pull it out as 1, 2 or 3 for
    // reg_state_word.
    int reg_state = (info->flags & MNG_SRV_INFO_STATE_MASK) >> MNG_SRV_INFO_STATE_SHIFT;
    std::string state_text = safe_text(info->reg_state_text, sizeof(info->reg_state_text));
    const char *word = reg_state_word(reg_state);
    if (!json) {
        // Both words where they differ: the one shown and the one that sets it.
        if (*word && state_text != word)
            state_text += std::string(" (server register -s ") + word + ")";
        // Example: state 2 with the state text "auth-pass" becomes "auth-pass (server register -s
        // auth-code)"; when the two words match, only one is shown.
        std::string head = "Server register service's state is " + state_text + ".";
        cmd_print_text(head.c_str());
        cmd_print_hdr_line();
        char v[32];
        cmd_print_aligned_field("ServerName", info->name);
        cmd_print_aligned_field("StartTm", zut_get_time_string(info->start_time));
        cmd_print_aligned_field_int("ControlListenPort", info->ctl_port);
        cmd_print_aligned_field_int("RegisterListenPort", info->reg_port);
        cmd_print_aligned_field("AuthCode", info->auth_code);
        // v is reused for every formatted field; 32 bytes hold any int or uint32_t with its
        // suffix.
        snprintf(v, sizeof(v), "%d(s)", info->left_time);
        cmd_print_aligned_field("LeftTm", v);
        snprintf(v, sizeof(v), "%d(s)", info->interval);
        cmd_print_aligned_field("IntervalTm", v);
        // Each day's deny and permit totals are the sum of four counters, labelled with the day
        // prefix, e.g. "todayDenyTimes".
        for (int d = 0; d < 2; ++d) {
            std::string deny = std::string(prefixes[d]) + "DenyTimes";
            std::string permit = std::string(prefixes[d]) + "PermitTimes";
            cmd_print_aligned_field_int(deny.c_str(), static_cast<int>(sum4(days[d]->deny)));
            cmd_print_aligned_field_int(permit.c_str(), static_cast<int>(sum4(days[d]->pass)));
        }
        for (const auto &r : k_refused) {
            snprintf(v, sizeof(v), "%u", info->refused[r.slot]);
            cmd_print_aligned_field(r.name, v);
        }
        snprintf(v, sizeof(v), "%u", reg.reg_failed);
        // When the lookup failed, the text "unknown" is printed instead of a number from the
        // zeroed reg.
        cmd_print_aligned_field("RegisterFailed", reg_known ? v : "unknown");
        snprintf(v, sizeof(v), "%u", reg.reg_waiting);
        cmd_print_aligned_field("RegisterBackoff", reg_known ? v : "unknown");
        // A daemon of an earlier build, or one whose filter does not hold
        // the queues, has no counts to give.
        for (const auto &q : k_queue) {
            snprintf(v, sizeof(v), "%u", info->*q.field);
            // Without MNG_SRV_INFO_QUEUE each queue counter prints as "unknown", whatever the
            // field holds.
            cmd_print_aligned_field(q.name, (info->flags & MNG_SRV_INFO_QUEUE) ? v : "unknown");
        }
        print_process_states(info);
        free(info);
        return 0;
    }
    // JSON mode builds one object with the same fields as the text view, plus the numeric
    // RegisterState and RegisterStateWord.
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        free(info);
        return cmd_fail(1, "Failed to create JSON object.");
    }
    cJSON_AddNumberToObject(o, "code", 0);
    cJSON_AddNumberToObject(o, "RegisterState", reg_state);
    // Text fields go through cmd_json_add_text with their field size, so the copy stays within the
    // field.
    cmd_json_add_text(o, "ServerRegisterService", info->reg_state_text, sizeof(info->reg_state_text));
    cJSON_AddStringToObject(o, "RegisterStateWord", word);
    cmd_json_add_text(o, "ServerName", info->name, sizeof(info->name));
    cJSON_AddStringToObject(o, "StartTm", cmd_json_time(info->start_time).c_str());
    cJSON_AddNumberToObject(o, "ControlListenPort", info->ctl_port);
    cJSON_AddNumberToObject(o, "RegisterListenPort", info->reg_port);
    cmd_json_add_text(o, "AuthCode", info->auth_code, sizeof(info->auth_code));
    cJSON_AddNumberToObject(o, "LeftTm", info->left_time);
    cJSON_AddNumberToObject(o, "IntervalTm", info->interval);
    for (int d = 0; d < 2; ++d) {
        std::string deny = std::string(prefixes[d]) + "DenyTimes";
        std::string permit = std::string(prefixes[d]) + "PermitTimes";
        cJSON_AddNumberToObject(o, deny.c_str(), sum4(days[d]->deny));
        cJSON_AddNumberToObject(o, permit.c_str(), sum4(days[d]->pass));
    }
    // From here on, ok chains the additions: once one returns nullptr, the later ones are skipped,
    // and cmd_json_finish receives false.
    cJSON *procs = cJSON_AddArrayToObject(o, "processStates");
    bool ok = procs != nullptr;
    for (int i = 0; ok && i < MNG_SRV_INFO_PROCS; ++i) {
        const st_pro_state_info &p = info->procs[i];
        if (!p.name[0])
            continue;
        cJSON *e = cJSON_CreateObject();
        if (!e) {
            ok = false;
            break;
        }
        // The entry is attached to the array before it is filled, so it belongs to o even if a
        // later addition fails.
        cJSON_AddItemToArray(procs, e);
        cmd_json_add_text(e, "processName", p.name, sizeof(p.name));
        cJSON_AddNumberToObject(e, "totalPack", p.total);
        cJSON_AddNumberToObject(e, "permitPack", p.pass);
        cJSON_AddNumberToObject(e, "denyPack", p.drop);
        cJSON_AddNumberToObject(e, "whiteDevPack", p.with_dev);
        cJSON_AddNumberToObject(e, "other", p.without_dev);
    }
    cJSON *refused = ok ? cJSON_AddObjectToObject(o, "refused") : nullptr;
    ok = refused != nullptr;
    // Every k_refused name becomes a key under "refused", with its count from info->refused.
    for (int i = 0; ok && i < static_cast<int>(sizeof(k_refused) / sizeof(k_refused[0])); ++i)
        ok = cJSON_AddNumberToObject(refused, k_refused[i].name, info->refused[k_refused[i].slot]) != nullptr;
    // RegisterFailed and RegisterBackoff sit inside "refused": numbers when the registration
    // lookup worked, null when it did not.
    if (ok && reg_known)
        ok = cJSON_AddNumberToObject(refused, "RegisterFailed", reg.reg_failed) != nullptr &&
             cJSON_AddNumberToObject(refused, "RegisterBackoff", reg.reg_waiting) != nullptr;
    else if (ok)
        ok = cJSON_AddNullToObject(refused, "RegisterFailed") != nullptr &&
             cJSON_AddNullToObject(refused, "RegisterBackoff") != nullptr;
    // null when the daemon has no counts to give.
    if (ok && !(info->flags & MNG_SRV_INFO_QUEUE)) {
        // The key is still present when there are no counts, so JSON readers can tell "no counts"
        // apart from a zero.
        ok = cJSON_AddNullToObject(o, "queue") != nullptr;
    } else if (ok) {
        cJSON *queue = cJSON_AddObjectToObject(o, "queue");
        ok = queue != nullptr;
        for (const auto &q : k_queue)
            ok = ok && cJSON_AddNumberToObject(queue, q.name, info->*q.field) != nullptr;
    }
    // info is freed in every path; o is handed to cmd_json_finish with the final ok.
    free(info);
    return cmd_json_finish(o, ok);
}

int server_authcode(int argc, char **argv)
{
    static const option opts[] = {{"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"interval", required_argument, nullptr, 'i'},
                                  {"fix", no_argument, nullptr, 'f'},
                                  {nullptr, 0, nullptr, 0}};
    // minutes 0 means -i was absent or unreadable; fix is set by -f.
    int json = 0, minutes = 0, fix = 0;
    int p = cmd_parse_opts(argc, argv, "i:jhf", opts, s_authcode_help, &json, [&](int c, const char *arg) {
        switch (c) {
        case 'i': minutes = cmd_atoi_or0(arg); return 0;
        case 'f': fix = 1; return 0;
        default: return CMD_OPT_UNKNOWN;
        }
    });
    if (p <= 0)
        return p;
    if (minutes == 0 && !fix)
        return cmd_fail(json, "Error: Missing --interval or --fix");
    // Minutes are checked before they become seconds, so no product overflows.
    if (minutes != 0 && (minutes < k_minutes_min || minutes > k_minutes_max))
        return cmd_fail(json, "Error: The set time must with 5min to 8hours(480min).");
    int rc;
    if (minutes != 0) {
        // With -i, the code is sent empty and the interval goes in seconds: "-i 30" sends 1800.
        // When -i and -f are both given, -i wins.
        rc = mng_register_set_auth_code("", minutes * 60);
    } else {
        // With -f alone, a freshly generated six-byte code is sent with an interval of 0; if no
        // code is generated, the command fails without asking the controller.
        const char *code = server_gen_6bytes_code();
        rc = code ? mng_register_set_auth_code(code, 0) : -1;
    }
    if (rc == 0)
        return cmd_ok(json, "Set auth code ok");
    return cmd_fail(json, cmd_why("Set auth code error").c_str());
}

int server_reload(int argc, char **argv)
{
    int json = 0;
    int p = cmd_parse_jh(argc, argv, s_reload_help, &json);
    if (p <= 0)
        return p;
    char msg[512] = {0};
    int rc = mng_server_reload(msg, sizeof(msg));
    if (rc == 0)
        return cmd_ok(json, "Reload success.");
    // A recorded library error is explained with cmd_why; otherwise the controller's message is
    // shown, or "Reload error." when it left msg empty.
    if (mng_last_error() != MNG_ERR_NONE)
        return cmd_fail(json, cmd_why(msg).c_str());
    return cmd_fail(json, msg[0] ? msg : "Reload error.");
}

int server_register(int argc, char **argv)
{
    static const option opts[] = {{"state", required_argument, nullptr, 's'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    static const char *const words[] = {"normal", "disable", "auth-code", nullptr};
    // Parallel to words: the index cmd_word_match returns picks the state, so "disable" at index 1
    // gives 3.
    static const int states[] = {1, 3, 2};
    int json = 0, state = 0;
    int p = cmd_parse_opts(argc, argv, "s:jh", opts, s_register_help, &json, [&](int c, const char *arg) {
        if (c != 's')
            return CMD_OPT_UNKNOWN;
        int i = cmd_word_match(arg, words);
        // A word not in the list leaves state 0, which is later reported as a missing --state.
        state = i < 0 ? 0 : states[i];
        return 0;
    });
    if (p <= 0)
        return p;
    if (state == 0)
        return cmd_fail(json, "Error: request --state");
    if (mng_server_register_set_state(state) == 0)
        return cmd_ok(json, "Set state success.");
    return cmd_fail(json, cmd_why("Set state error").c_str());
}

int server_name(int argc, char **argv)
{
    static const option opts[] = {{"update", required_argument, nullptr, 'u'},
                                  {"delete", no_argument, nullptr, 'd'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0;
    // With neither -u nor -d, name stays "" and the same update as -d is sent.
    const char *name = "";
    int p = cmd_parse_opts(argc, argv, "u:djh", opts, s_name_help, &json, [&](int c, const char *arg) {
        switch (c) {
        case 'u':
            // Refused, never cut: a cut could split a character.
            if (strlen(arg) > k_name_max)
                return cmd_fail(json, "Error: name is too long");
            // The whole argument must pass safe_text_ok before it is taken.
            if (!safe_text_ok(arg, strlen(arg), 0))
                return cmd_fail(json, "Error: the name holds control characters or is not UTF-8.");
            name = arg;
            return 0;
        // A later -d overrides an earlier -u, and the reverse holds too; the last option wins.
        case 'd': name = ""; return 0;
        default: return CMD_OPT_UNKNOWN;
        }
    });
    if (p <= 0)
        return p;
    // The name is sent as the third argument; the two leading zeros are passed unchanged with
    // every name update.
    if (mng_server_update_ini_info(0, 0, name) == 0)
        return cmd_ok(json, "Update server name success.");
    return cmd_fail(json, cmd_why("cmd run error").c_str());
}

// Subcommand words for "server", mapped to their handlers; the nullptr pair ends the table.
const st_cmd_sub s_subs[] = {{"show", server_show},         {"authcode", server_authcode}, {"reload", server_reload},
                             {"register", server_register}, {"name", server_name},         {nullptr, nullptr}};

} // namespace

// Entry point for "server"; cmd_module_dispatch chooses a handler from s_subs using s_help.
int srv_server_cmd(int argc, char **argv)
{
    return cmd_module_dispatch(argc, argv, s_subs, s_help, 1);
}

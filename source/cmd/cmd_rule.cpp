// rule: the controller's access rules (show, add, update, delete, global,
// dev). The rule texts travel as typed; the controller parses them.
#include "cmd_common.h"

#include "dev_rule_ini.h"
#include "mng_lib.h"
#include "safe_text.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each help table ends in nullptr, which marks where cmd_print_lines stops; the rule, show, edit,
// global and dev tables below follow the same layout.
const char *const s_help[] = {"Usage: rule [show] [device] [add] [delete] [update] [global]\n",
                              "Commands:",
                              "  show            Display the information of the rule",
                              "  dev, device     Delete or add a device for a rule",
                              "  global          Change global action",
                              "  delete          Delete a rule",
                              "  update          Update a rule",
                              "  add             Add a new rule\n",
                              "Examples:",
                              "  rule show",
                              nullptr};

const char *const s_show_help[] = {"Usage: rule show [ -r <rule_id> ] [ -p ] [ -j ] [ -h ]\n",
                                   "Options:",
                                   "  -r, --rule        List from this rule id on (number, optional; 1 by default)",
                                   "  -p, --page        List at most this many rules (number, optional; 128 by default)",
                                   "  -j, --json        Output the result in JSON format (optional)",
                                   "  -h, --help        Show this help message (optional)\n",
                                   "Examples:",
                                   "  rule show -r 1",
                                   "  rule show -r 3 -p 1      (rule 3 alone)",
                                   nullptr};

const char *const s_edit_help[] = {
    "Usage: rule { add | update | delete } [-r <rule-id>] {--protocol <ip-pro>} [--port <port-list>] [--whiteDev "
    "<whiteDev-list>] [--blackDev <blackDev-list>] [--remark <remark-for-rule>] [--whiteIp <whiteIp-list>] "
    "[--blackIp <blackIp-list>] [-j] [-h]\n",
    "Options:",
    "  -r, --rule-id     Specify the rule ID to add or edit (integer, optional)",
    "  -p, --protocol    Specify the protocol to match (string, required, supports all/tcp/udp/icmp)",
    "  --port            Specify the port(s) to match for tcp/udp (string, optional, e.g., 80,1024-10000)",
    "  --whiteDev        Specify the whitelist devices (string, optional, comma-separated)",
    "  --blackDev        Specify the blacklist devices (string, optional, comma-separated)",
    "  --whiteIp         Specify the whitelist IP addresses (string, optional, comma-separated, e.g., "
    "10.10.10.10/32,10.10.10.1-10.10.10.100)",
    "  --blackIp         Specify the blacklist IP addresses (string, optional, comma-separated, e.g., "
    "10.10.10.10/32,10.10.10.1-10.10.10.100)",
    "  --remark          Specify the remark for rule",
    "  -j, --json        Output result in JSON format (optional)",
    "  -h, --help        Show this help message (optional)\n",
    "Examples:",
    "  rule add --protocol tcp --port 80,443 --whiteDev 1,2 --whiteIp 10.10.10.1-10.10.10.100,172.16.1.0/24",
    nullptr};

const char *const s_global_help[] = {"Usage: rule global { -t <permit | deny> } [ -j ] [ -h ]\n",
                                     "Options:",
                                     "  -t, --type        Specify the global actions (permit or deny)",
                                     "  -j, --json        Output the result in JSON format (optional)",
                                     "  -h, --help        Show this help message (optional)\n",
                                     "Examples:",
                                     "  rule global -t permit",
                                     nullptr};

const char *const s_dev_help[] = {
    "Usage: rule dev { delete | add } { -d <device-id> } { -r <rule-id> } { -t <white | black> } [ -j ] [ -h ]\n",
    "Options:",
    "  -d, --device     Specify the device ID (1..2999) or group (gN) to add/delete the rule (required)",
    "  -r, --rule       Specify the rule ID to add/delete (integer, required)",
    "  -t, --type       Specify the type of rule to add/delete (white or black, required)",
    "  -j, --json       Output result in JSON format (optional)",
    "  -h, --help       Show this help message (optional)\n",
    "Examples:",
    "  rule dev add -r 1 -d 123 -t white",
    nullptr};

// Serves as both the default and the ceiling for the -p count in rule_show.
constexpr int k_page_max = 128;

int rule_show(int argc, char **argv)
{
    static const option opts[] = {{"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"rule", required_argument, nullptr, 'r'},
                                  {"page", required_argument, nullptr, 'p'},
                                  {nullptr, 0, nullptr, 0}};
    // id stays 0 when -r is absent and goes to the controller as 0; page starts at the ceiling, so
    // leaving out -p lists up to 128 rules.
    int json = 0, id = 0, page = k_page_max, bad = 0, c;
    while ((c = getopt_long(argc, argv, "jhr:p:", opts, nullptr)) != -1) {
        switch (c) {
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_show_help); return 0;
        // An unreadable number gives 0, the same as leaving -r out.
        case 'r': id = cmd_atoi_or0(optarg); break;
        case 'p':
            // A value that is not a number, is negative or is above the ceiling falls back to 128:
            // "-p 500" and "-p x" both list 128 rules. Zero passes through unchanged.
            if (zut_safe_atoi(optarg, &page) != 0 || page > k_page_max || page < 0)
                page = k_page_max;
            break;
        default: bad = 1; break;
        }
    }
    // Leftover words after the options are refused the same way as unknown options.
    if (bad || optind < argc)
        return cmd_fail(json, "unknown option");
    // The answer can be long, so it goes into a heap buffer of MNG_BUF_SIZE bytes rather than onto
    // the stack.
    char *text = static_cast<char *>(malloc(MNG_BUF_SIZE));
    if (!text || mng_rule_show_info(id, page, json, text, MNG_BUF_SIZE) != 0) {
        // With an answer, its text says what the controller could not read.
        std::string why = cmd_why("Show rules err", text ? safe_text(text, 512).c_str() : nullptr);
        // why holds its own copy of the text, so the buffer can be freed before the message is
        // printed.
        free(text);
        cmd_print_text(why.c_str());
        return -1;
    }
    cmd_print_safe(text, 1);
    free(text);
    return 0;
}

// Reports the result of add, update or delete in one place. In text mode, success prints a line
// plus the rule id and failure prints text as given. In JSON mode, cmd_print_json_id gets code 0
// with "ok" and the id, or code 1 with text and id 0. Returns 0 only on success.
int edit_result(int json, int ok, const char *text, int rule_id)
{
    if (!json) {
        if (ok) {
            cmd_print_text("Rule edit successfully.");
            cmd_print_aligned_field_int("RuleId", rule_id);
        } else {
            cmd_print_text(text);
        }
        return ok ? 0 : -1;
    }
    // If writing the JSON itself fails, the command fails even when the edit worked.
    if (cmd_print_json_id(ok ? 0 : 1, ok ? "ok" : text, "RuleID", ok ? rule_id : 0) != 0)
        return -1;
    return ok ? 0 : -1;
}

// Shared by add (op 1), update (op 2) and delete (op 3). It gathers the rule texts as typed,
// checks the few things needed before the call, then hands everything to mng_rules_add_new and
// reports through edit_result.
int rule_edit(int op, int argc, char **argv)
{
    // Long-only options are numbered from 256, so they can never match a short option character
    // that getopt_long returns.
    enum { k_port = 256, k_white_dev, k_black_dev, k_white_ip, k_black_ip, k_remark };
    static const option opts[] = {{"rule-id", required_argument, nullptr, 'r'},
                                  {"protocol", required_argument, nullptr, 'p'},
                                  {"port", required_argument, nullptr, k_port},
                                  {"whiteDev", required_argument, nullptr, k_white_dev},
                                  {"blackDev", required_argument, nullptr, k_black_dev},
                                  {"whiteIp", required_argument, nullptr, k_white_ip},
                                  {"blackIp", required_argument, nullptr, k_black_ip},
                                  {"remark", required_argument, nullptr, k_remark},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, id = 0, c;
    // Indexed by MNG_RULE_STR_*; an option not given stays nullptr, and a repeated option keeps
    // its last value.
    const char *s[MNG_RULE_STR_COUNT] = {};
    while ((c = getopt_long(argc, argv, "p:r:jh", opts, nullptr)) != -1) {
        switch (c) {
        case 'r': id = cmd_atoi_or0(optarg); break;
        case 'p': s[MNG_RULE_STR_PROTOCOL] = optarg; break;
        case k_port: s[MNG_RULE_STR_PORT] = optarg; break;
        case k_white_dev: s[MNG_RULE_STR_WHITE_DEV] = optarg; break;
        case k_black_dev: s[MNG_RULE_STR_BLACK_DEV] = optarg; break;
        case k_white_ip: s[MNG_RULE_STR_WHITE_IP] = optarg; break;
        case k_black_ip: s[MNG_RULE_STR_BLACK_IP] = optarg; break;
        case k_remark: s[MNG_RULE_STR_REMARK] = optarg; break;
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_edit_help); return 0;
        // An unknown option prints the edit help and fails, rather than going through edit_result.
        default: cmd_print_lines(s_edit_help); return -1;
        }
    }
    if (optind < argc)
        return edit_result(json, 0, "unknown option", 0);
    // Update and delete need a rule id; add may leave it at 0.
    if (op != 1 && id == 0)
        return edit_result(json, 0, "Error: Must have rule id", 0);
    if (op == 1 && !s[MNG_RULE_STR_PROTOCOL])
        return edit_result(json, 0, "Error: Missing --protocol argument", 0);
    // Ids of nobody would hand their rights to the next device that
    // registers; the controller also checks which devices exist.
    for (int k : {MNG_RULE_STR_WHITE_DEV, MNG_RULE_STR_BLACK_DEV}) {
        // rule_dev_list_check writes the offending entry into bad, and that entry is then named in
        // the message.
        char bad[32];
        if (s[k] && rule_dev_list_check(s[k], bad, sizeof(bad)) != 0) {
            std::string line = std::string("Error: The ") + (k == MNG_RULE_STR_WHITE_DEV ? "whiteDev" : "blackDev") +
                               " list holds the device id " + bad + ": device ids are 1..2999, groups are written gN.";
            return edit_result(json, 0, line.c_str(), 0);
        }
    }
    // The controller's reason for a refusal lands in msg, at most 511 bytes plus the terminator.
    char msg[512] = {0};
    int new_id = 0;
    // The strings are passed by position, so this call depends on MNG_RULE_STR_* running 0..6 in
    // the same order as the parameters of mng_rules_add_new.
    int rc = mng_rules_add_new(op, id, &new_id, s[0], s[1], s[2], s[3], s[4], s[5], s[6], msg, sizeof(msg));
    if (rc == 0)
        return edit_result(json, 1, "ok", new_id);
    std::string why = cmd_why("", msg);
    // A leading ": " is dropped so the reason starts with its own words. Text mode then adds
    // "Error: " in front of it, while JSON carries the bare reason.
    if (why.rfind(": ", 0) == 0)
        why.erase(0, 2);
    if (json)
        return edit_result(json, 0, why.c_str(), 0);
    std::string line = "Error: " + why;
    return edit_result(0, 0, line.c_str(), 0);
}

// The op numbers here are the ones rule_edit and the controller see: 1 add, 2 update, 3 delete.
int rule_add(int argc, char **argv) { return rule_edit(1, argc, argv); }
int rule_update(int argc, char **argv) { return rule_edit(2, argc, argv); }
int rule_delete(int argc, char **argv) { return rule_edit(3, argc, argv); }

int rule_global(int argc, char **argv)
{
    static const option opts[] = {{"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"type", required_argument, nullptr, 't'},
                                  {nullptr, 0, nullptr, 0}};
    // One-word lists for cmd_word_match, which gives 0 when the argument matches the first entry.
    static const char *const permit[] = {"permit", nullptr};
    static const char *const deny[] = {"deny", nullptr};
    // action is 0 for permit, 1 for deny, and -1 when none is set. The last -t wins, so a bad word
    // after a good one leaves no action.
    int json = 0, action = -1, bad = 0, c;
    while ((c = getopt_long(argc, argv, "jht:", opts, nullptr)) != -1) {
        switch (c) {
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_global_help); return 0;
        case 't':
            if (cmd_word_match(optarg, permit) == 0)
                action = 0;
            else if (cmd_word_match(optarg, deny) == 0)
                action = 1;
            else
                action = -1;
            break;
        default: bad = 1; break;
        }
    }
    if (bad || optind < argc)
        return cmd_fail(json, "unknown option");
    if (action < 0)
        return cmd_fail(json, "miss ---type opt");
    char msg[512] = {0};
    if (mng_rule_global_act(action, msg, sizeof(msg)) == 0)
        return cmd_ok(json, "change action ok");
    // The reason is built with cmd_why only when the library recorded an error; otherwise the
    // controller's own text in msg is shown as it came.
    return cmd_fail(json, mng_last_error() != MNG_ERR_NONE ? cmd_why(msg).c_str() : msg);
}

// Runs "rule dev add|delete" after rule_dev has shifted the words. op is 1 for add and 2 for
// delete. Device, rule and list must all be nonzero before the controller is asked to change the
// rule's white or black device list.
int rule_dev_run(int op, int argc, char **argv)
{
    static const option opts[] = {{"device", required_argument, nullptr, 'd'},
                                  {"rule", required_argument, nullptr, 'r'},
                                  {"type", required_argument, nullptr, 't'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    static const char *const white[] = {"white", nullptr};
    static const char *const black[] = {"black", nullptr};
    // A 0 in dev, rule or list means the option was not given. list is 1 for white and 2 for
    // black.
    int json = 0, dev = 0, rule = 0, list = 0;
    bool group_word = false;
    // The callback returns 0 to accept an option; a cmd_fail result or CMD_OPT_UNKNOWN ends
    // parsing with that result.
    int p = cmd_parse_opts(argc, argv, "d:r:t:jh", opts, s_dev_help, &json, [&](int c, const char *arg) {
        switch (c) {
        case 'd':
            // A group is written gN and travels as 10000 + N.
            if (arg[0] == 'g') {
                int group = 0;
                // N must be 1..RULE_DEV_GROUP_MAX, so "g0", "g" and "gx" are refused. With the
                // base from the comment above, "g5" travels as 10005.
                if (zut_safe_atoi(arg + 1, &group) != 0 || group < 1 || group > RULE_DEV_GROUP_MAX)
                    return cmd_fail(json, "Error: Invalid device ID");
                dev = RULE_DEV_GROUP_BASE + group;
                group_word = true;
                return 0;
            }
            // Cleared again so that "-d g3 -d 12" treats 12 as a plain device id.
            group_word = false;
            return cmd_opt_int(json, arg, &dev, "Error: Invalid device ID");
        case 'r': return cmd_opt_int(json, arg, &rule, "Error: Invalid rule ID");
        case 't':
            if (cmd_word_match(arg, white) == 0)
                list = 1;
            else if (cmd_word_match(arg, black) == 0)
                list = 2;
            else
                return cmd_fail(json, "Error: Invalid rule type (must be 'white' or 'black')");
            return 0;
        default: return CMD_OPT_UNKNOWN;
        }
    });
    // A result of 0 or less (help shown, or an option refused) becomes the command's result
    // unchanged.
    if (p <= 0)
        return p;
    if (dev == 0)
        return cmd_fail(json, "Error: Missing --device argument");
    if (rule == 0)
        return cmd_fail(json, "Error: Missing --rule argument");
    if (list == 0)
        return cmd_fail(json, "Error: Missing --type argument");
    int kind = rule_dev_entry_kind(dev);
    // Only add checks the id's kind. A device id passes, and a group id passes only when it was
    // typed as gN. A plain number that lands in the group range, such as 10005, is therefore
    // refused, while delete passes any nonzero id through.
    if (op == 1 && kind != RULE_ENTRY_DEVICE && !(kind == RULE_ENTRY_GROUP && group_word))
        return cmd_fail(json, "Error: Invalid device ID (device ids are 1..2999, groups are written gN)");
    char msg[512] = {0};
    if (mng_rules_update_dev(rule, list, op, dev, msg, sizeof(msg)) == 0)
        return cmd_ok(json, "update rule is ok.");
    // Without a recorded library error, the controller's text in msg explains the refusal.
    return cmd_fail(json, mng_last_error() != MNG_ERR_NONE ? cmd_why("Error").c_str() : msg);
}

// Reads the operation word, delete (op 2) or add (op 1), right after the subcommand word. It then
// parses the rest with that word standing in argv[0], the slot getopt skips.
int rule_dev(int argc, char **argv)
{
    // argv[0] is the subcommand word; the operation word follows it.
    static const char *const del[] = {"delete", nullptr};
    static const char *const add[] = {"add", nullptr};
    int op = 0;
    if (argc >= 2 && argv[1]) {
        if (cmd_word_match(argv[1], del) == 0)
            op = 2;
        else if (cmd_word_match(argv[1], add) == 0)
            op = 1;
    }
    if (op == 0) {
        cmd_print_lines(s_dev_help);
        // With no operation word, only an explicit -h or --help counts as success; anything else
        // prints the help and fails.
        bool help = argc >= 2 && argv[1] && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0);
        return help ? 0 : -1;
    }
    cmd_opt_reset();
    // Dropping argv[0] makes the operation word the first entry, so options are read from the word
    // after it.
    return rule_dev_run(op, argc - 1, argv + 1);
}

// Subcommand words mapped to their handlers and passed to cmd_module_dispatch; the nullptr pair
// ends the table.
const st_cmd_sub s_subs[] = {{"show", rule_show},     {"add", rule_add},       {"update", rule_update},
                             {"delete", rule_delete}, {"global", rule_global}, {"device", rule_dev},
                             {nullptr, nullptr}};

} // namespace

// Entry point for "rule"; cmd_module_dispatch chooses a handler from s_subs using s_help.
int rule_cmd(int argc, char **argv)
{
    return cmd_module_dispatch(argc, argv, s_subs, s_help, -1);
}

// center: the centers this agent is registered with (show, reg, update,
// del, connect).
#include "cmd_common.h"

#include "dev_center_rec.h"
#include "mng_lib.h"
#include "safe_text.h"
#include "zut.h"
#include "zut_i18n.h"

#include <cjson/cJSON.h>

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Top-level help of center, printed by cmd_module_dispatch. For -h it returns 0; when no
// subcommand is given or the word matches none, it returns 1.
const char *const s_help[] = {"Usage: center [show] [del] [update] [reg] [connect]\n",
                              "Commands:",
                              "  show            Display the status information of the center",
                              "  del             Delete a center",
                              "  update          Update a center",
                              "  reg             Register a new center",
                              "  connect         Connect to the current centers.\n",
                              "Examples:",
                              "  center show",
                              nullptr};

const char *const s_show_help[] = {"Usage: center show [ -c <center_id> ] [ -j ] [ -h ]\n",
                                   "Options:",
                                   "  -c, --center      Specify the center id (number, optional)",
                                   "  -j, --json        Output the result in JSON format (optional)",
                                   "  -h, --help        Show this help message (optional)\n",
                                   "Examples:",
                                   "  center show -c 1",
                                   nullptr};

// center_connect prints this both for -h and for any option it does not know.
const char *const s_connect_help[] = {"Usage: center connect [ -c <center_id> ] [ -j ] [ -h ]\n",
                                      "Options:",
                                      "  -c, --center     Specify the center id (number, optional)",
                                      "  -j, --json       Output the result in JSON format (optional)",
                                      "  -h, --help       Show this help message (optional)\n",
                                      "Examples:",
                                      "  center connect -j",
                                      nullptr};

const char *const s_del_help[] = {"Usage: center del { -c <center-id> } [ -j ] [ -h ]\n",
                                  "Options:",
                                  "  -c, --center     Specify server ID to delete (integer, required)",
                                  "  -j, --json       Output result in JSON format (optional)",
                                  "  -h, --help       Show this help message (optional)\n",
                                  "Examples:",
                                  "  center del --center 1 --json",
                                  nullptr};

// -p is optional; without it the port sent to the daemon is 0.
const char *const s_update_help[] = {
    "Usage: center update { -c <center-id> } { -i <ip/dom> } [ -p <port> ] [ -j ] [ -h ]\n",
    "Options:",
    "  -c, --center     Specify server ID to update (integer, required)",
    "  -i, --ip         Specify IP address (IPv4 or IPv6) or domain (string, required)",
    "  -p, --port       Specify TCP port number (integer, optional)",
    "  -j, --json       Output result in JSON format (optional)",
    "  -h, --help       Show this help message (optional)\n",
    "Examples:",
    "  center update -c 123 -i 192.168.1.100 --port 8080",
    nullptr};

// The example line carries the default registration port, so it is formatted at run time rather
// than kept in the static table.
void print_reg_help()
{
    static const char *const head[] = {
        "Usage: center reg { -d <device_name> } { -a <auth_code> } { -r <server_ip_port> } [ -k <key_finger> ] [ -j ] "
        "[ -h ]\n",
        "Options:",
        "  -d, --device      Specify the device name (string, required)",
        "  -a, --auth        Specify the authentication code (string, required)",
        "  -r, --rdns        Specify the server IP and port (string, format: <ip>:<port> or [<ipv6>]:<port>, required)",
        "  -k, --key-finger  The controller key's fingerprint, as its 'sys finger' shows it (keyfinger);",
        "                    without it the key the controller shows is trusted on first use (optional)",
        "  -j, --json        Output the result in JSON format (optional)",
        "  -h, --help        Show this help message (optional)\n",
        "Examples:",
        nullptr};
    cmd_print_lines(head);
    cmd_print_by_str("  center reg -d my_device -a 1234 -r 127.0.0.1:%d\n", DEV_DEFAULT_REG_PORT);
}

// Lists the registered centers from one snapshot fetched over the management channel, either as
// aligned fields or as {"code":0,"data_list":[...],"nums":n}. -c selects by server id, not local
// id; a value that is not a number reads as 0 and so shows every center.
int center_show(int argc, char **argv)
{
    static const option opts[] = {{"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"center", required_argument, nullptr, 'c'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, filter = 0, bad = 0, c;
    while ((c = getopt_long(argc, argv, "jhc:", opts, nullptr)) != -1) {
        switch (c) {
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_show_help); return 0;
        case 'c': filter = cmd_atoi_or0(optarg); break;
        default: bad = 1; break;
        }
    }
    if (bad || optind < argc)
        return cmd_fail(json, "unknown option");
    // The table is zero-filled on the heap. A failed allocation or fetch frees it and reports the
    // exchange's reason when there is one.
    st_dev_center_tbl *tbl = static_cast<st_dev_center_tbl *>(calloc(1, sizeof(st_dev_center_tbl)));
    if (!tbl || mng_center_get_stats(tbl) != 0) {
        free(tbl);
        return cmd_fail(json, cmd_why("ipc error").c_str());
    }
    // json_ok stays true in plain mode. In JSON mode it turns false as soon as any container
    // cannot be built, and the output is then replaced by a failure.
    cJSON *root = json ? cJSON_CreateObject() : nullptr;
    bool json_ok = !json || (root && cJSON_AddNumberToObject(root, "code", 0));
    cJSON *list = json_ok && root ? cJSON_AddArrayToObject(root, "data_list") : nullptr;
    json_ok = json_ok && (!json || list);
    int nums = 0;
    // Slot 0 is skipped and only entries whose used is 1 count. nums counts the entries that pass
    // the filter, in either form.
    for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
        const st_dev_center_info &ci = tbl->centers[i];
        if (ci.used != 1 || (filter != 0 && static_cast<uint32_t>(filter) != ci.server_id))
            continue;
        ++nums;
        // The time text is taken once per entry and serves both forms.
        const char *last = zut_get_time_string(ci.last_time);
        if (!json) {
            cmd_print_aligned_field_int("localId", static_cast<int>(ci.local_id));
            cmd_print_aligned_field("devName", ci.dev_name);
            cmd_print_aligned_field_int("serverId", static_cast<int>(ci.server_id));
            cmd_print_aligned_field("serverName", ci.server_name);
            cmd_print_aligned_field("serverVersion", ci.server_version);
            cmd_print_aligned_field("domain", ci.domain);
            cmd_print_aligned_field("addr", ci.addr);
            cmd_print_aligned_field_int("port", ci.port);
            cmd_print_aligned_field("lastTime", last);
            cmd_print_aligned_field_int("connState", ci.conn_state);
            cmd_print_aligned_field_int("yesterdayTimes", static_cast<int>(ci.yesterday_times));
            cmd_print_aligned_field_int("todayTimes", static_cast<int>(ci.today_times));
            cmd_print_aligned_field_int("yesterdayPermitTimes", static_cast<int>(ci.yesterday_permit_times));
            cmd_print_aligned_field_int("todayPermitTimes", static_cast<int>(ci.today_permit_times));
            cmd_print_split_line();
            continue;
        }
        cJSON *o = cJSON_CreateObject();
        // An object the array did not take is still owned here and is freed. A taken one belongs
        // to the list and is freed with root.
        if (!o || !cJSON_AddItemToArray(list, o)) {
            cJSON_Delete(o);
            json_ok = false;
            break;
        }
        cJSON_AddNumberToObject(o, "localId", ci.local_id);
        cmd_json_add_text(o, "devName", ci.dev_name, sizeof(ci.dev_name));
        cJSON_AddNumberToObject(o, "serverId", ci.server_id);
        cmd_json_add_text(o, "serverName", ci.server_name, sizeof(ci.server_name));
        cmd_json_add_text(o, "serverVersion", ci.server_version, sizeof(ci.server_version));
        cmd_json_add_text(o, "domain", ci.domain, sizeof(ci.domain));
        cmd_json_add_text(o, "addr", ci.addr, sizeof(ci.addr));
        cJSON_AddNumberToObject(o, "port", ci.port);
        cJSON_AddStringToObject(o, "lastTime", last);
        cJSON_AddNumberToObject(o, "connState", ci.conn_state);
        cJSON_AddNumberToObject(o, "yesterdayTimes", ci.yesterday_times);
        cJSON_AddNumberToObject(o, "todayTimes", ci.today_times);
        cJSON_AddNumberToObject(o, "yesterdayPermitTimes", ci.yesterday_permit_times);
        cJSON_AddNumberToObject(o, "todayPermitTimes", ci.today_permit_times);
    }
    free(tbl);
    // A filter that matched nothing is a failure in both forms. For example, "center show -c 7"
    // with no server id 7 prints "There is no center 7.". In plain mode root is null, which
    // cJSON_Delete ignores.
    if (filter != 0 && nums == 0) {
        cJSON_Delete(root);
        return cmd_fail(json, ("There is no center " + std::to_string(filter) + ".").c_str());
    }
    int rc = 0;
    // nums is added last, so it follows data_list. Plain mode has already printed and returns 0
    // even when no center is registered.
    if (json) {
        if (json_ok && cJSON_AddNumberToObject(root, "nums", nums))
            cmd_print_json(root);
        else
            rc = cmd_fail(1, "error");
    }
    cJSON_Delete(root);
    return rc;
}

// Asks the daemon to bring one center online, or all of them when -c is absent or not a number (id
// 0). An unknown option prints this help and returns -1 in plain form, whatever -j says.
int center_connect(int argc, char **argv)
{
    static const option opts[] = {{"center", required_argument, nullptr, 'c'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, id = 0, c;
    while ((c = getopt_long(argc, argv, "c:jh", opts, nullptr)) != -1) {
        switch (c) {
        case 'c': id = cmd_atoi_or0(optarg); break;
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_connect_help); return 0;
        default: cmd_print_lines(s_connect_help); return -1;
        }
    }
    // A leftover word is reported on standard error; stdout is flushed first so earlier output
    // stays in order.
    if (optind < argc) {
        fflush(stdout);
        fprintf(stderr, "Error: Unknown option '%s'\n", argv[optind]);
        cmd_print_lines(s_connect_help);
        return -1;
    }
    // msg receives the daemon's words on failure. cmd_why prefers the last exchange error's text,
    // so a channel failure hides msg.
    char msg[128] = "";
    if (mng_center_connect_msg(id, msg, sizeof(msg)) == 0)
        return cmd_ok(json, "connect is ok.");
    return cmd_fail(json, cmd_why("connect is error", msg).c_str());
}

// Deletes the center with the given id. -c is required, and 0 or a non-number counts as missing.
// The checks run in order (leftover word, bad option, missing id), so "center del -x extra"
// reports the leftover word.
int center_del(int argc, char **argv)
{
    static const option opts[] = {{"center", required_argument, nullptr, 'c'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, id = 0, bad = 0, c;
    while ((c = getopt_long(argc, argv, "c:jh", opts, nullptr)) != -1) {
        switch (c) {
        case 'c': id = cmd_atoi_or0(optarg); break;
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_del_help); return 0;
        default: bad = 1; break;
        }
    }
    if (optind < argc)
        return cmd_fail(json, "unknown option");
    if (bad)
        return cmd_fail(json, "unknown command");
    if (id == 0)
        return cmd_fail(json, "Error: Missing --center argument");
    if (mng_center_del(id) == 0)
        return cmd_ok(json, "del is ok.");
    // On a refusal the text names the likely cause. cmd_why replaces it with the exchange error's
    // text when the exchange itself failed.
    std::string none = "there is no center " + std::to_string(id);
    return cmd_fail(json, cmd_why("del is error.", none.c_str()).c_str());
}

// Changes the address, and optionally the port, of an existing center. A bad option fails at once,
// so a -j that follows it has not been seen yet and the failure prints in plain form.
int center_update(int argc, char **argv)
{
    static const option opts[] = {{"center", required_argument, nullptr, 'c'},
                                  {"ip", required_argument, nullptr, 'i'},
                                  {"port", required_argument, nullptr, 'p'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, id = 0, port = 0, c;
    const char *host = nullptr;
    while ((c = getopt_long(argc, argv, "c:i:p:jh", opts, nullptr)) != -1) {
        switch (c) {
        case 'c': id = cmd_atoi_or0(optarg); break;
        case 'i': host = optarg; break;
        case 'p': port = cmd_atoi_or0(optarg); break;
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_update_help); return 0;
        default: return cmd_fail(json, "unknown cmd");
        }
    }
    if (id == 0)
        return cmd_fail(json, "Error: Missing --center arguments");
    if (!host)
        return cmd_fail(json, "Error: Missing --ip arguments");
    // [fd66::1] names the same address as fd66::1.
    std::string bare = host;
    // "[fd66::1]" becomes "fd66::1", while "[]" is kept as it is because the length must exceed 2.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    // The 127-byte limit applies to the text after the brackets are stripped.
    if (cmd_text_fits(json, bare.c_str(), 127, "the address") != 0)
        return -1;
    // Without -p, or with a non-number, port stays 0; that passes this check and is sent as it is.
    if (port < 0 || port > 65535)
        return cmd_fail(json, "Error: the port must be 1 to 65535.");
    if (mng_center_update(id, bare.c_str(), port) == 0)
        return cmd_ok(json, "update is ok.");
    std::string none = "there is no center " + std::to_string(id) + ", or the address is not usable";
    return cmd_fail(json, cmd_why("update is error.", none.c_str()).c_str());
}

// Failure output of reg: plain text, or JSON with code 1 whose data carries CenterID 0. Always
// returns -1.
int reg_fail(int json, const std::string &text)
{
    if (!json) {
        cmd_print_text(text.c_str());
        return -1;
    }
    cmd_print_json_id(1, text.c_str(), "CenterID", 0);
    return -1;
}

// Registers this device with a center and prints the slot the daemon assigned. Every check runs
// before any exchange: options, presence of -r and -d, field lengths and the name's characters.
// Without -a the code sent is empty text.
int center_reg(int argc, char **argv)
{
    static const option opts[] = {{"auth", required_argument, nullptr, 'a'},
                                  {"device", required_argument, nullptr, 'd'},
                                  {"rdns", required_argument, nullptr, 'r'},
                                  {"key-finger", required_argument, nullptr, 'k'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, bad = 0, c;
    const char *name = nullptr, *rdns = nullptr, *auth = "", *key_finger = nullptr;
    while ((c = getopt_long(argc, argv, "d:r:a:k:jh", opts, nullptr)) != -1) {
        switch (c) {
        case 'd': name = optarg; break;
        case 'k': key_finger = optarg; break;
        case 'r': rdns = optarg; break;
        case 'a': auth = optarg; break;
        case 'j': json = 1; break;
        case 'h': print_reg_help(); return 0;
        default: bad = 1; break;
        }
    }
    if (bad)
        return reg_fail(json, "unknown cmd");
    if (optind < argc)
        return reg_fail(json, "unknown option");
    if (!rdns)
        return reg_fail(json, "The center’s address is required.");
    if (!name)
        return reg_fail(json, "The device’s name is required.");
    // Texts that do not fit their fields are refused, never cut.
    if (strlen(auth) > 15)
        return reg_fail(json, "Error: the authentication code is longer than 15 bytes.");
    // The limits count bytes, not characters: a 12-character name in a script that takes 3 bytes
    // per character in UTF-8 is 36 bytes and is refused.
    if (strlen(name) > 31)
        return reg_fail(json, "Error: the device name is longer than 31 bytes.");
    if (!safe_text_ok(name, strlen(name), 0))
        return reg_fail(json, "Error: the device name holds control characters or is not UTF-8.");
    std::string host = rdns;
    // Only the text before the first colon is measured here; for a bracketed IPv6 form that text
    // ends inside the brackets.
    if (host.substr(0, host.find(':')).size() > 127)
        return reg_fail(json, "Error: the center's address is longer than 127 bytes.");
    // The default port holds unless a port text is found and parsed.
    long port = DEV_DEFAULT_REG_PORT;
    // An IPv6 address is written in brackets when a port follows
    // ([fd66::1]:39001); alone it may stand without them.
    std::string ptext;
    bool has_port = false;
    // Bracket form: "[fd66::1]:39001" gives host fd66::1 and port text 39001, and "[fd66::1]"
    // gives the host with the default port. A missing ']' or anything but a colon after it is
    // refused.
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos)
            return reg_fail(json, "rnds's ip and port(such as [fd66::1]:39001) error");
        std::string after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return reg_fail(json, "rnds's ip and port(such as [fd66::1]:39001) error");
            ptext = after.substr(1);
            has_port = true;
        }
    } else {
        size_t colon = host.find(':');
        if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
            ptext = host.substr(colon + 1);
            host.resize(colon);
            has_port = true;
        }
    }
    if (has_port) {
        if (!ptext.empty() && ptext.back() == '\n')
            ptext.pop_back();
        if (!ptext.empty()) {
            // Only digits pass, so "+80" and " 80" are refused before the parse, which takes 65535
            // as its bound.
            if (strspn(ptext.c_str(), "0123456789") != ptext.size())
                return reg_fail(json, "rnds's ip and port(such as 127.0.0.1:39001) error");
            if (zut_parse_digits(ptext.c_str(), 65535, &port) != 0)
                return reg_fail(json, "input port error.");
        }
    }
    char msg[256] = {0};
    int slot = 0;
    // key_finger may be null, which the help describes as trusting the controller's key on first
    // use. msg receives the answer, and slot receives the id printed as CenterID.
    int rc = mng_center_register_key(auth, name, host.c_str(), static_cast<uint16_t>(port), key_finger, msg,
                                     sizeof(msg), &slot);
    if (rc != 0) {
        // Without an answer the text says why (a registration that was
        // merely slow says so itself). The reason is the agent's or the
        // controller's own text: shown in the operator's language when it
        // is one of the system's texts, and never with its control bytes.
        int e = mng_last_error();
        // A busy state, or no error at all, keeps the daemon's own msg; any other exchange error
        // replaces it with that error's text.
        if (e != MNG_ERR_NONE && e != MNG_ERR_BUSY)
            snprintf(msg, sizeof(msg), "%s", mng_error_text(e));
        return reg_fail(json, std::string(_("注册错误:")) + safe_text(_(msg)));
    }
    // A plain success prints the slot under the success label and, when no fingerprint was given,
    // a note that the key was not checked.
    if (!json) {
        cmd_print_aligned_field_int("注册成功", slot);
        if (!key_finger || !key_finger[0])
            cmd_print_text("Note: the controller's key was not checked (trusted on first use); give --key-finger "
                           "to check it against the controller's 'sys finger'.");
        return 0;
    }
    // A JSON success carries the slot as CenterID with code 0.
    return cmd_print_json_id(0, _("注册成功"), "CenterID", slot);
}

// Matched in this order by case-insensitive prefix, so one letter is enough for each: r, s, u, d,
// c.
const st_cmd_sub s_subs[] = {{"reg", center_reg},   {"show", center_show},       {"update", center_update},
                             {"del", center_del},   {"connect", center_connect}, {nullptr, nullptr}};

} // namespace

// short_rc is 1, so no subcommand or an unknown one prints the help and returns 1.
int cli_center_cmd(int argc, char **argv)
{
    return cmd_module_dispatch(argc, argv, s_subs, s_help, 1);
}

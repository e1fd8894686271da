// device: the devices registered at this controller (show, show summary,
// delete, update, add).
#include "cmd_common.h"

#include "mng_lib.h"
#include "safe_text.h"
#include "server_dev_view.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each help table here is a list of lines ended by nullptr.
const char *const s_help[] = {"Usage: device [show] [delete] [update] [add]\n",
                              "Commands:",
                              "  show            Display information of a registered device",
                              "  delete          Delete a device",
                              "  update          Update a device's state",
                              "  add             Add a new device",
                              "Examples:",
                              "  device show",
                              nullptr};

// With no -d or key, -s pages through the listing from a starting device ID, up to k_list_max
// devices per call.
const char *const s_show_help[] = {
    "Usage: device show [ -d <device> | -o <open-id> | -f <finger> ] [ -s <start-id> ] [ -j ] [ -h ]",
    "Usage: device show summary\n",
    "Options:",
    "  -d, --device     Specify the device ID to display (integer, required)",
    "  -o, --open       Specify the open-ID to display device (string, required)",
    "  -f, --finger     Specify the device's finger to display device (string, required)",
    "  -s, --start      Specify the start device id to display (integer, required)",
    "  -j, --json       Output result in JSON format (optional)",
    "  -h, --help       Show this help message (optional)\n",
    "Examples:",
    "  device show --device 1 --json",
    nullptr};

const char *const s_delete_help[] = {"Usage: device delete { -d <device-id> } [ -j ] [ -h ]\n",
                                     "Options:",
                                     "  -d, --device     Specify the ID of the device to delete (integer, required)",
                                     "  -j, --json       Output result in JSON format (optional)",
                                     "  -h, --help       Show this help message (optional)\n",
                                     "Examples:",
                                     "  device delete -d 100",
                                     nullptr};

// -s and -g may be given together, and either one alone is enough (see the check in
// device_update).
const char *const s_update_help[] = {
    "Usage: device update { -d <device-id> } {-s <enable | disable | wait-reg>} [ -g <group> ] [ -j ] [ -h ]\n",
    "Options:",
    "  -d, --device     Specify the ID of the device to enable or disable (integer, required)",
    "  -s, --state      Specify the state the device (string, required unless -g is given)",
    "  -g, --group      Put the device in group 1..128, or 0 for none (integer, optional)",
    "  -j, --json       Output result in JSON format (optional)",
    "  -h, --help       Show this help message (optional)\n",
    "Examples:",
    "  device update -d 100 -s enable",
    "  device update -d 100 -g 7",
    nullptr};

const char *const s_add_help[] = {"Usage: device add [ -g <group> ] [ -j ] [ -h ]\n",
                                  "Options:",
                                  "  -g, --group      Put the device in group 1..128, or 0 for none (integer, optional)",
                                  "  -j, --json       Output result in JSON format (optional)",
                                  "  -h, --help       Show this help message (optional)\n",
                                  "Examples:",
                                  "  device add",
                                  "  device add -g 7",
                                  nullptr};

// Upper bound for -g; 0 is accepted too and means no group.
constexpr int k_group_max = 128;

// The value of -g: 0..128.
int group_opt(int json, const char *arg, int *group)
{
    int g = 0;
    // Rejects text zut_safe_atoi cannot convert and any value outside 0..128: "7" stores 7, while
    // "129" and "-1" go to cmd_fail and *group keeps its old value.
    if (zut_safe_atoi(arg, &g) != 0 || g < 0 || g > k_group_max)
        return cmd_fail(json, "Error: Invalid group (0..128)");
    *group = g;
    // 0 means the option was taken; the failure path returns whatever cmd_fail gives.
    return 0;
}

// The most devices one listing request asks for; show_list sizes its buffer from it.
constexpr int k_list_max = 32;
// Room for the list response head plus k_list_max view records, so a full page fits in one buffer.
constexpr size_t k_list_cap = sizeof(st_mng_dev_list_rsp) + k_list_max * sizeof(st_srv_dev_view_rec); // 3340
// A 4-byte head followed by room for 3000 summary records; show_summary reads its records from
// offset 4, past that head.
constexpr size_t k_summary_cap = 4 + 3000 * sizeof(st_srv_dev_summary); // 156004

// Why the daemon refused a change of device id: asked of it again.
std::string refusal(int id)
{
    // When the library recorded an error, the refusal already has a known cause and an empty
    // string is returned; only a refusal with no recorded error is looked into.
    if (mng_last_error() != MNG_ERR_NONE)
        return std::string();
    // Sized for the list head and exactly one view record, since the lookup below asks for one
    // device.
    uint8_t buf[sizeof(st_mng_dev_list_rsp) + sizeof(st_srv_dev_view_rec)] = {};
    int len = sizeof(buf);
    st_mng_dev_list_rsp head;
    size_t n = 0;
    // Looks up the single device the same way show_list does for -d: a lookup that succeeds with
    // zero records means the id does not exist, e.g. id 100 gives "there is no device 100".
    if (mng_device_get_info(buf, &len, 1, id, MNG_KEY_NONE, nullptr) == 0 &&
        mng_parse_dev_list_rsp(buf, static_cast<size_t>(len), &head, &n) == 0 && n == 0)
        return "there is no device " + std::to_string(id);
    // The earlier refusal is what this text is about, not the lookup.
    mng_clear_error();
    // Reached when the device exists or the lookup itself failed; the error was cleared just
    // above, so the library is back in the no-error state it was in on entry.
    return "the controller could not change it (see log show -t error)";
}

// Maps the state number of a view or summary record to its word; any value other than 0, 1 or 2
// reads unknown.
const char *state_word(uint32_t s)
{
    switch (s) {
    case 0: return "normal";
    case 1: return "disabled";
    case 2: return "wait-reg";
    default: return "unknown";
    }
}

// The protocol version of the device's last accepted exchange: an agent
// still on the first version shows 1 (taken only while legacy_peers is on).
const char *protocol_word(uint8_t proto)
{
    // Any value other than 1 and 2, including 0, shows as "-".
    switch (proto) {
    case 1: return "1";
    case 2: return "2";
    default: return "-";
    }
}

// Fetches up to max devices from start, or those matching key, into one buffer and prints them as
// aligned text or as one JSON object; max 1 is the single-device lookup by id, k_list_max a
// listing page.
int show_list(int json, int max, int start, int key_type, const char *key)
{
    // calloc zeroes the buffer; len goes in as its capacity and comes back as the bytes received,
    // which bounds every parse below.
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, k_list_cap));
    int len = static_cast<int>(k_list_cap);
    st_mng_dev_list_rsp head;
    size_t n = 0;
    // A null buffer, a failed request and a malformed head all end here, with the buffer freed
    // before cmd_fail.
    if (!buf || mng_device_get_info(buf, &len, max, start, key_type, key) != 0 ||
        mng_parse_dev_list_rsp(buf, static_cast<size_t>(len), &head, &n) != 0) {
        free(buf);
        return cmd_fail(json, cmd_why("Failed to display device").c_str());
    }
    // A device asked for by id or key that is not there is a failure, not
    // an empty listing.
    if (n == 0 && (max == 1 || key_type != MNG_KEY_NONE)) {
        free(buf);
        // With max 1 the missing id is named, e.g. start 5 gives "There is no device 5.";
        // otherwise the key is echoed through safe_text, cut to 63 bytes.
        std::string none = max == 1 ? "There is no device " + std::to_string(start) + "."
                                    : std::string("No device matches ") + safe_text(key, 63) + ".";
        return cmd_fail(json, none.c_str());
    }
    // An empty listing with neither id nor key is not a failure: text mode prints the total and
    // the header line with no records.
    if (!json) {
        cmd_print_aligned_field_int("Total device nums", head.total);
        cmd_print_hdr_line();
        for (size_t i = 0; i < n; ++i) {
            st_srv_dev_view_rec r;
            // Records follow the head in the buffer. A record that will not decode ends the text
            // listing early, and the call still returns 0.
            if (server_dev_view_parse(buf + sizeof(head), static_cast<size_t>(len) - sizeof(head), i, &r) != 0)
                break;
            cmd_print_aligned_fix_field("DeviceName", r.name, sizeof(r.name));
            cmd_print_aligned_field_int("DeviceID", static_cast<int>(r.dev_id));
            // One byte over the code maximum, so server_dev_view_code has room for the terminator.
            char code[SERVER_DEV_VIEW_CODE_MAX + 1];
            server_dev_view_code(&r, code, sizeof(code));
            cmd_print_aligned_field("UID", safe_text(code, sizeof(code)).c_str());
            // AuthCode comes from the response head, so every device in one listing shows the same
            // value.
            cmd_print_aligned_fix_field("AuthCode", head.auth_code, sizeof(head.auth_code));
            cmd_print_aligned_fix_field("Finger", r.finger, sizeof(r.finger));
            cmd_print_aligned_field("DeviceState", state_word(r.state));
            cmd_print_aligned_field_int("GroupID", static_cast<int>(r.group));
            cmd_print_aligned_field("RegisterTime", zut_get_time_string(r.reg_time));
            cmd_print_aligned_field("LastOnlineTime", zut_get_time_string(r.last_online_time));
            cmd_print_aligned_field("LastOnlineIp", zut_ip_addr_to_str(r.last_online_ip, nullptr));
            cmd_print_aligned_field("Protocol", protocol_word(r.proto));
            cmd_print_split_line();
        }
        free(buf);
        return 0;
    }
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        free(buf);
        return cmd_fail(1, "Failed to create JSON object.");
    }
    cJSON_AddNumberToObject(o, "code", 0);
    cJSON_AddNumberToObject(o, "totalNums", head.total);
    cJSON_AddNumberToObject(o, "displayNums", static_cast<double>(n));
    cJSON *list = cJSON_AddArrayToObject(o, "data_list");
    bool ok = list != nullptr;
    // ok stops the loop at the first failure and is handed to cmd_json_finish together with the
    // object.
    for (size_t i = 0; ok && i < n; ++i) {
        st_srv_dev_view_rec r;
        cJSON *d = cJSON_CreateObject();
        // d is not in the list yet, so it is deleted on its own; objects already added belong to
        // list and go with o.
        if (!d || server_dev_view_parse(buf + sizeof(head), static_cast<size_t>(len) - sizeof(head), i, &r) != 0) {
            cJSON_Delete(d);
            ok = false;
            break;
        }
        // Added before its fields are filled, so o owns it from here on.
        cJSON_AddItemToArray(list, d);
        cmd_json_add_text(d, "DeviceName", r.name, sizeof(r.name));
        cJSON_AddNumberToObject(d, "DeviceID", r.dev_id);
        char code[SERVER_DEV_VIEW_CODE_MAX + 1];
        server_dev_view_code(&r, code, sizeof(code));
        cmd_json_add_text(d, "UID", code, sizeof(code));
        cmd_json_add_text(d, "AuthCode", head.auth_code, sizeof(head.auth_code));
        cJSON_AddStringToObject(d, "DeviceState", state_word(r.state));
        cJSON_AddNumberToObject(d, "GroupID", r.group);
        cJSON_AddStringToObject(d, "RegisterTime", cmd_json_time(r.reg_time).c_str());
        cJSON_AddStringToObject(d, "LastOnlineTime", cmd_json_time(r.last_online_time).c_str());
        cJSON_AddStringToObject(d, "LastOnlineIp", zut_ip_addr_to_str(r.last_online_ip, nullptr));
        cJSON_AddNumberToObject(d, "Protocol", r.proto);
    }
    // head and each record were decoded into local copies, so the raw buffer is no longer needed.
    free(buf);
    return cmd_json_finish(o, ok);
}

// Always JSON: fetches every device's summary at once, reads the record count and the total from
// the response, and lists name, id, code, state and group for each device.
int show_summary()
{
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, k_summary_cap));
    int len = static_cast<int>(k_summary_cap);
    size_t n = 0;
    int32_t total = 0;
    // Three checks: the request, the record count n and the total. Any failure is reported as
    // JSON, since this path has no -j.
    if (!buf || mng_device_get_all_summary(buf, &len) != 0 ||
        mng_parse_dev_summary_rsp(buf, static_cast<size_t>(len), &n) != 0 ||
        mng_parse_result(buf, static_cast<size_t>(len), &total) != 0) {
        free(buf);
        return cmd_fail(1, cmd_why("error").c_str());
    }
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        free(buf);
        return cmd_fail(1, "Failed to create JSON object.");
    }
    cJSON_AddNumberToObject(o, "totalNums", total);
    cJSON_AddNumberToObject(o, "code", 0);
    cJSON_AddStringToObject(o, "msg", "ok");
    cJSON *list = cJSON_AddArrayToObject(o, "data_list");
    bool ok = list != nullptr;
    for (size_t i = 0; ok && i < n; ++i) {
        st_srv_dev_summary s;
        cJSON *d = cJSON_CreateObject();
        // Summary records start 4 bytes in, after the head.
        if (!d || server_dev_summary_parse(buf + 4, static_cast<size_t>(len) - 4, i, &s) != 0) {
            cJSON_Delete(d);
            ok = false;
            break;
        }
        cJSON_AddItemToArray(list, d);
        cmd_json_add_text(d, "DeviceName", s.name, sizeof(s.name));
        cJSON_AddNumberToObject(d, "DeviceID", s.dev_id);
        char code[16];
        // The code is taken from the whole response by index and count, not from the decoded
        // record s.
        mng_dev_summary_code(buf, static_cast<size_t>(len), n, i, code, sizeof(code));
        cmd_json_add_text(d, "UID", code, sizeof(code));
        cJSON_AddStringToObject(d, "DeviceState", state_word(s.state));
        cJSON_AddNumberToObject(d, "GroupID", s.group);
    }
    free(buf);
    return cmd_json_finish(o, ok);
}

// Turns show's options into either an id lookup or one page of the listing, filtered by at most
// one of the name, open-id or finger keys.
int device_show(int argc, char **argv)
{
    static const option opts[] = {{"device", required_argument, nullptr, 'd'},
                                  {"name", required_argument, nullptr, 'n'},
                                  {"open-id", required_argument, nullptr, 'o'},
                                  {"finger", required_argument, nullptr, 'f'},
                                  {"start", required_argument, nullptr, 's'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    // id 0 means no -d was given; keys counts key options, so two different ones, or one given
    // twice, are rejected.
    int json = 0, id = 0, start = 0, bad = 0, keys = 0, key_type = MNG_KEY_NONE, c;
    const char *key = nullptr;
    while ((c = getopt_long(argc, argv, "d:o:f:n:s:jh", opts, nullptr)) != -1) {
        switch (c) {
        case 'd': id = cmd_atoi_or0(optarg); break;
        case 's': start = cmd_atoi_or0(optarg); break;
        case 'o': key_type = MNG_KEY_UID; key = optarg; ++keys; break;
        case 'n': key_type = MNG_KEY_NAME; key = optarg; ++keys; break;
        case 'f': key_type = MNG_KEY_FINGER; key = optarg; ++keys; break;
        case 'j': json = 1; break;
        // Help ends parsing at once and succeeds, even after other options.
        case 'h': cmd_print_lines(s_show_help); return 0;
        // An unknown option is only remembered here, so the error still honours a -j that comes
        // later on the line.
        default: bad = 1; break;
        }
    }
    // Leftover words after the options are rejected too, e.g. "device show 5".
    if (bad || optind < argc)
        return cmd_fail(json, "Unknown option");
    if (keys > 1)
        return cmd_fail(json, "Error: Only one of the following parameters should be provided: --name, --open-id, or --finger.");
    // key is still null here when no key option was given; the 63-byte bound matches the echo in
    // show_list's no-match message.
    if (cmd_text_fits(json, key, 63, "the key") != 0)
        return -1;
    // A nonzero id asks for exactly that one device (max 1, start id); any key given is passed
    // along with it.
    if (id != 0)
        return show_list(json, 1, id, key_type, key);
    // Otherwise one page of up to k_list_max devices from -s (0 when not given), filtered by the
    // key if there is one.
    return show_list(json, k_list_max, start, key_type, key);
}

int device_delete(int argc, char **argv)
{
    static const option opts[] = {{"device", required_argument, nullptr, 'd'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    // id 0 stands for "not given", so -d 0 is reported as missing.
    int json = 0, id = 0;
    // The callback handles -d; any other letter gets CMD_OPT_UNKNOWN, which hands it back to
    // cmd_parse_opts.
    int p = cmd_parse_opts(argc, argv, "d:n:jh", opts, s_delete_help, &json, [&](int c, const char *arg) {
        return c == 'd' ? cmd_opt_int(json, arg, &id, "Error: Invalid device ID") : CMD_OPT_UNKNOWN;
    });
    // Only a positive result goes on; zero or a negative result is returned as it is.
    if (p <= 0)
        return p;
    if (id == 0)
        return cmd_fail(json, "Error: Missing --device");
    if (mng_device_del_by_id(id) == 0)
        return cmd_ok(json, "Delete operation successful.");
    // On refusal the text from refusal is added, which is empty when the library recorded its own
    // error.
    return cmd_fail(json, cmd_why("Error: Delete operation failed", refusal(id).c_str()).c_str());
}

int device_update(int argc, char **argv)
{
    static const option opts[] = {{"device", required_argument, nullptr, 'd'},
                                  {"state", required_argument, nullptr, 's'},
                                  {"group", required_argument, nullptr, 'g'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    // The words accepted by -s; state holds what cmd_word_match returns for this list, and a
    // negative result is rejected.
    static const char *const states[] = {"enable", "disable", "wait-reg", nullptr};
    // state and group start at -1 for "not given", because 0 is a real value of both.
    int json = 0, id = 0, state = -1, group = -1;
    int p = cmd_parse_opts(argc, argv, "d:s:g:n:jh", opts, s_update_help, &json, [&](int c, const char *arg) {
        switch (c) {
        case 'd': return cmd_opt_int(json, arg, &id, "Error: Invalid device ID");
        case 's':
            state = cmd_word_match(arg, states);
            return state < 0 ? cmd_fail(json, "Error: Invalid state") : 0;
        case 'g': return group_opt(json, arg, &group);
        default: return CMD_OPT_UNKNOWN;
        }
    });
    if (p <= 0)
        return p;
    if (id == 0)
        return cmd_fail(json, "Error: Missing --device");
    // Either option alone is enough: "-d 100 -g 7" leaves state at -1, skips the state change and
    // only sets group 7.
    if (state < 0 && group < 0)
        return cmd_fail(json, "Error: Missing --state");
    // The state is changed first. If that fails the group is never tried, so a partial update can
    // only be a new state without the new group.
    bool ok = (state < 0 || mng_device_update_state(id, state) == 0) &&
              (group < 0 || mng_device_set_group(id, group) == 0);
    if (ok)
        return cmd_ok(json, "Update successful.");
    return cmd_fail(json, cmd_why("Error: Update failed", refusal(id).c_str()).c_str());
}

// Failure output for add: JSON goes through cmd_fail, while text prints a "Create ERR" field. It
// is also given to cmd_parse_opts, so option errors take the same form.
int add_fail(int json, const char *text)
{
    if (json)
        return cmd_fail(1, text);
    cmd_print_aligned_field("Create ERR", text);
    return -1;
}

int device_add(int argc, char **argv)
{
    static const option opts[] = {{"group", required_argument, nullptr, 'g'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    // group defaults to 0, no group.
    int json = 0, group = 0;
    int p = cmd_parse_opts(
        argc, argv, "g:jh", opts, s_add_help, &json,
        [&](int c, const char *arg) { return c == 'g' ? group_opt(json, arg, &group) : CMD_OPT_UNKNOWN; }, add_fail);
    if (p <= 0)
        return p;
    int id = 0, in_group = 0;
    char uid[16] = {0};
    char msg[256] = {0};
    // A zero id counts as failure even when the call returns 0. The text is cmd_why's when the
    // library recorded an error, otherwise the daemon's msg.
    if (mng_device_add_in_group(group, &id, uid, &in_group, msg, sizeof(msg)) != 0 || id == 0)
        return add_fail(json, mng_last_error() != MNG_ERR_NONE ? cmd_why("the device was not added").c_str() : msg);
    if (!json) {
        char v[64];
        // Text mode prints "<id>-<uid>", with the uid bounded to its 16 bytes by safe_text.
        snprintf(v, sizeof(v), "%d-%s", id, safe_text(uid, sizeof(uid)).c_str());
        cmd_print_aligned_field("Create Device OK", v);
        // in_group is the group the device ended up in. A 0 leaves the line out in text mode,
        // while the JSON reply always has GroupID.
        if (in_group)
            cmd_print_aligned_field_int("GroupID", in_group);
        return 0;
    }
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return cmd_fail(1, "Failed to create JSON object.");
    cJSON_AddNumberToObject(o, "code", 0);
    // If the data object cannot be made, the reply is still printed with code 0 and no data.
    cJSON *d = cJSON_AddObjectToObject(o, "data");
    if (d) {
        cJSON_AddNumberToObject(d, "id", id);
        cmd_json_add_text(d, "uid", uid, sizeof(uid));
        cJSON_AddNumberToObject(d, "GroupID", in_group);
    }
    cJSON_AddStringToObject(o, "msg", "ok");
    cmd_print_json(o);
    cJSON_Delete(o);
    return 0;
}

// Subcommands for cmd_module_dispatch, ended by a null entry.
const st_cmd_sub s_subs[] = {{"show", device_show},
                             {"delete", device_delete},
                             {"update", device_update},
                             {"add", device_add},
                             {nullptr, nullptr}};

} // namespace

int srv_device_cmd(int argc, char **argv)
{
    // "show summary" is matched before dispatch, case-insensitively and only with exactly three
    // arguments, because show's own parsing rejects leftover words.
    if (argc == 3 && strcasecmp(argv[1], "show") == 0 && strcasecmp(argv[2], "summary") == 0)
        return show_summary();
    return cmd_module_dispatch(argc, argv, s_subs, s_help, 1);
}

// sys: the daemon's identity (version, uuid, pubkey, finger) and one flow
// of its flow table (session).
#include "cmd_common.h"

#include "auth_seal.h"
#include "ip_wire.h"
#include "mng_lib.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

// Handles the sys subcommands. sys_cmd hands argv and the s_subs table to cmd_module_dispatch,
// which selects a handler by subcommand word. The four identity words go through thin wrappers
// into sys_ident, passing an Ident. sys_ident reads version, uuid, finger and pubkey in one
// mng_sys_version_get call and prints the one asked for; for finger it also prints a fingerprint
// computed locally from the pubkey. session parses a remote and a local IP:PORT and a protocol,
// checks that both addresses are one family, and asks the daemon's flow table which device opened
// that flow. Every session failure ends by printing "-1" in the selected output form.
const char *const s_help[] = {"Usage: sys [version] [uuid] [pubkey] [finger] [session]\n",
                              "Commands:",
                              "  version         Display version number",
                              "  uuid            Display uuid",
                              "  pubkey          Display pubkey",
                              "  finger          Display finger",
                              "  session         Find session",
                              "Examples:",
                              "  sys version",
                              nullptr};

// Help shared by all four identity subcommands, since they take the same options.
const char *const s_ident_help[] = {"Usage: sys [ version | uuid | finger | pubkey ] [ -j ] [ -h ]\n",
                                    "Options:",
                                    "  -j, --json       Output the result in JSON format (optional)",
                                    "  -h, --help       Show this help message (optional)\n",
                                    "Examples:",
                                    "  sys version -j",
                                    nullptr};

const char *const s_session_help[] = {
    "Usage: sys session [Options]\n",
    "Options:",
    "  -r, --remote <IP:PORT>  Specify remote IP and port (e.g., 192.168.1.100:8080, [fd66::2]:58358)",
    "  -l, --local <IP:PORT>   Specify local IP and port (e.g., 127.0.0.1:12345, [fd66::1]:22)",
    "  -p, --proto <tcp|udp>   Specify network protocol (tcp or udp)",
    "  -j, --json              Output the result in JSON format (optional)",
    "  -h, --help              Show this help message (optional)\n",
    "The answer is the device whose token opened the flow (0: none).\n",
    "Examples:",
    "  sys session -r 192.168.1.100:50000 -l 192.168.1.1:80 -p tcp -j",
    "  sys session --remote 127.0.0.1:40000 --local 127.0.0.1:3306 --proto tcp",
    nullptr};

// sys_ident indexes its names and values arrays with what - k_uuid, so k_uuid, k_pubkey and
// k_finger must stay consecutive and in the same order as those arrays.
enum Ident { k_version, k_uuid, k_pubkey, k_finger };

// SHA-256 of the key's point, as agents check it. 0 or -1.
int key_finger_of(const char *pem, char out[AUTH_KEY_FINGER_HEX + 1])
{
    uint8_t point[AUTH_POINT_LEN];
    uint8_t fp[AUTH_KEY_FINGER_LEN];
    // pem must be NUL-terminated, because its length comes from strlen. out is written only after
    // both the point extraction and the hashing succeed.
    if (auth_point_of_pem(pem, static_cast<int>(strlen(pem)), point) != 0 || auth_key_finger(point, fp) != 0)
        return -1;
    auth_key_finger_hex(fp, out);
    return 0;
}

// A null qv or cmd is printed as "error". The function returns -1 only when the root object cannot
// be created.
int print_version_json(int code, const char *qv, const char *cmd)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return -1;
    cJSON_AddNumberToObject(o, "code", code);
    cmd_json_add_text(o, "qv", qv ? qv : "error", 128);
    cJSON_AddStringToObject(o, "cmd", cmd ? cmd : "error");
    cmd_print_json(o);
    cJSON_Delete(o);
    return 0;
}

int sys_ident(Ident what, int argc, char **argv)
{
    static const option opts[] = {{"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, c;
    while ((c = getopt_long(argc, argv, "jh", opts, nullptr)) != -1) {
        switch (c) {
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_ident_help); return 0;
        default: cmd_print_lines(s_ident_help); return -1;
        }
    }
    // Any leftover positional word is rejected. stdout is flushed first so the error on stderr
    // follows earlier output.
    if (optind < argc) {
        fflush(stdout);
        fprintf(stderr, "Error: Unknown option '%s'\n", argv[optind]);
        cmd_print_lines(s_ident_help);
        return -1;
    }
    // All four buffers are filled by one call, even when only one value is shown.
    char version[128], uuid[64], finger[64], pubkey[512];
    if (mng_sys_version_get(version, uuid, finger, pubkey) != 0) {
        // On failure, JSON gets code 1 with empty strings and plain mode gets an error line; both
        // return -1.
        if (json)
            print_version_json(1, "", "");
        else
            cmd_print_text(cmd_why("get version error").c_str());
        return -1;
    }
    switch (what) {
    case k_version:
        // qv is the daemon's version, and cmd is this tool's own version.
        if (json)
            return print_version_json(0, version, zut_sys_get_cmd_version());
        cmd_print_aligned_field("qv-ver", version);
        cmd_print_aligned_field("cmd-ver", zut_sys_get_cmd_version());
        return 0;
    case k_uuid:
    case k_pubkey:
    case k_finger: {
        const char *const names[] = {"uuid", "pubkey", "finger"};
        const char *const values[] = {uuid, pubkey, finger};
        // Example: k_finger - k_uuid is 2, which picks "finger" and the finger buffer.
        int i = what - k_uuid;
        if (json) {
            // JSON carries only the value itself; the keyfinger line is never part of the JSON
            // output.
            cmd_print_json_comm_msg(0, values[i]);
        } else if (what == k_pubkey) {
            // The key text is lines of its own.
            printf("%-*s", CMD_ALIGN_WIDTH, names[i]);
            cmd_print_safe(values[i][0] ? values[i] : "---", 1);
        } else {
            cmd_print_aligned_field(names[i], values[i]);
        }
        // What an agent's operator gives to center reg to trust this
        // controller only: the fingerprint of its public key.
        char key_finger[AUTH_KEY_FINGER_HEX + 1];
        // Plain finger output only. If the fingerprint cannot be derived from the pubkey, the line
        // is silently left out.
        if (!json && what == k_finger && key_finger_of(pubkey, key_finger) == 0)
            cmd_print_aligned_field("keyfinger", key_finger);
        return 0;
    }
    }
    // Reached only by an Ident outside the four handled cases.
    return -1;
}

int sys_version(int argc, char **argv) { return sys_ident(k_version, argc, argv); }
int sys_uuid(int argc, char **argv) { return sys_ident(k_uuid, argc, argv); }
int sys_pubkey(int argc, char **argv) { return sys_ident(k_pubkey, argc, argv); }
int sys_finger(int argc, char **argv) { return sys_ident(k_finger, argc, argv); }

int session_fail(int json)
{
    if (json)
        cmd_print_json_comm_msg(1, "-1");
    else
        cmd_print_text("-1");
    return -1;
}

int sys_session(int argc, char **argv)
{
    static const option opts[] = {{"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"remote", required_argument, nullptr, 'r'},
                                  {"local", required_argument, nullptr, 'l'},
                                  {"proto", required_argument, nullptr, 'p'},
                                  {nullptr, 0, nullptr, 0}};
    int json = 0, c;
    char raddr[64] = {0}, laddr[64] = {0};
    uint16_t rport = 0, lport = 0;
    // failed counts bad values. Only its first increment prints a message, through the !failed++
    // tests below.
    int have_r = 0, have_l = 0, proto = 0, failed = 0;
    // The first bad value is reported at once; parsing goes on so that a
    // later -j still selects the form of the final "-1".
    while ((c = getopt_long(argc, argv, "jhr:l:p:", opts, nullptr)) != -1) {
        switch (c) {
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_session_help); return 0;
        case 'r':
            // A repeated -r or -l replaces the earlier value, since each success overwrites the
            // buffer and port.
            if (zut_parse_ip_with_port(optarg, raddr, sizeof(raddr), &rport) == 0)
                have_r = 1;
            else if (!failed++)
                printf("Error: Invalid remote address format '%s'. Expected IP:PORT\n", optarg);
            break;
        case 'l':
            if (zut_parse_ip_with_port(optarg, laddr, sizeof(laddr), &lport) == 0)
                have_l = 1;
            else if (!failed++)
                printf("Error: Invalid local address format '%s'. Expected IP:PORT\n", optarg);
            break;
        case 'p':
            // The match ignores case, so "TCP" and "Udp" are accepted. A later -p overrides an
            // earlier one.
            if (strcasecmp(optarg, "tcp") == 0)
                proto = IP_PROTO_TCP;
            else if (strcasecmp(optarg, "udp") == 0)
                proto = IP_PROTO_UDP;
            else if (!failed++)
                printf("Error: Invalid protocol '%s'. Expected 'tcp' or 'udp'\n", optarg);
            break;
        // An unrecognized option prints the top-level sys help and returns without the "-1" line.
        default: cmd_print_lines(s_help); return -1;
        }
    }
    if (failed)
        return session_fail(json);
    if (optind < argc) {
        printf("Error: Unknown argument '%s'\n", argv[optind]);
        return session_fail(json);
    }
    // A proto of 0 means no valid -p was given.
    if (!have_r || !have_l || !proto) {
        cmd_print_text("Error: Missing required arguments (-r, -l, -p are required).");
        return session_fail(json);
    }
    // One flow, one family: an IPv6 address on one side only names none.
    if ((strchr(raddr, ':') != nullptr) != (strchr(laddr, ':') != nullptr)) {
        cmd_print_text("Error: the remote and local addresses must be of one family.");
        return session_fail(json);
    }
    int found = 0;
    // The protocol number is narrowed to uint8_t for the lookup. The daemon's error text is shown
    // only in plain mode, and only when a last error is set.
    if (mng_sys_hash_find(raddr, laddr, rport, lport, static_cast<uint8_t>(proto), &found) != 0) {
        if (!json && mng_last_error() != MNG_ERR_NONE)
            cmd_print_text(mng_error_text(mng_last_error()));
        return session_fail(json);
    }
    // A flow the table does not hold is no success either.
    if (found == -1) {
        if (!json)
            cmd_print_text("The flow table holds no such flow.");
        return session_fail(json);
    }
    // The device id as text, used for the JSON "msg" field; 16 bytes fit any int.
    char v[16];
    snprintf(v, sizeof(v), "%d", found);
    if (json) {
        cJSON *o = cJSON_CreateObject();
        if (!o)
            return -1;
        cJSON_AddNumberToObject(o, "code", 0);
        cJSON_AddStringToObject(o, "msg", v);
        // JSON gives the id twice: as the "msg" string and as a "DeviceID" number.
        cJSON_AddNumberToObject(o, "DeviceID", found);
        return cmd_json_finish(o, 1);
    }
    // The table's value is the device whose token opened the flow.
    cmd_print_aligned_field("DeviceID", found == 0 ? "0 (opened without a device's token)" : v);
    return 0;
}

// The null pair ends the table for cmd_module_dispatch.
const st_cmd_sub s_subs[] = {{"version", sys_version}, {"uuid", sys_uuid},       {"pubkey", sys_pubkey},
                             {"finger", sys_finger},   {"session", sys_session}, {nullptr, nullptr}};

} // namespace

int sys_cmd(int argc, char **argv)
{
    return cmd_module_dispatch(argc, argv, s_subs, s_help, 1);
}

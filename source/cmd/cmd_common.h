// Conventions shared by the console's command modules: subcommand and word
// matching by case-insensitive prefix, numbers, and the plain or JSON form
// of a success or a failure.
#ifndef VR_CMD_COMMON_H
#define VR_CMD_COMMON_H

#include "cmd_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct st_cmd_sub {
    const char *name;
    cmd_handler_fn handler;
} st_cmd_sub;

// Module dispatch: fewer than two words print the help and return
// short_rc; otherwise argv[1] selects the first subcommand it is a prefix
// of, whose handler gets the vector from that word on. An unmatched word
// prints "unknown cmd: %s\n" on standard error and the help, short_rc.
int cmd_module_dispatch(int argc, char **argv, const st_cmd_sub *subs, const char *const *help, int short_rc);
// Index of the first word that value is a case-insensitive prefix of
// (words ends with null), or -1.
int cmd_word_match(const char *value, const char *const *words);
// zut_safe_atoi, or 0 when the text is not a number.
int cmd_atoi_or0(const char *text);
// Starts a fresh option parse of a handler's vector.
void cmd_opt_reset(void);
// Prints text, or the JSON object with code 1 and text; returns -1.
int cmd_fail(int json, const char *text);
// Prints text, or the JSON object with code 0 and "ok"; returns 0.
int cmd_ok(int json, const char *text);
// The outcome of an operation that returned rc: cmd_ok with ok_text for 0,
// cmd_fail with fail_text otherwise.
int cmd_result(int json, int rc, const char *fail_text, const char *ok_text);
// Prints the JSON object o when ok, else the failure "Error generating
// JSON output."; frees o. 0 or -1.
int cmd_json_finish(cJSON *o, int ok);
// Prints {"code":code,"msg":msg,"data":{id_name:id}}: 0, or -1 when the
// object could not be made.
int cmd_print_json_id(int code, const char *msg, const char *id_name, int id);
// The number of an option's text in *out: 0, or -1 after cmd_fail with
// fail_text.
int cmd_opt_int(int json, const char *text, int *out, const char *fail_text);

// Handlers of the command table.
int cli_center_cmd(int argc, char **argv);
int sys_cmd(int argc, char **argv);
int srv_device_cmd(int argc, char **argv);
int srv_server_cmd(int argc, char **argv);
int rule_cmd(int argc, char **argv);
int qv_log_cmd(int argc, char **argv);
int status_cmd(int argc, char **argv);
// Test seam of log show -f: the time between polls (0: 1 s) and the
// number of polls (-1: until interrupted).
void cmd_log_set_follow(int interval_ms, int polls);
// The console's command table (ends with a null name).
const st_cmd_key *cmd_get_key_list(void);

#ifdef __cplusplus
}

#include <getopt.h>

// Answer of an option handler given to cmd_parse_opts for an option that
// is not the command's.
constexpr int CMD_OPT_UNKNOWN = 1;

// Option loop of a subcommand: -j/--json sets *json, -h/--help prints help.
// Every other option goes to on(c, optarg), which returns 0 to go on,
// CMD_OPT_UNKNOWN ("Error: Unknown command") or -1 after printing its own
// failure; a word left over is "Error: Unknown option". Failures print
// through fail. 1 when the command goes on, 0 after the help, -1 after a
// failure.
template <class OnOpt>
int cmd_parse_opts(int argc, char **argv, const char *shortopts, const option *longopts, const char *const *help,
                   int *json, OnOpt on, int (*fail)(int, const char *) = cmd_fail)
{
    int c;
    while ((c = getopt_long(argc, argv, shortopts, longopts, nullptr)) != -1) {
        if (c == 'j') {
            *json = 1;
            continue;
        }
        if (c == 'h') {
            cmd_print_lines(help);
            return 0;
        }
        int rc = on(c, optarg);
        if (rc == CMD_OPT_UNKNOWN)
            return fail(*json, "Error: Unknown command");
        if (rc != 0)
            return -1;
    }
    if (optind < argc)
        return fail(*json, "Error: Unknown option");
    return 1;
}

// The same for a subcommand with no options but -j and -h.
int cmd_parse_jh(int argc, char **argv, const char *const *help, int *json,
                 int (*fail)(int, const char *) = cmd_fail);

#include <string>

// A failure text: "base: reason", the reason being why the last exchange
// failed, or when the daemon answered, the answer given (base alone
// without one; a final period of base goes).
std::string cmd_why(const char *base, const char *answered = nullptr);
// The time text of t for JSON: the local time without the plain form's
// trailing space.
std::string cmd_json_time(uint32_t t);
// A text of an option that does not fit its request field (max bytes) is
// refused: "Error: <what> is longer than <max> bytes." and -1; else 0.
int cmd_text_fits(int json, const char *text, size_t max, const char *what);
#endif

#endif

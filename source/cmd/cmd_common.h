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

// Handlers of the command table.
int cli_center_cmd(int argc, char **argv);
int sys_cmd(int argc, char **argv);
int srv_device_cmd(int argc, char **argv);
int srv_server_cmd(int argc, char **argv);
int rule_cmd(int argc, char **argv);
int qv_log_cmd(int argc, char **argv);
// The console's command table (ends with a null name).
const st_cmd_key *cmd_get_key_list(void);

#ifdef __cplusplus
}
#endif

#endif

// Console framework: the entry that probes the daemon and chooses between
// one command, help and the shell; the command-table matcher; the shell
// with its line editor and 64-line history; and the output routines for
// aligned text and JSON (the columns themselves are in text_cols.h, which
// the controller's rule listing shares).
#ifndef VR_CMD_LIB_H
#define VR_CMD_LIB_H

#include <stddef.h>

#include "mng_lib.h"
#include "text_cols.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cJSON cJSON;

#define CMD_TYPE_SERVER 1 // offered only with a server-type daemon
#define CMD_TYPE_CLIENT 2 // only with a client-type daemon
#define CMD_TYPE_BOTH 3
#define CMD_TABLE_MAX 1024
#define CMD_NAME_WORDS_MAX 4
#define CMD_LINE_SIZE 256
#define CMD_TOKENS_MAX 100
#define CMD_HISTORY_SIZE 64
#define CMD_PROMPT "voderiv> "
#define CMD_PRINT_BUF_SIZE 102400
#define CMD_NOT_STARTED MNG_NOT_STARTED_TEXT

typedef int (*cmd_handler_fn)(int argc, char **argv);

typedef struct st_cmd_key {
    const char *name;    // up to 4 words separated by single spaces; null ends the table
    const char *help;
    const char *help_cn; // kept, not printed
    int type;            // CMD_TYPE_*
    cmd_handler_fn handler;
} st_cmd_key;

// Daemon type seen by the entry's probe: 1 server type, 2 client type.
extern int g_is_raz_or_zuz;

// The console's whole behaviour. Returns 0 when the command (or help, or
// the shell) succeeded, -1 otherwise; main turns that into the exit status.
int om_cmd_main(int argc, char **argv, const st_cmd_key *table);
// Shell loop: 0 on "exit" or end of input, -1 when it cannot start.
int my_shell_main(const st_cmd_key *table);
// Runs the first entry matching the words: 0 when a handler ran, -1 when
// none matched. *handler_rc (may be null) gets the handler's result.
int handle_cmd_str(const st_cmd_key *table, const char *first_word, int argc, char **argv);
int handle_cmd_str_rc(const st_cmd_key *table, int argc, char **argv, int *handler_rc);
// Splits a copy of text (at most 1023 characters, kept in a static buffer)
// at runs of spaces into at most max tokens. 0, or -1 when the text holds
// more than max tokens (count then says max + 1).
int token_string(const char *text, char **tokens, int max, int *count);
void print_cmd_help(const st_cmd_key *table);

// How get_cmd_line's line ended. Only a line ended by Enter is whole; a
// line that grows past capacity - 1 characters or holds '?' is read to its
// end and dropped.
#define CMD_LINE_EOF 0       // input ended (the line may have been cut short)
#define CMD_LINE_ENTER 1     // Enter: a whole line
#define CMD_LINE_TOO_LONG 2  // longer than the buffer: dropped
#define CMD_LINE_HELP_MARK 3 // held '?': dropped

// Line editor on standard input: raw mode only on a terminal, settings
// restored on return, on SIGINT and at exit. Returns the line's length,
// or -1 when input ended before any character of the line. *end (may be
// null) says how the line ended (CMD_LINE_*).
int get_cmd_line(char *buffer, int capacity, int *end);

int cmd_init_history_buf(void);
void cmd_free_history_buf(void);
void cmd_add_history(const char *text);
const char *cmd_get_last_history(void);
const char *cmd_get_next_history(void);

// Output on standard output. Texts from the daemon and JSON go through
// cmd_print_text / cmd_print_json, never through a format; what the daemon
// sends (it may carry a controller's words) is made safe first: the
// aligned values, the message of cmd_print_json_comm_msg, and whatever
// goes through cmd_print_safe or into JSON by cmd_json_add_text.
void cmd_print_by_str(const char *format, ...) __attribute__((format(printf, 1, 2)));
void cmd_print_text(const char *text);            // whole text and a newline
void cmd_print_lines(const char *const *lines);   // null-ended; a newline after each
void cmd_print_json(const cJSON *json);           // unformatted, whole, newline
void cmd_print_aligned_field(const char *name, const char *value);
void cmd_print_aligned_fix_field(const char *name, const char *value, int n);
void cmd_print_aligned_field_int(const char *name, int number);
void cmd_print_split_line(void);
void cmd_print_hdr_line(void);
void cmd_print_json_comm_msg(int code, const char *message);
// A text from the daemon and a newline, control characters dropped (lines
// keeps newlines and tabs) and invalid UTF-8 replaced.
void cmd_print_safe(const char *text, int lines);
// Adds a text from the daemon (at most max bytes read) to a JSON object
// as valid UTF-8 without control characters but newline and tab (which
// JSON escapes). The added item, or null.
cJSON *cmd_json_add_text(cJSON *object, const char *name, const char *text, size_t max);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Runs the console: om_cmd_main probes the daemon's version, sets g_is_raz_or_zuz from its suffix,
 * then runs one command, prints help or starts the shell. Matching goes through find_entry, which
 * sees an entry only when its type is CMD_TYPE_BOTH or the probed type, so the probe must come
 * first. The shell reads lines with get_cmd_line, which puts a terminal in raw mode, echoes by
 * itself and stores each line ended by Enter in a ring that cmd_init_history_buf must have
 * allocated. Output goes to standard output, with texts translated by zut_tr and daemon texts
 * passed through safe_text.
 */
#include "cmd_lib.h"

#include "mng_lib.h"
#include "safe_text.h"
#include "zut.h"
#include "zut_i18n.h"

#include <cjson/cJSON.h>

#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Stays 0 until om_cmd_main's probe, then becomes CMD_TYPE_CLIENT or CMD_TYPE_SERVER. Before the
// probe, visible() passes only CMD_TYPE_BOTH entries and entries of type 0.
int g_is_raz_or_zuz = 0;

namespace {

// ---- output -------------------------------------------------------------

void write_all(const char *p, size_t n)
{
    // Goes through stdio like printf, so aligned names and their values come out in order; the
    // line editor's echo bypasses this buffer.
    fwrite(p, 1, n, stdout);
}

} // namespace

void cmd_print_by_str(const char *format, ...)
{
    // The buffer is on the heap because of its size, and nothing is printed when allocation fails.
    // The size - 1 limit keeps at most CMD_PRINT_BUF_SIZE - 2 characters.
    char *buf = static_cast<char *>(malloc(CMD_PRINT_BUF_SIZE));
    if (!buf)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, CMD_PRINT_BUF_SIZE - 1, format, ap);
    va_end(ap);
    printf("%s\n", buf);
    free(buf);
}

// Every text below is shown in the operator's language when it is one of
// the system's own (an exact message id, the daemon's included).
void cmd_print_text(const char *text)
{
    text = zut_tr(text);
    if (text)
        write_all(text, strlen(text));
    write_all("\n", 1);
}

void cmd_print_lines(const char *const *lines)
{
    for (; lines && *lines; ++lines)
        cmd_print_text(*lines);
}

void cmd_print_json(const cJSON *json)
{
    // A null object and a failed print both end in the error text; the printed string is released
    // with cJSON_free.
    char *s = json ? cJSON_PrintUnformatted(json) : nullptr;
    if (!s) {
        cmd_print_text("Error generating JSON output.");
        return;
    }
    cmd_print_text(s);
    cJSON_free(s);
}

void cmd_print_aligned_field(const char *name, const char *value)
{
    // The name is translated and padded to CMD_ALIGN_WIDTH columns; a value that safe_text leaves
    // empty prints as ---.
    printf("%-*s", CMD_ALIGN_WIDTH, name ? zut_tr(name) : "");
    std::string v = safe_text(value);
    cmd_print_text(v.empty() ? "---" : v.c_str());
}

void cmd_print_aligned_fix_field(const char *name, const char *value, int n)
{
    printf("%-*s", CMD_ALIGN_WIDTH, name ? zut_tr(name) : "");
    std::string v = n > 0 ? safe_text(value, static_cast<size_t>(n)) : std::string();
    cmd_print_text(v.empty() ? "---" : v.c_str());
}

void cmd_print_safe(const char *text, int lines)
{
    std::string v = safe_text(text, static_cast<size_t>(-1), lines);
    cmd_print_text(v.c_str());
}

cJSON *cmd_json_add_text(cJSON *object, const char *name, const char *text, size_t max)
{
    // Newlines and tabs stay: JSON escapes them.
    return cJSON_AddStringToObject(object, name, safe_text(text, max, 1).c_str());
}

void cmd_print_aligned_field_int(const char *name, int number)
{
    char v[16];
    snprintf(v, sizeof(v), "%d", number);
    cmd_print_aligned_field(name, v);
}

void cmd_print_split_line(void)
{
    char b[CMD_LINE_WIDTH + 2];
    cmd_sprint_split_line(b, sizeof(b));
    write_all(b, CMD_LINE_WIDTH + 1);
}

void cmd_print_hdr_line(void)
{
    char b[CMD_LINE_WIDTH + 2];
    cmd_sprint_hdr_line(b, sizeof(b));
    write_all(b, CMD_LINE_WIDTH + 1);
}

void cmd_print_json_comm_msg(int code, const char *message)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return;
    cJSON_AddNumberToObject(o, "code", code);
    cmd_json_add_text(o, "msg", message ? zut_tr(message) : "error", static_cast<size_t>(-1));
    cmd_print_json(o);
    cJSON_Delete(o);
}

// ---- history --------------------------------------------------------------

namespace {

// One history slot. An empty text marks a slot never written, since calloc zeroes the ring.
struct st_cmd_history {
    unsigned long long time;
    char text[CMD_LINE_SIZE];
    st_cmd_history *next;
    st_cmd_history *prev;
};

st_cmd_history *s_p_history;
// The slot the next line goes into; its prev is the newest line.
st_cmd_history *s_p_history_head;
// Browsing position of the arrow keys; null means not browsing, so the next step starts from head.
st_cmd_history *s_p_history_cursor;

} // namespace

int cmd_init_history_buf(void)
{
    if (s_p_history)
        return 0;
    s_p_history = static_cast<st_cmd_history *>(calloc(CMD_HISTORY_SIZE, sizeof(st_cmd_history)));
    if (!s_p_history)
        return -1;
    for (int i = 0; i < CMD_HISTORY_SIZE; ++i) {
        // Links the slots into a circle: with 64 slots, slot 63's next is slot 0 and slot 0's prev
        // is slot 63.
        s_p_history[i].next = &s_p_history[(i + 1) % CMD_HISTORY_SIZE];
        s_p_history[i].prev = &s_p_history[(i + CMD_HISTORY_SIZE - 1) % CMD_HISTORY_SIZE];
    }
    s_p_history_head = s_p_history;
    s_p_history_cursor = nullptr;
    return 0;
}

void cmd_free_history_buf(void)
{
    free(s_p_history);
    s_p_history = s_p_history_head = s_p_history_cursor = nullptr;
}

void cmd_add_history(const char *text)
{
    if (!s_p_history) {
        cmd_print_text("History buffer is not initialized!");
        return;
    }
    if (!text || !*text)
        return;
    // A line equal to the newest one is not stored again; the comparison looks at up to
    // CMD_LINE_SIZE - 1 characters.
    if (strncmp(s_p_history_head->prev->text, text, CMD_LINE_SIZE - 1) == 0)
        return;
    s_p_history_head->time = static_cast<unsigned long long>(time(nullptr));
    // Once all slots are used, head is the oldest line and gets overwritten; longer texts are cut
    // to CMD_LINE_SIZE - 1 characters.
    snprintf(s_p_history_head->text, sizeof(s_p_history_head->text), "%s", text);
    s_p_history_head = s_p_history_head->next;
    s_p_history_cursor = nullptr;
}

const char *cmd_get_last_history(void)
{
    if (!s_p_history)
        return nullptr;
    // Steps one slot back from the cursor, or from head when not browsing; an empty slot stops the
    // walk and leaves the cursor where it is. Once every slot holds a line, repeated presses wrap
    // round the ring.
    st_cmd_history *from = s_p_history_cursor ? s_p_history_cursor : s_p_history_head;
    if (!from->prev->text[0])
        return nullptr;
    s_p_history_cursor = from->prev;
    return s_p_history_cursor->text;
}

const char *cmd_get_next_history(void)
{
    if (!s_p_history)
        return nullptr;
    // Before the ring has wrapped, the slot after head is empty, so this finds nothing from head
    // or from the newest line. With lines in slots 0 to 2, head is 3 and slot 4 is empty.
    st_cmd_history *from = s_p_history_cursor ? s_p_history_cursor : s_p_history_head;
    if (!from->next->text[0])
        return nullptr;
    s_p_history_cursor = from->next;
    return s_p_history_cursor->text;
}

// ---- terminal -------------------------------------------------------------

namespace {

termios s_saved_term;
// Marked volatile sig_atomic_t because on_sigint reaches it through restore_term. Clearing it
// makes a second restore do nothing.
volatile sig_atomic_t s_term_raw = 0;
bool s_exit_hook = false;
struct sigaction s_old_sigint;

void restore_term()
{
    if (s_term_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &s_saved_term);
        s_term_raw = 0;
    }
}

void on_sigint(int sig)
{
    // Puts the terminal back, then restores the default action and raises the signal again, so the
    // process ends as SIGINT would have ended it.
    restore_term();
    signal(sig, SIG_DFL);
    raise(sig);
}

bool enter_raw()
{
    // When input is not a terminal there is no raw mode and no echo, and piped bytes are read as
    // they are.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &s_saved_term) != 0)
        return false;
    if (!s_exit_hook) {
        atexit(restore_term);
        s_exit_hook = true;
    }
    termios t = s_saved_term;
    // Without ICRNL, Enter arrives as '\r'. Without ICANON and ECHO each byte arrives at once and
    // the editor echoes it itself. VMIN 1 and VTIME 0 make read wait for exactly one byte.
    t.c_iflag |= IGNBRK;
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // The handler is in place before s_term_raw is set and raw mode is switched on, so a SIGINT
    // from then on finds the terminal restorable.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &s_old_sigint);
    s_term_raw = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
        s_term_raw = 0;
        sigaction(SIGINT, &s_old_sigint, nullptr);
        return false;
    }
    return true;
}

void leave_raw()
{
    restore_term();
    sigaction(SIGINT, &s_old_sigint, nullptr);
}

// One byte of input: 1, or 0 at end of input or on an error.
int read_byte(char *c)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

void out_bytes(const char *p, size_t n)
{
    while (n) {
        // Writes straight to the descriptor, past stdio, which is why get_cmd_line flushes stdout
        // first so the prompt comes before the echo.
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

} // namespace

int get_cmd_line(char *buffer, int capacity, int *end)
{
    int how = CMD_LINE_EOF;
    if (end)
        *end = CMD_LINE_EOF;
    if (!buffer || capacity < 2)
        return -1;
    fflush(stdout);
    // Browsing starts again from the newest line for every new line, also
    // after a recalled line that was not stored again.
    s_p_history_cursor = nullptr;
    bool echo = enter_raw();
    int pos = 0;
    bool ended = false, done = false;
    // A line that overflows or holds '?' is never run: the rest of it, up
    // to its end, is read and dropped.
    int spoilt = 0;
    buffer[0] = 0;
    while (!done) {
        char c;
        if (!read_byte(&c)) {
            ended = true;
            break;
        }
        if (spoilt) {
            if (c == '\r' || c == '\n') {
                how = spoilt;
                done = true;
            }
            continue;
        }
        switch (c) {
        // Escape takes two more bytes, and only ESC [ A (up) and ESC [ B (down) act. Other pairs
        // are dropped, and bytes of a longer sequence after the second arrive as ordinary
        // characters.
        case 27: {
            char a, b;
            if (!read_byte(&a) || !read_byte(&b)) {
                ended = true;
                done = true;
                break;
            }
            if (a != '[' || (b != 'A' && b != 'B'))
                break;
            const char *h = b == 'A' ? cmd_get_last_history() : cmd_get_next_history();
            // A recalled line replaces the buffer only if it leaves room for the null. With
            // capacity CMD_LINE_SIZE every stored line fits, because history keeps at most
            // CMD_LINE_SIZE - 1 characters.
            if (!h || static_cast<int>(strlen(h)) >= capacity)
                break;
            pos = static_cast<int>(strlen(h));
            memcpy(buffer, h, static_cast<size_t>(pos));
            if (echo) {
                // Redraw: carriage return, 128 spaces to blank the old text, carriage return, then
                // the prompt and the recalled line.
                char blank[128];
                memset(blank, ' ', sizeof(blank));
                out_bytes("\r", 1);
                out_bytes(blank, sizeof(blank));
                out_bytes("\r", 1);
                out_bytes(CMD_PROMPT, strlen(CMD_PROMPT));
                out_bytes(buffer, static_cast<size_t>(pos));
            }
            break;
        }
        case '\t':
            break;
        case 4: // Ctrl-D: the end of input on an empty line, else nothing
            if (pos == 0) {
                ended = true;
                done = true;
            }
            break;
        case '\r':
        case '\n':
            how = CMD_LINE_ENTER;
            done = true;
            break;
        case 8:
        case 127:
            if (pos > 0) {
                --pos;
                if (echo)
                    out_bytes("\b \b", 3);
            }
            break;
        case '?':
            if (echo)
                out_bytes(&c, 1);
            // The '?' is echoed but not stored; from here on, bytes are only read until the line's
            // end.
            spoilt = CMD_LINE_HELP_MARK;
            break;
        default:
            // The last place is kept for the null: with capacity 256, 255 characters fit, and the
            // 256th spoils the line without being echoed.
            if (pos >= capacity - 1) {
                spoilt = CMD_LINE_TOO_LONG;
                break;
            }
            buffer[pos++] = c;
            if (echo)
                out_bytes(&c, 1);
            break;
        }
    }
    buffer[pos] = 0;
    if (end)
        *end = how;
    if (how == CMD_LINE_ENTER && pos > 0)
        cmd_add_history(buffer);
    if (echo)
        leave_raw();
    // -1 only when input ended on an empty, unspoilt line. A line cut off by the end of input
    // returns its length with *end set to CMD_LINE_EOF.
    if (ended && pos == 0 && !spoilt)
        return -1;
    return pos;
}

// ---- matcher and entry -------------------------------------------------------

namespace {

bool visible(const st_cmd_key *e)
{
    return e->type == CMD_TYPE_BOTH || e->type == g_is_raz_or_zuz;
}

bool is_prefix_nocase(const char *arg, const char *word)
{
    // An empty argument is a prefix of every word. "CE" matches "center", but "centers" does not.
    size_t n = strlen(arg);
    return n <= strlen(word) && strncasecmp(arg, word, n) == 0;
}

} // namespace

namespace {

// The first entry the words select (any_type: also entries of the other
// daemon type), or null.
const st_cmd_key *find_entry(const st_cmd_key *table, int argc, char **argv, bool any_type)
{
    if (!table || !argv)
        return nullptr;
    // The table ends at a null name or after CMD_TABLE_MAX entries; entries without a handler
    // never match.
    for (int i = 0; i < CMD_TABLE_MAX && table[i].name; ++i) {
        const st_cmd_key *e = &table[i];
        if ((!any_type && !visible(e)) || !e->handler)
            continue;
        // The name is split in a copy because strtok_r writes into it; names longer than 255
        // characters are cut.
        char words[256];
        snprintf(words, sizeof(words), "%s", e->name);
        char *w[CMD_NAME_WORDS_MAX + 1];
        int nw = 0;
        char *save = nullptr;
        for (char *t = strtok_r(words, " ", &save); t; t = strtok_r(nullptr, " ", &save)) {
            // At most CMD_NAME_WORDS_MAX + 1 words are kept. Reaching that count marks a name with
            // too many words, and the entry is skipped below.
            if (nw > CMD_NAME_WORDS_MAX)
                break;
            w[nw++] = t;
        }
        if (nw == 0 || nw > CMD_NAME_WORDS_MAX)
            continue;
        bool match = true;
        // Each name word needs an argument at the same place that abbreviates it; arguments after
        // the name's words are left to the handler. The first match in table order wins.
        for (int k = 0; k < nw && match; ++k)
            match = k < argc && argv[k] && is_prefix_nocase(argv[k], w[k]);
        if (match)
            return e;
    }
    return nullptr;
}

} // namespace

int handle_cmd_str_rc(const st_cmd_key *table, int argc, char **argv, int *handler_rc)
{
    const st_cmd_key *e = find_entry(table, argc, argv, false);
    if (!e)
        return -1;
    int rc = e->handler(argc, argv);
    if (handler_rc)
        *handler_rc = rc;
    return 0;
}

int handle_cmd_str(const st_cmd_key *table, const char *first_word, int argc, char **argv)
{
    (void)first_word;
    return handle_cmd_str_rc(table, argc, argv, nullptr);
}

int token_string(const char *text, char **tokens, int max, int *count)
{
    // The tokens point into this static buffer, so they last only until the next call; text past
    // 1023 characters is cut.
    static char s_buf[1024];
    int n = 0;
    if (count)
        *count = 0;
    if (!text || !tokens)
        return -1;
    snprintf(s_buf, sizeof(s_buf), "%s", text);
    char *save = nullptr;
    for (char *t = strtok_r(s_buf, " ", &save); t; t = strtok_r(nullptr, " ", &save)) {
        if (n >= max) {
            if (count)
                *count = max + 1;
            return -1;
        }
        tokens[n++] = t;
    }
    if (n < max)
        tokens[n] = nullptr;
    if (count)
        *count = n;
    return 0;
}

void print_cmd_help(const st_cmd_key *table)
{
    static const char *const head[] = {"Usage: do-dur [--shell] [--help] [command] [args...]\n",
                                       "Global options:",
                                       "  --shell        Enter the interactive shell mode",
                                       "  --help         Show this help message\n",
                                       "Available commands:",
                                       nullptr};
    static const char *const tail[] = {"\nExamples:",
                                       "  do-dur --shell          Enter interactive shell mode",
                                       "  do-dur --help           Show this help message",
                                       "  do-dur center show      Execute command center show directly\n",
                                       nullptr};
    cmd_print_lines(head);
    for (int i = 0; table && i < CMD_TABLE_MAX && table[i].name; ++i) {
        if (!visible(&table[i]))
            continue;
        printf("  %-12s  ", table[i].name);
        cmd_print_text(table[i].help ? table[i].help : "");
        cmd_print_text("");
    }
    cmd_print_lines(tail);
}

int my_shell_main(const st_cmd_key *table)
{
    if (!table)
        return -1;
    if (cmd_init_history_buf() != 0) {
        errno = ENOMEM;
        perror("Failed to allocate memory for history buffer");
        return -1;
    }
    cmd_print_text("Welcome to the voderiv console program!");
    print_cmd_help(table);
    for (;;) {
        char line[CMD_LINE_SIZE];
        // The capacity passed is sizeof(line), so a line holds at most CMD_LINE_SIZE - 1 = 255
        // characters, matching the too-long message.
        memset(line, 0, sizeof(line));
        fputs(CMD_PROMPT, stdout);
        fflush(stdout);
        int end = CMD_LINE_EOF;
        int len = get_cmd_line(line, sizeof(line), &end);
        if (len < 0 || end == CMD_LINE_EOF) {
            // End of input: leave like "exit". A line the input ended in
            // may have been cut short: it is not run.
            cmd_print_text("");
            if (len > 0)
                cmd_print_text("Input ended inside a line; the line was not run.");
            cmd_print_text("Goodbye!");
            fflush(stdout);
            return 0;
        }
        if (end != CMD_LINE_ENTER) {
            cmd_print_text("");
            cmd_print_text(end == CMD_LINE_TOO_LONG
                               ? "The line is longer than 255 characters; it was not run."
                               : "'?' is no part of a command; the line was not run (type help for the commands).");
            fflush(stdout);
            continue;
        }
        char typed[CMD_LINE_SIZE];
        memcpy(typed, line, sizeof(typed));
        char *tokens[CMD_TOKENS_MAX + 1];
        int count = 0;
        // With more than CMD_TOKENS_MAX tokens, count becomes CMD_TOKENS_MAX + 1 and the line is
        // reported as unknown.
        int too_many = token_string(line, tokens, CMD_TOKENS_MAX, &count) != 0;
        cmd_print_text("");
        if (count == 0)
            continue;
        optind = 0; // each command parses its options afresh
        // exit and help are checked before the table, so table entries named like them are not
        // reached from the shell.
        if (!too_many && strncmp(tokens[0], "exit", 4) == 0) {
            cmd_print_text("Goodbye!");
            fflush(stdout);
            return 0;
        }
        if (!too_many && strncmp(tokens[0], "help", 4) == 0) {
            print_cmd_help(table);
            continue;
        }
        // A line of more tokens than the array holds is never run cut short.
        if (too_many || handle_cmd_str_rc(table, count, tokens, nullptr) != 0) {
            fputs("unknown cmd: '", stdout);
            write_all(typed, strlen(typed));
            fputs("'\n", stdout);
            print_cmd_help(table);
        }
        fflush(stdout);
    }
}

int om_cmd_main(int argc, char **argv, const st_cmd_key *table)
{
    // An address before the command names the endpoint; the probe asks
    // the daemon the command goes to.
    int first = 1;
    // argv[1] is taken as the endpoint only when zut_parse_ip_v4_with_port accepts it; otherwise
    // it is the first command word.
    if (argc >= 2 && argv && argv[1]) {
        char addr[64];
        uint16_t port = 0;
        if (zut_parse_ip_v4_with_port(argv[1], addr, sizeof(addr), &port) == 0) {
            mng_set_remote_addr(addr, port);
            first = 2;
        }
    }
    char version[128] = {0};
    int a, b, c;
    char suffix[4] = {0};
    // The probe runs before every other path, help and the shell included, because the help
    // listing depends on the daemon type.
    if (mng_sys_version_get(version, nullptr, nullptr, nullptr) != 0) {
        int e = mng_last_error();
        // Until its start-up has finished the daemon refuses everything.
        cmd_print_text(e == MNG_ERR_REFUSED ? "The daemon is still starting; try again shortly."
                                            : mng_error_text(e));
        return -1;
    }
    // The version needs four dot-separated parts, the last at most 3 characters. "1.2.3.RAZ" gives
    // the server type and "1.2.3.ZUZ" the client type.
    if (sscanf(version, "%d.%d.%d.%3s", &a, &b, &c, suffix) != 4) {
        cmd_print_text(CMD_NOT_STARTED);
        return -1;
    }
    if (strcasecmp(suffix, "ZUZ") == 0)
        g_is_raz_or_zuz = CMD_TYPE_CLIENT;
    else if (strcasecmp(suffix, "RAZ") == 0)
        g_is_raz_or_zuz = CMD_TYPE_SERVER;
    else {
        cmd_print_text(CMD_NOT_STARTED);
        return -1;
    }
    if (argc < 2 || !argv || !argv[1]) {
        print_cmd_help(table);
        return -1;
    }
    if (first == 1 && (strcasecmp(argv[1], "--shell") == 0 || strcasecmp(argv[1], "-s") == 0))
        return my_shell_main(table);
    if (first == 1 && (strcasecmp(argv[1], "--help") == 0 || strcasecmp(argv[1], "-h") == 0)) {
        print_cmd_help(table);
        return 0;
    }
    if (first == 2 && argc == 2)
        return 0;
    int rc = 0;
    optind = 0;
    if (handle_cmd_str_rc(table, argc - first, argv + first, &rc) != 0) {
        fflush(stdout);
        // No visible entry matched, so a match among all entries belongs to the other daemon type,
        // which the message names.
        const st_cmd_key *other = find_entry(table, argc - first, argv + first, true);
        if (other)
            fprintf(stderr, "%s: only %s offers this command.\n", other->name,
                    other->type == CMD_TYPE_SERVER ? "a controller (raz-server)" : "an agent (raz)");
        else
            fprintf(stderr, "unknown cmd: %s (see do-dur --help)\n", argv[first]);
        return -1;
    }
    fflush(stdout);
    return rc == 0 ? 0 : -1;
}

/*
 * Shared helpers of the console's command modules: subcommand dispatch, case-insensitive prefix
 * matching, number parsing, and paired plain or JSON reports of success and failure. A module's
 * entry calls cmd_module_dispatch, which resets getopt and hands the shifted vector to the matched
 * handler. Handlers then report through cmd_ok, cmd_fail or the JSON helpers. cmd_why builds
 * failure texts from the last management exchange's error. getopt's state is global, so
 * cmd_opt_reset must run before each handler parses.
 */
#include "cmd_common.h"

#include "mng_lib.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

// For example, "SH" against {"show","del"} gives 0. A value longer than a word never matches it.
int cmd_word_match(const char *value, const char *const *words)
{
    if (!value || !words)
        return -1;
    size_t n = strlen(value);
    for (int i = 0; words[i]; ++i)
        if (n <= strlen(words[i]) && strncasecmp(value, words[i], n) == 0)
            return i;
    return -1;
}

int cmd_module_dispatch(int argc, char **argv, const st_cmd_sub *subs, const char *const *help, int short_rc)
{
    if (argc < 2 || !argv[1]) {
        cmd_print_lines(help);
        return short_rc;
    }
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        cmd_print_lines(help);
        return 0;
    }
    size_t n = strlen(argv[1]);
    for (int i = 0; subs[i].name; ++i) {
        if (n <= strlen(subs[i].name) && strncasecmp(argv[1], subs[i].name, n) == 0) {
            // getopt keeps its state between parses, so it is reset here. The handler's parse then
            // starts on its own vector, whose first word is the subcommand and is skipped.
            cmd_opt_reset();
            return subs[i].handler(argc - 1, argv + 1);
        }
    }
    // stdout is flushed so output already written comes before the error text.
    fflush(stdout);
    fprintf(stderr, "unknown cmd: %s\n", argv[1]);
    cmd_print_lines(help);
    return short_rc;
}

// 0 also stands for a missing or non-numeric text, so callers treat 0 as absent.
int cmd_atoi_or0(const char *text)
{
    int v = 0;
    if (!text || zut_safe_atoi(text, &v) != 0)
        return 0;
    return v;
}

void cmd_opt_reset(void)
{
    optind = 0; // a full restart of the parser, also of its place inside a word
    // With opterr set, getopt prints its own message for an unknown option.
    opterr = 1;
}

int cmd_fail(int json, const char *text)
{
    if (json)
        cmd_print_json_comm_msg(1, text);
    else
        cmd_print_safe(text, 0);
    return -1;
}

// The JSON message is always "ok"; text shows only in plain form.
int cmd_ok(int json, const char *text)
{
    if (json)
        cmd_print_json_comm_msg(0, "ok");
    else
        cmd_print_text(text);
    return 0;
}

int cmd_result(int json, int rc, const char *fail_text, const char *ok_text)
{
    return rc != 0 ? cmd_fail(json, fail_text) : cmd_ok(json, ok_text);
}

int cmd_opt_int(int json, const char *text, int *out, const char *fail_text)
{
    return zut_safe_atoi(text, out) != 0 ? cmd_fail(json, fail_text) : 0;
}

int cmd_parse_jh(int argc, char **argv, const char *const *help, int *json, int (*fail)(int, const char *))
{
    static const option opts[] = {{"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    // Every option but -j and -h answers CMD_OPT_UNKNOWN, so it fails with "Error: Unknown
    // command".
    return cmd_parse_opts(argc, argv, "jh", opts, help, json, [](int, const char *) { return CMD_OPT_UNKNOWN; },
                          fail);
}

std::string cmd_why(const char *base, const char *answered)
{
    std::string b = base;
    int e = mng_last_error();
    // An exchange error wins over the daemon's answer. For example, "del is error." with the
    // answer "there is no center 3" gives "del is error: there is no center 3".
    const char *reason = e != MNG_ERR_NONE ? mng_error_text(e) : answered;
    if (!reason || !*reason)
        return b;
    if (!b.empty() && b.back() == '.')
        b.pop_back();
    return b + ": " + reason;
}

int cmd_text_fits(int json, const char *text, size_t max, const char *what)
{
    // A null text passes.
    if (!text || strlen(text) <= max)
        return 0;
    std::string t = std::string("Error: ") + what + " is longer than " + std::to_string(max) + " bytes.";
    return cmd_fail(json, t.c_str());
}

int cmd_json_finish(cJSON *o, int ok)
{
    int rc = 0;
    if (ok)
        cmd_print_json(o);
    else
        rc = cmd_fail(1, "Error generating JSON output.");
    cJSON_Delete(o);
    return rc;
}

int cmd_print_json_id(int code, const char *msg, const char *id_name, int id)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return -1;
    cJSON_AddNumberToObject(o, "code", code);
    cmd_json_add_text(o, "msg", msg, static_cast<size_t>(-1));
    cJSON *d = cJSON_AddObjectToObject(o, "data");
    // If the data object cannot be made, the reply is printed without it and the call still
    // returns 0.
    if (d)
        cJSON_AddNumberToObject(d, id_name, id);
    cmd_print_json(o);
    cJSON_Delete(o);
    return 0;
}

std::string cmd_json_time(uint32_t t)
{
    std::string s = zut_get_time_string(t);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

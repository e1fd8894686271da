// log: the newest records of the daemon's info, error or filter log.
#include "cmd_common.h"

#include "mng_lib.h"
#include "zut.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const s_help[] = {"Usage: log [show]\n", "Commands:", "  show            Display log information.",
                              "Examples:", "  log show", nullptr};

const char *const s_show_help[] = {"Usage: log show [-t <info|filter|error>][ -j ] [ -h ]\n",
                                   "Options:",
                                   "  -t, --type       Configure the log type for display (optional)",
                                   "  -j, --json       Output result in JSON format (optional)",
                                   "  -h, --help       Show this help message (optional)\n",
                                   "Examples:",
                                   "  log show -j",
                                   nullptr};

constexpr int k_log_cap = 32768;

typedef int (*log_fetch_fn)(int skip, void *out, int cap, int *len);

int log_show(int argc, char **argv)
{
    static const option opts[] = {{"type", required_argument, nullptr, 't'},
                                  {"json", no_argument, nullptr, 'j'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    static const char *const info[] = {"info", nullptr};
    static const char *const error[] = {"error", nullptr};
    static const char *const filter[] = {"filter", nullptr};
    int json = 0, c;
    log_fetch_fn fetch = nullptr;
    while ((c = getopt_long(argc, argv, "t:jh", opts, nullptr)) != -1) {
        switch (c) {
        case 't':
            if (cmd_word_match(optarg, info) == 0)
                fetch = mng_get_info_log;
            else if (cmd_word_match(optarg, error) == 0)
                fetch = mng_get_err_log;
            else if (cmd_word_match(optarg, filter) == 0)
                fetch = mng_get_in_acl;
            else
                fetch = nullptr;
            break;
        case 'j': json = 1; break;
        case 'h': cmd_print_lines(s_show_help); return 0;
        default: return cmd_fail(json, "Error: Unknown command");
        }
    }
    if (!fetch)
        return cmd_fail(json, "Error: Miss --type");
    if (optind < argc)
        return cmd_fail(json, "Error: Unknown option");
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, k_log_cap));
    int len = 0;
    if (!buf || fetch(0, buf, k_log_cap, &len) != 0) {
        free(buf);
        cmd_print_text(cmd_why("Failed to retrieve the message.").c_str());
        return -1;
    }
    size_t n = 0;
    if (mng_parse_log_rsp(buf, static_cast<size_t>(len), &n) != 0) {
        free(buf);
        cmd_print_text("Error in the length of the received message.");
        return -1;
    }
    // Record 0 is the daemon's banner.
    for (size_t i = 1; i < n; ++i) {
        st_log_record r;
        if (mng_parse_log_record(buf, static_cast<size_t>(len), i, &r) != 0)
            break;
        fputs(zut_get_time_string(r.time), stdout);
        fputs("-", stdout);
        cmd_print_safe(r.text, 0);
    }
    free(buf);
    return 0;
}

const st_cmd_sub s_subs[] = {{"show", log_show}, {nullptr, nullptr}};

} // namespace

int qv_log_cmd(int argc, char **argv)
{
    return cmd_module_dispatch(argc, argv, s_subs, s_help, 1);
}

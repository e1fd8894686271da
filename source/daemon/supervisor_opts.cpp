// The daemon's command line: options and the usage text.
#include "supervisor.h"

#include "server_code.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace {

// Long-only options get codes above 0xFF, so getopt_long can never return them for a short option
// letter.
constexpr int k_opt_quit = 0x100;
constexpr int k_opt_use_ko = 0x101;

// The all-null entry ends the table for getopt_long; --quit and --use-ko have no short form.
const struct option s_long_options[] = {
    {"auth", required_argument, nullptr, 'a'},
    {"debug", no_argument, nullptr, 'd'},
    {"quit", no_argument, nullptr, k_opt_quit},
    {"help", no_argument, nullptr, 'h'},
    {"use-ko", no_argument, nullptr, k_opt_use_ko},
    {nullptr, 0, nullptr, 0},
};

} // namespace

extern "C" {

void print_help(void)
{
    puts("Usage: raz [options]");
    puts("Options:");
    puts("  -a, --auth [auth-code]    Allows you to specify a registration auth code.");
    puts("  -d, --debug               Start process in debugging mode.");
    puts("  --quit                    Stop the currently running process.");
    puts("  -h, --help                Show help information.");
}

int process_parse_args(int argc, char **argv, process_opts_t *opts)
{
    if (!opts)
        return PROCESS_ACT_USAGE;
    memset(opts, 0, sizeof(*opts));
    optind = 0; // full re-initialisation, so the parser can run more than once
    int c;
    // Options are taken in command-line order, and -h, an unknown option or a bad code returns at
    // once, so for "-h -a x" the code x is never checked.
    while ((c = getopt_long(argc, argv, "a:dh", s_long_options, nullptr)) != -1) {
        switch (c) {
        case 'a':
            // snprintf cuts a code longer than PROCESS_CODE_MAX characters, so only its first 31
            // are checked.
            snprintf(opts->code, sizeof(opts->code), "%s", optarg);
            if (server_check_auth_code(opts->code) != 0) {
                opts->has_code = 0;
                opts->action = PROCESS_ACT_BAD_CODE;
                return opts->action;
            }
            opts->has_code = 1;
            break;
        case 'd':
            opts->debug = 1;
            break;
        case 'h':
            opts->action = PROCESS_ACT_HELP;
            return opts->action;
        case k_opt_quit:
            opts->quit = 1;
            break;
        case k_opt_use_ko:
            opts->use_ko = 1;
            break;
        // With no leading ':' in "a:dh", getopt_long returns '?' both for an unknown option and
        // for -a without its argument.
        default:
            opts->action = PROCESS_ACT_USAGE;
            return opts->action;
        }
    }
    // Reached only when every option was accepted; debug, quit, use_ko and the code keep what the
    // loop set.
    opts->action = PROCESS_ACT_RUN;
    return opts->action;
}

} // extern "C"

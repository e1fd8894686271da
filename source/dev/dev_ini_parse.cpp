/*
 * Wraps libinih's file and string parsers so every read uses the same settings: stop at the first
 * error, multiline values, a leading BOM and inline comments allowed, and a heap line buffer
 * growing from 256 bytes up to DEV_INI_MAX_LINE.
 */
#include "dev_ini_parse.h"

#include <mutex>

namespace {

std::once_flag s_setup;

void setup()
{
    // The settings are process-wide globals, and call_once sets them a single time even when the
    // first parses start on several threads.
    std::call_once(s_setup, [] {
        ini_stop_on_first_error = true;
        ini_allow_multiline = true;
        ini_allow_bom = true;
        ini_allow_inline_comments = true;
        ini_use_stack = false;
        ini_allow_realloc = true;
        ini_initial_alloc = 256;
        ini_max_line = DEV_INI_MAX_LINE;
    });
}

} // namespace

extern "C" int dev_ini_parse(const char *path, ini_handler handler, void *user)
{
    setup();
    return ini_parse(path, handler, user);
}

extern "C" int dev_ini_parse_string(const char *text, ini_handler handler, void *user)
{
    setup();
    return ini_parse_string(text, handler, user);
}

#include "server_code.h"

#include "auth_lib.h"

#include <cstring>

namespace {

bool code_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

extern "C" {

int server_check_auth_code(const char *code)
{
    if (!code || strnlen(code, SERVER_CODE_LEN + 1) != SERVER_CODE_LEN)
        return -1;
    for (int i = 0; i < SERVER_CODE_LEN; ++i)
        if (!code_char(code[i]))
            return -1;
    return 0;
}

const char *server_gen_6bytes_code(void)
{
    thread_local char s_sz_code[SERVER_CODE_LEN + 1];
    if (gen_rand_string(s_sz_code, SERVER_CODE_LEN) != 0 || server_check_auth_code(s_sz_code) != 0)
        return nullptr;
    return s_sz_code;
}

} // extern "C"

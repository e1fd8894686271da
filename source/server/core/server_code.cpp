/*
 * Checks an authentication code: 0 only for exactly SERVER_CODE_LEN ASCII letters or digits;
 * strnlen stops one past that length, so longer input fails without a full scan.
 */
#include "server_code.h"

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

} // extern "C"

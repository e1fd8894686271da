/*
 * Checks and draws registration codes through gen_rand_string, and compares a stored device code
 * with a given one using CRYPTO_memcmp.
 */
#include "server_code.h"

#include "auth_lib.h"

#include <openssl/crypto.h>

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
    // The strnlen bound stops the scan at the seventh byte, so a longer text fails without being
    // read to its end.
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
    // The buffer starts zeroed, so its seventh byte terminates the code. The drawn text is
    // rechecked, so a code outside the six-character alphabet is never returned.
    if (gen_rand_string(s_sz_code, SERVER_CODE_LEN) != 0 || server_check_auth_code(s_sz_code) != 0)
        return nullptr;
    return s_sz_code;
}

int server_gen_dev_code(char *out, size_t capacity)
{
    if (!out || capacity < SERVER_DEV_CODE_LEN + 1)
        return -1;
    if (gen_rand_string(out, SERVER_DEV_CODE_LEN) != 0) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int server_dev_code_matches(const char *stored, const char *given)
{
    if (!stored || !given)
        return 0;
    size_t s = strnlen(stored, SERVER_DEV_CODE_LEN + 1);
    size_t g = strnlen(given, SERVER_DEV_CODE_LEN + 1);
    if (s == 0 || s > SERVER_DEV_CODE_LEN || g == 0 || g > SERVER_DEV_CODE_LEN)
        return 0;
    // For example, with stored "AB12" and a ten-character given "xxxxxxAB12", given is advanced by
    // six and "AB12" is compared with "AB12".
    if (s == SERVER_DEV_CODE_OLD_LEN && g == SERVER_DEV_CODE_LEN)
        given += SERVER_DEV_CODE_LEN - SERVER_DEV_CODE_OLD_LEN;
    else if (g != s)
        return 0;
    return CRYPTO_memcmp(stored, given, s) == 0 ? 1 : 0;
}

} // extern "C"

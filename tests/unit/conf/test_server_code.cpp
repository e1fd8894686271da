/*
 * Checks that server_check_auth_code accepts a code only when it is exactly six ASCII letters or
 * digits, and that codes from server_gen_6bytes_code pass that check and seldom repeat.
 */
#include "server_code.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ServerCode, CheckRules)
{
    // Refused cases: five or seven characters, a space, an underscore, non-ASCII bytes, a control
    // byte, an empty string and a null pointer; the embedded NUL cuts that C string to just two
    // characters.
    struct Case {
        const char *code;
        int rc;
    } cases[] = {
        {"000000", 0},
        {"zZ09aA", 0},
        {"ABCDEF", 0},
        {"abcde", -1},
        {"abcdefg", -1},
        {"", -1},
        {"abc de", -1},
        {"abc_de", -1},
        {"abcd\xc3\xa9", -1},
        {"ab\0def", -1},
        {"abcde\x7f", -1},
        {nullptr, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(server_check_auth_code(c.code), c.rc) << (c.code ? c.code : "(null)");
}

TEST(ServerCode, GeneratedCodesPassTheCheck)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const char *code = server_gen_6bytes_code();
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(server_check_auth_code(code), 0) << code;
        seen.insert(code);
    }
    // 62^6 codes: repeats among 200 draws mean the draw is not random.
    EXPECT_GT(seen.size(), 195u);
}

} // namespace

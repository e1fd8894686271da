// Outside text made safe: control characters gone, invalid UTF-8 replaced,
// cuts on character boundaries.
#include "safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char *what;
    std::string in;
    int lines;
    bool ok;          // safe_text_ok
    std::string out;  // safe_text with room to spare
};

TEST(SafeText, ControlCharactersAndInvalidBytes)
{
    const Case cases[] = {
        {"plain", "center-1 é 中", 0, true, "center-1 é 中"},
        {"escape sequence", "a\x1b[2Jb", 0, false, "a[2Jb"},
        {"bell and DEL", "a\x07" "b\x7f" "c", 0, false, "abc"},
        {"C1 control (U+009B)", "a\xc2\x9b" "31mb", 0, false, "a31mb"},
        {"newline refused", "one\ntwo", 0, false, "onetwo"},
        {"newline kept in lines", "one\ntwo\tx\r", 1, false, "one\ntwo\tx"},
        {"lone continuation byte", "a\x80z", 0, false, "a?z"},
        {"latin-1 e acute", "caf\xe9", 0, false, "caf?"},
        {"overlong slash", "\xc0\xaf", 0, false, "??"},
        {"surrogate", "\xed\xa0\x80", 0, false, "???"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0, false, "????"},
        {"truncated character", "ab\xe4\xb8", 0, false, "ab??"},
        {"four-byte character", "\xf0\x9f\x98\x80", 0, true, "\xf0\x9f\x98\x80"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(safe_text_ok(c.in.data(), c.in.size(), c.lines), c.ok ? 1 : 0) << c.what;
        EXPECT_EQ(safe_text(c.in.c_str(), c.in.size(), c.lines), c.out) << c.what;
    }
}

TEST(SafeText, CutsFallOnCharacterBoundaries)
{
    std::string name(62, 'n');
    name += "é"; // 64 bytes: the last character straddles a 63-byte field
    EXPECT_EQ(safe_text_cut(name.data(), name.size(), 63), 62u);
    EXPECT_EQ(safe_text_cut(name.data(), name.size(), 64), 64u);
    EXPECT_EQ(safe_text_cut("中文", 6, 5), 3u);
    EXPECT_EQ(safe_text_cut("\x80\x80", 2, 1), 1u); // a stray byte is a character of its own

    char field[64];
    EXPECT_EQ(safe_text_copy(field, sizeof(field), name.c_str(), name.size(), 0), 62u);
    EXPECT_EQ(std::string(field), std::string(62, 'n'));
    EXPECT_EQ(safe_text_copy(field, 1, "x", 1, 0), 0u);
    EXPECT_EQ(field[0], '\0');
    EXPECT_EQ(safe_text(std::string("ab\0cd", 5).c_str(), 5), "ab"); // stops at a terminator
}

} // namespace

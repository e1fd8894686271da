// The INI reader's line-counting stream: each handler call learns its
// line, its section header and whether it continues a value, exactly as
// libinih reads the text.
#include "dev_ini_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
    dev_ini_pos pos{};
    std::vector<std::string> calls; // "line head no cont section.name=value"
    std::vector<std::string> heads; // "line:name"
    int refuse_head_line = 0;
};

int on_key(void *user, const char *section, const char *name, const char *value)
{
    auto &s = *static_cast<Seen *>(user);
    s.calls.push_back(std::to_string(s.pos.line) + " " + std::to_string(s.pos.head_line) + " " +
                      std::to_string(s.pos.section_no) + " " + std::to_string(s.pos.cont) + " " + section + "." +
                      name + "=" + value);
    return std::string(name) != "bad";
}

int on_head(void *user, const char *name, int line)
{
    auto &s = *static_cast<Seen *>(user);
    s.heads.push_back(std::to_string(line) + ":" + name);
    return line != s.refuse_head_line;
}

int parse(const std::string &text, Seen &s, bool heads = false)
{
    return dev_ini_parse_text_pos(text.data(), text.size(), on_key, &s, &s.pos, heads ? on_head : nullptr);
}

TEST(IniStream, PositionsOfCalls)
{
    Seen s;
    ASSERT_EQ(parse("\xEF\xBB\xBF; c\n[a]\nk=1\n  more\n\n[a]\nk=2\r\n  [b]\n[c] ; x\nk : 3\n", s), 0);
    const std::vector<std::string> want = {
        "3 2 1 0 a.k=1", "4 2 1 1 a.k=more", "7 6 2 0 a.k=2", "8 6 2 1 a.k=[b]", "10 9 3 0 c.k=3",
    };
    EXPECT_EQ(s.calls, want);
}

TEST(IniStream, ErrorsNulAndLongLines)
{
    Seen s;
    EXPECT_EQ(parse("[a]\nk=1\njunk\nk=2\n", s), 3);
    Seen n;
    EXPECT_EQ(parse(std::string("[a]\nk=1\nk=x\0y\nk=3\n", 18), n), 3) << "a NUL byte fails its line";
    // A line longer than the buffer goes on as a line of its own.
    Seen l;
    std::string text = "[a]\nk=" + std::string(DEV_INI_MAX_LINE - 1 - 2, 'v') + "k=2\nk=3\n";
    ASSERT_EQ(parse(text, l), 0);
    ASSERT_EQ(l.calls.size(), 3u);
    EXPECT_EQ(l.calls[1], "3 1 1 0 a.k=2");
    EXPECT_EQ(l.calls[2], "4 1 1 0 a.k=3");
}

TEST(IniStream, HeadersAfterAFailingLineAreStillChecked)
{
    Seen s;
    s.refuse_head_line = 5;
    EXPECT_EQ(parse("[a]\nbad=1\n[b]\nk=1\n[c]\nk=2\n", s, true), 5);
    EXPECT_EQ(s.calls.size(), 1u) << "no key after the failing one reaches the handler";
    const std::vector<std::string> want = {"1:a", "3:b", "5:c"};
    EXPECT_EQ(s.heads, want);
    // Without a refused header the failing line stands; an indented header
    // after a key is a continuation, not a header.
    Seen t;
    EXPECT_EQ(parse("[a]\nbad=1\n[b]\nk=1\n  [c]\n", t, true), 2);
    EXPECT_EQ(t.heads, (std::vector<std::string>{"1:a", "3:b"}));
}

} // namespace

// The bounded text builder of the log lines: whatever is appended, the text
// stays within its buffer and is terminated; what fits comes out whole.
#include "text_out.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(TextOut, BuildsAndCutsAtTheCapacity)
{
    struct {
        size_t cap;
        const char *want;
    } cases[] = {
        {64, "[-9223372036854775808][18446744073709551615]:07:x"},
        {12, "[-922337203"},
        {2, "["},
        {1, ""},
    };
    for (auto c : cases) {
        std::string buf(c.cap + 8, '#'); // guard bytes after the capacity
        text_out o{buf.data(), c.cap};
        o.put("[").put_i64(LLONG_MIN).put("][").put_u64(ULLONG_MAX).put("]:").put_2(7).put(":x");
        EXPECT_STREQ(o.finish(), c.want) << c.cap;
        EXPECT_EQ(o.len, strlen(c.want)) << c.cap;
        EXPECT_EQ(buf.substr(c.cap), std::string(8, '#')) << c.cap;
        EXPECT_EQ(o.full(), strlen(c.want) + 1 >= c.cap) << c.cap;
    }
}

} // namespace

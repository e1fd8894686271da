/*
 * Checks the zut helpers: IPv4 and bracketed IPv6 parsing with ports, address text and number
 * conversions compared with inet_ntop, strict integer parsing, the repeating-key XOR, the zero
 * check, time formatting with an injectable clock, start-type and version texts, and file and
 * directory helpers. ZutTime pins TZ to UTC and restores both TZ and the clock source afterwards.
 * ZutFiles gives each test a fresh temporary directory. ZutVersion expects no start type to be set
 * before it runs. The checks that change process flags or user ids go through in_child.
 */
#include "zut.h"
#include "in_child.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// A valid address text of exactly n characters (leading zeros pad the
// first field), followed by suffix.
std::string padded_quad(size_t n, const std::string &suffix = "")
{
    const std::string tail = "1.2.3.4";
    return std::string(n - tail.size() - suffix.size(), '0') + tail + suffix;
}

// The parser allows empty or dotted-edge fields and leading zeros, provided each field's value is
// at most 255. It takes a port of at most five digits up to 65535, so 4294967376 is refused even
// though it wraps to 80 in 32 bits. A whole input of 128 characters passes; 129 is refused.
TEST(ZutParseIpPort, Cases)
{
    struct Case {
        std::string text;
        int rc;
        const char *addr;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:8080", 0, "10.0.0.1", 8080},
        {"10..0.0.1:80", 0, "10..0.0.1", 80},
        {".1.2.3.4.:80", 0, ".1.2.3.4.", 80},
        {"1.2.3.4:65535", 0, "1.2.3.4", 65535},
        {"1.2.3.4:0", 0, "1.2.3.4", 0},
        {"1.2.3.4:00080", 0, "1.2.3.4", 80},
        {"0.0.0.0:1", 0, "0.0.0.0", 1},
        {"255.255.255.00255:1", 0, "255.255.255.00255", 1},
        {padded_quad(128, ":9"), 0, nullptr, 9},
        {padded_quad(129, ":9"), -1, nullptr, 0},
        {"10.0.0.1:", -1, nullptr, 0},
        {"10.0.0.1:8a", -1, nullptr, 0},
        {"10.0.0.1:65536", -1, nullptr, 0},
        {"10.0.0.1:99999", -1, nullptr, 0},
        {"1.2.3.4:4294967297", -1, nullptr, 0},
        {"1.2.3.4:4294967376", -1, nullptr, 0}, // 80 after a 32-bit wrap
        {"1.2.3.4:000080", -1, nullptr, 0},
        {"1.2.3.4:-1", -1, nullptr, 0},
        {"1.2.3.4:+80", -1, nullptr, 0},
        {"1.2.3.4: 80", -1, nullptr, 0},
        {"1.2.3.4:80 ", -1, nullptr, 0},
        {"1.2.3.4:80:90", -1, nullptr, 0},
        {"10.0.0.256:80", -1, nullptr, 0},
        {"10.0.0.0256:80", -1, nullptr, 0},
        {"10.0.0.99999999999999999999:80", -1, nullptr, 0},
        {"10.0.1:80", -1, nullptr, 0},
        {"10.0.0.1.1:80", -1, nullptr, 0},
        {"...:80", -1, nullptr, 0},
        {"a.b.c.d:80", -1, nullptr, 0},
        {"1.2.3.4 :80", -1, nullptr, 0},
        {" 1.2.3.4:80", -1, nullptr, 0},
        {"1.2.3.-4:80", -1, nullptr, 0},
        {"10.0.0.1", -1, nullptr, 0},
        {":80", -1, nullptr, 0},
        {"", -1, nullptr, 0},
        {std::string(120, '1') + ".1.1.1:1", -1, nullptr, 0},
    };
    for (const auto &c : cases) {
        char addr[160];
        // The sentinels show what a call writes: on failure the port must still read 7.
        strcpy(addr, "unchanged");
        uint16_t port = 7;
        EXPECT_EQ(zut_parse_ip_v4_with_port(c.text.c_str(), addr, sizeof(addr), &port), c.rc) << c.text;
        if (c.rc == 0) {
            // A null expected address means the expected text is everything before the colon.
            std::string want = c.addr ? c.addr : c.text.substr(0, c.text.find(':'));
            EXPECT_EQ(addr, want) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(port, 7) << c.text;
        }
    }
    // With no text and no outputs at all, the call returns -1 and touches nothing.
    EXPECT_EQ(zut_parse_ip_v4_with_port(nullptr, nullptr, 0, nullptr), -1);
}

// IPv6 is taken only inside brackets with a port after them. Bare IPv6, IPv4 in brackets and a
// zone suffix are all refused.
TEST(ZutParseIpPort, EitherFamily)
{
    struct {
        const char *text;
        int rc;
        const char *addr;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:80", 0, "10.0.0.1", 80},
        {"[fd66::2]:58358", 0, "fd66::2", 58358},
        {"[::ffff:10.0.0.1]:1", 0, "::ffff:10.0.0.1", 1},
        {"[fd66::2]", -1, "", 0},
        {"[fd66::2]:", -1, "", 0},
        {"[fd66::2]:65536", -1, "", 0},
        {"fd66::2:80", -1, "", 0},
        {"[fd66::2:80", -1, "", 0},
        {"[10.0.0.1]:80", -1, "", 0},
        {"[fd66::2%eth0]:80", -1, "", 0},
    };
    for (const auto &c : cases) {
        char addr[64] = "unchanged";
        uint16_t port = 7;
        EXPECT_EQ(zut_parse_ip_with_port(c.text, addr, sizeof(addr), &port), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(addr, c.addr) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    char small[8];
    // The fifteen-character address cannot fit eight bytes, so the call fails even though the port
    // output is null.
    EXPECT_EQ(zut_parse_ip_with_port("[fd66::1234:5678]:1", small, sizeof(small), nullptr), -1) << "no room";
    uint8_t a[16];
    ASSERT_EQ(zut_ip6_str_to_addr("fd66::2", a), 0);
    // With a null buffer, the text comes back in a buffer owned by the library.
    EXPECT_STREQ(zut_ip6_addr_to_str(a, nullptr), "fd66::2");
    // The text of every address is inet_ntop's: zero runs of each length
    // and place, ties, embedded IPv4 forms, random addresses.
    std::vector<std::array<uint8_t, 16>> addrs;
    // These fixed forms cover zero runs at the start, middle and end, equal-length ties, the
    // embedded-IPv4 forms and the all-ones address.
    for (const char *t : {"::", "::1", "1::", "::ffff:1.2.3.4", "::1.2.3.4", "::ffff:0:1.2.3.4", "1:0:0:2:0:0:3:4",
                          "1:0:2:0:0:3:0:0", "fe80::1:0:0:0", "0:1:0:1:0:1:0:1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                          "::ffff:0.0.0.0", "::0.0.0.2", "0:0:1::", "fd66:1000:200:30:4::"}) {
        std::array<uint8_t, 16> x{};
        ASSERT_EQ(inet_pton(AF_INET6, t, x.data()), 1) << t;
        addrs.push_back(x);
    }
    // The fixed seed makes the 20000 random addresses the same on every run.
    std::mt19937 rng(66);
    for (int i = 0; i < 20000; ++i) {
        std::array<uint8_t, 16> x{};
        for (int g = 0; g < 8; ++g) {
            // Mostly zero groups, so the runs are all sorts.
            uint16_t v = rng() % 3 ? 0 : static_cast<uint16_t>(rng() % 4 ? rng() : rng() % 16);
            x[2 * g] = static_cast<uint8_t>(v >> 8);
            x[2 * g + 1] = static_cast<uint8_t>(v);
        }
        addrs.push_back(x);
    }
    for (const auto &x : addrs) {
        char want[INET6_ADDRSTRLEN], got[ZUT_IP6_TEXT_SIZE];
        ASSERT_NE(inet_ntop(AF_INET6, x.data(), want, sizeof(want)), nullptr);
        // ASSERT stops at the first mismatch rather than reporting thousands.
        ASSERT_STREQ(zut_ip6_addr_to_str(x.data(), got), want);
    }
    EXPECT_EQ(zut_is_ip_v6_addr("10.0.0.1"), -1);
    // A hundred colons can never form a valid address, so the call returns -1.
    EXPECT_EQ(zut_is_ip_v6_addr(std::string(100, ':').c_str()), -1);
}

TEST(ZutParseIpPort, AddressCapacity)
{
    const char *text = "192.168.100.200:443"; // address part: 15 characters
    struct {
        size_t size;
        int rc;
    } cases[] = {{0, -1}, {1, -1}, {15, -1}, {16, 0}, {64, 0}};
    for (auto c : cases) {
        std::vector<char> buf(c.size + 1, 'x'); // one guard byte past the capacity
        uint16_t port = 0;
        EXPECT_EQ(zut_parse_ip_v4_with_port(text, buf.data(), c.size, &port), c.rc) << c.size;
        // The guard byte must survive even when the call is refused.
        EXPECT_EQ(buf[c.size], 'x') << "wrote past capacity " << c.size;
        if (c.rc == 0) {
            EXPECT_STREQ(buf.data(), "192.168.100.200");
            EXPECT_EQ(port, 443);
        }
    }
    // Either output may be omitted.
    uint16_t port = 0;
    // With a null address and size 0, the port is still parsed and returned.
    EXPECT_EQ(zut_parse_ip_v4_with_port(text, nullptr, 0, &port), 0);
    EXPECT_EQ(port, 443);
    char addr[16];
    EXPECT_EQ(zut_parse_ip_v4_with_port(text, addr, sizeof(addr), nullptr), 0);
    EXPECT_STREQ(addr, "192.168.100.200");
}

TEST(ZutIsIpV4Addr, Cases)
{
    struct {
        std::string text;
        int rc;
    } cases[] = {
        {"10.0.0.1", 0},      {"10..0.0.1", 0},     {"0.0.0.0", 0},
        {"255.255.255.255", 0}, {padded_quad(128), 0}, {padded_quad(129), -1},
        {"10.0.0.1:80", -1},  {"256.1.1.1", -1},    {"1.1.1", -1},
        {"1.1.1.1.1", -1},    {"", -1},             {"...", -1},
        {"1.1.1.a", -1},      {"-1.1.1.1", -1},     {"1.1.1.1 ", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zut_is_ip_v4_addr(c.text.c_str()), c.rc) << c.text;
    // A null text gives -1, like any invalid text.
    EXPECT_EQ(zut_is_ip_v4_addr(nullptr), -1);
}

// The number puts the first field in the top byte: 192·2^24 + 168·2^16 + 1·2^8 + 10 = 3232235786.
// Text after the fourth field is ignored, but an empty field is refused, unlike
// zut_parse_ip_v4_with_port.
TEST(ZutIpNumbers, TextToNumber)
{
    struct {
        const char *text;
        int rc;
        uint32_t addr;
    } cases[] = {
        {"192.168.1.10", 0, 3232235786u},
        {"10.1.2.3", 0, 167838211u},
        {"0.0.0.0", 0, 0},
        {"255.255.255.255", 0, 0xFFFFFFFFu},
        {"1.2.3.4xyz", 0, 0x01020304u}, // trailing text ignored
        {"1.2.3.4.5", 0, 0x01020304u},
        {"1.2.3.4:80", 0, 0x01020304u},
        {"1.2.3", -1, 0},
        {"1..2.3.4", -1, 0},
        {"256.1.1.1", -1, 0},
        {"1.2.3.-1", -1, 0},
        {"99999999999999999999.1.1.1", -1, 0},
        {"a.b.c.d", -1, 0},
        {"", -1, 0},
    };
    for (const auto &c : cases) {
        // The sentinel is compared only on success.
        uint32_t addr = 0xDEADBEEF;
        EXPECT_EQ(zut_ip_str_to_addr(c.text, &addr), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(addr, c.addr) << c.text;
        }
    }
    uint32_t addr;
    EXPECT_EQ(zut_ip_str_to_addr(nullptr, &addr), -1);
}

TEST(ZutIpNumbers, NumberToTextRoundTrip)
{
    struct {
        uint32_t addr;
        const char *text;
    } cases[] = {
        {3232235786u, "192.168.1.10"}, {167838211u, "10.1.2.3"}, {0, "0.0.0.0"}, {0xFFFFFFFFu, "255.255.255.255"},
    };
    for (auto c : cases) {
        char buf[64];
        // Given a buffer, the call writes into it and returns that same pointer.
        EXPECT_EQ(zut_ip_addr_to_str(c.addr, buf), buf);
        EXPECT_STREQ(buf, c.text);
        EXPECT_STREQ(zut_ip_addr_to_str(c.addr, nullptr), c.text);
        uint32_t back = 0;
        ASSERT_EQ(zut_ip_str_to_addr(c.text, &back), 0);
        EXPECT_EQ(back, c.addr);
    }
    // The shared result buffer is per thread.
    const char *mine = zut_ip_addr_to_str(1, nullptr);
    std::string other;
    std::thread([&] { other = zut_ip_addr_to_str(0x0A000001u, nullptr); }).join();
    EXPECT_STREQ(mine, "0.0.0.1");
    EXPECT_EQ(other, "10.0.0.1");
}

TEST(ZutGetIpv4ByName, NumericNamesAndSizes)
{
    // Numeric names resolve without any name service.
    struct {
        const char *name;
        size_t size;
        int rc;
        const char *buf;
    } cases[] = {
        {"10.1.2.3", 9, 0, "10.1.2.3"},
        {"10.1.2.3", 8, -1, "old"}, // text length 8 needs 9 bytes
        {"::1", 64, 0, "old"},      // no IPv4 result: buffer unchanged
    };
    for (auto c : cases) {
        char buf[64] = "old";
        EXPECT_EQ(zut_get_ipv4_by_name(c.name, 0, buf, c.size), c.rc) << c.name << " size " << c.size;
        EXPECT_STREQ(buf, c.buf) << c.name;
    }
    char buf[16];
    EXPECT_EQ(zut_get_ipv4_by_name(nullptr, 0, buf, sizeof(buf)), -1);
}

// Leading spaces and a sign are accepted. Trailing characters, hex and anything beyond the int
// range are refused, and v keeps 12345.
TEST(ZutSafeAtoi, Cases)
{
    struct {
        const char *text;
        int rc;
        int value;
    } cases[] = {
        {"0", 0, 0},
        {"42", 0, 42},
        {"-17", 0, -17},
        {"+7", 0, 7},
        {"  7", 0, 7},
        {"2147483647", 0, INT_MAX},
        {"-2147483648", 0, INT_MIN},
        {"2147483648", -1, 0},
        {"-2147483649", -1, 0},
        {"99999999999999999999", -1, 0},
        {"12a", -1, 0},
        {"7 ", -1, 0},
        {"0x10", -1, 0},
        {"", -1, 0},
        {"-", -1, 0},
        {"abc", -1, 0},
    };
    for (auto c : cases) {
        int v = 12345;
        EXPECT_EQ(zut_safe_atoi(c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.rc == 0 ? c.value : 12345) << c.text;
    }
    int v;
    EXPECT_EQ(zut_safe_atoi(nullptr, &v), -1);
}

TEST(ZutXorKeyCrypt, TransformAndErrors)
{
    const uint8_t key[3] = {0x0F, 0xF0, 0xAA};
    uint8_t orig[10], buf[10];
    for (int i = 0; i < 10; ++i)
        orig[i] = buf[i] = static_cast<uint8_t>(i * 37 + 1);
    ASSERT_EQ(zut_xor_key_crypt(buf, sizeof(buf), key, sizeof(key)), 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(buf[i], orig[i] ^ key[i % 3]) << i;
    // XOR is its own inverse, so a second pass restores the original.
    ASSERT_EQ(zut_xor_key_crypt(buf, sizeof(buf), key, sizeof(key)), 0);
    EXPECT_EQ(memcmp(buf, orig, sizeof(buf)), 0);

    EXPECT_EQ(zut_xor_key_crypt(buf, sizeof(buf), key, 0), -1);
    EXPECT_EQ(zut_xor_key_crypt(buf, 0, key, sizeof(key)), -1);
    EXPECT_EQ(zut_xor_key_crypt(nullptr, sizeof(buf), key, sizeof(key)), -1);
    EXPECT_EQ(zut_xor_key_crypt(buf, sizeof(buf), nullptr, sizeof(key)), -1);
    // The buffer still matches the original, so none of the refused calls wrote to it.
    EXPECT_EQ(memcmp(buf, orig, sizeof(buf)), 0);
}

TEST(ZutIsAllZero, Cases)
{
    const uint8_t z[8] = {}, nz[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    // 0 means all zero and -1 means not. A length of 0 counts as all zero, a negative length is
    // refused, and the first seven bytes of nz are zeros.
    EXPECT_EQ(zut_is_all_zero(z, 8), 0);
    EXPECT_EQ(zut_is_all_zero(z, 0), 0);
    EXPECT_EQ(zut_is_all_zero(nz, 7), 0);
    EXPECT_EQ(zut_is_all_zero(nz, 8), -1);
    EXPECT_EQ(zut_is_all_zero(z, -1), -1);
}

class ZutTime : public ::testing::Test {
protected:
    // Pins TZ to UTC so the formatted times do not depend on the host's zone. tzset makes the
    // change take effect.
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz)
            saved_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        // Clears any injected clock so later tests see the real time.
        zut_set_time_source(nullptr);
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(ZutTime, Strings)
{
    struct {
        uint32_t t;
        const char *full, *ymd;
    } cases[] = {
        {0, "1970-01-01 00:00:00 ", "1970-01-01"},
        {1700000000u, "2023-11-14 22:13:20 ", "2023-11-14"},
        {1709164800u, "2024-02-29 00:00:00 ", "2024-02-29"},
        {0xFFFFFFFFu, "2106-02-07 06:28:15 ", "2106-02-07"},
    };
    for (auto c : cases) {
        EXPECT_STREQ(zut_get_time_string(c.t), c.full);
        EXPECT_STREQ(zut_get_time_string_ymd(c.t), c.ymd);
    }
}

TEST_F(ZutTime, InjectedClock)
{
    zut_set_time_source([]() -> uint32_t { return 1700000000u; });
    EXPECT_EQ(zut_get_cur_timestamp(), 1700000000u);
    EXPECT_STREQ(zut_get_current_localtime(), "2023-11-14 22:13:20 ");
    zut_set_time_source(nullptr);
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // In unsigned arithmetic, a difference of −1, 0 or 1 plus one gives 2, 1 or 0. For example,
    // cur = now+1 gives 0xFFFFFFFF+1 = 0. Any other gap wraps far above 2.
    EXPECT_LE(now - zut_get_cur_timestamp() + 1, 2u); // within a second of time()
    EXPECT_NE(zut_get_sys_start_time(), static_cast<uint32_t>(-1));
}

TEST(ZutVersion, Texts)
{
    // Before any start type is set the daemon reports the client word.
    EXPECT_EQ(zut_sys_is_client_type(), 0);
    EXPECT_EQ(zut_sys_is_server_type(), 0);
    EXPECT_STREQ(zut_sys_get_version(), "1.0.20260907.ZUZ");
    // Setting server raises the server predicate, clears the client one and changes the suffix.
    // Setting client reverses all three.
    zut_sys_set_start_server();
    EXPECT_EQ(zut_sys_is_server_type(), 1);
    EXPECT_EQ(zut_sys_is_client_type(), 0);
    EXPECT_STREQ(zut_sys_get_version(), "1.0.20260907.RAZ");
    zut_sys_set_start_client();
    EXPECT_EQ(zut_sys_is_client_type(), 1);
    EXPECT_EQ(zut_sys_is_server_type(), 0);
    EXPECT_STREQ(zut_sys_get_version(), "1.0.20260907.ZUZ");
    EXPECT_STREQ(zut_sys_get_cmd_version(), "1.0.20260907.CMD");
}

class ZutFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's, giving each test its own directory. TearDown removes it
        // recursively.
        char tmpl[] = "/tmp/vr_zut_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // An ASSERT in this void helper returns only from the helper, not from the test.
    static void touch(const std::string &p) { FILE *f = fopen(p.c_str(), "w"); ASSERT_TRUE(f); fclose(f); }
    std::string dir_;
};

TEST_F(ZutFiles, DelFileStatuses)
{
    touch(path("plain"));
    touch(path("kept"));
    ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
    touch(path("full/inside"));
    struct {
        std::string p;
        int rc;
        bool exists_after;
    } cases[] = {
        {path("plain"), 0, false},        // removed
        {path("missing"), 0, false},      // nothing to delete
        {path("kept/below"), 0, false},   // cannot exist: a file is no directory
        {path("full"), -1, true},         // exists but cannot be removed
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zut_del_file(c.p.c_str()), c.rc) << c.p;
        EXPECT_EQ(access(c.p.c_str(), F_OK) == 0, c.exists_after) << c.p;
    }
    EXPECT_EQ(zut_del_file(nullptr), -1);
    // The proc file can be checked only where proc is mounted, and removing it must fail.
    if (access("/proc/self/status", F_OK) == 0) {
        EXPECT_EQ(zut_del_file("/proc/self/status"), -1);
    }
}

TEST_F(ZutFiles, Directories)
{
    touch(path("file"));
    EXPECT_EQ(zut_check_dir_exists(dir_.c_str()), 0);
    EXPECT_EQ(zut_check_dir_exists(path("file").c_str()), -1);
    EXPECT_EQ(zut_check_dir_exists(path("none").c_str()), -1);
    EXPECT_EQ(zut_check_dir_exists(nullptr), -1);

    EXPECT_EQ(zut_create_dir(path("new").c_str()), 0);
    EXPECT_EQ(zut_check_dir_exists(path("new").c_str()), 0);
    // An existing directory counts as success. Parents are not created, and an existing file is
    // refused.
    EXPECT_EQ(zut_create_dir(path("new").c_str()), 0); // already there
    EXPECT_EQ(zut_create_dir(path("a/b").c_str()), -1); // one level only
    EXPECT_EQ(zut_create_dir(path("file").c_str()), -1);
    EXPECT_EQ(zut_create_dir(nullptr), -1);

    const char *mod = zut_get_cur_mod_path();
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(zut_check_dir_exists(mod), 0);
    char exe[1024];
    // readlink does not add a terminator, which is why one byte is kept free and exe[n] is set by
    // hand.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    EXPECT_EQ(std::filesystem::path(exe).parent_path().string(), mod);
}

using vrtest::in_child;

// Root means the effective user, whatever the real one; the start type is
// one of two and shows in the version text; the usb and portable flags are
// off until set and independent of each other.
TEST(ZutProcess, Flags)
{
    // In each child, setresuid returning nonzero yields 2. Otherwise the child returns 1 when
    // zut_run_is_root agrees with the effective user.
    if (geteuid() == 0) {
        // Effective user dropped, real user still root: not root.
        EXPECT_EQ(in_child([] { return setresuid(0, 65534, 0) == 0 ? zut_run_is_root() == -1 : 2; }), 1);
        // Real user not root, effective root: root.
        EXPECT_EQ(in_child([] { return setresuid(65534, 0, 0) == 0 ? zut_run_is_root() == 0 : 2; }), 1);
    } else {
        EXPECT_EQ(zut_run_is_root(), -1);
    }
    // Each lambda returns 1 on success, or another number that names the check that failed.
    EXPECT_EQ(in_child([] {
                  zut_sys_set_start_server();
                  if (zut_sys_is_server_type() != 1 || zut_sys_is_client_type() != 0)
                      return 2;
                  std::string v = zut_sys_get_version();
                  if (v.size() < 4 || v.compare(v.size() - 4, 4, ".RAZ") != 0)
                      return 3;
                  zut_sys_set_start_client();
                  if (zut_sys_is_server_type() != 0 || zut_sys_is_client_type() != 1)
                      return 4;
                  v = zut_sys_get_version();
                  if (v.size() < 4 || v.compare(v.size() - 4, 4, ".ZUZ") != 0)
                      return 5;
                  return 1;
              }),
              1);
    EXPECT_EQ(in_child([] {
                  if (zut_sys_is_run_in_usb() != 0 || zut_sys_is_run_in_portable() != 0)
                      return 2;
                  zut_sys_set_run_in_usb();
                  if (zut_sys_is_run_in_usb() != 1 || zut_sys_is_run_in_portable() != 0)
                      return 3;
                  zut_sys_set_run_in_portable();
                  return zut_sys_is_run_in_usb() == 1 && zut_sys_is_run_in_portable() == 1 ? 1 : 4;
              }),
              1);
    EXPECT_EQ(in_child([] {
                  // Setting only portable leaves usb at 0. The previous check set usb, so this
                  // relies on its state not carrying over.
                  zut_sys_set_run_in_portable();
                  return zut_sys_is_run_in_usb() == 0 && zut_sys_is_run_in_portable() == 1 ? 1 : 2;
              }),
              1);
}

} // namespace

// Only plain digits are accepted, up to max: no sign and no spaces. A value that overflows is
// refused, and v keeps -7.
TEST(ZutParseDigits, Cases)
{
    struct {
        const char *text;
        long max;
        int rc;
        long value;
    } cases[] = {
        {"0", 10, 0, 0},         {"65535", 65535, 0, 65535}, {"65536", 65535, -1, 0},
        {"", 10, -1, 0},         {"+5", 10, -1, 0},          {"-1", 10, -1, 0},
        {" 5", 10, -1, 0},       {"5 ", 10, -1, 0},          {"12a", 100, -1, 0},
        {"99999999999999999999999", 2147483647, -1, 0},
    };
    for (const auto &c : cases) {
        long v = -7;
        EXPECT_EQ(zut_parse_digits(c.text, c.max, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.rc == 0 ? c.value : -7) << c.text;
    }
    // A null text fails even when the output pointer is also null.
    EXPECT_EQ(zut_parse_digits(nullptr, 10, nullptr), -1);
}

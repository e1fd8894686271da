/*
 * Tests the listening-port table built from a proc tree. Single /proc/net lines are parsed by
 * dev_proc_net_parse_line. A refresh over a fixture tree, found through VR_SOURCE_DIR or next to
 * this file, maps TCP and UDP ports to program names. The tracker thread refreshes at start and
 * again when asked, with asks rate-limited by a gap. The last tests cover per-program pass and
 * drop counters, where slot 0 collects unknown names and programs past the 31st.
 */
#include "listen_port_table.h"
#include "nf_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// By-value copy of a packed record's field (test macros bind references).
template <class T> T val(T x)
{
    return x;
}

std::string fixture_proc()
{
    // VR_SOURCE_DIR names the source tree when set; otherwise, two levels up from this file is
    // tests/unit.
    const char *src = getenv("VR_SOURCE_DIR");
    fs::path base = src ? fs::path(src) / "tests/unit" : fs::path(__FILE__).parent_path().parent_path();
    return (base / "fixtures/proc").string();
}

// Returns a host-order value with a as the top byte, e.g. ip(127, 0, 0, 1) = 0x7F000001. The parse
// cases expect 0100007F from the file to come out as that value.
uint32_t ip(int a, int b, int c, int d)
{
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
           static_cast<uint32_t>(d);
}

// Hex port 0016 is 22, 1F90 is 8080 and 0035 is 53. The address must be exactly 8 hex digits and
// the port 4, and the inode may reach 2^64 - 1 but not 2^64 or a sign.
TEST(ProcNetLine, Parses)
{
    struct Case {
        const char *name;
        const char *line;
        int rc;
        uint32_t addr;
        uint16_t port;
        uint8_t state;
        uint64_t inode;
    } cases[] = {
        {"listener", "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
                     "19876 1 0000000000000000 100 0 0 10 0\n",
         0, 0, 22, 0x0A, 19876},
        {"inode above 2^31", "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
                             "4000000000 1 0000000000000000 100 0 0 10 0",
         0, ip(127, 0, 0, 1), 8080, 0x0A, 4000000000ull},
        {"inode above 2^32", "   1: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 18446744073709551615",
         0, ip(127, 0, 0, 1), 8080, 0x0A, 18446744073709551615ull},
        {"udp socket", "  10: 0A00A8C0:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000 101 0 777 2 "
                       "0000000000000000 0",
         0, ip(192, 168, 0, 10), 53, 0x07, 777},
        {"lower-case hex", "0: 0a00a8c0:1f90 0:0 0a 0:0 0:0 0 0 0 5", 0, ip(192, 168, 0, 10), 8080, 0x0A, 5},
        {"heading", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                    "inode",
         -1, 0, 0, 0, 0},
        {"inode beyond 64 bits", "0: 00000000:0016 0:0 0A 0:0 0:0 0 0 0 18446744073709551616", -1, 0, 0, 0, 0},
        {"inode not a number", "0: 00000000:0016 0:0 0A 0:0 0:0 0 0 0 -1", -1, 0, 0, 0, 0},
        {"address too long", "0: 000000000:0016 0:0 0A 0:0 0:0 0 0 0 5", -1, 0, 0, 0, 0},
        {"port too long", "0: 00000000:00016 0:0 0A 0:0 0:0 0 0 0 5", -1, 0, 0, 0, 0},
        {"no colon", "0: 000000000016 0:0 0A 0:0 0:0 0 0 0 5", -1, 0, 0, 0, 0},
        {"too few columns", "0: 00000000:0016 0:0 0A 0:0 0:0 0 0 0", -1, 0, 0, 0, 0},
        {"ipv6 address", "0: 00000000000000000000000000000000:0016 0:0 0A 0:0 0:0 0 0 0 5", -1, 0, 0, 0, 0},
        {"empty", "", -1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        st_proc_net_sock s{};
        int rc = dev_proc_net_parse_line(c.line, strlen(c.line), &s);
        EXPECT_EQ(rc, c.rc) << c.name;
        // Fields are compared only for lines expected to parse.
        if (rc == 0) {
            EXPECT_EQ(s.local_addr, val(c.addr)) << c.name;
            EXPECT_EQ(s.local_port, c.port) << c.name;
            EXPECT_EQ(s.state, c.state) << c.name;
            EXPECT_EQ(s.inode, c.inode) << c.name;
        }
    }
    // The length bounds the line even without a terminator.
    const char line[] = "0: 00000000:0016 0:0 0A 0:0 0:0 0 0 0 12345";
    st_proc_net_sock s{};
    // sizeof(line) counts the terminator, so minus 3 also drops the last two digits and the inode
    // reads 123.
    ASSERT_EQ(dev_proc_net_parse_line(line, sizeof(line) - 3, &s), 0);
    EXPECT_EQ(s.inode, 123u);
}

class PortTable : public ::testing::Test {
protected:
    // The proc root is pointed at the fixture before dev_process_init, and TearDown points it back
    // at /proc for later tests.
    void SetUp() override
    {
        ASSERT_EQ(dev_process_set_proc_root(fixture_proc().c_str()), 0);
        ASSERT_EQ(dev_process_init(), 0);
    }
    void TearDown() override
    {
        dev_process_release();
        dev_process_set_proc_root("/proc");
    }
};

TEST_F(PortTable, RefreshFromProc)
{
    // The first refresh reads the fixture's net files, and each case then asks for a port and
    // protocol.
    ASSERT_EQ(dev_get_listen_app_in_tm(), 0);
    struct Case {
        const char *name;
        uint16_t port;
        uint8_t proto;
        int rc;
        std::string program;
    } cases[] = {
        {"TCP listener, inode above 2^31, name lower-cased", 22, 6, 0, "sshd"},
        {"UDP socket", 53, 17, 0, "dnsmasq"},
        {"UDP socket of the same process", 68, 17, 0, "sshd"},
        {"TCP listener without owner", 53, 6, -1, ""},
        {"established socket is not a listener", 0xD431, 6, -1, ""},
        {"listener of a long-named program", 8080, 6, 0, std::string(255, 'w')},
        {"TCP port asked as UDP", 22, 17, -1, ""},
    };
    for (const auto &c : cases) {
        char name[300];
        // Filling name with 'x' makes the string comparison fail unless dev_process_find writes a
        // terminator.
        memset(name, 'x', sizeof(name));
        EXPECT_EQ(dev_process_find(c.port, c.proto, name, sizeof(name)), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(name), c.program) << c.name;
        }
    }
    char small[3] = {'x', 'x', 'x'};
    // A 3-byte buffer gets the first two letters and a terminator. A null buffer of size 0 only
    // reports that the port is known.
    ASSERT_EQ(dev_process_find(22, 6, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "ss");
    EXPECT_EQ(dev_process_find(22, 6, nullptr, 0), 0);
}

TEST_F(PortTable, MissingFilesEndTheRefreshAndKeepWhatIsKnown)
{
    ASSERT_EQ(dev_get_listen_app_in_tm(), 0);
    // The temporary tree holds only net/tcp. The refresh fails on the missing UDP file, yet port
    // 22, known from the fixture's refresh, still answers.
    fs::path tmp = fs::temp_directory_path() / ("vr-proc-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "net");
    fs::copy_file(fs::path(fixture_proc()) / "net/tcp", tmp / "net/tcp");
    ASSERT_EQ(dev_process_set_proc_root(tmp.c_str()), 0);
    EXPECT_EQ(dev_get_listen_app_in_tm(), -1); // no udp file
    EXPECT_EQ(dev_process_find(22, 6, nullptr, 0), 0);
    // A root with no files also fails the refresh, and UDP port 53 from the first refresh is still
    // there.
    ASSERT_EQ(dev_process_set_proc_root((tmp / "nowhere").c_str()), 0);
    EXPECT_EQ(dev_get_listen_app_in_tm(), -1);
    EXPECT_EQ(dev_process_find(53, 17, nullptr, 0), 0);
    fs::remove_all(tmp);
    // A null root and a 300-character one are both refused.
    EXPECT_EQ(dev_process_set_proc_root(nullptr), -1);
    EXPECT_EQ(dev_process_set_proc_root(std::string(300, 'a').c_str()), -1);
}

TEST_F(PortTable, TrackerThreadRefreshesAtOnceAndStops)
{
    int32_t stop = 0;
    st_nf_worker_arg arg{&stop, 0};
    std::thread tracker(dev_process_task_cb, &arg);
    // Waits up to 100 times 20 ms for the thread's first refresh to fill the table.
    for (int i = 0; i < 100 && dev_process_find(22, 6, nullptr, 0) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dev_process_find(22, 6, nullptr, 0), 0);
    // The release store lets the thread's loop see stop, and join returns once it ends.
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    tracker.join();
}

// A port first seen by the filter is looked up soon, not at the next
// periodic refresh (5 minutes); asks are rate-limited.
TEST_F(PortTable, AskedRefreshesAreDueAfterTheGap)
{
    // The gap is set to DEV_PROC_ASKED_GAP_MS first, so the cases below are timed against it.
    dev_process_set_asked_gap_ms(DEV_PROC_ASKED_GAP_MS);
    const uint64_t last = 1000000;
    ASSERT_EQ(dev_get_listen_app_in_tm(), 0);
    // Without an ask, nothing is due even 600 s after the last refresh.
    EXPECT_EQ(dev_process_refresh_due(last + 600000, last), 0) << "nothing asked";
    dev_process_ask_refresh();
    struct Case {
        uint64_t now;
        int due;
    } cases[] = {
        {last, 0},
        {last + DEV_PROC_ASKED_GAP_MS - 1, 0},
        {last + DEV_PROC_ASKED_GAP_MS, 1},
        {last - 1, 1}, // a clock that went back
    };
    // An asked refresh is due once now - last reaches the gap: last + gap - 1 is not due, last +
    // gap is, and a now below last counts as due at once.
    for (const Case &c : cases)
        EXPECT_EQ(dev_process_refresh_due(c.now, last), c.due) << static_cast<int64_t>(c.now - last);
    // This refresh answers the ask, so the same time is no longer due.
    ASSERT_EQ(dev_get_listen_app_in_tm(), 0);
    EXPECT_EQ(dev_process_refresh_due(last + DEV_PROC_ASKED_GAP_MS, last), 0) << "answered by the refresh";
}

TEST_F(PortTable, TrackerLooksAgainWhenAsked)
{
    fs::path tmp = fs::temp_directory_path() / ("vr-proc-ask-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    // A copy of the fixture lets the test append to net/tcp without touching the source tree.
    fs::copy(fixture_proc(), tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(dev_process_set_proc_root(tmp.c_str()), 0);
    // A gap of 0 makes an ask due at once.
    dev_process_set_asked_gap_ms(0);
    int32_t stop = 0;
    st_nf_worker_arg arg{&stop, 0};
    std::thread tracker(dev_process_task_cb, &arg);
    // Polls up to 500 times 20 ms for the port on TCP.
    auto found = [](uint16_t port) {
        for (int i = 0; i < 500 && dev_process_find(port, 6, nullptr, 0) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return dev_process_find(port, 6, nullptr, 0) == 0;
    };
    EXPECT_TRUE(found(22)) << "first refresh";
    // A service starts on 9090 (a socket of process 100, sshd).
    std::ofstream(tmp / "net/tcp", std::ios::app)
        << "   4: 00000000:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 0 "
           "100 0 0 10 0\n";
    // The tracker has not reread the file, so the new port stays unknown until asked.
    EXPECT_EQ(dev_process_find(9090, 6, nullptr, 0), -1);
    dev_process_ask_refresh();
    EXPECT_TRUE(found(9090)) << "the asked refresh did not come";
    char name[16] = "";
    EXPECT_EQ(dev_process_find(9090, 6, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "sshd");
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    tracker.join();
    // Puts the gap back for tests that run later in this process.
    dev_process_set_asked_gap_ms(DEV_PROC_ASKED_GAP_MS);
    fs::remove_all(tmp);
}

TEST(PortTableLifecycle, FindWithoutATable)
{
    char name[8];
    // No fixture ran, so there is no table, and both find and refresh return -1.
    EXPECT_EQ(dev_process_find(22, 6, name, sizeof(name)), -1);
    EXPECT_EQ(dev_get_listen_app_in_tm(), -1);
}

class ProgramStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loading an all-zero state clears counters left by other tests.
        static const st_pro_state_info zero[DEV_PROC_STATE_COUNT] = {};
        dev_process_load_state(zero);
    }
};

TEST_F(ProgramStats, CountsByProgramIgnoringCase)
{
    // As the expectations show, the second argument picks drop (1) or pass (0), and a non-zero
    // third value counts as with_dev. SSHD merges into the first-seen sshd, while empty and null
    // names go to slot 0, named Unknown.
    dev_process_add_state("sshd", 0, 5);
    dev_process_add_state("SSHD", 1, 0);
    dev_process_add_state("", 1, 3000);
    dev_process_add_state(nullptr, 0, 0);
    st_pro_state_info s[DEV_PROC_STATE_COUNT];
    dev_process_copy_state(s);
    EXPECT_STREQ(s[0].name, "Unknown");
    EXPECT_EQ(val(s[0].total), 2u);
    EXPECT_EQ(val(s[0].drop), 1u);
    EXPECT_EQ(val(s[0].pass), 1u);
    EXPECT_EQ(val(s[0].with_dev), 1u);
    EXPECT_STREQ(s[1].name, "sshd");
    EXPECT_EQ(val(s[1].total), 2u);
    EXPECT_EQ(val(s[1].pass), 1u);
    EXPECT_EQ(val(s[1].drop), 1u);
    EXPECT_EQ(val(s[1].with_dev), 1u);
    EXPECT_EQ(val(s[1].without_dev), 1u);
    // An empty name marks an unused slot.
    EXPECT_EQ(s[2].name[0], '\0');
    // dev_process_get_state reads the live counters, which match the copy.
    EXPECT_EQ(dev_process_get_state()[1].total, 2u);
}

TEST_F(ProgramStats, The32ndProgramIsUnknown)
{
    // Slot 0 is Unknown, so prog1 to prog31 fill slots 1 to 31 and prog32 falls into Unknown.
    // PROG7 still finds prog7 in slot 7.
    for (int i = 1; i <= 31; ++i)
        dev_process_add_state(("prog" + std::to_string(i)).c_str(), 0, 1);
    dev_process_add_state("prog32", 1, 1);
    dev_process_add_state("PROG7", 1, 1);
    std::string longname(400, 'L');
    // The 400-character name also finds no free slot, which makes Unknown's total 2, one of them a
    // drop.
    dev_process_add_state(longname.c_str(), 0, 0);
    st_pro_state_info s[DEV_PROC_STATE_COUNT];
    dev_process_copy_state(s);
    EXPECT_EQ(val(s[0].total), 2u);
    EXPECT_EQ(val(s[0].drop), 1u);
    EXPECT_STREQ(s[31].name, "prog31");
    EXPECT_EQ(val(s[7].total), 2u);
    // No record may be named prog32.
    for (const auto &r : s)
        EXPECT_NE(std::string(r.name).find("prog32"), 0u);
}

TEST_F(ProgramStats, LongNamesShareTheirCutRecord)
{
    std::string longname(400, 'L');
    // Both adds of the same 400-character name land in one record cut to 255 characters, leaving
    // slot 2 unused.
    dev_process_add_state(longname.c_str(), 0, 0);
    dev_process_add_state(longname.c_str(), 1, 0);
    st_pro_state_info s[DEV_PROC_STATE_COUNT];
    dev_process_copy_state(s);
    EXPECT_EQ(strlen(s[1].name), 255u);
    EXPECT_EQ(val(s[1].total), 2u);
    EXPECT_EQ(val(s[2].total), 0u);

    // Loaded records with unterminated names are cut to their field.
    st_pro_state_info bad[DEV_PROC_STATE_COUNT] = {};
    // The name field is filled to its end with no terminator.
    memset(bad[1].name, 'a', sizeof(bad[1].name));
    dev_process_load_state(bad);
    dev_process_copy_state(s);
    EXPECT_EQ(strlen(s[1].name), 255u);
}

} // namespace

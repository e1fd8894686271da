/*
 * Tests the restart image, a fixed-size file of server state. server_restart_write_to_disk stamps
 * the image and writes it, server_restart_read_to_mem loads it back, and server_restart_update
 * runs a locked read-edit-write cycle around a caller's edit function. Each test gets a fresh
 * temporary root and the clock pinned to k_now. The tests check the byte layout, reject files of
 * the wrong size or magic, test the bounds of the key area, and confirm that concurrent cycles
 * lose no increment.
 */
#include "dev_path.h"
#include "dev_sys.h"
#include "server_restart.h"
#include "zut.h"

#include "file_io.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using vrtest::read_file;

constexpr uint32_t k_now = 1760000000;
// SetUp installs this as the time source, so every stamp the code writes equals k_now and can be
// compared exactly.
uint32_t fixed_clock() { return k_now; }

using image_ptr = std::unique_ptr<st_srv_restart_image, decltype(&free)>;

image_ptr read_image() { return image_ptr(server_restart_read_to_mem(), &free); }

// Allocates with malloc so the same free deleter serves both helpers; server_restart_init_image
// then sets the fields.
image_ptr new_image()
{
    image_ptr im(static_cast<st_srv_restart_image *>(malloc(sizeof(st_srv_restart_image))), &free);
    server_restart_init_image(im.get());
    return im;
}

// Edit that adds one to the code period: a counter of completed cycles.
int bump(st_srv_restart_image *im, int, void *)
{
    ++im->code_period;
    return 0;
}

class RestartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-restart", &root_));
        // Creates the cross-process restart lock.
        ASSERT_TRUE(vrtest::init_sys_record());
        zut_set_time_source(fixed_clock);
    }
    void TearDown() override
    {
        zut_set_time_source(nullptr);
        dev_sys_free();
        fs::remove_all(root_);
    }
    std::string path() const { return dev_srv_get_restart_name(); }
    std::string root_;
};

TEST_F(RestartTest, WriteAndRead)
{
    EXPECT_EQ(read_image(), nullptr) << "no file";
    // An old file with a looser mode gets replaced, not rewritten in place.
    std::ofstream(path()) << "old";
    fs::permissions(path(), fs::perms(0644));

    image_ptr im = new_image();
    memcpy(im->auth_code, "Qw3rtY", 7);
    im->code_period = 300;
    im->yesterday.pass[2] = 9;
    im->port_state[100] = 7;
    im->rest[0] = 1;
    // The write also stamps write_tm in the caller's image, which is why the later memcmp with the
    // read-back copy can match.
    ASSERT_EQ(server_restart_write_to_disk(im.get()), 0);
    EXPECT_EQ(im->write_tm, k_now) << "stamped";

    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // The old 0644 mode must not carry over: only owner read and write remain.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), SRV_RESTART_SIZE);
    int entries = 0;
    for (const auto &e : fs::directory_iterator(root_ + "/key"))
        entries += e.path().filename() != "uuid";
    EXPECT_EQ(entries, 1) << "no temporary file left";

    std::string raw = read_file(path());
    uint32_t magic, tm;
    memcpy(&magic, raw.data(), 4);
    memcpy(&tm, raw.data() + 4, 4);
    EXPECT_EQ(magic, 11247u);
    EXPECT_EQ(tm, k_now);
    EXPECT_EQ(raw.substr(72, 7), std::string("Qw3rtY\0", 7));
    // 300 is 0x012C, so a little-endian 32-bit field puts 0x2C (44) at byte 80 and 0x01 at byte
    // 81.
    EXPECT_EQ(raw[80], 44) << "period 300, little-endian";
    EXPECT_EQ(raw[81], 1);
    // Offset 48 is 40 plus two 4-byte entries, so yesterday.pass is expected to start at offset 40
    // with 4-byte counters.
    EXPECT_EQ(raw[40 + 8], 9) << "yesterday's ICMP permits";
    EXPECT_EQ(raw[102488 + 100], 7);

    image_ptr back = read_image();
    ASSERT_TRUE(back);
    EXPECT_EQ(memcmp(back.get(), im.get(), sizeof(*im)), 0);
}

TEST_F(RestartTest, ImagesOfAnotherSizeOrMagicCountAsAbsent)
{
    image_ptr good = new_image();
    ASSERT_EQ(server_restart_write_to_disk(good.get()), 0);
    const std::string raw = read_file(path());
    // Each case overwrites the file with bad bytes: nothing, one byte short, one byte long, or the
    // first four bytes replaced so the magic no longer matches.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"short", raw.substr(0, raw.size() - 1)},
        {"long", raw + '\0'},
        {"wrong magic", std::string("\xEF\x2B\x00\x01", 4) + raw.substr(4)},
    };
    for (const Case &c : cases) {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(read_image(), nullptr) << c.what;
        int fresh = -1;
        // For a rejected file, update calls the edit with fresh set to 1 and a newly initialised
        // image, then writes it, so the next read succeeds.
        ASSERT_EQ(server_restart_update(
                      [](st_srv_restart_image *im, int f, void *arg) {
                          *static_cast<int *>(arg) = f;
                          EXPECT_EQ(im->magic, SRV_RESTART_MAGIC);
                          EXPECT_EQ(im->code_period, 0);
                          return 0;
                      },
                      &fresh),
                  0)
            << c.what;
        EXPECT_EQ(fresh, 1) << c.what;
        EXPECT_TRUE(read_image()) << c.what << ": replaced by a good image";
    }
    EXPECT_EQ(server_restart_parse(raw.data(), raw.size(), good.get()), 0);
    EXPECT_EQ(server_restart_parse(raw.data(), raw.size() - 1, good.get()), -1);
}

TEST_F(RestartTest, UpdateWritesOnlyWhenAsked)
{
    image_ptr im = new_image();
    im->code_period = 5;
    ASSERT_EQ(server_restart_write_to_disk(im.get()), 0);
    const std::string before = read_file(path());
    struct Case {
        int edit_result;
        int want;
    } cases[] = {{1, 0}, {-1, -1}, {7, -1}};
    for (const Case &c : cases) {
        int r = c.edit_result;
        EXPECT_EQ(server_restart_update(
                      [](st_srv_restart_image *i, int fresh, void *arg) {
                          EXPECT_EQ(fresh, 0);
                          EXPECT_EQ(i->code_period, 5);
                          i->code_period = 99; // must not reach the file
                          return *static_cast<int *>(arg);
                      },
                      &r),
                  c.want);
        EXPECT_EQ(read_file(path()), before) << c.edit_result;
    }
    EXPECT_EQ(server_restart_update(nullptr, nullptr), -1);

    // Leaving a missing file alone creates nothing.
    fs::remove(path());
    // With the file removed, an edit answering 1 still receives an image, but no file is created.
    int one = 1;
    EXPECT_EQ(server_restart_update([](st_srv_restart_image *, int, void *a) { return *static_cast<int *>(a); },
                                    &one),
              0);
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(RestartTest, KeyCipherArea)
{
    image_ptr im = new_image();
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(server_restart_get_key_cipher(im.get(), &data, &len), -1) << "nothing stored";

    std::vector<uint8_t> big(SRV_RESTART_KEY_AREA, 0xAB);
    // Exactly SRV_RESTART_KEY_AREA bytes fit; one more is refused without touching the stored
    // length or the port_state bytes that follow.
    ASSERT_EQ(server_restart_set_key_cipher(im.get(), big.data(), SRV_RESTART_KEY_AREA), 0);
    EXPECT_EQ(server_restart_set_key_cipher(im.get(), big.data(), SRV_RESTART_KEY_AREA + 1), -1);
    EXPECT_EQ(im->key_cipher_len, SRV_RESTART_KEY_AREA) << "a refused store changes nothing";
    EXPECT_EQ(im->port_state[0], 0) << "the area ends before the port block";

    // A shorter ciphertext leaves nothing of the longer one behind.
    ASSERT_EQ(server_restart_set_key_cipher(im.get(), "abcd", 4), 0);
    ASSERT_EQ(server_restart_get_key_cipher(im.get(), &data, &len), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(data, im->key_cipher);
    EXPECT_EQ(im->key_cipher[4], 0);
    EXPECT_EQ(im->key_cipher[SRV_RESTART_KEY_AREA - 1], 0);

    // A stored length larger than the area, as a damaged file could hold, makes get fail.
    im->key_cipher_len = SRV_RESTART_KEY_AREA + 1;
    EXPECT_EQ(server_restart_get_key_cipher(im.get(), &data, &len), -1) << "length from the file is bounded";
}

TEST_F(RestartTest, CyclesOfThreadsNeverInterleave)
{
    // Without the cross-process lock (a process that never created it) the
    // threads still take turns.
    dev_sys_free();
    // Four threads of 25 cycles each must leave code_period at 100; any lower value means two
    // cycles read the same old value.
    constexpr int threads = 4, cycles = 25;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([] {
            for (int i = 0; i < cycles; ++i)
                EXPECT_EQ(server_restart_update(bump, nullptr), 0);
        });
    for (auto &t : pool)
        t.join();
    image_ptr im = read_image();
    ASSERT_TRUE(im);
    EXPECT_EQ(im->code_period, threads * cycles) << "a lost update means two cycles overlapped";
}

TEST_F(RestartTest, CyclesOfProcessesNeverInterleave)
{
    constexpr int cycles = 40;
    // The first increment happens before fork, so both processes start from an existing file; two
    // times 40 cycles on top of it gives 81.
    ASSERT_EQ(server_restart_update(bump, nullptr), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        for (int i = 0; i < cycles; ++i)
            failed += server_restart_update(bump, nullptr) != 0;
        _exit(failed ? 1 : 0);
    }
    for (int i = 0; i < cycles; ++i)
        EXPECT_EQ(server_restart_update(bump, nullptr), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    image_ptr im = read_image();
    ASSERT_TRUE(im);
    EXPECT_EQ(im->code_period, 1 + 2 * cycles);
}

} // namespace

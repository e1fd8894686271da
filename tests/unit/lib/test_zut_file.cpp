/*
 * Checks zut_write_file_atomic, which replaces a file's contents and mode as one step. Each test
 * gets a fresh mkdtemp directory and writes through the fixture's write helper. Afterwards it
 * reads the target back and lists the directory, so a temporary file left beside the target fails
 * the test. The cases are rewrites of different sizes and modes, rejected arguments, a write cut
 * short by RLIMIT_FSIZE, a rename blocked by a non-empty directory, and an unwritable directory.
 * In each failing case the previous file must stay as it was.
 */
#include "zut_file.h"

#include "file_io.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

class ZutFileAtomic : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vr_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        target_ = dir_ + "/data.ini";
    }
    void TearDown() override
    {
        // UnwritableDirectory leaves the directory at 0500, so write permission is restored first
        // or remove_all could not delete the entries inside.
        chmod(dir_.c_str(), 0700);
        std::filesystem::remove_all(dir_);
    }
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(dir_))
            names.insert(e.path().filename().string());
        return names;
    }
    int write(const std::string &text, unsigned mode = 0644)
    {
        return zut_write_file_atomic(target_.c_str(), text.data(), text.size(), mode);
    }
    std::string dir_, target_;
};

TEST_F(ZutFileAtomic, ReplacesContentAndAppliesMode)
{
    struct {
        std::string text;
        unsigned mode;
    } steps[] = {
        {"first version\n", 0644},
        {std::string(100000, 'z'), 0600}, // larger than one write may take
        {"short\n", 0640},
        {"", 0600},
    };
    // Under umask 077, steps asking for 0644 or 0640 would lose their group and other bits if the
    // umask applied.
    mode_t old_umask = umask(077); // the mode is given, not filtered by umask
    for (const auto &s : steps) {
        ASSERT_EQ(write(s.text, s.mode), 0);
        EXPECT_EQ(vrtest::read_file(target_), s.text);
        struct stat st;
        ASSERT_EQ(stat(target_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, s.mode);
        EXPECT_EQ(entries(), std::set<std::string>{"data.ini"}); // no temp file left
    }
    umask(old_umask);
}

TEST_F(ZutFileAtomic, BadArguments)
{
    EXPECT_EQ(zut_write_file_atomic(nullptr, "x", 1, 0600), -1);
    EXPECT_EQ(zut_write_file_atomic(target_.c_str(), nullptr, 1, 0600), -1);
    EXPECT_EQ(zut_write_file_atomic((dir_ + "/missing/data.ini").c_str(), "x", 1, 0600), -1);
    EXPECT_TRUE(entries().empty());
}

// The file size limit makes the write itself fail half-way.
TEST_F(ZutFileAtomic, FailedWriteKeepsOldFile)
{
    ASSERT_EQ(write("old content\n"), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignored, the
    // write fails with an error instead and the function can return -1.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 4096 bytes is far below the 64 KiB written next, so the write fails part-way.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = write(std::string(64 * 1024, 'n'));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(vrtest::read_file(target_), "old content\n");
    EXPECT_EQ(entries(), std::set<std::string>{"data.ini"});
}

// The rename fails: a non-empty directory stands where the file should go.
TEST_F(ZutFileAtomic, FailedRenameLeavesNoTempFile)
{
    ASSERT_EQ(mkdir(target_.c_str(), 0755), 0);
    std::ofstream(target_ + "/keep") << "kept";
    EXPECT_EQ(write("new"), -1);
    EXPECT_EQ(vrtest::read_file(target_ + "/keep"), "kept");
    EXPECT_EQ(entries(), std::set<std::string>{"data.ini"});
}

TEST_F(ZutFileAtomic, UnwritableDirectory)
{
    ASSERT_EQ(write("old content\n"), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    if (access(dir_.c_str(), W_OK) == 0)
        GTEST_SKIP() << "directory permissions do not bind this user (root)";
    EXPECT_EQ(write("new content\n"), -1);
    EXPECT_EQ(vrtest::read_file(target_), "old content\n");
    EXPECT_EQ(entries(), std::set<std::string>{"data.ini"});
}

} // namespace

// The module loader with modules built in the test tree (tests/plug):
// refused ids, duplicates, failed initialisation, unsafe files and
// directories, dispatch by id, unloading, and the lock-out while the data
// service serves.
#include "server_plug.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Path of a module variant as the build leaves it in VR_PLUG_TEST_DIR, named mod_<variant>.so; add
// copies from here, and the symbolic link in UnsafeFilesAndDirectoriesAreSkipped points straight
// at it.
std::string built(const std::string &variant)
{
    return std::string(VR_PLUG_TEST_DIR) + "/mod_" + variant + ".so";
}

// Each test gets its own temporary module directory, so modules loaded by one test never come from
// another's files.
class Plug : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/vr-plug-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A fixed 0755 gives a directory no one else may write to; with 0757 the loader refuses
        // the whole directory.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        // Cleanup is refused while serving, so the flag is cleared first; otherwise a test stopped
        // between plug_set_serving(1) and (0) would leave its modules loaded. The cleanup's lines
        // go to captured output only to keep the test log quiet.
        plug_set_serving(0);
        ::testing::internal::CaptureStdout();
        plug_cleanup_all_modules();
        ::testing::internal::GetCapturedStdout();
        fs::remove_all(dir_);
    }
    // Copies a variant in under its own name or under as, then sets its mode; overwrite_existing
    // lets a test copy the same variant again with another mode. The chmod result is not checked.
    std::string add(const std::string &variant, const std::string &as = "", mode_t mode = 0644)
    {
        std::string dst = dir_ + "/" + (as.empty() ? "mod_" + variant + ".so" : as);
        fs::copy_file(built(variant), dst, fs::copy_options::overwrite_existing);
        chmod(dst.c_str(), mode);
        return dst;
    }
    // Loads the directory; its standard output and error.
    int load(std::string *out, std::string *err, const char *dir = nullptr)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // With no dir given, the fixture's directory is loaded.
        int rc = plug_load_all_modules(dir ? dir : dir_.c_str());
        *out = ::testing::internal::GetCapturedStdout();
        *err = ::testing::internal::GetCapturedStderr();
        return rc;
    }
    // len goes in as the buffer's 256 bytes and comes back as the answer's length, e.g. 20 for id
    // 0; on a nonzero result the answer is left empty.
    static int call(uint32_t id, const std::string &req, std::string *answer, std::string *err = nullptr)
    {
        std::vector<char> out(256);
        size_t len = out.size();
        ::testing::internal::CaptureStderr();
        int rc = plug_process_message(id, req.c_str(), req.size(), out.data(), &len);
        std::string e = ::testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        *answer = rc == 0 ? std::string(out.data(), len) : "";
        return rc;
    }

    std::string dir_;
};

// Of the seven files only echo (7), init3 (8) and nohandler (9) are loaded: ids 0 and 101 are out
// of range, echo_dup repeats id 7 after echo took it, and noexport lacks register_module.
TEST_F(Plug, LoadsGoodModulesAndRefusesBadIdsDuplicatesAndMissingExports)
{
    for (const char *v : {"echo", "echo_dup", "id0", "id101", "init3", "nohandler", "noexport"})
        add(v);
    std::string out, err;
    // Refused modules do not fail the load as a whole: the result is still 0.
    ASSERT_EQ(load(&out, &err), 0);
    EXPECT_EQ(get_loaded_module_count(), 3u) << out;
    plug_module_reg reg{};
    ASSERT_EQ(plug_get_module(7, &reg), 0);
    EXPECT_STREQ(reg.name, "echo") << "the first by name keeps the id";

    EXPECT_NE(out.find("Loading modules from: " + dir_ + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Module ID 0 from " + dir_ + "/mod_id0.so is invalid (must be 1-100)"), std::string::npos);
    EXPECT_NE(out.find("Module ID 101 from " + dir_ + "/mod_id101.so is invalid (must be 1-100)"),
              std::string::npos);
    EXPECT_NE(out.find("Module ID 7 from " + dir_ + "/mod_echo_dup.so was not registered properly"),
              std::string::npos);
    EXPECT_NE(err.find("Module " + dir_ + "/mod_noexport.so does not export register_module function\n"),
              std::string::npos)
        << err;
    // A failed initialisation is logged; the module stays loaded.
    EXPECT_NE(out.find("Module init3 (ID: 8) initialization failed with code 3"), std::string::npos) << out;
    // A null registration pointer only asks whether the id is loaded.
    EXPECT_EQ(plug_get_module(8, nullptr), 0);
    EXPECT_NE(out.find("Module echo (ID: 7) initialized successfully"), std::string::npos);

    const std::string eq(40, '='), dash(40, '-');
    // The listing: a count, a line of 40 '=', then per module its fields and a line of 40 '-'.
    EXPECT_NE(out.find("\nLoaded Modules (3):\n" + eq + "\nID: 7\nName: echo\nVersion: 2.3.4\nHandler: Yes\n"
                       "Initialized: Yes\nCleanup: Yes\n" + dash + "\nID: 8\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ID: 9\nName: nohandler\nVersion: 2.3.4\nHandler: No\n"), std::string::npos);

    // Loading again starts from an empty table (the old libraries closed).
    ASSERT_EQ(load(&out, &err), 0);
    // The count stays 3, not 6, and echo's cleanup line shows the first table was emptied before
    // the second load.
    EXPECT_EQ(get_loaded_module_count(), 3u);
    EXPECT_NE(out.find("Cleaned up module: echo (ID: 7)\n"), std::string::npos);

    ::testing::internal::CaptureStdout();
    // Modules are cleaned up in id order, 7, 8, 9, then the closing line.
    plug_cleanup_all_modules();
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_loaded_module_count(), 0u);
    EXPECT_NE(out.find("Cleaned up module: echo (ID: 7)\nCleaned up module: init3 (ID: 8)\n"
                       "Cleaned up module: nohandler (ID: 9)\nAll modules unloaded\n"),
              std::string::npos)
        << out;
}

TEST_F(Plug, DispatchByModuleId)
{
    add("echo");
    add("nohandler");
    std::string out, err, answer;
    ASSERT_EQ(load(&out, &err), 0);

    // Id 0 is answered with a fixed 20-byte text although ids outside 1-100 are otherwise refused.
    EXPECT_EQ(call(0, "anything", &answer), 0);
    EXPECT_EQ(answer, "This is test mod id.");
    EXPECT_EQ(answer.size(), 20u);
    EXPECT_EQ(call(7, "hi there", &answer), 0);
    EXPECT_EQ(answer, "echo:hi there");
    EXPECT_EQ(call(7, "fail", &answer), 7) << "the handler's own result";

    // An unloaded id and a loaded one without handler both give 4; ids past 100 give 1; each with
    // its own line on standard error.
    struct {
        uint32_t id;
        int rc;
        const char *text;
    } cases[] = {
        {5, 4, "Module ID 5 is not loaded\n"},
        {9, 4, "Module ID 9 has no handler function\n"},
        {101, 1, "Invalid module ID: 101 (must be 1-100)\n"},
        {65435, 1, "Invalid module ID: 65435 (must be 1-100)\n"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(call(c.id, "x", &answer, &err), c.rc) << c.id;
        EXPECT_EQ(err, c.text);
    }
}

TEST_F(Plug, UnsafeFilesAndDirectoriesAreSkipped)
{
    add("echo", "", 0664);          // group-writable
    add("init3", "", 0646);         // writable by others
    std::string owned = add("nohandler");
    // Handing the file to uid 65534 needs root, so the ownership check is tested only as root.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0); // someone else's
    }
    fs::create_symlink(built("echo"), dir_ + "/mod_link.so");
    std::string out, err;
    ASSERT_EQ(load(&out, &err), 0);
    EXPECT_EQ(plug_get_module(7, nullptr), -1);
    EXPECT_EQ(plug_get_module(8, nullptr), -1);
    EXPECT_NE(out.find("module " + dir_ + "/mod_echo.so skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("module " + dir_ + "/mod_init3.so skipped"), std::string::npos) << out;
    if (root) {
        EXPECT_EQ(plug_get_module(9, nullptr), -1);
        EXPECT_NE(out.find("module " + owned + " skipped"), std::string::npos) << out;
    }
    // As non-root only nohandler loads; as root it is skipped too, since it belongs to someone
    // else.
    EXPECT_EQ(get_loaded_module_count(), root ? 0u : 1u) << "symbolic links are not regular files";

    // A directory others may write to is refused whole.
    add("echo", "", 0644);
    ASSERT_EQ(chmod(dir_.c_str(), 0757), 0);
    // The refused load still leaves the table empty, though nohandler was loaded before as
    // non-root.
    EXPECT_EQ(load(&out, &err), -1);
    EXPECT_EQ(get_loaded_module_count(), 0u);
    EXPECT_NE(out.find("module directory " + dir_ + " refused"), std::string::npos) << out;
}

TEST_F(Plug, BadDirectoriesAndTheLockOutWhileServing)
{
    std::string out, err;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plug_load_all_modules(nullptr), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid directory path\n");
    EXPECT_EQ(load(&out, &err, (dir_ + "/none").c_str()), -1);
    // The message must open standard error, not merely appear in it.
    EXPECT_EQ(err.find("Failed to open module directory: No such file or directory"), 0u) << err;

    add("echo");
    ASSERT_EQ(load(&out, &err), 0);
    ASSERT_EQ(get_loaded_module_count(), 1u);
    // While the data service runs, neither loading nor unloading touches
    // the table.
    plug_set_serving(1);
    // While serving, loading fails with -1 and the one loaded module stays, as the count after the
    // refused cleanup shows.
    EXPECT_EQ(load(&out, &err), -1);
    ::testing::internal::CaptureStdout();
    plug_cleanup_all_modules();
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_loaded_module_count(), 1u);
    EXPECT_NE(out.find("refused: the data service is running"), std::string::npos) << out;
    // Loading a single file is refused the same way while serving.
    EXPECT_EQ(load_single_module(built("init3").c_str()), -1);
    plug_set_serving(0);
}

} // namespace

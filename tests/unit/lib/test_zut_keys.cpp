/*
 * Tests the loader of the installation key file. zut_keys_load parses name = value lines into a
 * zut_keys image, using the built-in values from zut_keys_defaults for names not given and for the
 * whole image when the file is refused. The fixture builds a temporary root with a 0700 key
 * directory. It resets the process-wide keys before and after each test, so zut_keys_get and
 * zut_get_register_key start from defaults. Content tests skip without root, since only a
 * root-owned file with mode 0600 is accepted. Further tests cover zut_keys_check and
 * zut_keys_ensure_mng_salt.
 */
#include "zut_keys.h"

#include "dev_path.h"
#include "zut.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Each key is 48 hex digits, that is 24 bytes, the length same_keys compares; k_key_b is upper
// case so both letter cases are parsed.
const char *k_key_a = "00112233445566778899aabbccddeeff0011223344556677";
const char *k_key_b = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA9988";

// Takes two digits at a time, so "0a1f" gives {0x0a, 0x1f}; an odd trailing digit is dropped and a
// non-hex pair makes stoul throw.
std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Only the two 24-byte keys and the two salts are compared; mng_udp and mng_salt_set are checked
// separately where they matter.
bool same_keys(const zut_keys &a, const zut_keys &b)
{
    return memcmp(a.control_key, b.control_key, 24) == 0 && memcmp(a.storage_key, b.storage_key, 24) == 0 &&
           a.protocol_salt == b.protocol_salt && a.mng_salt == b.mng_salt;
}

class ZutKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr_keys", &root_, false));
        ASSERT_EQ(chmod((root_ + "/key").c_str(), 0700), 0);
        // ZUT_KEYS_FILE_NAME is joined by adjacent-literal concatenation, so it has to expand to a
        // string literal.
        file_ = root_ + "/key/" ZUT_KEYS_FILE_NAME;
        zut_keys_reset();
        // Taken after the reset, so defaults_ holds the built-in values that every refused load
        // must leave in the output.
        zut_keys_defaults(&defaults_);
    }
    void TearDown() override
    {
        zut_keys_reset();
        vrtest::remove_install(root_);
    }
    void write(const std::string &text, mode_t mode = 0600)
    {
        // Truncating in place keeps the file's owner between cases, and chmod then sets the mode
        // exactly whatever the umask gave the stream.
        std::ofstream(file_, std::ios::trunc) << text;
        ASSERT_EQ(chmod(file_.c_str(), mode), 0);
    }
    // Ownership by root can only be produced by root.
    static bool can_own_as_root() { return geteuid() == 0; }

    std::string root_, file_;
    zut_keys defaults_;
};

TEST_F(ZutKeys, AbsentFileGivesDefaults)
{
    zut_keys k;
    // The 0xAB fill shows that the loader sets every compared field even when there is no file.
    memset(&k, 0xAB, sizeof(k));
    char err[256] = "";
    EXPECT_EQ(zut_keys_load(file_.c_str(), &k, err, sizeof(err)), 0);
    EXPECT_TRUE(same_keys(k, defaults_));
    EXPECT_TRUE(same_keys(*zut_keys_get(), defaults_));

    int len = 0;
    const uint8_t *ctl = zut_get_register_key(&len);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(memcmp(ctl, defaults_.control_key, 24), 0);
}

TEST_F(ZutKeys, GoodFileOverrides)
{
    if (!can_own_as_root())
        GTEST_SKIP() << "needs root to own the settings file";
    // Mixes # and ; comments, a blank line, spaces around names and values, and a hex salt.
    write(std::string("# installation keys\n\n") + "control_key = " + k_key_a + "\n" +
          "  storage_key=" + k_key_b + "  \n" + "; salts\n" + "protocol_salt = 0x1234ABCD\n" +
          "mng_salt = 0100\n"); // decimal: a leading zero is not octal
    zut_keys k;
    char err[256] = "";
    ASSERT_EQ(zut_keys_load(file_.c_str(), &k, err, sizeof(err)), 0) << err;
    EXPECT_EQ(std::vector<uint8_t>(k.control_key, k.control_key + 24), unhex(k_key_a));
    EXPECT_EQ(std::vector<uint8_t>(k.storage_key, k.storage_key + 24), unhex(k_key_b));
    EXPECT_EQ(k.protocol_salt, 0x1234ABCDu);
    EXPECT_EQ(k.mng_salt, 100u);

    // What every program sees through the installation root.
    EXPECT_TRUE(same_keys(*zut_keys_get(), k));
    int len = 0;
    const uint8_t *ctl = zut_get_register_key(&len);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(std::vector<uint8_t>(ctl, ctl + 24), unhex(k_key_a));
}

TEST_F(ZutKeys, PartialFileKeepsOtherDefaults)
{
    if (!can_own_as_root())
        GTEST_SKIP() << "needs root to own the settings file";
    // 4294967295 is 2^32-1, the largest 32-bit salt; one more is refused in BadContentIsRefused. A
    // null error buffer with size 0 is accepted.
    write("mng_salt = 4294967295\n");
    zut_keys k;
    ASSERT_EQ(zut_keys_load(file_.c_str(), &k, nullptr, 0), 0);
    zut_keys want = defaults_;
    want.mng_salt = 0xFFFFFFFFu;
    EXPECT_TRUE(same_keys(k, want));
}

TEST_F(ZutKeys, BadContentIsRefused)
{
    if (!can_own_as_root())
        GTEST_SKIP() << "needs root to own the settings file";
    // Several bad cases follow this good line, so a refusal must also drop values already parsed
    // from earlier lines.
    const std::string good = std::string("control_key = ") + k_key_a + "\n";
    struct {
        const char *why;
        std::string text;
    } cases[] = {
        {"short key", std::string("control_key = ") + std::string(k_key_a).substr(1) + "\n"},
        {"long key", std::string("control_key = ") + k_key_a + "00\n"},
        {"non-hex key", "storage_key = 0011223344556677889900112233445566778899001122334g\n"},
        {"unknown name", good + "contol_key = " + k_key_a + "\n"},
        {"no equals sign", good + "mng_salt 5\n"},
        {"salt too large", "protocol_salt = 4294967296\n"},
        {"negative salt", "protocol_salt = -1\n"},
        {"empty hex salt", "mng_salt = 0x\n"},
        {"signed salt", "mng_salt = +5\n"},
        {"empty value", "mng_salt =\n"},
        {"salt with text", "mng_salt = 12ab\n"},
        {"line too long", "# " + std::string(600, 'x') + "\n" + good},
    };
    for (const auto &c : cases) {
        write(c.text);
        zut_keys k;
        char err[256] = "";
        EXPECT_EQ(zut_keys_load(file_.c_str(), &k, err, sizeof(err)), -1) << c.why;
        EXPECT_NE(err[0], '\0') << c.why;
        EXPECT_TRUE(same_keys(k, defaults_)) << c.why; // nothing half-applied
    }
}

TEST_F(ZutKeys, UnsafeFileIsRefused)
{
    const std::string text = std::string("control_key = ") + k_key_a + "\n";
    struct {
        const char *why;
        mode_t mode;
        uid_t owner; // (uid_t)-1: keep
    } cases[] = {
        {"group readable", 0640, uid_t(-1)},
        {"world readable", 0604, uid_t(-1)},
        {"group writable", 0620, uid_t(-1)},
        {"owned by another user", 0600, 65534},
    };
    for (const auto &c : cases) {
        write(text, c.mode);
        if (c.owner != uid_t(-1)) {
            if (!can_own_as_root())
                continue; // every file of ours is already someone else's
            ASSERT_EQ(chown(file_.c_str(), c.owner, uid_t(-1)), 0);
        }
        zut_keys k;
        char err[256] = "";
        EXPECT_EQ(zut_keys_load(file_.c_str(), &k, err, sizeof(err)), -1) << c.why;
        // Every refusal for mode or owner names 0600 in its message.
        EXPECT_NE(strstr(err, "0600"), nullptr) << c.why << ": " << err;
        EXPECT_TRUE(same_keys(k, defaults_)) << c.why;
        // Programs go on with the built-in values, not the refused ones.
        zut_keys_reset();
        EXPECT_TRUE(same_keys(*zut_keys_get(), defaults_)) << c.why;
        unlink(file_.c_str());
    }

    // A directory in the file's place.
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
    zut_keys k;
    EXPECT_EQ(zut_keys_load(file_.c_str(), &k, nullptr, 0), -1);
}

} // namespace

// What the daemon checks before it starts: the file of the current root.
TEST_F(ZutKeys, CheckOfTheInstalledFile)
{
    char err[256] = "";
    // The check reads the same file_ that write() produces, under the root set up in SetUp; an
    // absent file passes, as it does for zut_keys_load.
    EXPECT_EQ(zut_keys_check(err, sizeof(err)), 0) << "absent file";
    write(std::string("control_key = ") + k_key_a + "\n", 0644);
    EXPECT_EQ(zut_keys_check(err, sizeof(err)), -1) << "readable by others";
    EXPECT_NE(strstr(err, ZUT_KEYS_FILE_NAME), nullptr) << err;
    if (can_own_as_root()) {
        write(std::string("control_key = ") + k_key_a + "\n");
        EXPECT_EQ(zut_keys_check(err, sizeof(err)), 0);
        // Two hex digits make a short key, so a correct owner and mode do not let bad content
        // through.
        write("control_key = 12\n");
        EXPECT_EQ(zut_keys_check(err, sizeof(err)), -1) << "bad value";
    }
}

// The management switch, and raz-init's salt: written once, other lines
// kept, a refused file left alone.
TEST_F(ZutKeys, ManagementSwitchAndSaltWriter)
{
    if (!can_own_as_root())
        GTEST_SKIP() << "the file must be root's";
    struct {
        const char *value;
        int rc;
        uint32_t on;
    } switches[] = {{"on", 0, 1}, {"off", 0, 0}, {"0", 0, 0}, {"yes", 0, 1}, {"maybe", -1, 1}};
    for (const auto &s : switches) {
        write(std::string("mng_udp = ") + s.value + "\n");
        zut_keys k;
        EXPECT_EQ(zut_keys_load(file_.c_str(), &k, nullptr, 0), s.rc) << s.value;
        EXPECT_EQ(k.mng_udp, s.on) << s.value;
    }
    EXPECT_EQ(defaults_.mng_udp, 1u);

    // With no file at all, the writer must create one with mode 0600.
    unlink(file_.c_str());
    char err[256] = "";
    ASSERT_EQ(zut_keys_ensure_mng_salt(file_.c_str(), err, sizeof(err)), 0) << err;
    struct stat st{};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    zut_keys first;
    ASSERT_EQ(zut_keys_load(file_.c_str(), &first, nullptr, 0), 0);
    EXPECT_EQ(first.mng_salt_set, 1u);
    // A second call finds mng_salt_set and must leave the salt as it was.
    ASSERT_EQ(zut_keys_ensure_mng_salt(file_.c_str(), err, sizeof(err)), 0);
    zut_keys again;
    ASSERT_EQ(zut_keys_load(file_.c_str(), &again, nullptr, 0), 0);
    EXPECT_EQ(again.mng_salt, first.mng_salt) << "a set salt stays";

    // After the salt is added, mng_udp must still read off and the control key stay, so the
    // appended line may not join the unterminated last line.
    write(std::string("control_key = ") + k_key_a + "\nmng_udp = off"); // no line end
    ASSERT_EQ(zut_keys_ensure_mng_salt(file_.c_str(), err, sizeof(err)), 0) << err;
    zut_keys k;
    ASSERT_EQ(zut_keys_load(file_.c_str(), &k, err, sizeof(err)), 0) << err;
    EXPECT_EQ(k.mng_salt_set, 1u);
    EXPECT_EQ(k.mng_udp, 0u);
    EXPECT_EQ(memcmp(k.control_key, unhex(k_key_a).data(), 24), 0);

    // A 0644 file is refused before any change, as the mode check after the call shows.
    write("mng_salt = 5\n", 0644);
    EXPECT_EQ(zut_keys_ensure_mng_salt(file_.c_str(), err, sizeof(err)), -1);
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a refused file is not touched";
}

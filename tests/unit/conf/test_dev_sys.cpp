/*
 * Unit tests for the device identity and system-information module. Covered areas are UUID and
 * key-pair files, the pass phrase and fingerprint derived from them, the collectors for memory,
 * commands, kernel release, gateways, DNS and interfaces, and the binary version and online
 * blocks. Setup and pre-install of the install path are tested too. dev_sys_init_v2 and
 * client_task_init fill one process-wide record that dev_sys_get_info returns and dev_sys_free
 * releases. Each fixture test therefore gets its own temporary root, and TearDown frees the record
 * and resets the time source so that no state reaches the next test.
 */
#include "auth_lib.h"
#include "dev_device_rec.h"
#include "dev_path.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "zut.h"

#include "file_io.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

const char k_uuid[] = "0123456789abcdef0123456789abcdef";

using vrtest::read_file;
using vrtest::write_file;

// Returns only the permission bits, or 0xFFFF when stat fails; that value is above 07777, so it
// can never equal a real mode.
unsigned mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// True only for exactly 32 lowercase hexadecimal characters; an uppercase digit or a trailing line
// break makes it false.
bool is_hex32(const std::string &s)
{
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A fresh installation root for every test.
class DevSysTest : public ::testing::Test {
protected:
    // Makes the key directory owner-only before each test so that files created under it are
    // checked in the mode the module expects.
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-devsys", &root_, false));
        chmod((root_ + "/key").c_str(), 0700);
    }
    // dev_sys_free runs even when no test step built the record; the tests at the end of
    // ClientTaskInitBuildsTheIdentity show a second free leaves the record null.
    void TearDown() override
    {
        dev_sys_free();
        zut_set_time_source(nullptr);
        fs::remove_all(root_);
    }
    std::string key_dir() const { return root_ + "/key/"; }
    std::string uuid_file() const { return root_ + "/key/uuid"; }
    std::string root_;
};

// Fixed vectors: the same UUID and label must always give the same pass phrase and fingerprint,
// and the PEM text changes the fingerprint.
TEST(DevSysIdentity, PassPhraseAndFingerprintVectors)
{
    char out[64];
    ASSERT_EQ(calc_dev_pri_pass(k_uuid, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ba3b0465131a9b7d40e291fc97a88930");

    ASSERT_EQ(calc_dev_finger("", k_uuid, "voderiv-zta", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ad3e91beba990207a47a7eb9dd5c7656");
    const char *pem = "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----\n";
    ASSERT_EQ(calc_dev_finger(pem, k_uuid, "voderiv-zta", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1eecf107c82331fbb026c381445e1946");
    ASSERT_EQ(calc_dev_finger("", "U", "label", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "de50d870c0bdebd2b2cb9b75f7e3e6e6");
    EXPECT_STREQ(DEV_SYS_DOMAIN_LABEL, "voderiv-zta");
}

// Edge limits: a UUID of 33 characters is refused, as is an output buffer of 32 bytes, which
// leaves no room for the 32 hex characters plus terminator. The label may be up to 64 characters
// and the PEM up to 1024, one more fails, and a null PEM is refused while an empty one is
// accepted.
TEST(DevSysIdentity, Limits)
{
    char out[64];
    std::string uuid33 = std::string(k_uuid) + "\n";
    EXPECT_EQ(calc_dev_pri_pass(uuid33.c_str(), out, sizeof(out)), -1);
    EXPECT_EQ(calc_dev_pri_pass(k_uuid, out, 32), -1);
    EXPECT_EQ(calc_dev_finger("", uuid33.c_str(), "d", out, sizeof(out)), -1);
    EXPECT_EQ(calc_dev_finger("", k_uuid, std::string(65, 'd').c_str(), out, sizeof(out)), -1);
    EXPECT_EQ(calc_dev_finger("", k_uuid, std::string(64, 'd').c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(calc_dev_finger(std::string(1025, 'k').c_str(), k_uuid, "d", out, sizeof(out)), -1);
    EXPECT_EQ(calc_dev_finger(std::string(1024, 'k').c_str(), k_uuid, "d", out, sizeof(out)), 0);
    EXPECT_EQ(calc_dev_finger(nullptr, k_uuid, "d", out, sizeof(out)), -1);
}

TEST_F(DevSysTest, UuidFileCases)
{
    char buf[64];
    // Missing: a new UUID, 32 hexadecimal characters, owner-only.
    ASSERT_EQ(dev_sys_create_uuid(buf, sizeof(buf)), 0);
    // The file holds the bare 32 characters with no line break, since is_hex32 would reject one.
    std::string first = read_file(uuid_file());
    EXPECT_TRUE(is_hex32(first)) << first;
    EXPECT_EQ(first, buf);
    EXPECT_EQ(mode_of(uuid_file()), 0600u);
    // Present: reused as it is.
    ASSERT_EQ(dev_sys_create_uuid(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), first);
    ASSERT_EQ(dev_sys_get_uuid(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), first);
    // The line break an editor leaves at the end is no part of the UUID:
    // the pass phrase is the one of the bare UUID.
    char pass[64], bare_pass[64];
    ASSERT_EQ(calc_dev_pri_pass(k_uuid, bare_pass, sizeof(bare_pass)), 0);
    // Both Unix and Windows line ends are stripped, so a hand-edited file keeps the same key pass
    // phrase.
    for (const char *end : {"\n", "\r\n"}) {
        write_file(uuid_file(), std::string(k_uuid) + end);
        ASSERT_EQ(dev_sys_get_uuid(buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, k_uuid);
        ASSERT_EQ(calc_dev_pri_pass(buf, pass, sizeof(pass)), 0);
        EXPECT_STREQ(pass, bare_pass);
    }
    // Only one: a blank line more is content.
    write_file(uuid_file(), std::string(k_uuid) + "\n\n");
    ASSERT_EQ(dev_sys_get_uuid(buf, sizeof(buf)), 0);
    // 32 characters plus the second line break: only the last one is removed, leaving 33.
    EXPECT_EQ(strlen(buf), 33u);
    // Empty counts as unreadable: a new UUID replaces it.
    write_file(uuid_file(), "");
    EXPECT_EQ(dev_sys_get_uuid(buf, sizeof(buf)), -1);
    ASSERT_EQ(dev_sys_create_uuid(buf, sizeof(buf)), 0);
    std::string second = read_file(uuid_file());
    EXPECT_TRUE(is_hex32(second));
    EXPECT_NE(second, first);
    // Content that does not fit the buffer is refused.
    write_file(uuid_file(), std::string(64, 'a'));
    EXPECT_EQ(dev_sys_get_uuid(buf, sizeof(buf)), -1);
    write_file(uuid_file(), std::string(63, 'a'));
    EXPECT_EQ(dev_sys_get_uuid(buf, sizeof(buf)), 0);
    write_file(uuid_file(), std::string(63, 'a') + "\n");
    EXPECT_EQ(dev_sys_get_uuid(buf, sizeof(buf)), -1) << "a full buffer may hide more content";
    // The file still holds 64 bytes here, and creation with a 63-byte buffer fails.
    EXPECT_EQ(dev_sys_create_uuid(buf, 63), -1);
    // No key directory: nothing can be written.
    fs::remove_all(root_ + "/key");
    EXPECT_EQ(dev_sys_create_uuid(buf, sizeof(buf)), -1);
}

TEST_F(DevSysTest, KeyPairCreatedReusedAndReplaced)
{
    const std::string pri = key_dir() + AUTH_PRI_KEY_FILE;
    const std::string pub = key_dir() + AUTH_PUB_KEY_FILE;
    ASSERT_EQ(dev_sys_create_keypair(key_dir().c_str(), k_uuid), 0);
    std::string pri1 = read_file(pri), pub1 = read_file(pub);
    // The private key is stored encrypted under the pass phrase derived from the UUID.
    EXPECT_NE(pri1.find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(mode_of(pri), 0600u);
    // The same UUID opens the files: they stay.
    ASSERT_EQ(dev_sys_create_keypair(key_dir().c_str(), k_uuid), 0);
    EXPECT_EQ(read_file(pri), pri1);
    EXPECT_EQ(read_file(pub), pub1);
    // Another UUID gives another pass phrase: a new pair.
    ASSERT_EQ(dev_sys_create_keypair(key_dir().c_str(), "fedcba9876543210fedcba9876543210"), 0);
    EXPECT_NE(read_file(pub), pub1);
    // A 33-character UUID and a 257-character key directory are both refused before any file is
    // touched.
    EXPECT_EQ(dev_sys_create_keypair(key_dir().c_str(), (std::string(k_uuid) + "0").c_str()), -1);
    EXPECT_EQ(dev_sys_create_keypair(std::string(257, 'd').c_str(), k_uuid), -1);
}

TEST(DevSysCollect, MemoryText)
{
    struct Case {
        double gib;
        const char *text;
    } cases[] = {
        {7.6, "8G"}, {7.4, "7G"}, {0.3, "< 0.5 G"}, {0.6, "1G"}, {1.0, "1G"}, {15.5, "16G"}, {0.0, "< 0.5 G"},
    };
    for (const auto &c : cases) {
        char out[128];
        // Converts GiB to KiB, truncating; for example 7.6 GiB becomes 7969177 KiB, which rounds
        // to the nearest whole GiB, "8G".
        auto kib = static_cast<unsigned long>(c.gib * 1024 * 1024);
        ASSERT_EQ(dev_sys_format_mem(kib, out, sizeof(out)), 0) << c.gib;
        EXPECT_STREQ(out, c.text) << c.gib;
    }
    // A 3-byte buffer holds "8G" and its terminator but not "< 0.5 G", which needs 8 bytes, so
    // only the second call fails.
    char small[3];
    EXPECT_EQ(dev_sys_format_mem(7969177, small, sizeof(small)), 0);
    EXPECT_EQ(dev_sys_format_mem(300000, small, sizeof(small)), -1);
}

// exe_cmd_ret_line returns the chosen 1-based output line. Leading spaces and the line end are
// trimmed, but a leading tab is kept. A missing line, a line that does not fit or a failing
// command gives -1 with an empty string.
TEST(DevSysCollect, CommandLine)
{
    struct Case {
        const char *cmd;
        int size, line, rc;
        const char *text;
    } cases[] = {
        {"printf '   model x:y\\r\\nsecond\\n'", 64, 1, 0, "model x:y"},
        {"printf 'first\\nsecond\\n'", 64, 2, 0, "second"},
        {"printf 'first\\n'", 64, 2, -1, ""},
        {"printf '\\tkeeps tab\\n'", 64, 1, 0, "\tkeeps tab"},
        {"printf '12345\\n'", 7, 1, 0, "12345"},
        {"printf '123456\\n'", 7, 1, -1, ""}, // with its line end it does not fit
        {"exit 3", 64, 1, -1, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        // Pre-filling with 'x' proves an empty result is really written as a terminator, not left
        // from the stack.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(exe_cmd_ret_line(c.cmd, out, c.size, c.line), c.rc) << c.cmd;
        // "12345\n" is six bytes and fits a 7-byte buffer; "123456\n" needs eight, so the size
        // counts the line end while it is read.
        EXPECT_STREQ(out, c.text) << c.cmd;
    }
}

TEST(DevSysCollect, KernelRelease)
{
    struct Case {
        const char *release;
        uint32_t major, minor, patch;
        const char *text;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0, "6"},
        {"5.10.209", 5, 10, 209, "5"},
        {"4.19", 4, 19, 0, "4"},
        // Numbers too large for 32 bits saturate, below and above 2^64 too.
        {"12345678901234567890.1.2", 0xFFFFFFFFu, 1, 2, "1234567890123456"},
        {"4294967296.4294967295.99999999999999999999999", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, "4294967296"},
        {"4294967295.0.1", 0xFFFFFFFFu, 0, 1, "4294967295"},
    };
    for (const auto &c : cases) {
        // Each case starts from a zeroed record so that fields not set by the parser read as zero.
        st_dev_sys_info rec{};
        // kernel_text keeps the digits of the first component, clipped to 16 characters in the
        // long case, while kernel_major saturates at 0xFFFFFFFF. 4294967295 is exactly the largest
        // 32-bit value and so is kept as it is.
        ASSERT_EQ(dev_sys_parse_kernel(c.release, &rec), 0);
        EXPECT_EQ(rec.kernel_minor, c.minor) << c.release;
        EXPECT_EQ(rec.kernel_patch, c.patch) << c.release;
        EXPECT_STREQ(rec.kernel_text, c.text) << c.release;
        EXPECT_EQ(rec.kernel_major, c.major) << c.release;
    }
}

TEST_F(DevSysTest, GatewaysFromRoutingTable)
{
    std::string path = root_ + "/route";
    // Routing-table text in the /proc format: addresses are hexadecimal in little-endian byte
    // order, so 0101A8C0 reads back as 0xC0A80101.
    std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                       "eth1\t00000000\t010A0A0A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n";
    write_file(path, text);
    uint32_t list[32];
    // Only rows with a non-zero gateway are taken, so the middle eth0 row is skipped and two
    // gateways remain.
    ASSERT_EQ(dev_sys_read_gateways(path.c_str(), list, 32), 2);
    EXPECT_EQ(list[0], 0xC0A80101u); // 192.168.1.1
    EXPECT_EQ(list[1], 0x0A0A0A01u); // 10.10.10.1
    EXPECT_EQ(linux_find_interface_gateway(0xC0A80142u, 0xFFFFFF00u, list, 2), 0);
    EXPECT_EQ(linux_find_interface_gateway(0x0A0A0A05u, 0xFFFF0000u, list, 2), 1);
    EXPECT_EQ(linux_find_interface_gateway(0xAC100001u, 0xFFFF0000u, list, 2), -1);
    EXPECT_EQ(linux_count_mask_len(0xFFFFFF00u), 24);
    EXPECT_EQ(linux_count_mask_len(0), 0);

    // At most 32 are kept; the header line is never taken.
    std::string many = "00000000 00000000 0101A8C0\n";
    for (int i = 0; i < 40; ++i)
        many += "eth0\t00000000\t0101A8C0\t0003\n";
    write_file(path, many);
    EXPECT_EQ(dev_sys_read_gateways(path.c_str(), list, 32), 32);
    EXPECT_EQ(dev_sys_read_gateways((root_ + "/none").c_str(), list, 32), -1);

    // The link speed is speed_hi shifted up 16 bits OR speed: 0x2710 gives 10000, and both halves
    // at 0xFFFF give 0xFFFFFFFF.
    dev_ethtool_cmd e{};
    e.speed = 0x2710;
    e.speed_hi = 0;
    EXPECT_EQ(ethtool_cmd_speed(&e), 10000u);
    e.speed = 0xFFFF;
    e.speed_hi = 0xFFFF;
    EXPECT_EQ(ethtool_cmd_speed(&e), 0xFFFFFFFFu);
}

TEST_F(DevSysTest, NameServer)
{
    std::string path = root_ + "/resolv.conf";
    // Later nameserver lines replace earlier ones. A tab works as separator, the trailing comment
    // is dropped, and the bare final line is ignored, leaving 192.168.1.53.
    write_file(path, "# generated\nnameserver 10.0.0.2\nsearch example\nnameserver\t192.168.1.53  # x\nnameserver\n");
    char dns[32];
    ASSERT_EQ(dev_sys_read_dns(path.c_str(), dns, sizeof(dns)), 0);
    EXPECT_STREQ(dns, "192.168.1.53");
    write_file(path, "search example\n");
    // A file without nameserver still succeeds, with an empty result; only a missing file gives
    // -1.
    ASSERT_EQ(dev_sys_read_dns(path.c_str(), dns, sizeof(dns)), 0);
    EXPECT_STREQ(dns, "");
    write_file(path, "nameserver " + std::string(400, '1') + "\n");
    ASSERT_EQ(dev_sys_read_dns(path.c_str(), dns, sizeof(dns)), 0);
    // A 400-digit value is clipped to 31 characters to fit the 32-byte buffer.
    EXPECT_EQ(strlen(dns), 31u);
    EXPECT_EQ(dev_sys_read_dns((root_ + "/none").c_str(), dns, sizeof(dns)), -1);
}

TEST_F(DevSysTest, InitFailsWithoutUuidOrWithLongLabel)
{
    char msg[128] = "";
    // Without a UUID file, init fails with this message and leaves no record behind.
    EXPECT_EQ(dev_sys_init_v2(DEV_SYS_DOMAIN_LABEL, nullptr, nullptr, nullptr, msg, sizeof(msg)), nullptr);
    EXPECT_STREQ(msg, "get uuid error");
    EXPECT_EQ(dev_sys_get_info(), nullptr);
    write_file(uuid_file(), k_uuid);
    // Init refuses a 64-character label even though calc_dev_finger accepts one of that length,
    // and it refuses a null label and a 64-character second argument.
    EXPECT_EQ(dev_sys_init_v2(std::string(64, 'd').c_str(), nullptr, nullptr, nullptr, msg, sizeof(msg)), nullptr);
    EXPECT_EQ(dev_sys_init_v2(nullptr, nullptr, nullptr, nullptr, msg, sizeof(msg)), nullptr);
    EXPECT_EQ(dev_sys_init_v2("d", std::string(64, 'n').c_str(), nullptr, nullptr, msg, sizeof(msg)), nullptr);
    EXPECT_EQ(dev_sys_get_info(), nullptr);
}

TEST_F(DevSysTest, ClientTaskInitBuildsTheIdentity)
{
    char uuid[64];
    ASSERT_EQ(dev_sys_create_uuid(uuid, sizeof(uuid)), 0);
    ASSERT_EQ(dev_sys_create_keypair(key_dir().c_str(), uuid), 0);
    auto image = std::make_unique<st_dev_ini_cfg>();
    // Center 3 is configured with port 0, which the record replaces with the default command port.
    ASSERT_EQ(dev_ini_parse_server_text("[server]\ncmdListenPort=41000\nregListenPort=41001\nremark=ctl\n"
                                        "[3]\nip=10.1.2.3\nport=0\nremark=east\n",
                                        image.get()),
              0);
    char msg[128] = "";
    ASSERT_EQ(client_task_init(DEV_SYS_DOMAIN_LABEL, image.get(), msg, sizeof(msg)), 0) << msg;
    st_dev_sys_info *rec = dev_sys_get_info();
    ASSERT_NE(rec, nullptr);
    // Once the record exists, a later init returns the same pointer and keeps the first label, so
    // re-initialising needs dev_sys_free first.
    EXPECT_EQ(dev_sys_init_v2("other", nullptr, nullptr, nullptr, msg, sizeof(msg)), rec);

    EXPECT_STREQ(rec->uuid, uuid);
    EXPECT_STREQ(rec->domain, DEV_SYS_DOMAIN_LABEL);
    EXPECT_EQ(std::string(rec->key_path), key_dir());
    EXPECT_EQ(std::string(rec->package_path), root_ + "/package/");
    char expect[64];
    ASSERT_EQ(calc_dev_pri_pass(uuid, expect, sizeof(expect)), 0);
    EXPECT_STREQ(rec->pri_pass, expect);
    // The fingerprint is taken before the key is loaded: label and UUID only.
    ASSERT_EQ(calc_dev_finger("", uuid, DEV_SYS_DOMAIN_LABEL, expect, sizeof(expect)), 0);
    EXPECT_STREQ(rec->finger, expect);
    std::string pub = read_file(key_dir() + AUTH_PUB_KEY_FILE);
    ASSERT_EQ(rec->pub_key_len, static_cast<int32_t>(pub.size()));
    EXPECT_EQ(std::string(rec->pub_key, static_cast<size_t>(rec->pub_key_len)), pub);

    EXPECT_EQ(rec->cmd_port, 41000);
    EXPECT_EQ(rec->reg_port, 41001);
    EXPECT_STREQ(rec->server_remark, "ctl");
    EXPECT_EQ(rec->centers.count, 1u);
    const st_dev_center_info *c = dev_cli_get_center_info(3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->port, DEV_DEFAULT_CMD_PORT);
    EXPECT_STREQ(c->addr, "10.1.2.3");
    EXPECT_STREQ(c->server_name, "east");
    // Only configured center ids are found; 2 is unset and 64 gives null too.
    EXPECT_EQ(dev_cli_get_center_info(2), nullptr);
    EXPECT_EQ(dev_cli_get_center_info(64), nullptr);

    EXPECT_STREQ(rec->os, "linux");
    EXPECT_STREQ(rec->arch, "x64");
    EXPECT_NE(rec->cpu[0], '\0');
    EXPECT_NE(rec->mem[0], '\0');
    EXPECT_NE(rec->disk[0], '\0');
    EXPECT_NE(rec->sem_device, nullptr);
    EXPECT_NE(rec->sem_rule, nullptr);

    // A replaced key pair (same UUID) keeps the fingerprint the controller
    // has stored.
    std::string finger = rec->finger;
    // The record must be freed before client_task_init can build it again from the new key files.
    dev_sys_free();
    fs::remove(key_dir() + AUTH_PUB_KEY_FILE);
    fs::remove(key_dir() + AUTH_PRI_KEY_FILE);
    ASSERT_EQ(dev_sys_create_keypair(key_dir().c_str(), uuid), 0);
    ASSERT_NE(read_file(key_dir() + AUTH_PUB_KEY_FILE), pub);
    ASSERT_EQ(client_task_init(DEV_SYS_DOMAIN_LABEL, image.get(), msg, sizeof(msg)), 0) << msg;
    rec = dev_sys_get_info();
    EXPECT_EQ(std::string(rec->finger), finger);
    EXPECT_EQ(dev_srv_get_client_buf()->clients != nullptr, true);

    dev_sys_free();
    EXPECT_EQ(dev_sys_get_info(), nullptr);
    // dev_sys_free also releases the client buffer, not just the record.
    EXPECT_EQ(dev_srv_get_client_buf()->clients, nullptr);
}

TEST_F(DevSysTest, ClientTaskInitRefusesAMismatchedKey)
{
    char uuid[64];
    ASSERT_EQ(dev_sys_create_uuid(uuid, sizeof(uuid)), 0);
    // The key pair is encrypted under another UUID's pass phrase, so the check against the stored
    // UUID fails.
    ASSERT_EQ(dev_sys_create_keypair(key_dir().c_str(), "fedcba9876543210fedcba9876543210"), 0);
    char msg[64];
    testing::internal::CaptureStdout();
    // The failure is reported on stdout, so it is captured here and searched for the message.
    EXPECT_EQ(client_task_init(DEV_SYS_DOMAIN_LABEL, nullptr, msg, sizeof(msg)), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("check dev's certificate error"), std::string::npos);
}

TEST_F(DevSysTest, VersionBlockBytes)
{
    write_file(uuid_file(), k_uuid);
    char msg[64];
    ASSERT_NE(dev_sys_init_v2(DEV_SYS_DOMAIN_LABEL, nullptr, nullptr, nullptr, msg, sizeof(msg)), nullptr);
    st_dev_version_info v;
    // Filling with 0xAA shows that the unused bytes of the text fields are zeroed by the call, not
    // left over.
    memset(&v, 0xAA, sizeof(v));
    ASSERT_EQ(dev_get_version_info(&v), 0);
    unsigned char b[52];
    // Fixed layout of the first 52 bytes: 16 bytes of OS text, 16 of arch text, two single bytes,
    // the 32-bit build at offset 34, a word size byte, a zero byte, then kernel major and minor as
    // little-endian 32-bit values at 40 and 44.
    memcpy(b, &v, sizeof(b));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 16), std::string("linux\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 16), 16), std::string("x64\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(b[32], 1);
    EXPECT_EQ(b[33], 0);
    // 20260907 = 0x0135282B, little-endian at an unaligned offset.
    EXPECT_EQ(b[34], 0x2B);
    EXPECT_EQ(b[35], 0x28);
    EXPECT_EQ(b[36], 0x35);
    EXPECT_EQ(b[37], 0x01);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // 64 for x86_64, 32 for i686 and 0 for any other machine.
    EXPECT_EQ(b[38], strcmp(u.machine, "x86_64") == 0 ? 64 : strcmp(u.machine, "i686") == 0 ? 32 : 0);
    EXPECT_EQ(b[39], 0);
    unsigned maj = 0, min = 0;
    sscanf(u.release, "%u.%u", &maj, &min);
    EXPECT_EQ(b[40] | b[41] << 8 | b[42] << 16 | b[43] << 24, static_cast<int>(maj));
    EXPECT_EQ(b[44] | b[45] << 8 | b[46] << 16 | b[47] << 24, static_cast<int>(min));

    st_dev_version_info parsed;
    // The parser needs all 52 bytes; one short is refused.
    EXPECT_EQ(dev_version_info_parse(b, 51, &parsed), -1);
    ASSERT_EQ(dev_version_info_parse(b, 52, &parsed), 0);
    uint32_t build = parsed.build; // packed field: read by value
    EXPECT_EQ(build, 20260907u);
    dev_sys_free();
    // The version block comes from the record, so it cannot be built once the record is freed.
    EXPECT_EQ(dev_get_version_info(&v), -1);
}

TEST_F(DevSysTest, OnlineBlockAndFirewallTime)
{
    write_file(uuid_file(), k_uuid);
    char msg[64];
    // The firewall start time stays 0 through init and is only set by dev_set_firewall_start_tm,
    // which reads the injected time source.
    EXPECT_EQ(dev_get_firewall_start_tm(), 0u);
    ASSERT_NE(dev_sys_init_v2(DEV_SYS_DOMAIN_LABEL, nullptr, nullptr, nullptr, msg, sizeof(msg)), nullptr);
    EXPECT_EQ(dev_get_firewall_start_tm(), 0u);
    zut_set_time_source([]() -> uint32_t { return 1700000000u; });
    dev_set_firewall_start_tm();
    EXPECT_EQ(dev_get_firewall_start_tm(), 1700000000u);

    auto block = std::make_unique<st_dev_online_info>();
    // Pre-filling with 0x5A shows which bytes the call writes; the header keeps the pattern.
    memset(block.get(), 0x5A, sizeof(*block));
    ASSERT_EQ(dev_get_online_info(block.get()), 0);
    EXPECT_EQ(block->head[0], 0x5A); // left to the caller
    EXPECT_LE(block->ip_count, 32u);
    for (uint32_t i = 0; i < block->ip_count; ++i) {
        EXPECT_NE(block->ips[i], 0u);
        EXPECT_NE(block->ips[i] >> 24, 127u); // loopback is internal
    }
    ASSERT_LE(block->if_count, 32);
    for (int i = 0; i < block->if_count; ++i) {
        const st_dev_if_info &f = block->ifs[i];
        EXPECT_STRNE(f.name, "lo");
        EXPECT_STREQ(f.remark, "--");
        EXPECT_NE(strchr(f.addr, '/'), nullptr);
        EXPECT_EQ(strlen(f.mac), 17u);
    }
    // Unused interface slots are cleared, so a reader can stop at the first empty name.
    for (int i = block->if_count; i < 32; ++i)
        EXPECT_EQ(block->ifs[i].name[0], '\0');

    st_dev_online_info parsed;
    EXPECT_EQ(dev_online_info_parse(block.get(), sizeof(*block) - 1, &parsed), -1);
    // Corrupt counts and an unterminated name: the parser clamps both counts to 32 and terminates
    // the 64-byte name after 63 characters.
    block->if_count = 500;
    block->ip_count = 0xFFFFFFFFu;
    memset(block->ifs[0].name, 'x', sizeof(block->ifs[0].name));
    ASSERT_EQ(dev_online_info_parse(block.get(), sizeof(*block), &parsed), 0);
    EXPECT_EQ(parsed.if_count, 32);
    EXPECT_EQ(parsed.ip_count, 32u);
    EXPECT_EQ(strlen(parsed.ifs[0].name), 63u);
}

// In a private network and mount namespace (root only): 40 interfaces
// besides lo give 32 records; gateway, state and type texts; a host
// without a resolver file reports no interfaces.
TEST(DevSysNet, InterfacesOfAPrivateNetwork)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string root;
    ASSERT_TRUE(vrtest::make_temp_root("vr-devnet", &root));
    // The test runs in a child so that the new namespaces and the /etc mount never touch the test
    // process or the host.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Making every mount private keeps the later tmpfs over /etc inside this namespace; exit
        // code 77 tells the parent to skip.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        std::string cmds;
        // 20 veth pairs give 40 interfaces besides lo; the a-side has /24 addresses and the b-side
        // /16.
        for (int i = 0; i < 20; ++i) {
            char c[256];
            snprintf(c, sizeof(c),
                     "ip link add a%d type veth peer name b%d && ip addr add 10.%d.0.1/24 dev a%d && "
                     "ip addr add 10.%d.1.1/16 dev b%d && ",
                     i, i, i, i, i, i);
            cmds += c;
        }
        // Only a0 and b0 are brought up, and the default route goes through a0, so a0 has a
        // gateway and a1 has none and is down.
        cmds += "ip link set a0 up && ip link set b0 up && ip route add default via 10.0.0.254 dev a0";
        if (system(cmds.c_str()) != 0)
            _exit(77);
        // Past the gateway cache's lifetime: the routing table of this
        // network is read.
        zut_set_time_source([]() -> uint32_t { return static_cast<uint32_t>(time(nullptr)) + 100000; });
        char msg[64];
        st_dev_sys_info *rec = dev_sys_init_v2(DEV_SYS_DOMAIN_LABEL, nullptr, nullptr, nullptr, msg, sizeof(msg));
        if (!rec)
            _exit(2);
        int bad = 0;
        auto check = [&](bool ok, const char *what) {
            if (!ok) {
                printf("failed: %s\n", what);
                ++bad;
            }
        };
        // 40 interfaces but only 32 records: the list is capped and every slot is filled.
        check(rec->if_count == 32, "32 records of 40 interfaces");
        bool seen_a0 = false, seen_a1 = false;
        for (int i = 0; i < 32; ++i) {
            const st_dev_if_info &f = rec->ifs[i];
            check(f.name[0] != '\0' && strcmp(f.name, "lo") != 0, "slot filled, never lo");
            check(strcmp(f.type, "以太网接口") == 0, "type text");
            check(strcmp(f.speed, "-/-") == 0 || strstr(f.speed, "(Mbps)") != nullptr, "speed text");
            if (strcmp(f.name, "a0") == 0) {
                seen_a0 = true;
                check(strcmp(f.addr, "10.0.0.1/24") == 0, "a0 address");
                check(strcmp(f.gateway, "10.0.0.254") == 0, "a0 gateway");
                check(strcmp(f.state, "启用") == 0, "a0 up");
            } else if (strcmp(f.name, "a1") == 0) {
                seen_a1 = true;
                check(strcmp(f.gateway, "-") == 0, "no gateway");
                check(strcmp(f.state, "禁用") == 0, "a1 down");
                check(strcmp(f.addr, "10.1.0.1/24") == 0, "a1 address");
            }
        }
        check(rec->ifs[31].name[0] != '\0', "last slot");
        check(seen_a0 && seen_a1, "a0 and a1 reported");
        // The tmpfs hides the resolver file, and then get_net_info reports no interfaces at all;
        // if the mount fails this check is skipped.
        if (mount("tmpfs", "/etc", "tmpfs", 0, nullptr) == 0) {
            get_net_info(rec);
            check(rec->if_count == 0, "no resolver file, no records");
        }
        dev_sys_free();
        // _exit does not flush stdio, so the failure lines are flushed first to reach the parent's
        // output.
        fflush(stdout);
        _exit(bad ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    vrtest::remove_install(root);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private network namespace with veth interfaces here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs fn with stdout captured and returns what it printed, passing fn's result out through rc.
std::string captured_log(const std::function<int()> &fn, int *rc)
{
    testing::internal::CaptureStdout();
    *rc = fn();
    return testing::internal::GetCapturedStdout();
}

TEST_F(DevSysTest, SetPathMessages)
{
    fs::create_directory(root_ + "/exists");
    struct Case {
        std::string path;
        const char *message;
    } cases[] = {
        {"ab", "安装路径太长，不符合要求"},
        {"/" + std::string(224, 'p'), "安装路径太长，不符合要求"},
        {root_ + "/exists", "安装目录已经存在"},
        {root_ + "/exists/", "安装目录已经存在"},
        {"no-slash-here", "安装路径选择错误"},
        {root_ + "/missing/new", "安装目录的父目录不存在"},
    };
    for (const auto &c : cases) {
        int rc = 0;
        std::string out = captured_log([&] { return dev_sys_set_path(c.path.c_str()); }, &rc);
        EXPECT_EQ(rc, -1) << c.path;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.path << ": " << out;
    }
    EXPECT_EQ(dev_sys_set_path(nullptr), -1);

    std::string fresh = root_ + "/fresh";
    int rc = 0;
    // On success the package and key directories are created below the path, the key one
    // owner-only, while the ini path still points at the fixture root.
    captured_log([&] { return dev_sys_set_path((fresh + "/").c_str()); }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(fs::is_directory(fresh + "/package"));
    EXPECT_EQ(mode_of(fresh + "/key"), 0700u);
    EXPECT_STREQ(dev_sys_get_ini_path(), root_.c_str()); // the root is not changed
}

TEST_F(DevSysTest, PreInstallOnExistingRootAndAsNonRoot)
{
    int rc = -1;
    // An existing root is accepted as already prepared, and no server file is written into it.
    std::string out = captured_log([&] { return zuz_pre_install_path(root_.c_str()); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("Have inited over."), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ + "/center/om_server.ini"));

    // As another user: refused, nothing created. A root test run drops
    // its effective user in a child for this.
    std::string fresh = root_ + "/fresh";
    std::string log = root_ + "/child.out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Captured stdout does not carry across fork, so the child writes its log to a file that
        // the parent reads.
        if (!freopen(log.c_str(), "w", stdout))
            _exit(3);
        // A root run drops its effective user so that the privilege check is really tested.
        if (geteuid() == 0 && seteuid(65534) != 0)
            _exit(2);
        int r = zuz_pre_install_path(fresh.c_str());
        fflush(stdout);
        // The exit code carries the result: 0 means the call refused as expected.
        _exit(r == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(read_file(log).find("Must run with root privileges."), std::string::npos);
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(DevSysTest, PreInstallPreparesAFreshRootAndKeepsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string fresh = root_ + "/fresh";
    int rc = -1;
    std::string out = captured_log([&] { return zuz_pre_install_path(fresh.c_str()); }, &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(mode_of(fresh + "/key"), 0700u);
    // umask can only be read by setting it, so the old mask is put straight back.
    mode_t mask = umask(0);
    umask(mask);
    for (const char *d : {"package", "device", "center", "rule"})
        EXPECT_EQ(mode_of(fresh + "/" + d), 0755u & ~mask) << d;
    std::string uuid = read_file(fresh + "/key/uuid");
    EXPECT_TRUE(is_hex32(uuid));
    EXPECT_EQ(mode_of(fresh + "/key/uuid"), 0600u);
    EXPECT_EQ(mode_of(fresh + "/key/" AUTH_PRI_KEY_FILE), 0600u);
    char pass[64];
    ASSERT_EQ(calc_dev_pri_pass(uuid.c_str(), pass, sizeof(pass)), 0);
    // The new key opens with the pass phrase derived from the new UUID.
    EXPECT_EQ(auth_check_key((fresh + "/key/").c_str(), pass), 1);
    EXPECT_EQ(dev_ini_test_read_v2(), 0);

    // Run again with a configured center: nothing is rewritten.
    const std::string server = fresh + "/center/om_server.ini";
    // Adding a configured center marks the server file as in use, so the next run must not rewrite
    // it.
    write_file(server, read_file(server) + "[1]\nip=10.0.0.1\ndom=\nport=40000\nremark=east\n\n");
    fs::remove(fresh + "/rule/om_rules.ini");
    auto stamp = [](const std::string &p) { return fs::last_write_time(p); };
    auto server_time = stamp(server);
    auto pub_before = read_file(fresh + "/key/" AUTH_PUB_KEY_FILE);
    // dev_sys_pre_install without arguments works on the root that zuz_pre_install_path set above.
    // It recreates the missing rules file but keeps the server file, the UUID and the key.
    captured_log([] { return dev_sys_pre_install(); }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(stamp(server), server_time);
    EXPECT_NE(read_file(server).find("[1]\nip=10.0.0.1"), std::string::npos);
    EXPECT_TRUE(fs::exists(fresh + "/rule/om_rules.ini"));
    EXPECT_EQ(read_file(fresh + "/key/uuid"), uuid);
    EXPECT_EQ(read_file(fresh + "/key/" AUTH_PUB_KEY_FILE), pub_before);

    // A file in the way of a directory.
    fs::remove_all(fresh + "/package");
    // A plain file where the package directory should be makes directory creation fail, and the
    // path appears in the message.
    write_file(fresh + "/package", "");
    out = captured_log([] { return dev_sys_pre_install(); }, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("create dir failed. (" + fresh + "/package)"), std::string::npos) << out;
}

TEST_F(DevSysTest, PreInstallRefusesALongRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // A 230-character component makes the root too long; it is refused before anything is created.
    std::string longroot = root_ + "/" + std::string(230, 'r');
    int rc = 0;
    std::string out = captured_log([&] { return zuz_pre_install_path(longroot.c_str()); }, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(fs::exists(longroot));
}

} // namespace

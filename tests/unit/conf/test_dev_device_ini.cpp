#include "device_fixture.h"

#include "dev_device_ini.h"
#include "device_ops.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace devtest;

namespace {

// A public key on the P-256 curve: loads, but is no SM2 key.
const char k_p256_pem[] = "-----BEGIN PUBLIC KEY-----\n"
                          "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEln6xGpfrxGM9egvSA1CFdcT5Es0T\n"
                          "O0ftAAN1GfG81Eg6x4oQpy9agkqtgQT0bnL23Ik0IVtwTFZI9hlu000Fhg==\n"
                          "-----END PUBLIC KEY-----\n";

const std::string k_pem = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoEcz1UBgi0DQgAE\nAAAA\n-----END PUBLIC KEY-----\n";

std::string list_text(Image &img)
{
    size_t len = 0;
    char *t = dev_srv_client_list_to_text(&img.list, &len);
    if (!t)
        return "<refused>";
    std::string s(t, len);
    free(t);
    return s;
}

std::string key_text(const st_srv_client_rec &r)
{
    size_t len = 0;
    char *t = dev_srv_key_file_to_text(&r, &len);
    if (!t)
        return "<refused>";
    std::string s(t, len);
    free(t);
    return s;
}

int parse(const std::string &text, Image &img)
{
    testing::internal::CaptureStdout();
    int rc = dev_srv_parse_client_text(text.c_str(), &img.list);
    testing::internal::GetCapturedStdout();
    return rc;
}

} // namespace

TEST(DeviceText, ListAndKeyFileBytes)
{
    Image img;
    img.set(1, finger(1), k_pem, "pc@3", "AbC1");
    img.set(2, finger(2), k_pem, "off", "Zz99", DEV_CLIENT_DISABLED).group = 7;
    img.set(5, "", "", "", "Wait5Wait5", DEV_CLIENT_WAITING).group = 128;
    // The group is always written, so the name is never read for it again.
    EXPECT_EQ(list_text(img), "[dev-1]\n;设备编号\nid=1\nuid=AbC1\n;设备名字\nname=pc@3\ngroup=0\n\n"
                              "[dev-2]\n;设备编号\nid=2\nuid=Zz99\n;设备名字\nname=off\nstat=1\ngroup=7\n\n"
                              "[dev-5]\n;设备编号\nid=5\nuid=Wait5Wait5\n;设备名字\nname=\nstat=2\ngroup=128\n\n");
    EXPECT_EQ(key_text(img[1]), ";白名单设备配置文件，需要谨慎手工修改\n[basic]\nfinger=" + finger(1) +
                                    "\nkey=-----BEGIN PUBLIC KEY-----\n MFkwEwYHKoZIzj0CAQYIKoEcz1UBgi0DQgAE\n AAAA\n"
                                    " -----END PUBLIC KEY-----\n ");

    // What the writer produces reads back to the same records.
    Image back;
    ASSERT_EQ(parse(list_text(img), back), 0);
    EXPECT_EQ(back.list.count, 3);
    for (int id : {1, 2, 5}) {
        EXPECT_STREQ(back[id].section, img[id].section);
        EXPECT_EQ(back[id].dev_id, static_cast<uint32_t>(id));
        EXPECT_EQ(back[id].slot_id, static_cast<uint32_t>(id));
        EXPECT_STREQ(back[id].name, img[id].name);
        EXPECT_STREQ(back[id].uid, img[id].uid);
        EXPECT_EQ(back[id].state, img[id].state);
        EXPECT_EQ(back[id].group, img[id].group);
        EXPECT_EQ(back[id].used, static_cast<uint32_t>(DEV_CLIENT_USED));
    }
    st_srv_client_rec key{};
    ASSERT_EQ(dev_srv_parse_key_text(key_text(img[1]).c_str(), &key), 0);
    EXPECT_EQ(std::string(key.pub_key), k_pem);
    EXPECT_EQ(key.key_len, k_pem.size());
    EXPECT_EQ(std::string(key.finger, 32), finger(1));
}

TEST(DeviceText, InsertSpaceAfterNewline)
{
    struct Case {
        std::string in;
        int out_size;
        int rc;
        std::string out;
    } cases[] = {
        {"a\nb\n", 64, 6, "a\n b\n "},
        {"no newline", 64, 10, "no newline"},
        {"", 8, 0, ""},
        {"ab\n", 4, -1, ""},                      // "ab\n " needs 5 bytes with its terminator
        {"ab\n", 5, 4, "ab\n "},
        {std::string(512, '\n'), 2048, -1, ""},   // beyond 1023 characters
        {std::string(511, '\n') + "x", 2048, 1023, ""},
    };
    for (const auto &c : cases) {
        std::vector<char> out(static_cast<size_t>(c.out_size), 'Z');
        int rc = insert_space_after_newline(c.in.c_str(), out.data(), c.out_size);
        EXPECT_EQ(rc, c.rc) << c.in.size();
        if (rc >= 0 && !c.out.empty()) {
            EXPECT_EQ(std::string(out.data()), c.out);
        }
    }
}

// Reader: the text, the failing line (0 = read), and a check of the image.
TEST(DeviceText, ListReaderCases)
{
    struct Case {
        std::string text;
        int line;
        std::function<void(Image &)> check;
    } cases[] = {
        {"[dev-1]\nid=1\nuid=AbC1\nname=pc\n", 0,
         [](Image &i) {
             EXPECT_EQ(i.list.count, 1);
             EXPECT_STREQ(i[1].uid, "AbC1");
             EXPECT_STREQ(i[1].name, "pc");
         }},
        {"[DEV-7]\nID=7\nUID=abcdefgh\nName=x\nStat=1\nother=ignored\n", 0,
         [](Image &i) {
             EXPECT_STREQ(i[7].section, "DEV-7");
             EXPECT_STREQ(i[7].uid, "abcd");
             EXPECT_EQ(i[7].state, 1u);
         }},
        // A code of ten characters is kept whole; other lengths as before.
        {"[dev-7]\nid=7\nuid=Pc29qzRwSg\n", 0, [](Image &i) { EXPECT_STREQ(i[7].uid, "Pc29qzRwSg"); }},
        {"[dev-7]\nid=7\nuid=Pc29qzRwSgX\n", 0, [](Image &i) { EXPECT_STREQ(i[7].uid, "Pc29"); }},
        // Groups: the key wins over the name; without it the name's "@N"
        // gives it once (a name earlier builds refused gives none).
        {"[dev-1]\nid=1\nname=pc@12\n", 0, [](Image &i) { EXPECT_EQ(i[1].group, 12u); }},
        {"[dev-1]\nid=1\nname=pc@7\ngroup=0\n", 0, [](Image &i) { EXPECT_EQ(i[1].group, 0u); }},
        {"[dev-1]\nname=pc@7\ngroup=3\nid=1\n", 0, [](Image &i) { EXPECT_EQ(i[1].group, 3u); }},
        {"[dev-1]\nid=1\nname=pc@129\n", 0, [](Image &i) { EXPECT_EQ(i[1].group, 0u); }},
        {"[dev-1]\nid=1\ngroup=129\n", 3, nullptr},
        {"[dev-1]\nid=1\ngroup=-1\n", 3, nullptr},
        {"\xEF\xBB\xBF[dev-2]\nid=2\n", 0, [](Image &i) { EXPECT_EQ(i[2].used, 1u); }},
        {"[dev-1]\nid=1\nname=" + std::string(70, 'n') + "\n", 0,
         [](Image &i) { EXPECT_EQ(strlen(i[1].name), 63u); }},
        // A name cut at 63 bytes never splits a character.
        {"[dev-1]\nid=1\nname=" + std::string(62, 'n') + "名\n", 0,
         [](Image &i) { EXPECT_EQ(strlen(i[1].name), 62u); }},
        {"[dev-1]\nid=1\nstat=3\n", 3, nullptr},
        {"[dev-1]\nid=1\nstat=-1\n", 3, nullptr},
        {"[dev-1]\nid=1\nstat=x\n", 3, nullptr},
        {"[dev-1]\nid=0\n", 2, nullptr},
        {"[dev-1]\nid=3000\n", 2, nullptr},
        {"[dev-1]\nid=1a\n", 2, nullptr},
        {"[dev-1]\nid=\n", 2, nullptr},
        {"[dev-1]\nid=99999999999999999999\n", 2, nullptr},
        {"id=1\n", 1, nullptr},
        {"[" + std::string(32, 's') + "]\nid=1\n", 2, nullptr},
        {"[" + std::string(31, 's') + "]\nid=1\n", 0, [](Image &i) { EXPECT_EQ(strlen(i[1].section), 31u); }},
        // A second section of the same name, or a second device on one id,
        // would overwrite the first device.
        {"[dev-1]\nid=1\n\n[Dev-1]\nid=2\n", 5, nullptr},
        {"[dev-1]\nid=1\n[dev-2]\nname=x\nid=1\n", 5, nullptr},
        // Keys of a section without id reach no device.
        {"[ghost]\nname=ghost\nuid=GGGG\nstat=1\n[dev-2]\nid=2\n", 0,
         [](Image &i) {
             EXPECT_EQ(i.list.count, 1);
             EXPECT_STREQ(i[2].name, "");
             EXPECT_STREQ(i[2].uid, "");
             EXPECT_EQ(i[2].state, 0u);
             EXPECT_STREQ(i[2].section, "dev-2");
         }},
        // Keys before the id travel with the section to its slot.
        {"[dev-9]\nname=early\nid=9\n", 0, [](Image &i) { EXPECT_STREQ(i[9].name, "early"); }},
        {"[dev-1]\nid=1\nfinger=" + finger(1) + "\n", 0,
         [](Image &i) { EXPECT_EQ(std::string(i[1].finger, 32), finger(1)); }},
        {"[dev-1]\nid=1\nfinger=" + finger(1).substr(0, 31) + "\n", 3, nullptr},
        {"[dev-1]\nid=1\nfinger=" + finger(1) + "0\n", 3, nullptr},
        {"[dev-1]\nid=1\nfinger=" + std::string(32, 'g') + "\n", 3, nullptr},
        {"[dev-1]\nid=1\nkey=" + std::string(510, 'k') + "\n", 0,
         [](Image &i) { EXPECT_EQ(i[1].key_len, 511u); }},
        {"[dev-1]\nid=1\nkey=" + std::string(511, 'k') + "\n", 3, nullptr},
        // Twin headers next to each other are two sections, not one.
        {"[dev-1]\nid=1\n[dev-1]\nid=1\n", 4, nullptr},
        {"[dev-1]\nid=1\nname=a\n[dev-1]\nname=b\n", 5, nullptr},
        {"[dev-1]\nid=1\n;c\n\n[dev-1]\nid=2\n", 6, nullptr},
        // A blank left at the end by the cut to 63 bytes goes, as the next
        // read would drop it.
        {"[dev-1]\nid=1\nname=" + std::string(62, 'n') + " x\n", 0,
         [](Image &i) { EXPECT_EQ(std::string(i[1].name), std::string(62, 'n')); }},
        // Values the writer could not write back are refused on reading:
        // a continuation line carries a comment into the value.
        {"[dev-1]\nid=1\nname=pc\n x ;y\n", 4, nullptr},
        {"[dev-1]\nid=1\nname=a\tb\n", 3, nullptr},
        {"[dev-1]\nid=1\nuid=a\x01\n", 3, nullptr},
        {"[dev\x7f]\nid=1\n", 2, nullptr},
    };
    for (const auto &c : cases) {
        Image img;
        EXPECT_EQ(parse(c.text, img), c.line) << c.text;
        if (c.line == 0 && c.check)
            c.check(img);
    }
}

TEST(DeviceText, KeyReaderCases)
{
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"[basic]\nfinger=" + finger(3) + "\nkey=a\n b\n", 0},
        {";c\n[basic]\nfinger=" + finger(3) + "\n", 0},
        {"[Basic]\nfinger=" + finger(3) + "\n", 2},
        {"[basic]\nfinger=" + finger(3) + "\nname=x\n", 3},
        {"[basic]\nfinger=xyz\n", 2},
        {"[basic]\nkey=" + std::string(600, 'k') + "\n", 2},
        {"[basic]\nkey=;a\n", 2},
        {"[basic]\nkey=a\x01\n", 2},
        {"[basic]\nkey=\xC3\xA9\n", 2},
        {"[basic]\nkey=\n", 0},
        {"finger=" + finger(3) + "\n", 1},
    };
    for (const auto &c : cases) {
        st_srv_client_rec r{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(dev_srv_parse_key_text(c.text.c_str(), &r), c.line) << c.text;
        testing::internal::GetCapturedStdout();
    }
    st_srv_client_rec r{};
    ASSERT_EQ(dev_srv_parse_key_text(("[basic]\nfinger=" + finger(3) + "\nkey=a\n b\n").c_str(), &r), 0);
    EXPECT_STREQ(r.pub_key, "a\nb\n");
    EXPECT_EQ(r.key_len, 4u);
}

// Every value that could add keys or sections, or that would not read back,
// is refused by the writer.
TEST(DeviceText, WriterRefusals)
{
    struct Case {
        const char *what;
        std::function<void(st_srv_client_rec &)> spoil;
        bool list_refused;
    } cases[] = {
        {"name with a stat line", [](st_srv_client_rec &r) { strcpy(r.name, "x\nstat=5"); }, true},
        {"name with a section", [](st_srv_client_rec &r) { strcpy(r.name, "x\n[dev-3]"); }, true},
        {"name with DEL", [](st_srv_client_rec &r) { strcpy(r.name, "x\x7f"); }, true},
        {"uid with a line end", [](st_srv_client_rec &r) { strcpy(r.uid, "a\nb"); }, true},
        {"section with a bracket", [](st_srv_client_rec &r) { strcpy(r.section, "a]b"); }, true},
        {"section with a line end", [](st_srv_client_rec &r) { strcpy(r.section, "a\nb"); }, true},
        {"empty section", [](st_srv_client_rec &r) { r.section[0] = '\0'; }, true},
        {"state 3", [](st_srv_client_rec &r) { r.state = 3; }, true},
        {"id of another slot", [](st_srv_client_rec &r) { r.dev_id = 4; }, true},
        {"fingerprint not hexadecimal", [](st_srv_client_rec &r) { r.finger[5] = 'x'; }, false},
        {"fingerprint short", [](st_srv_client_rec &r) { r.finger[31] = '\0'; }, false},
        {"key with a carriage return", [](st_srv_client_rec &r) { r.pub_key[3] = '\r'; }, false},
        {"key without terminator", [](st_srv_client_rec &r) { memset(r.pub_key, 'k', sizeof(r.pub_key)); }, false},
        // Key lines that would not read back unchanged.
        {"key with an empty line", [](st_srv_client_rec &r) { strcpy(r.pub_key, "a\n\nb\n"); }, false},
        {"key line read as a comment", [](st_srv_client_rec &r) { strcpy(r.pub_key, "a\n;b\n"); }, false},
        {"key line with an inline comment", [](st_srv_client_rec &r) { strcpy(r.pub_key, "a ;b\n"); }, false},
        {"key line with a trailing blank", [](st_srv_client_rec &r) { strcpy(r.pub_key, "a \n"); }, false},
        {"key not ASCII", [](st_srv_client_rec &r) { strcpy(r.pub_key, "\xC3\xA9\n"); }, false},
        // The reader ends the last key line with '\n': without it the key
        // would read back longer than written.
        {"key without its last line end", [](st_srv_client_rec &r) { r.pub_key[strlen(r.pub_key) - 1] = '\0'; },
         false},
        // Values the reader would change: a comment, blanks at either end.
        {"name with an inline comment", [](st_srv_client_rec &r) { strcpy(r.name, "pc ;x@5"); }, true},
        {"name with a leading blank", [](st_srv_client_rec &r) { strcpy(r.name, " pc"); }, true},
        {"name with a trailing blank", [](st_srv_client_rec &r) { strcpy(r.name, "pc "); }, true},
        {"uid with an inline comment", [](st_srv_client_rec &r) { strcpy(r.uid, "\x96 ;"); }, true},
        {"section with an inline comment", [](st_srv_client_rec &r) { strcpy(r.section, "d ;1"); }, true},
    };
    for (const auto &c : cases) {
        Image img;
        c.spoil(img.set(1, finger(1), k_pem, "pc"));
        if (c.list_refused) {
            EXPECT_EQ(list_text(img), "<refused>") << c.what;
        } else {
            EXPECT_NE(list_text(img), "<refused>") << c.what;
            EXPECT_EQ(key_text(img[1]), "<refused>") << c.what;
        }
    }
}

// ------------------------------------------------------------ files

class DeviceFiles : public DeviceTree {
protected:
    int add(std::string *msg, const std::string *fp, const std::string *key, const char *name, const char *code,
            st_srv_client_rec *out = nullptr)
    {
        char buf[256];
        testing::internal::CaptureStdout();
        int rc = dev_srv_device_add_new(buf, sizeof(buf), fp ? fp->c_str() : nullptr,
                                        key ? static_cast<int>(key->size()) : 0, key ? key->c_str() : nullptr, name,
                                        code, out);
        testing::internal::GetCapturedStdout();
        if (msg)
            *msg = buf;
        return rc;
    }
    // Pre-creates a waiting device; its code.
    std::string precreate(int expect_id)
    {
        st_srv_client_rec r{};
        EXPECT_EQ(add(nullptr, nullptr, nullptr, nullptr, nullptr, &r), 0);
        EXPECT_EQ(r.dev_id, static_cast<uint32_t>(expect_id));
        return std::string(r.uid);
    }
    std::string dir_state()
    {
        std::string s;
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator(root_ + "/device"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (auto &n : names)
            s += n + "=" + read_file(root_ + "/device/" + n) + "\n";
        return s;
    }
};

TEST_F(DeviceFiles, PreCreateThenClaimByCode)
{
    st_srv_client_rec r{};
    ASSERT_EQ(add(nullptr, nullptr, nullptr, nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.dev_id, 1u);
    EXPECT_EQ(r.state, static_cast<uint32_t>(DEV_CLIENT_WAITING));
    std::string code(r.uid);
    ASSERT_EQ(code.size(), 10u);
    for (char ch : code)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << code;
    EXPECT_EQ(read_file(list_path()),
              "[dev-1]\n;设备编号\nid=1\nuid=" + code + "\n;设备名字\nname=\nstat=2\ngroup=0\n\n");
    EXPECT_FALSE(fs::exists(key_path(1)));
    EXPECT_EQ(fs::status(list_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Registering with that code turns the same slot into a normal device.
    std::string fp = finger(1), key = pub_key(0), msg;
    ASSERT_EQ(add(&msg, &fp, &key, "laptop", code.c_str(), &r), 0) << msg;
    EXPECT_EQ(r.dev_id, 1u);
    EXPECT_EQ(r.state, 0u);
    EXPECT_EQ(read_file(list_path()),
              "[dev-1]\n;设备编号\nid=1\nuid=" + code + "\n;设备名字\nname=laptop\ngroup=0\n\n");
    ASSERT_TRUE(fs::exists(key_path(1)));

    // A code no waiting device holds.
    std::string fp2 = finger(2);
    EXPECT_EQ(add(&msg, &fp2, &key, "other", code.c_str()), -1);
    EXPECT_EQ(msg, "验证码错误");
    EXPECT_EQ(add(&msg, &fp2, &key, "other", "zzzz"), -1);
    EXPECT_EQ(msg, "验证码错误");
}

TEST_F(DeviceFiles, PemRoundTripKeepsTextAndLength)
{
    std::string fp = finger(4), key = pub_key(0), msg;
    ASSERT_EQ(add(&msg, &fp, &key, "pc", nullptr), 0) << msg;
    std::string spaced;
    for (char ch : key) {
        spaced += ch;
        if (ch == '\n')
            spaced += ' ';
    }
    EXPECT_EQ(read_file(key_path(1)), ";白名单设备配置文件，需要谨慎手工修改\n[basic]\nfinger=" + fp + "\nkey=" + spaced);
    Image img;
    ASSERT_EQ(load(img), 0);
    EXPECT_EQ(std::string(img[1].pub_key), key);
    EXPECT_EQ(img[1].key_len, key.size());
    EXPECT_EQ(std::string(img[1].finger, 32), fp);

    // A length that counts the terminator stores the text alone.
    std::string fp2 = finger(5);
    st_srv_client_rec r{};
    char buf[128];
    testing::internal::CaptureStdout();
    ASSERT_EQ(dev_srv_device_add_new(buf, sizeof(buf), fp2.c_str(), static_cast<int>(key.size()) + 1, key.c_str(),
                                     "pc2", nullptr, &r),
              0)
        << buf;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.key_len, key.size());
    ASSERT_EQ(load(img), 0);

    // A write of what was read changes no byte.
    std::string before = dir_state();
    ASSERT_EQ(dev_srv_write_client_to_db(&img.list), 0);
    EXPECT_EQ(dir_state(), before);
}

TEST_F(DeviceFiles, SameFingerprintReusesTheSlot)
{
    std::string fp = finger(1), key = pub_key(0), msg;
    st_srv_client_rec first{}, again{};
    ASSERT_EQ(add(&msg, &fp, &key, "one", nullptr, &first), 0) << msg;
    std::string fp2 = finger(2);
    ASSERT_EQ(add(&msg, &fp2, &key, "two", nullptr), 0) << msg;

    // Empty code: same slot, same code, the new name.
    ASSERT_EQ(add(&msg, &fp, &key, "renamed", "", &again), 0) << msg;
    EXPECT_EQ(again.dev_id, first.dev_id);
    EXPECT_STREQ(again.uid, first.uid);
    EXPECT_STREQ(again.name, "renamed");
    // Its own code is accepted too; another one is not.
    EXPECT_EQ(add(&msg, &fp, &key, "renamed", first.uid), 0) << msg;
    EXPECT_EQ(add(&msg, &fp, &key, "renamed", first.uid[0] == 'Q' ? "Zzzz" : "Qqqq"), -1);
    EXPECT_EQ(msg, "设备指纹重复，验证码错误");

    Image img;
    ASSERT_EQ(load(img), 0);
    EXPECT_EQ(img.list.count, 2);
    EXPECT_STREQ(img[1].name, "renamed");
}

TEST_F(DeviceFiles, NameHeldByAnotherDeviceIsRefused)
{
    std::string fp = finger(1), fp2 = finger(2), key = pub_key(0), msg;
    ASSERT_EQ(add(&msg, &fp, &key, "Office", nullptr), 0) << msg;
    std::string before = dir_state();
    EXPECT_EQ(add(&msg, &fp2, &key, "office", nullptr), -1);
    EXPECT_EQ(msg, "设备名称重复");
    EXPECT_EQ(dir_state(), before);
    // Devices without a name never clash with each other.
    ASSERT_EQ(add(&msg, &fp2, &key, "", nullptr), 0) << msg;
    std::string fp3 = finger(3);
    ASSERT_EQ(add(&msg, &fp3, &key, "", nullptr), 0) << msg;
}

TEST_F(DeviceFiles, DeleteRemovesSectionAndKeyFileInOneWrite)
{
    std::string key = pub_key(0), msg;
    for (int i = 1; i <= 3; ++i) {
        std::string fp = finger(i);
        ASSERT_EQ(add(&msg, &fp, &key, ("d" + std::to_string(i)).c_str(), nullptr), 0) << msg;
    }
    std::string keep = read_file(key_path(3));
    ASSERT_EQ(dev_srv_device_delete(2), 0);
    EXPECT_FALSE(fs::exists(key_path(2)));
    EXPECT_EQ(read_file(key_path(3)), keep);
    std::string list = read_file(list_path());
    EXPECT_EQ(list.find("[dev-2]"), std::string::npos);
    EXPECT_NE(list.find("[dev-3]"), std::string::npos);
    // A slot that holds nothing deletes fine; ids outside 1..2999 do not.
    EXPECT_EQ(dev_srv_device_delete(2), 0);
    EXPECT_EQ(dev_srv_device_delete(0), -1);
    EXPECT_EQ(dev_srv_device_delete(3000), -1);
    // The freed slot is the next one taken.
    std::string fp = finger(9);
    st_srv_client_rec r{};
    ASSERT_EQ(add(&msg, &fp, &key, "new", nullptr, &r), 0) << msg;
    EXPECT_EQ(r.dev_id, 2u);
    EXPECT_TRUE(no_temp_files());
}

namespace {

// Identity of a file: a replacement is a new file; one left alone keeps
// its inode and time.
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

// An add writes the new device's key file and leaves the others alone.
TEST_F(DeviceFiles, AddTouchesOnlyTheNewKeyFile)
{
    std::string key = pub_key(0), msg;
    for (int id = 1; id <= 3; ++id) {
        std::string fp = finger(id);
        ASSERT_EQ(add(&msg, &fp, &key, ("d" + std::to_string(id)).c_str(), nullptr), 0) << msg;
    }
    struct stat before[4];
    for (int id = 1; id <= 3; ++id)
        ASSERT_EQ(stat(key_path(id).c_str(), &before[id]), 0);
    std::string fp = finger(4);
    ASSERT_EQ(add(&msg, &fp, &key, "d4", nullptr), 0) << msg;
    EXPECT_TRUE(fs::exists(key_path(4)));
    for (int id = 1; id <= 3; ++id) {
        struct stat now{};
        ASSERT_EQ(stat(key_path(id).c_str(), &now), 0);
        EXPECT_TRUE(same_file(now, before[id])) << id;
    }
}

// A write replaces only the key files that are missing or differ on disk
// from what the image says.
TEST_F(DeviceFiles, WriteReplacesOnlyKeyFilesThatDiffer)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &path, const std::string &spare)> disturb;
        bool replaced;
    } cases[] = {
        {"untouched", [](const std::string &, const std::string &) {}, false},
        {"one byte more", [](const std::string &p, const std::string &) { write_file(p, read_file(p) + " "); }, true},
        {"one byte less",
         [](const std::string &p, const std::string &) {
             std::string t = read_file(p);
             write_file(p, t.substr(0, t.size() - 1));
         },
         true},
        {"same length, one byte other",
         [](const std::string &p, const std::string &) {
             std::string t = read_file(p);
             char &digit = t[t.find("finger=") + 7];
             digit = digit == '0' ? '1' : '0';
             write_file(p, t);
         },
         true},
        {"removed", [](const std::string &p, const std::string &) { fs::remove(p); }, true},
        {"owner-only", [](const std::string &p, const std::string &) { chmod(p.c_str(), 0600); }, true},
        {"link to the same text",
         [](const std::string &p, const std::string &spare) {
             write_file(spare, read_file(p));
             fs::remove(p);
             fs::create_symlink(spare, p);
         },
         true},
    };
    std::string key = pub_key(0), msg;
    const int n = static_cast<int>(std::size(cases));
    for (int id = 1; id <= n; ++id) {
        std::string fp = finger(id);
        ASSERT_EQ(add(&msg, &fp, &key, ("d" + std::to_string(id)).c_str(), nullptr), 0) << msg;
    }
    Image img;
    ASSERT_EQ(load(img), 0);
    img.set(n + 1, finger(n + 1), key, "new");
    std::vector<std::string> text(static_cast<size_t>(n) + 1);
    std::vector<struct stat> before(static_cast<size_t>(n) + 1);
    for (int id = 1; id <= n; ++id) {
        text[id] = read_file(key_path(id));
        cases[id - 1].disturb(key_path(id), root_ + "/spare-" + std::to_string(id));
        lstat(key_path(id).c_str(), &before[id]);
    }

    ASSERT_EQ(dev_srv_write_client_to_db(&img.list), 0);
    EXPECT_TRUE(fs::exists(key_path(n + 1)));
    for (int id = 1; id <= n; ++id) {
        const Case &c = cases[id - 1];
        struct stat now{};
        ASSERT_EQ(lstat(key_path(id).c_str(), &now), 0) << c.what;
        EXPECT_TRUE(S_ISREG(now.st_mode)) << c.what;
        EXPECT_EQ(now.st_mode & 07777, 0644u) << c.what;
        EXPECT_EQ(read_file(key_path(id)), text[id]) << c.what;
        EXPECT_EQ(same_file(now, before[id]), !c.replaced) << c.what;
    }
    // The file a link pointed to is not written through it.
    EXPECT_EQ(read_file(root_ + "/spare-" + std::to_string(n)), text[n]);
    EXPECT_TRUE(no_temp_files());
}

// A device enrolled by an earlier build keeps the group its "@N" name gave
// it; from then on only the operator changes it, and registering again
// under another "@N" name changes the name alone.
TEST_F(DeviceFiles, GroupsBelongToTheOperator)
{
    std::string fp = finger(1), fp2 = finger(2), key = pub_key(0), msg;
    ASSERT_EQ(add(&msg, &fp, &key, "lowpriv-pc", nullptr), 0) << msg;
    std::string list = read_file(list_path());
    // The list as an earlier build wrote it: no group key, the group in the name.
    size_t at = list.find("name=lowpriv-pc\ngroup=0\n");
    ASSERT_NE(at, std::string::npos) << list;
    list.replace(at, strlen("name=lowpriv-pc\ngroup=0\n"), "name=old-pc@9\n");
    write_file(list_path(), list);

    st_srv_client_rec r{};
    ASSERT_EQ(add(&msg, &fp, &key, "lowpriv-pc@7", "", &r), 0) << msg;
    EXPECT_EQ(r.group, 9u) << "read once from the stored name";
    EXPECT_STREQ(r.name, "lowpriv-pc@7");
    EXPECT_NE(read_file(list_path()).find("name=lowpriv-pc@7\ngroup=9\n"), std::string::npos);
    ASSERT_EQ(add(&msg, &fp, &key, "lowpriv-pc@1", "", &r), 0) << msg;
    EXPECT_EQ(r.group, 9u);

    ASSERT_EQ(dev_srv_device_set_group(1, 7), 0);
    EXPECT_EQ(dev_srv_device_set_group(1, 7), 0);
    EXPECT_EQ(dev_srv_device_set_group(1, 129), -1);
    EXPECT_EQ(dev_srv_device_set_group(2, 1), -1) << "no device there";
    ASSERT_EQ(add(&msg, &fp, &key, "lowpriv-pc@3", "", &r), 0) << msg;
    EXPECT_EQ(r.group, 7u);

    // A device created in a group keeps it when a registration claims it.
    st_srv_client_rec w{};
    ASSERT_EQ(dev_srv_device_precreate(msg.data(), 0, 5, &w), 0);
    EXPECT_EQ(w.group, 5u);
    ASSERT_EQ(add(&msg, &fp2, &key, "claimer@1", w.uid, &r), 0) << msg;
    EXPECT_EQ(r.dev_id, w.dev_id);
    EXPECT_EQ(r.group, 5u);
    Image img;
    ASSERT_EQ(load(img), 0);
    EXPECT_EQ(img[1].group, 7u);
    EXPECT_EQ(img[static_cast<int>(w.dev_id)].group, 5u);
}

// Ten-character codes count whole; four-character codes of devices created
// by earlier builds keep working, alone or as the last four of ten.
TEST_F(DeviceFiles, CodeLengths)
{
    write_file(list_path(), "[dev-4]\nid=4\nuid=AbCd\nname=\nstat=2\n\n[dev-5]\nid=5\nuid=Pc29qzRwSg\nname=\nstat=2\n");
    std::string fp = finger(1), key = pub_key(0), msg;
    struct Case {
        const char *code;
        int ok;
    } cases[] = {
        {"AbCd", 1},       {"xxxxxxAbCd", 1}, {"abcd", 0},       {"xxxxxAbCd", 0}, {"Pc29qzRwSg", 1},
        {"RwSg", 0},       {"zzzzzzRwSg", 0}, {"Pc29qzRwSG", 0}, {"Pc29qzRwS", 0}, {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dev_srv_device_code_ok(fp.c_str(), c.code), c.ok) << c.code;
    st_srv_client_rec r{};
    ASSERT_EQ(add(&msg, &fp, &key, "a", "zzzzzzAbCd", &r), 0) << msg;
    EXPECT_EQ(r.dev_id, 4u);
    EXPECT_STREQ(r.uid, "AbCd") << "the device keeps its own code";
    // Claimed: its code now lets only its own fingerprint register again.
    EXPECT_EQ(dev_srv_device_code_ok(fp.c_str(), "AbCd"), 1);
    EXPECT_EQ(dev_srv_device_code_ok(finger(2).c_str(), "AbCd"), 0);
    // A fresh code shares no four-character tail with a held one.
    for (int i = 0; i < 20; ++i) {
        st_srv_client_rec w{};
        ASSERT_EQ(dev_srv_device_precreate(msg.data(), 0, 0, &w), 0);
        EXPECT_EQ(strlen(w.uid), 10u);
        EXPECT_NE(std::string(w.uid).substr(6), "AbCd");
    }
}

TEST_F(DeviceFiles, StateChanges)
{
    std::string fp = finger(1), key = pub_key(0), msg;
    ASSERT_EQ(add(&msg, &fp, &key, "pc", nullptr), 0) << msg;
    ASSERT_EQ(dev_srv_device_update_state(1, DEV_CLIENT_DISABLED), 0);
    EXPECT_NE(read_file(list_path()).find("name=pc\nstat=1\ngroup=0\n\n"), std::string::npos);
    EXPECT_EQ(dev_srv_device_update_state(1, DEV_CLIENT_DISABLED), 0);
    EXPECT_EQ(dev_srv_device_update_state(1, 3), -1);
    EXPECT_EQ(dev_srv_device_update_state(1, -1), -1);
    EXPECT_EQ(dev_srv_device_update_state(5, 0), -1); // no device there
    EXPECT_EQ(dev_srv_device_update_state(0, 0), -1);
    ASSERT_EQ(dev_srv_device_update_state(1, DEV_CLIENT_NORMAL), 0);
    EXPECT_EQ(read_file(list_path()).find("stat="), std::string::npos);
}

TEST_F(DeviceFiles, LoadOutcomes)
{
    // A key file missing while the list names the device is accepted.
    write_file(list_path(), "[dev-4]\nid=4\nuid=AbCd\nname=n\n");
    st_srv_client_list *all = dev_srv_get_client_buf();
    testing::internal::CaptureStdout();
    int line = 0;
    ASSERT_EQ(dev_srv_load_client_from_db(&line, nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("客户端的配置文件还不存在，设备ID:4"), std::string::npos);
    EXPECT_EQ(all->clients[4].used, 1u);
    EXPECT_EQ(all->count, 1);
    EXPECT_NE(all->load_time, 0u);

    // stat=3 fails the whole load at its line; the process-wide list stays.
    write_file(list_path(), "[dev-4]\nid=4\n[dev-5]\nid=5\nstat=3\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_srv_load_client_from_db(&line, nullptr), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, 5);
    EXPECT_NE(out.find("解析设备配置文件错误: dev-5-3"), std::string::npos);
    EXPECT_EQ(all->clients[4].used, 1u);
    EXPECT_EQ(all->clients[5].used, 0u);

    // A bad key file fails the id line that reads it.
    write_file(list_path(), "[dev-4]\nid=4\n");
    write_file(key_path(4), "[basic]\nfinger=" + finger(4) + "\nother=1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_srv_load_client_from_db(&line, nullptr), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, 2);
    EXPECT_NE(out.find("读取对应客户端的配置文件错误，行数:3"), std::string::npos);

    fs::remove(list_path());
    EXPECT_EQ(dev_srv_load_client_from_db(&line, nullptr), -1);
    EXPECT_EQ(line, -1);
}

// Outside values that would add keys or sections to a file are refused
// before anything is written.
TEST_F(DeviceFiles, InjectionIsRefused)
{
    std::string fp = finger(1), key = pub_key(0), msg;
    ASSERT_EQ(add(&msg, &fp, &key, "pc", nullptr), 0) << msg;
    std::string code = precreate(2);
    std::string before = dir_state();
    std::string fp2 = finger(2), bad_key = key, empty_key(4, '\0'), long_key(512, 'k');
    std::string cut_blank = std::string(62, 'n') + " x"; // cut to 63 bytes: a trailing blank
    std::string p256_key = k_p256_pem;
    std::string fake_key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    // 511 bytes with no line end after the last line: 512 as read back.
    std::string key_511 = key.substr(0, key.size() - 1);
    key_511.insert(key_511.find('\n') + 1, std::string(511 - key_511.size() - 1, 'A') + "\n");
    EXPECT_EQ(key_511.size(), 511u);
    bad_key[30] = '\r';
    std::string upper = finger(2);
    for (char &ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string fp;
        const std::string *key;
        const char *name;
        const char *code;
        const char *msg;
    } cases[] = {
        {fp2, &key, "x\nstat=5", nullptr, "注册设备失败:设备名称含有控制字符"},
        {fp2, &key, "x\n[dev-3]", nullptr, "注册设备失败:设备名称含有控制字符"},
        {fp2, &key, "tab\there", nullptr, "注册设备失败:设备名称含有控制字符"},
        {fp2, &key, "ok", "Ab\n[", "验证码错误"},
        {fp2.substr(0, 31), &key, "ok", nullptr, "注册设备失败:设备指纹格式错误"},
        {"x" + fp2.substr(1), &key, "ok", nullptr, "注册设备失败:设备指纹格式错误"},
        {fp2.substr(0, 16) + "\n[dev-9]\nid=9\n", &key, "ok", nullptr, "注册设备失败:设备指纹格式错误"},
        {fp2, &bad_key, "ok", nullptr, "注册设备失败:公钥格式错误"},
        {fp2, nullptr, "ok", nullptr, "注册设备失败:没有指定公钥"},
        {fp2, &empty_key, "ok", nullptr, "注册设备失败:没有指定公钥"},
        {fp2, &long_key, "ok", nullptr, "注册设备失败:公钥格式错误"},
        // Names the reader would read back otherwise ("pc ;x@5" would lose
        // its group at the next reload).
        {fp2, &key, "pc ;x@5", nullptr, "注册设备失败:设备名称格式错误"},
        {fp2, &key, "pc ", nullptr, "注册设备失败:设备名称格式错误"},
        {fp2, &key, " pc", nullptr, "注册设备失败:设备名称格式错误"},
        {fp2, &key, cut_blank.c_str(), nullptr, "注册设备失败:设备名称格式错误"},
        // Keys the online service could not use.
        {fp2, &p256_key, "ok", nullptr, "注册设备失败:公钥格式错误"},
        {fp2, &fake_key, "ok", nullptr, "注册设备失败:公钥格式错误"},
        {fp2, &key_511, "ok", nullptr, "注册设备失败:公钥格式错误"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(add(&msg, &c.fp, c.key, c.name, c.code), -1) << c.name;
        EXPECT_EQ(msg, c.msg) << c.name;
        EXPECT_EQ(dir_state(), before) << c.name;
    }
    // Upper-case hexadecimal is a valid fingerprint.
    EXPECT_EQ(add(&msg, &upper, &key, "upper", code.c_str()), 0) << msg;

    // The writer refuses a spoiled image as a whole.
    Image img;
    ASSERT_EQ(load(img), 0);
    before = dir_state();
    strcpy(img[1].name, "x\n[dev-3]");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_srv_write_client_to_db(&img.list), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dir_state(), before);
}

// A key whose last line has no line end is stored as the reader gives it
// back, so the list stays readable for every later operation.
TEST_F(DeviceFiles, KeyWithoutLastLineEndReadsBackAsStored)
{
    std::string fp = finger(1), key = pub_key(0), msg;
    ASSERT_EQ(key.back(), '\n');
    std::string bare = key.substr(0, key.size() - 1);
    st_srv_client_rec added{};
    ASSERT_EQ(add(&msg, &fp, &bare, "pc", nullptr, &added), 0) << msg;
    EXPECT_EQ(std::string(added.pub_key), key);
    EXPECT_EQ(added.key_len, key.size());
    Image img;
    ASSERT_EQ(load(img), 0);
    EXPECT_EQ(std::string(img[1].pub_key), key);
    EXPECT_EQ(img[1].key_len, key.size());
    std::string fp2 = finger(2), key2 = pub_key(1);
    EXPECT_EQ(add(&msg, &fp2, &key2, "pc2", nullptr), 0) << msg;
    EXPECT_EQ(dev_srv_device_update_state(1, DEV_CLIENT_DISABLED), 0);
}

TEST_F(DeviceFiles, InterruptedWriteKeepsTheOldFiles)
{
    std::string fp = finger(1), key = pub_key(0), msg;
    ASSERT_EQ(add(&msg, &fp, &key, "pc", nullptr), 0) << msg;
    std::string before = dir_state();

    Image img;
    ASSERT_EQ(load(img), 0);
    for (int i = 2; i <= 40; ++i)
        img.set(i, finger(i), key, "n" + std::to_string(i));
    img[1].used = DEV_CLIENT_DELETED;

    // A file size limit makes every temporary file stop half way.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStdout();
    int rc = dev_srv_write_client_to_db(&img.list);
    testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dir_state(), before);
    EXPECT_TRUE(no_temp_files());

    // The list cannot be replaced after the key files are written: the key
    // files of the new devices go again.
    fs::remove(list_path());
    fs::create_directory(list_path());
    write_file(list_path() + "/keep", "x");
    testing::internal::CaptureStdout();
    rc = dev_srv_write_client_to_db(&img.list);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    for (int i = 2; i <= 40; ++i)
        EXPECT_FALSE(fs::exists(key_path(i))) << i;
    EXPECT_TRUE(fs::exists(key_path(1)));
    fs::remove_all(list_path());

    ASSERT_EQ(dev_srv_write_client_to_db(&img.list), 0);
    Image back;
    ASSERT_EQ(load(back), 0);
    EXPECT_EQ(back.list.count, 39);
    EXPECT_FALSE(fs::exists(key_path(1)));
}

// Read-change-write holds the device lock once: concurrent enrolments
// never share a slot and none is lost.
TEST_F(DeviceFiles, ConcurrentAddsTakeDistinctSlots)
{
    constexpr int threads = 4, per_thread = 6;
    std::string key = pub_key(0);
    std::vector<std::vector<uint32_t>> ids(threads);
    std::vector<std::thread> pool;
    testing::internal::CaptureStdout();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string fp = finger(100 + t * per_thread + i);
                char msg[128];
                st_srv_client_rec r{};
                int rc = dev_srv_device_add_new(msg, sizeof(msg), fp.c_str(), static_cast<int>(key.size()),
                                                key.c_str(), nullptr, nullptr, &r);
                EXPECT_EQ(rc, 0) << msg;
                ids[t].push_back(r.dev_id);
            }
        });
    for (auto &th : pool)
        th.join();
    testing::internal::GetCapturedStdout();
    std::set<uint32_t> all;
    for (auto &v : ids)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
    Image img;
    ASSERT_EQ(load(img), 0);
    EXPECT_EQ(img.list.count, threads * per_thread);
    for (uint32_t id : all)
        EXPECT_EQ(img[static_cast<int>(id)].used, 1u) << id;
}

TEST_F(DeviceFiles, FullTableHasNoFreeSlot)
{
    Image img;
    for (int i = 1; i <= 2999; ++i) {
        char uid[8];
        snprintf(uid, sizeof(uid), "%04d", i % 10000);
        img.set(i, "", "", "", uid, DEV_CLIENT_WAITING);
    }
    ASSERT_EQ(dev_srv_write_client_to_db(&img.list), 0);
    std::string fp = finger(1), key = pub_key(0), msg;
    EXPECT_EQ(add(&msg, &fp, &key, "late", nullptr), -1);
    EXPECT_EQ(msg, "注册设备失败:没有找到一个可用的设备ID");
    // A waiting device is still claimed by its code.
    st_srv_client_rec r{};
    ASSERT_EQ(add(&msg, &fp, &key, "late", "0042", &r), 0) << msg;
    EXPECT_EQ(r.dev_id, 42u);
}

TEST_F(DeviceFiles, ReasonIsCutToTheBuffer)
{
    std::string fp = finger(1), key = pub_key(0);
    write_file(list_path(), "[dev-1]\nid=1\nstat=9\n");
    char msg[16];
    memset(msg, 'Z', sizeof(msg));
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_srv_device_add_new(msg, sizeof(msg), fp.c_str(), static_cast<int>(key.size()), key.c_str(), "n",
                                     nullptr, nullptr),
              -1);
    testing::internal::GetCapturedStdout();
    // "注册设备失败:..." cut to at most 14 bytes without splitting a character.
    EXPECT_EQ(std::string(msg), "注册设备");
    EXPECT_EQ(msg[15], 'Z');
    char big[128];
    testing::internal::CaptureStdout();
    dev_srv_device_add_new(big, sizeof(big), fp.c_str(), static_cast<int>(key.size()), key.c_str(), "n", nullptr,
                           nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(big, "注册设备失败:加载配置文件失败: line is 3");
}

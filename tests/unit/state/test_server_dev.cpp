/*
 * Tests the server's device registry: the fingerprint index built from the device list, the
 * online-time records and online.db, the management list and summary views, and the per-device
 * token keys that follow the registry. The Registry fixture builds on DeviceTree and pins the
 * clock to g_now, so challenge windows and batch flushes are deterministic. Its reload() pushes an
 * Image's client list into the index and keeps the printed output in log_. Tests fill slots on an
 * Image, reload, then query through read(), list() or the state and count getters. Restart cases
 * free and reinit the hash before loading again.
 */
#include "device_fixture.h"

#include "server_dev.h"
#include "server_key_pool.h"
#include "server_dev_view.h"
#include "server_online_db.h"
#include "server_rule.h"
#include "zut.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace devtest;

namespace {

// Fake time in seconds; tests move it forward to cross challenge windows, and the registry sees it
// through test_clock.
uint32_t g_now = 1700000000;
uint32_t test_clock()
{
    return g_now;
}

// Registry tests: the tree of the device-file tests, with a fixed clock.
class Registry : public DeviceTree {
protected:
    void SetUp() override
    {
        DeviceTree::SetUp();
        // The tree is set up before the clock is installed; TearDown undoes both in reverse order
        // and puts back the default time source (nullptr).
        zut_set_time_source(test_clock);
    }
    void TearDown() override
    {
        zut_set_time_source(nullptr);
        DeviceTree::TearDown();
    }
    void reload(Image &img)
    {
        // The loader reports totals and per-device failures only by printing, so stdout is
        // captured into log_ for tests to search.
        testing::internal::CaptureStdout();
        // The load still returns 0 when single devices fail to enter the index, as
        // DevicesThatCannotBeIndexedAreLeftOut relies on.
        EXPECT_EQ(server_load_finger_ini_to_hash(&img.list), 0);
        log_ = testing::internal::GetCapturedStdout();
    }
    // The index record of a fingerprint (keys given back), or nothing.
    bool read(const std::string &fp, st_srv_finger_rec *out)
    {
        st_srv_finger_rec r{};
        // A nonzero result means the fingerprint is not indexed; *out is then left untouched.
        if (server_finger_read(fp.c_str(), &r) != 0)
            return false;
        *out = r;
        // *out was copied before the release, so its key pointers still name the released keys;
        // clearing them keeps callers of read() from using them. Only
        // CopiedRecordOutlivesItsRemoval reads directly to keep the keys.
        server_finger_release(&r);
        out->pub_key = nullptr;
        out->enc_key = nullptr;
        return true;
    }
    // Wraps the paged list query. The buffer is malloc'd with n entries and is freed here. n
    // starts at -1 so a null buffer that leaves n unset fails the check that it reports 0.
    std::vector<st_srv_dev_view_rec> list(int count, int start, int kind, const char *search)
    {
        int n = -1;
        st_srv_dev_view_rec *buf = server_get_client_list_buf(&n, count, start, kind, search);
        std::vector<st_srv_dev_view_rec> out;
        if (buf)
            out.assign(buf, buf + n);
        else
            EXPECT_EQ(n, 0);
        free(buf);
        return out;
    }
    // Output printed by the last reload(), searched for totals and error lines.
    std::string log_;
};

} // namespace

// Table of names against the group taken from the digits after the first '@'. With no '@' the
// group is 0. Leading zeros and trailing text after the digits are accepted ("pc@007" gives 7,
// "pc@12abc" gives 12). No digits, a sign, a space, 0, values over 128 and overflow are refused.
TEST(DeviceName, GroupRule)
{
    struct Case {
        const char *name;
        int rc;
        int group;
    } cases[] = {
        {"pc@12", 0, 12},   {"pc@12abc", 0, 12}, {"pc", 0, 0},      {"", 0, 0},        {"@128", 0, 128},
        {"pc@1", 0, 1},     {"pc@1@2", 0, 1},    {"pc@007", 0, 7},  {"pc@0", -1, 0},   {"pc@129", -1, 0},
        {"pc@", -1, 0},     {"pc@x", -1, 0},     {"pc@-1", -1, 0},  {"pc@ 1", -1, 0},  {"pc@1280", -1, 0},
        {"pc@99999999999999999999999", -1, 0},
    };
    for (const auto &c : cases) {
        // Preset to a value no case expects, so a success that never writes the group is caught.
        int group = -7;
        EXPECT_EQ(server_reg_check_dev_name(c.name, &group), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(group, c.group) << c.name;
        }
    }
    // A null name is refused even with no place to put a group.
    EXPECT_EQ(server_reg_check_dev_name(nullptr, nullptr), -1);
}

TEST(DeviceRecords, ViewAndSummaryReaders)
{
    // Both records are filled with 'x' so no text field has a terminator, and the parser has to
    // add one. The lengths 31 and 7 show name and uid cut to their field size minus one.
    st_srv_dev_view_rec v[2];
    memset(v, 'x', sizeof(v));
    v[1].dev_id = 7;
    st_srv_dev_view_rec out;
    EXPECT_EQ(server_dev_view_parse(v, sizeof(v), 1, &out), 0);
    EXPECT_EQ(out.dev_id, 7u);
    EXPECT_EQ(strlen(out.name), 31u);
    EXPECT_EQ(strlen(out.uid), 7u);
    // One byte short of the two records, or index 2 of a two-record buffer, is refused.
    EXPECT_EQ(server_dev_view_parse(v, sizeof(v) - 1, 1, &out), -1);
    EXPECT_EQ(server_dev_view_parse(v, sizeof(v), 2, &out), -1);

    st_srv_dev_summary s;
    server_dev_summary_build(&v[1], &s);
    EXPECT_EQ(strlen(s.name), 31u);
    EXPECT_EQ(s.dev_id, 7u);
    st_srv_dev_summary back;
    EXPECT_EQ(server_dev_summary_parse(&s, sizeof(s), 0, &back), 0);
    // The summary parse must give back the built summary byte for byte.
    EXPECT_EQ(memcmp(&s, &back, sizeof(s)), 0);
    EXPECT_EQ(server_dev_summary_parse(&s, sizeof(s) - 1, 0, &back), -1);

    char field[8];
    // An 8-byte field fits "ab" plus one 3-byte character (5 bytes). Adding the second would need
    // 8 bytes plus a terminator, so the copy stops at the character boundary.
    server_dev_copy_text(field, sizeof(field), "ab名字", 64); // 2 + 3 + 3 bytes
    EXPECT_STREQ(field, "ab名");
}

TEST(OnlineRecord, BuildAndParse)
{
    st_srv_online_fields in{};
    memcpy(in.finger, finger(1).data(), 32);
    in.dev_id = 9;
    in.last_online_ip = 0x0A000001;
    in.last_online_time = 11;
    in.reg_time = 22;
    // Two records' worth of 'q', so the test can see which bytes the build writes.
    std::vector<char> buf(2 * SERVER_ONLINE_REC_SIZE, 'q');
    // The third argument places the record at the second slot. Shifting it by one byte makes the
    // record run past the buffer, and the build is refused.
    ASSERT_EQ(server_online_rec_build(buf.data(), buf.size(), SERVER_ONLINE_REC_SIZE, &in), 0);
    EXPECT_EQ(server_online_rec_build(buf.data(), buf.size(), SERVER_ONLINE_REC_SIZE + 1, &in), -1);
    // Byte 48 of the record and the last byte of the buffer read 0, so the build clears the
    // record's bytes beyond its fields.
    EXPECT_EQ(buf[SERVER_ONLINE_REC_SIZE + 48], 0);
    EXPECT_EQ(buf.back(), 0);
    uint32_t id = 0;
    // The record layout puts dev_id at offset 32, right after the 32-byte fingerprint.
    memcpy(&id, buf.data() + SERVER_ONLINE_REC_SIZE + 32, 4);
    EXPECT_EQ(id, 9u);
    st_srv_online_fields out{};
    ASSERT_EQ(server_online_rec_parse(buf.data(), buf.size(), SERVER_ONLINE_REC_SIZE, &out), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0);
    EXPECT_EQ(server_online_rec_parse(buf.data(), buf.size() - 1, SERVER_ONLINE_REC_SIZE, &out), -1);
}

// Slot 1 is normal, 2 disabled and 3 waiting with no fingerprint or key. Slot 4 copies slot 1 but
// is marked deleted through used, so it must not count or answer.
TEST_F(Registry, StatesAndCounts)
{
    Image img;
    img.set(1, finger(1), pub_key(0), "normal");
    img.set(2, finger(2), pub_key(1), "off", "AbC2", DEV_CLIENT_DISABLED);
    img.set(3, "", "", "", "Wait", DEV_CLIENT_WAITING);
    img[4] = img[1];
    img[4].used = DEV_CLIENT_DELETED;
    reload(img);
    // Before this load the hash map is empty. The three live slots are read from the ini, and the
    // deleted copy is not counted among them.
    EXPECT_NE(log_.find("total client: hashmap 0, ini 3, del 0"), std::string::npos) << log_;

    // State codes as seen here: 0 normal, 1 disabled, 2 waiting.
    EXPECT_EQ(server_dev_get_state_by_id(1), 0);
    EXPECT_EQ(server_dev_get_state_by_id(2), 1);
    EXPECT_EQ(server_dev_get_state_by_id(3), 2);
    // Ids that are unset, deleted or outside the table (3000 and up, including 0xFFFFFFFF) all
    // answer SERVER_DEV_STATE_NONE.
    for (uint32_t id : {0u, 4u, 5u, 2999u, 3000u, 0xFFFFFFFFu})
        EXPECT_EQ(server_dev_get_state_by_id(id), SERVER_DEV_STATE_NONE) << id;
    // The total counts all three live slots, the waiting one included, while only one of them
    // counts as bound.
    EXPECT_EQ(server_get_total_dev_nums(), 3);
    EXPECT_EQ(server_get_bind_dev_nums(), 1);

    st_srv_finger_rec r;
    ASSERT_TRUE(read(finger(2), &r));
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.dev_id, 2u);
    EXPECT_EQ(r.slot, 2u);
    EXPECT_STREQ(r.uid, "AbC2");
}

// Token keys follow the registry: enrolled devices (normal or disabled)
// have their own, bound to their fingerprint; waiting and deleted ids have
// none, at once.
TEST_F(Registry, TokenKeysFollowTheRegistry)
{
    Image img;
    img.set(1, finger(1), pub_key(0), "normal");
    img.set(2, finger(2), pub_key(1), "off", "AbC2", DEV_CLIENT_DISABLED);
    img.set(3, "", "", "", "Wait", DEV_CLIENT_WAITING);
    // The pool is filled before the load so there are keys to derive per device.
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    reload(img);
    std::vector<uint8_t> pool(KEY_POOL_SIZE), want(KEY_POOL_SIZE);
    // The keys looked up by id must equal the keys derived from that id's own fingerprint.
    EXPECT_EQ(server_rule_key_get_id_key_buf(1, pool.data(), pool.size()), 0);
    ASSERT_EQ(server_rule_key_get_dev_key_buf(1, finger(1).c_str(), want.data(), want.size()), 0);
    EXPECT_EQ(pool, want) << "keys of its own fingerprint";
    // Kept so the test can later show the keys changed when the slot changed hands.
    const std::vector<uint8_t> first = pool;
    EXPECT_EQ(server_rule_key_get_id_key_buf(2, pool.data(), pool.size()), 0) << "disabled";
    EXPECT_EQ(server_rule_key_get_id_key_buf(3, pool.data(), pool.size()), -1) << "waiting";

    // Slot 1 now holds another device; device 2 is deleted.
    img.set(1, finger(7), pub_key(2), "newcomer");
    img[2].used = DEV_CLIENT_DELETED;
    reload(img);
    ASSERT_EQ(server_rule_key_get_id_key_buf(1, pool.data(), pool.size()), 0);
    EXPECT_NE(pool, first);
    ASSERT_EQ(server_rule_key_get_dev_key_buf(1, finger(7).c_str(), want.data(), want.size()), 0);
    EXPECT_EQ(pool, want) << "the newcomer's keys, not its predecessor's";
    EXPECT_EQ(server_rule_key_get_id_key_buf(2, pool.data(), pool.size()), -1) << "deleted";
}

// Waiting devices leave the index, claimed ones enter it, disabled ones
// keep their state across a restart of the controller.
TEST_F(Registry, ReloadSemantics)
{
    std::string msg;
    Image img;
    // set() returns the slot's entry, so the group can be set on the same line.
    img.set(1, finger(1), pub_key(0), "a@4").group = 4;
    img.set(2, finger(2), pub_key(1), "b@5", "AbC2", DEV_CLIENT_DISABLED).group = 5;
    reload(img);
    st_srv_finger_rec r;
    ASSERT_TRUE(read(finger(1), &r));
    EXPECT_EQ(server_rule_get_grp_id(1), 4);

    // A device waiting for registration leaves the index and its group.
    img[1].state = DEV_CLIENT_WAITING;
    reload(img);
    EXPECT_FALSE(read(finger(1), &r));
    EXPECT_EQ(server_rule_get_grp_id(1), 0);
    EXPECT_EQ(server_rule_get_grp_id(2), 5); // disabled devices keep theirs
    // The waiting device is reported as one deletion in the load totals.
    EXPECT_NE(log_.find("del 1"), std::string::npos) << log_;
    st_srv_online_rec o;
    // Leaving the index also drops the device's online record.
    EXPECT_EQ(server_hash_disk_read(finger(1).c_str(), &o), -1);

    img[1].state = DEV_CLIENT_NORMAL;
    reload(img);
    ASSERT_TRUE(read(finger(1), &r));
    EXPECT_EQ(r.state, 0u);

    // Restart: files, then a fresh registry.
    ASSERT_EQ(dev_srv_write_client_to_db(&img.list), 0);
    server_hash_free();
    ASSERT_EQ(server_hash_init(), 0);
    int line = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(dev_srv_reload_client_table(&line), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(read(finger(2), &r));
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(server_dev_get_state_by_id(2), 1);
    EXPECT_EQ(dev_srv_get_client_buf()->clients[2].state, 1u);
}

// A device whose slot now holds another fingerprint leaves the index; a
// fingerprint that moved follows its new slot and id.
TEST_F(Registry, IndexFollowsTheFiles)
{
    Image img;
    img.set(3, finger(1), pub_key(0), "a");
    reload(img);

    // Clearing slot 3 and setting slot 7 with the same fingerprint models a device that moved.
    img[3] = {};
    img.set(7, finger(1), pub_key(0), "a-moved");
    reload(img);
    st_srv_finger_rec r;
    ASSERT_TRUE(read(finger(1), &r));
    EXPECT_EQ(r.slot, 7u);
    EXPECT_EQ(r.dev_id, 7u);
    EXPECT_STREQ(r.name, "a-moved");

    // Slot 7 handed to another device: the old fingerprint may not pose as 7.
    img.set(7, finger(2), pub_key(1), "b");
    reload(img);
    EXPECT_FALSE(read(finger(1), &r));
    ASSERT_TRUE(read(finger(2), &r));
    EXPECT_EQ(r.dev_id, 7u);

    // Adding a fingerprint already indexed refreshes slot, id, group, state.
    std::string key = pub_key(1);
    // Adds finger(2) again with slot and id 9, a new uid, disabled state and group 5. The group
    // comes from the argument, not from the "@3" in the name, and the online record's dev_id
    // follows as well.
    ASSERT_EQ(server_finger_add(finger(2).c_str(), "b@3", 9, key.c_str(), "Zz99", static_cast<int>(key.size()), 9,
                                DEV_CLIENT_DISABLED, 5),
              0);
    ASSERT_TRUE(read(finger(2), &r));
    EXPECT_EQ(r.slot, 9u);
    EXPECT_EQ(r.dev_id, 9u);
    EXPECT_EQ(r.group, 5u);
    EXPECT_EQ(r.state, 1u);
    EXPECT_STREQ(r.uid, "Zz99");
    st_srv_online_rec o;
    ASSERT_EQ(server_hash_disk_read(finger(2).c_str(), &o), 0);
    EXPECT_EQ(o.dev_id, 9u);
}

TEST_F(Registry, DevicesThatCannotBeIndexedAreLeftOut)
{
    Image img;
    // Group 129 is out of range, so adding this device fails and is logged by id and name.
    img.set(1, finger(1), pub_key(0), "pc@129").group = 129;
    // A key that does not parse fails the key load for dev_id 2.
    img.set(2, finger(2), "not a key", "pc");
    // The name's "@x" is not a valid group, yet the group field 128 is what the index keeps.
    img.set(3, finger(3), pub_key(0), "pc@x").group = 128;
    // Loads, but on P-256: nothing could be encrypted to it.
    img.set(4, finger(4),
            "-----BEGIN PUBLIC KEY-----\n"
            "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEln6xGpfrxGM9egvSA1CFdcT5Es0T\n"
            "O0ftAAN1GfG81Eg6x4oQpy9agkqtgQT0bnL23Ik0IVtwTFZI9hlu000Fhg==\n"
            "-----END PUBLIC KEY-----\n",
            "p256");
    reload(img);
    EXPECT_NE(log_.find("加入到hash表错误: id-1, name-pc@129"), std::string::npos) << log_;
    EXPECT_NE(log_.find("加载公钥失败，dev_id:2"), std::string::npos) << log_;
    st_srv_finger_rec r;
    EXPECT_FALSE(read(finger(1), &r));
    EXPECT_FALSE(read(finger(2), &r));
    EXPECT_FALSE(read(finger(4), &r));
    EXPECT_NE(log_.find("加载公钥失败，dev_id:4"), std::string::npos) << log_;
    // Only the device with a usable key and an in-range group field enters the index.
    ASSERT_TRUE(read(finger(3), &r));
    EXPECT_EQ(r.group, 128u);
    // The view still lists them all.
    EXPECT_EQ(server_get_total_dev_nums(), 4);
}

// A name registers as text ("@128" puts nothing in a group); the group the
// operator sets survives a reload from the files and reaches the rules.
TEST_F(Registry, Group128EndToEnd)
{
    std::string fp = finger(5), key = pub_key(0);
    char msg[128];
    st_srv_client_rec rec{};
    testing::internal::CaptureStdout();
    // The add registers a device from its fingerprint and key. msg receives the error text that is
    // printed on failure.
    ASSERT_EQ(dev_srv_device_add_new(msg, sizeof(msg), fp.c_str(), static_cast<int>(key.size()), key.c_str(),
                                     "@128", nullptr, &rec),
              0)
        << msg;
    EXPECT_EQ(rec.group, 0u);
    // The group is set by id after the add; it then has to survive a full free, init and reload
    // from the files.
    ASSERT_EQ(dev_srv_device_set_group(static_cast<int>(rec.dev_id), 128), 0);
    server_hash_free();
    ASSERT_EQ(server_hash_init(), 0);
    int line = 0;
    ASSERT_EQ(dev_srv_reload_client_table(&line), 0);
    testing::internal::GetCapturedStdout();
    st_srv_finger_rec r;
    ASSERT_TRUE(read(fp, &r));
    EXPECT_EQ(r.group, 128u);
    // One entry starting at 1 picks out the single device; its view and the rules must both carry
    // group 128.
    auto v = list(1, 1, SERVER_LIST_ALL, nullptr);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].group, 128u);
    EXPECT_STREQ(v[0].name, "@128");
    EXPECT_EQ(server_rule_get_grp_id(v[0].dev_id), 128);
}

// A record handed out stays usable while a reload drops the device.
TEST_F(Registry, CopiedRecordOutlivesItsRemoval)
{
    Image img;
    img.set(1, finger(1), pub_key(0), "a");
    reload(img);
    st_srv_finger_rec r{};
    // The record is read directly here, not through read(), so it keeps its key references.
    ASSERT_EQ(server_finger_read(finger(1).c_str(), &r), 0);
    ASSERT_NE(r.pub_key, nullptr);
    ASSERT_NE(r.enc_key, nullptr);
    img[1] = {};
    reload(img);
    st_srv_finger_rec gone;
    EXPECT_FALSE(read(finger(1), &gone));
    unsigned char in[24] = {1, 2, 3}, out[256];
    int out_len = sizeof(out);
    // After the reload removed the device, the keys still held by the copied record must keep
    // working for encryption and key queries.
    EXPECT_EQ(gen_encrypt_info_by_pub_key(r.enc_key, out, &out_len, in, sizeof(in)), 0);
    EXPECT_GT(EVP_PKEY_get_bits(r.pub_key), 0);
    // The release clears the record's key pointers, and a fingerprint never added reads as -1.
    server_finger_release(&r);
    EXPECT_EQ(r.pub_key, nullptr);
    EXPECT_EQ(server_finger_read(finger(9).c_str(), &r), -1);
}

TEST_F(Registry, ManagementView)
{
    Image img;
    // 29 ASCII bytes plus two 3-byte characters, 35 bytes in all.
    std::string long_name = std::string(29, 'n') + "名字"; // 35 bytes
    img.set(1, finger(1), pub_key(0), "office", "Of01");
    img.set(2, finger(2), pub_key(0), "office-pc-2@3", "Of02").group = 3;
    img.set(5, finger(5), pub_key(0), long_name, "Lg05", DEV_CLIENT_DISABLED);
    img.set(6, "", "", "waiting", "Wt06Wt06Wt", DEV_CLIENT_WAITING).group = 9;
    reload(img);

    auto all = list(10, 0, SERVER_LIST_ALL, nullptr);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].dev_id, 1u);
    EXPECT_EQ(all[1].group, 3u);
    EXPECT_EQ(all[2].dev_id, 5u);
    EXPECT_EQ(all[2].state, 1u);
    // Names keep at most 31 bytes, a whole character, and a terminator.
    EXPECT_EQ(std::string(all[2].name), std::string(29, 'n'));
    EXPECT_EQ(all[2].name[31], '\0');
    EXPECT_EQ(std::string(all[1].finger, 32), finger(2));
    // A ten-character code: seven where consoles of earlier builds look,
    // the rest after them; a waiting device shows the operator's group.
    EXPECT_STREQ(all[3].uid, "Wt06Wt0");
    char code[SERVER_DEV_VIEW_CODE_MAX + 1];
    server_dev_view_code(&all[3], code, sizeof(code));
    EXPECT_STREQ(code, "Wt06Wt06Wt");
    server_dev_view_code(&all[2], code, sizeof(code));
    EXPECT_STREQ(code, "Lg05");
    EXPECT_EQ(all[3].group, 9u);

    // The full 32-character fingerprint matches, but its 31-character prefix does not.
    std::string fp5 = finger(5), fp5_short = fp5.substr(0, 31);
    struct Case {
        int count, start, kind;
        const char *search;
        std::vector<uint32_t> ids;
    } cases[] = {
        {2, 0, SERVER_LIST_ALL, nullptr, {1, 2}},
        {10, 3, SERVER_LIST_ALL, nullptr, {5, 6}},
        {1, 5, SERVER_LIST_ALL, nullptr, {5}},
        {1, 4, SERVER_LIST_ALL, nullptr, {}},
        {1, 0, SERVER_LIST_ALL, nullptr, {}},
        {5, 1, SERVER_LIST_BY_NAME, "office-pc-2", {1}}, // "office" comes first
        {5, 2, SERVER_LIST_BY_NAME, "office-pc-2@3", {2}},
        {5, 1, SERVER_LIST_BY_NAME, "offic", {}},
        {5, 1, SERVER_LIST_BY_NAME, "", {}},
        {5, 1, SERVER_LIST_BY_NAME, nullptr, {}},
        {5, 1, SERVER_LIST_BY_UID, "Lg05-extra", {5}},
        {5, 1, SERVER_LIST_BY_UID, "Wt06Wt06Wt", {6}},
        {5, 1, SERVER_LIST_BY_UID, "Wt06Wt0", {}},
        {5, 1, SERVER_LIST_BY_FINGER, fp5.c_str(), {5}},
        {5, 1, SERVER_LIST_BY_FINGER, fp5_short.c_str(), {}},
        {0, 1, SERVER_LIST_ALL, nullptr, {}},
        {3000, 1, SERVER_LIST_ALL, nullptr, {}},
        {5, 1, 4, "x", {}},
    };
    for (const auto &c : cases) {
        auto got = list(c.count, c.start, c.kind, c.search);
        std::vector<uint32_t> ids;
        for (auto &v : got)
            ids.push_back(v.dev_id);
        EXPECT_EQ(ids, c.ids) << c.kind << " " << (c.search ? c.search : "-") << " " << c.start;
    }

    int n = -1;
    // The summary lists the four devices in slot order, with names cut as in the view. A zeroed
    // entry follows them in the buffer.
    st_srv_dev_summary *s = server_get_all_client_summary(&n);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(s[2].dev_id, 5u);
    EXPECT_EQ(s[2].state, 1u);
    EXPECT_EQ(std::string(s[2].name), std::string(29, 'n'));
    EXPECT_STREQ(s[1].uid, "Of02");
    EXPECT_EQ(s[1].group, 3u);
    EXPECT_EQ(s[4].dev_id, 0u);
    free(s);
}

TEST_F(Registry, OnlineRecordsAndChallenges)
{
    Image img;
    img.set(1, finger(1), pub_key(0), "a");
    reload(img);
    // Each update finds the online record by fingerprint; an unindexed fingerprint gives -1.
    EXPECT_EQ(server_hash_disk_update_online_ip(finger(1).c_str(), 0x0A000002), 0);
    EXPECT_EQ(server_hash_disk_update_last_online_time(finger(1).c_str(), 100), 0);
    EXPECT_EQ(server_hash_disk_update_reg_time(finger(1).c_str(), 50), 0);
    EXPECT_EQ(server_hash_disk_update_reg_time(finger(2).c_str(), 50), -1);
    auto v = list(1, 1, SERVER_LIST_ALL, nullptr);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].last_online_ip, 0x0A000002u);
    EXPECT_EQ(v[0].last_online_time, 100u);
    EXPECT_EQ(v[0].reg_time, 50u);

    // A disk record can be created only for an indexed fingerprint.
    EXPECT_EQ(server_finger_disk_create(finger(1).c_str(), 1), 0);
    EXPECT_EQ(server_finger_disk_create(finger(2).c_str(), 2), -1);

    uint32_t count = 0;
    // Three hits within the 30 s window count 1, 2, 3.
    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(server_finger_challenge_hit(finger(1).c_str(), 30, &count), 0);
        EXPECT_EQ(count, i);
    }
    // 30 s later the hit still counts in the window (4). 31 s after that a new window starts at 1,
    // and an unindexed fingerprint is refused.
    g_now += 30;
    ASSERT_EQ(server_finger_challenge_hit(finger(1).c_str(), 30, &count), 0);
    EXPECT_EQ(count, 4u);
    g_now += 31;
    ASSERT_EQ(server_finger_challenge_hit(finger(1).c_str(), 30, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(server_finger_challenge_hit(finger(2).c_str(), 30, &count), -1);
    // The counter survives a reload that keeps the device.
    reload(img);
    ASSERT_EQ(server_finger_challenge_hit(finger(1).c_str(), 30, &count), 0);
    EXPECT_EQ(count, 2u);
}

TEST_F(Registry, OnlineFileRoundTrip)
{
    Image img;
    for (int i = 1; i <= 3; ++i)
        img.set(i, finger(i), pub_key(0), "d" + std::to_string(i));
    reload(img);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(server_hash_disk_update_online_ip(finger(i).c_str(), 0x0A000000u + i), 0);
        ASSERT_EQ(server_hash_disk_update_last_online_time(finger(i).c_str(), 1000u + i), 0);
        ASSERT_EQ(server_hash_disk_update_reg_time(finger(i).c_str(), 500u + i), 0);
    }
    ASSERT_EQ(server_write_finger_info_to_disk(), 0);
    std::string path = root_ + "/device/online.db";
    // The file holds exactly one fixed-size record for each of the three devices.
    ASSERT_EQ(fs::file_size(path), 3u * SERVER_ONLINE_REC_SIZE);

    // Restart: the times come back with the devices.
    server_hash_free();
    ASSERT_EQ(server_hash_init(), 0);
    reload(img);
    for (int i = 1; i <= 3; ++i) {
        st_srv_online_rec o;
        ASSERT_EQ(server_hash_disk_read(finger(i).c_str(), &o), 0);
        EXPECT_EQ(o.last_online_ip, 0x0A000000u + i);
        EXPECT_EQ(o.last_online_time, 1000u + i);
        EXPECT_EQ(o.reg_time, 500u + i);
        EXPECT_EQ(o.dev_id, static_cast<uint32_t>(i));
    }
    // One entry starting at 2 is device 2, and its time came back from the file (1000 + 2).
    auto v = list(1, 2, SERVER_LIST_ALL, nullptr);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].last_online_time, 1002u);

    // A time newer than the file survives a reload.
    ASSERT_EQ(server_hash_disk_update_last_online_time(finger(1).c_str(), 5000), 0);
    reload(img);
    st_srv_online_rec o;
    ASSERT_EQ(server_hash_disk_read(finger(1).c_str(), &o), 0);
    EXPECT_EQ(o.last_online_time, 5000u);

    // A short record ends the load with failure after the whole ones.
    std::string bytes = read_file(path);
    // The file is cut to its first whole record followed by 100 zero bytes. The load applies the
    // whole record, logs the error and returns -1.
    write_file(path, bytes.substr(0, SERVER_ONLINE_REC_SIZE) + std::string(100, '\0'));
    server_hash_free();
    ASSERT_EQ(server_hash_init(), 0);
    reload(img);
    EXPECT_NE(log_.find("加载记录的上线时间等信息错误"), std::string::npos) << log_;
    EXPECT_EQ(server_load_finger_info_from_disk(), -1);
    int applied = 0;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(server_hash_disk_read(finger(i).c_str(), &o), 0);
        // Only device 1, whose record was whole, gets a nonzero time back.
        applied += o.last_online_time != 0;
    }
    EXPECT_EQ(applied, 1);

    fs::remove(path);
    // With no file at all the load succeeds with nothing to apply.
    EXPECT_EQ(server_load_finger_info_from_disk(), 0);
}

// A device that comes online reaches online.db within one batch; a
// stopping daemon writes at once; a failed write is tried again.
TEST_F(Registry, OnlineChangesAreFlushedInBatches)
{
    Image img;
    img.set(1, finger(1), pub_key(0), "a");
    img.set(2, finger(2), pub_key(0), "b");
    reload(img);
    const std::string path = root_ + "/device/online.db";
    // The registry is restarted and reloaded, so the time returned is what online.db holds rather
    // than what memory holds.
    auto time_on_disk = [&](int dev) {
        server_hash_free();
        EXPECT_EQ(server_hash_init(), 0);
        reload(img);
        st_srv_online_rec o{};
        EXPECT_EQ(server_hash_disk_read(finger(dev).c_str(), &o), 0);
        return o.last_online_time;
    };
    fs::remove(path);
    // Nothing is pending, so the flush writes nothing and does not create the file.
    EXPECT_EQ(server_online_db_flush(g_now, 0), 0) << "nothing changed";
    EXPECT_FALSE(fs::exists(path));

    ASSERT_EQ(server_hash_disk_update_last_online_time(finger(1).c_str(), 1111), 0);
    ASSERT_EQ(server_hash_disk_update_online_ip(finger(1).c_str(), 0x0A000002), 0);
    // Two changes to the same device count as one pending entry.
    EXPECT_EQ(server_online_db_pending(), 1);
    EXPECT_EQ(server_online_db_flush(g_now, 0), 1) << "the first change goes at once";
    EXPECT_EQ(server_online_db_pending(), 0);

    ASSERT_EQ(server_hash_disk_update_last_online_time(finger(2).c_str(), 2222), 0);
    // A second change within SERVER_ONLINE_DB_BATCH seconds of the last write waits. At exactly
    // the batch length it is written, and the stop flag (second argument 1) writes at once.
    EXPECT_EQ(server_online_db_flush(g_now + SERVER_ONLINE_DB_BATCH - 1, 0), 0) << "within the batch";
    EXPECT_EQ(server_online_db_flush(g_now + SERVER_ONLINE_DB_BATCH, 0), 1);
    ASSERT_EQ(server_hash_disk_update_last_online_time(finger(2).c_str(), 3333), 0);
    EXPECT_EQ(server_online_db_flush(g_now + SERVER_ONLINE_DB_BATCH, 1), 1) << "a stop writes at once";
    EXPECT_EQ(time_on_disk(1), 1111u);
    EXPECT_EQ(time_on_disk(2), 3333u);

    // The file cannot be written (its directory is gone): the change waits.
    ASSERT_EQ(server_hash_disk_update_last_online_time(finger(1).c_str(), 4444), 0);
    // With the directory gone the write fails and returns -1, but the change stays pending. Once
    // the directory exists again, the next flush writes it.
    fs::remove_all(root_ + "/device");
    EXPECT_EQ(server_online_db_flush(g_now + 100, 0), -1);
    EXPECT_EQ(server_online_db_pending(), 1);
    fs::create_directory(root_ + "/device");
    EXPECT_EQ(server_online_db_flush(g_now + 100, 0), 1);
    EXPECT_TRUE(fs::exists(path));
}

// With no registry initialised, each query fails or returns empty, and out-counts are set to 0.
TEST(RegistryWithoutInit, AnswersSafely)
{
    st_srv_finger_rec r{};
    EXPECT_EQ(server_finger_read(finger(1).c_str(), &r), -1);
    EXPECT_EQ(server_dev_get_state_by_id(1), SERVER_DEV_STATE_NONE);
    int n = 5;
    EXPECT_EQ(server_get_client_list_buf(&n, 1, 1, 0, nullptr), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(server_get_all_client_summary(&n), nullptr);
    EXPECT_EQ(server_write_finger_info_to_disk(), -1);
    st_srv_client_list empty{};
    EXPECT_EQ(server_load_finger_ini_to_hash(&empty), -1);
}

/*
 * Checks the configuration path getters: each one returns the root plus a fixed suffix. The root
 * defaults to /etc/voderiv, can be moved to a temporary directory and has a bounded length. k_ops
 * pairs every getter with its expected suffix, and expect_paths_below compares them all for a
 * given root. The DevPath fixture's setup installs a temporary root, and its TearDown sets the
 * root back to empty, which restores the default. Results live in buffers kept per operation and
 * per thread.
 */
#include "dev_path.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// One getter, a label for failure messages, and the expected suffix. A null suffix means the
// getter must return the empty string whatever the root.
struct PathOp {
    const char *what;
    const char *(*op)();
    const char *below_root; // what follows the root
};

// The lambdas capture nothing, so they convert to the plain function pointer that op needs.
const PathOp k_ops[] = {
    {"root", dev_sys_get_ini_path, ""},
    {"key dir", dev_sys_get_key_path, "/key"},
    {"package dir", dev_sys_get_package_path, "/package"},
    {"device dir", dev_sys_get_ini_device_path, "/device"},
    {"center dir", dev_sys_get_ini_center_path, "/center"},
    {"rule dir", dev_sys_get_ini_rule_path, "/rule"},
    {"device list", dev_srv_get_device_config_db, "/device/om_devices.ini"},
    {"rules", dev_srv_get_rules_db, "/rule/om_rules.ini"},
    {"main config", dev_srv_get_ini_db, "/center/om_server.ini"},
    {"online image", dev_srv_get_online_db, "/device/online.db"},
    {"restart image", dev_srv_get_restart_name, "/key/restart.db"},
    {"uuid", get_uuid_file_name, "/key/uuid"},
    {"device 12", [] { return dev_srv_get_device_db("12"); }, "/device/12.ini"},
    {"device none", [] { return dev_srv_get_device_db(nullptr); }, nullptr}, // always ""
};

void expect_paths_below(const std::string &root)
{
    for (const auto &o : k_ops) {
        std::string want = o.below_root ? root + o.below_root : "";
        EXPECT_EQ(std::string(o.op()), want) << o.what << " under " << root.size() << " characters";
    }
}

// Each test runs in its own program under ctest; run together, this one
// comes first and the others go back to the empty root.
TEST(DevPathDefault, NoRootSet)
{
    // The default root is seen only while nothing in this process has set a root.
    expect_paths_below("/etc/voderiv");
    EXPECT_STREQ(dev_srv_get_ini_db(), "/etc/voderiv/center/om_server.ini");
    EXPECT_STREQ(dev_srv_get_device_db("12"), "/etc/voderiv/device/12.ini");
    EXPECT_STREQ(dev_srv_get_device_db(nullptr), "");
}

class DevPath : public ::testing::Test {
protected:
    // make_temp_root leaves root_ in force as the root: the cases below expect paths under it
    // without setting it themselves.
    void SetUp() override { ASSERT_TRUE(vrtest::make_temp_root("vr-path", &root_, false)); }
    void TearDown() override
    {
        vrtest::remove_temp_root(root_);
        // An empty root restores the default, as the "empty" case in RootLengthBound shows.
        dev_sys_set_ini_root_path("");
    }
    std::string root_;
};

TEST_F(DevPath, EveryPathBelowTheRoot)
{
    expect_paths_below(root_);
    EXPECT_EQ(std::string(dev_srv_get_ini_db()), root_ + "/center/om_server.ini");
    EXPECT_EQ(std::string(dev_srv_get_device_db("12")), root_ + "/device/12.ini");
    EXPECT_STREQ(dev_srv_get_device_db(nullptr), "");
}

TEST_F(DevPath, RootLengthBound)
{
    // A slash plus DEV_ROOT_MAX_LEN - 1 characters; the assert below pins DEV_ROOT_MAX_LEN at 224.
    const std::string longest = "/" + std::string(DEV_ROOT_MAX_LEN - 1, 'r');
    const std::string too_long = longest + "x";
    ASSERT_EQ(longest.size(), 224u);
    struct Case {
        const char *what;
        const char *path;
        int rc;
        std::string root_after; // the root in force afterwards
    } cases[] = {
        {"224 characters", longest.c_str(), 0, longest},
        {"225 characters", too_long.c_str(), -1, longest},
        {"null", nullptr, -1, longest},
        {"empty: the default again", "", 0, DEV_DEFAULT_ROOT},
        {"temporary root", root_.c_str(), 0, root_},
    };
    // A rejected root, too long or null, returns -1 and leaves the previous root in force. That is
    // why root_after stays at longest through those two cases.
    for (const auto &c : cases) {
        EXPECT_EQ(dev_sys_set_ini_root_path(c.path), c.rc) << c.what;
        EXPECT_EQ(std::string(dev_sys_get_ini_path()), c.root_after) << c.what;
    }
    // The longest root leaves every path whole.
    ASSERT_EQ(dev_sys_set_ini_root_path(longest.c_str()), 0);
    expect_paths_below(longest);
    // A device name that does not fit is cut at 254 characters.
    std::string name(40, 'n');
    // 224 characters of root + 8 for "/device/" + 40 for the name + 4 for ".ini" come to 276; only
    // the first 254 are kept.
    EXPECT_EQ(std::string(dev_srv_get_device_db(name.c_str())), (longest + "/device/" + name + ".ini").substr(0, 254));
}

TEST_F(DevPath, BufferPerOperationAndThread)
{
    // These pointers are kept across later calls. Each getter has its own buffer, so calls to
    // other getters must not overwrite key or dev12.
    const char *key = dev_sys_get_key_path();
    const char *dev12 = dev_srv_get_device_db("12");
    dev_sys_get_ini_device_path();
    dev_srv_get_online_db();
    EXPECT_EQ(std::string(key), root_ + "/key");
    // Another thread's call leaves this thread's result alone.
    std::thread([] { dev_srv_get_device_db("99"); }).join();
    EXPECT_EQ(std::string(dev12), root_ + "/device/12.ini");
    // The same operation rebuilds its own buffer.
    EXPECT_EQ(dev_srv_get_device_db("7"), dev12);
    EXPECT_EQ(std::string(dev12), root_ + "/device/7.ini");
}

} // namespace

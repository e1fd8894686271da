// A controller brought up by server_init on a throw-away root, with its
// management service on an ephemeral loopback port, for the management
// dispatcher and the rule operations.
#ifndef VR_TEST_MGT_FIXTURE_H
#define VR_TEST_MGT_FIXTURE_H

#include "dev_mgt.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "server_init.h"
#include "server_register_state.h"

#include "file_io.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vrtest {

class MgtRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev_mgt_set_port(0);
        ASSERT_TRUE(make_temp_root("vr-mgt", &root_));
        ASSERT_EQ(dev_ini_create_v2(), 0);
        ASSERT_EQ(dev_sys_create_keypair((root_ + "/key/").c_str(), k_test_uuid), 0);
        server_register_init_state(1);
        ASSERT_EQ(server_register_set_code("AAAAAA", 0), 0);
        ASSERT_EQ(server_init(), 0);
    }
    void TearDown() override
    {
        server_release();
        dev_sys_free();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string rules_path() const { return root_ + "/rule/om_rules.ini"; }
    void put_rules(const std::string &text) const
    {
        write_file(rules_path(), text);
    }
    std::string rules_text() const
    {
        return read_file(rules_path());
    }
    std::string root_;
};

} // namespace vrtest

#endif

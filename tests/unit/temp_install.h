// A throw-away installation root for the tests: the five directories and a
// fixed UUID under /tmp, set as the process's root, and the system
// information record (with its named locks) made from it.
#ifndef VR_TEST_TEMP_INSTALL_H
#define VR_TEST_TEMP_INSTALL_H

#include "dev_mgt.h"
#include "dev_path.h"
#include "dev_sys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vrtest {

constexpr char k_test_uuid[] = "0123456789abcdef0123456789abcdef";

// Makes /tmp/<tag>-XXXXXX with its directories (and the UUID file when
// with_uuid) and sets it as the installation root.
inline ::testing::AssertionResult make_temp_root(const char *tag, std::string *root, bool with_uuid = true)
{
    std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return ::testing::AssertionFailure() << "mkdtemp " << tmpl;
    *root = tmpl;
    // A controller brought up on this root must not take the real
    // management port of the machine the tests run on.
    dev_mgt_set_port(0);
    if (dev_sys_set_ini_root_path(root->c_str()) != 0)
        return ::testing::AssertionFailure() << "root refused: " << *root;
    for (const char *d : {"key", "package", "device", "center", "rule"})
        std::filesystem::create_directory(*root + "/" + d);
    if (with_uuid)
        std::ofstream(*root + "/key/uuid") << k_test_uuid;
    return ::testing::AssertionSuccess();
}

// The system information record of the current root, or a failure with
// the reason the record gave.
inline ::testing::AssertionResult init_sys_record(st_dev_sys_info **out = nullptr)
{
    char msg[128] = "";
    st_dev_sys_info *rec = dev_sys_init_v2(DEV_SYS_DOMAIN_LABEL, nullptr, nullptr, nullptr, msg, sizeof(msg));
    if (!rec)
        return ::testing::AssertionFailure() << "dev_sys_init_v2: " << msg;
    if (out)
        *out = rec;
    return ::testing::AssertionSuccess();
}

// Frees the record and removes the tree.
inline void remove_temp_root(const std::string &root)
{
    dev_sys_free();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

} // namespace vrtest

#endif

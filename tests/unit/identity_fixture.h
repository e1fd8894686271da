// A throw-away installation root with a complete device identity: UUID,
// key pair on disk, system information record and the process's own key
// loaded, as an agent or controller has after its start-up.
#ifndef VR_TEST_IDENTITY_FIXTURE_H
#define VR_TEST_IDENTITY_FIXTURE_H

#include "auth_lib.h"
#include "dev_sys.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <string>

namespace vrtest {

inline ::testing::AssertionResult make_identity(const char *tag, std::string *root)
{
    ::testing::AssertionResult made = make_temp_root(tag, root);
    if (!made)
        return made;
    if (dev_sys_create_keypair((*root + "/key/").c_str(), k_test_uuid) != 0)
        return ::testing::AssertionFailure() << "key pair";
    char msg[128] = "";
    if (client_task_init(DEV_SYS_DOMAIN_LABEL, nullptr, msg, sizeof(msg)) != 0)
        return ::testing::AssertionFailure() << "client_task_init: " << msg;
    return ::testing::AssertionSuccess();
}

inline void remove_identity(const std::string &root)
{
    auth_release();
    remove_temp_root(root);
}

} // namespace vrtest

#endif

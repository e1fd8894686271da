// A throw-away installation root for the unit tests, the fuzz targets and
// the test tools: a fresh folder with the installation's directories and
// the UUID file, set as the process's root, and removed when done or, for
// a root that lives as long as the process, when the process exits.
//
// Built with VR_TEST_GTEST (the unit tests), it also offers the steps as
// GoogleTest assertion results that say which step failed.
#ifndef VR_TEST_TEMP_INSTALL_H
#define VR_TEST_TEMP_INSTALL_H

#include "dev_mgt.h"
#include "dev_path.h"
#include "dev_sys.h"

#include "file_io.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vrtest {

constexpr char k_test_uuid[] = "0123456789abcdef0123456789abcdef";

// Makes <base>/<tag>-XXXXXX with the installation's directories and, unless
// uuid is null, the UUID file holding it, and sets it as the installation
// root. root is set as soon as the folder exists, so a caller can remove it
// also after a later step failed. Empty, or what failed.
inline std::string make_install(const char *tag, std::string *root, const char *uuid = k_test_uuid,
                                const char *base = "/tmp")
{
    std::string tmpl = std::string(base) + "/" + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return "mkdtemp " + tmpl;
    *root = tmpl;
    // A controller brought up on this root must not take the real
    // management port of the machine the tests run on.
    dev_mgt_set_port(0);
    if (dev_sys_set_ini_root_path(root->c_str()) != 0)
        return "root refused: " + *root;
    for (const char *d : {"key", "package", "device", "center", "rule"})
        std::filesystem::create_directory(*root + "/" + d);
    if (uuid && !write_file(*root + "/key/uuid", uuid))
        return "uuid file in " + *root;
    return "";
}

// Removes the tree; true when it is gone (or root was never made).
inline bool remove_install(const std::string &root)
{
    if (root.empty())
        return true;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return !ec;
}

inline std::vector<std::string> &roots_removed_at_exit()
{
    static std::vector<std::string> roots;
    return roots;
}

// Removes root when the process exits through exit() or main's return, as
// a replay or a fuzzing run ends. A forked child would remove it as well:
// children end with _exit().
inline void remove_install_at_exit(const std::string &root)
{
    // The list is made before the handler is registered, so it is still
    // there when the handler runs.
    std::vector<std::string> &roots = roots_removed_at_exit();
    if (roots.empty())
        std::atexit([] {
            for (const std::string &r : roots_removed_at_exit())
                remove_install(r);
        });
    roots.push_back(root);
}

// An installation for the rest of the process (fuzz targets): made as
// make_install does and removed at exit, also when a step failed.
inline std::string make_process_install(const char *tag, std::string *root, const char *uuid = k_test_uuid,
                                        const char *base = "/tmp")
{
    std::string failed = make_install(tag, root, uuid, base);
    if (!root->empty())
        remove_install_at_exit(*root);
    return failed;
}

} // namespace vrtest

#ifdef VR_TEST_GTEST
#include <gtest/gtest.h>

namespace vrtest {

// make_install under /tmp, with the test UUID file when with_uuid.
inline ::testing::AssertionResult make_temp_root(const char *tag, std::string *root, bool with_uuid = true)
{
    std::string failed = make_install(tag, root, with_uuid ? k_test_uuid : nullptr);
    if (!failed.empty())
        return ::testing::AssertionFailure() << failed;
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
    remove_install(root);
}

} // namespace vrtest
#endif

#endif

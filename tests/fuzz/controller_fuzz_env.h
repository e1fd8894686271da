// A throw-away controller installation for the fuzz targets that need a
// whole controller: memory-backed when possible, as enrolments sync their
// files.
#ifndef VR_CONTROLLER_FUZZ_ENV_H
#define VR_CONTROLLER_FUZZ_ENV_H

#include "dev_log.h"
#include "dev_mgt.h"
#include "dev_path.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "server_init.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ctlfuzz {

inline std::string &root_at_exit()
{
    static std::string root;
    return root;
}

// The installation goes with a replay run's normal exit.
inline void remove_root_at_exit()
{
    std::error_code ec;
    std::filesystem::remove_all(root_at_exit(), ec);
}

// Makes a fresh installation under /dev/shm (or /tmp) named after tag,
// with the device identity uuid, and brings the controller up in it (no
// management port). root is set as soon as the folder exists, so the
// caller can remove it also after a failure; false if a step failed.
inline bool controller_root(const char *tag, const char *uuid, std::string &root)
{
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl_s = base + "/vr-fuzz-" + tag + "-XXXXXX";
    std::vector<char> tmpl(tmpl_s.begin(), tmpl_s.end());
    tmpl.push_back('\0');
    if (!mkdtemp(tmpl.data()))
        return false;
    root = tmpl.data();
    root_at_exit() = root;
    std::atexit(remove_root_at_exit);
    // The log's lines stay in its rings; the fuzzer keeps its output.
    dev_log_set_console(0);
    dev_sys_set_ini_root_path(root.c_str());
    for (const char *d : {"key", "package", "device", "center", "rule"})
        std::filesystem::create_directory(root + "/" + d);
    std::ofstream(root + "/key/uuid") << uuid;
    dev_mgt_set_port(0);
    return dev_ini_create_v2() == 0 && dev_sys_create_keypair((root + "/key/").c_str(), uuid) == 0 &&
           server_init() == 0;
}

} // namespace ctlfuzz

#endif

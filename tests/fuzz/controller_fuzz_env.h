// A throw-away controller installation for the fuzz targets that need a
// whole controller: memory-backed when possible, as enrolments sync their
// files.
#ifndef VR_CONTROLLER_FUZZ_ENV_H
#define VR_CONTROLLER_FUZZ_ENV_H

#include "dev_log.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "server_init.h"
#include "temp_install.h"

#include <filesystem>
#include <string>

namespace ctlfuzz {

// Makes a fresh installation under /dev/shm (or /tmp) named after tag,
// with the device identity uuid, and brings the controller up in it (no
// management port). The folder goes at exit, also after a failed step;
// false if a step failed.
inline bool controller_root(const char *tag, const char *uuid, std::string &root)
{
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string name = std::string("vr-fuzz-") + tag;
    // The log's lines stay in its rings; the fuzzer keeps its output.
    dev_log_set_console(0);
    return vrtest::make_process_install(name.c_str(), &root, uuid, base.c_str()).empty() &&
           dev_ini_create_v2() == 0 && dev_sys_create_keypair((root + "/key/").c_str(), uuid) == 0 &&
           server_init() == 0;
}

} // namespace ctlfuzz

#endif

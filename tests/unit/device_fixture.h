// Shared pieces of the device-file and registry tests: a temporary
// installation tree with the system information record, its locks and the
// registry in place, real device keys and fingerprints.
#ifndef VR_TEST_DEVICE_FIXTURE_H
#define VR_TEST_DEVICE_FIXTURE_H

#include "auth_lib.h"
#include "dev_device_ini.h"
#include "device_ops.h"
#include "dev_path.h"
#include "dev_sys.h"
#include "server_dev.h"

#include "file_io.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace devtest {

namespace fs = std::filesystem;

using vrtest::read_file;
using vrtest::write_file;

// A fresh SM2 public key PEM (keys are slow enough to share a few).
inline std::string pub_key(int n)
{
    static std::vector<std::string> keys;
    while (static_cast<int>(keys.size()) <= n) {
        char pub[1024], pri[1024];
        int pub_len = 0, pri_len = 0;
        EXPECT_EQ(auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, sizeof(pub)), 0);
        keys.emplace_back(pub, static_cast<size_t>(pub_len));
    }
    return keys[static_cast<size_t>(n)];
}

// 32 lower-case hexadecimal characters derived from n.
inline std::string finger(int n)
{
    char buf[40];
    snprintf(buf, sizeof(buf), "%08x%08xabcdef01%08x", n, n * 7 + 3, n ^ 0x5a5a);
    return std::string(buf, 32);
}

// An image with its own storage.
struct Image {
    std::vector<st_srv_client_rec> recs = std::vector<st_srv_client_rec>(DEV_SRV_MAX_CLIENTS);
    st_srv_client_list list{};
    Image() { list.clients = recs.data(); }
    st_srv_client_rec &operator[](int id) { return recs[static_cast<size_t>(id)]; }
    // A device as the add operation builds it.
    st_srv_client_rec &set(int id, const std::string &fp, const std::string &key, const std::string &name,
                           const char *uid = "AbC1", uint32_t state = 0)
    {
        st_srv_client_rec &r = recs[static_cast<size_t>(id)];
        r = {};
        snprintf(r.section, sizeof(r.section), "dev-%d", id);
        r.slot_id = r.dev_id = static_cast<uint32_t>(id);
        memcpy(r.finger, fp.data(), std::min(fp.size(), sizeof(r.finger)));
        memcpy(r.pub_key, key.data(), std::min(key.size(), sizeof(r.pub_key) - 1));
        r.key_len = static_cast<uint32_t>(strnlen(r.pub_key, sizeof(r.pub_key)));
        snprintf(r.name, sizeof(r.name), "%s", name.c_str());
        snprintf(r.uid, sizeof(r.uid), "%s", uid);
        r.state = state;
        r.used = DEV_CLIENT_USED;
        ++list.count;
        return r;
    }
};

// Temporary root with device directory, system information record (file
// locks, process-wide device list) and registry.
class DeviceTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-devices", &root_));
        write_file(list_path(), "");
        ASSERT_TRUE(vrtest::init_sys_record());
        ASSERT_EQ(server_hash_init(), 0);
    }
    void TearDown() override
    {
        server_hash_free();
        dev_sys_free();
        fs::remove_all(root_);
    }
    std::string list_path() const { return root_ + "/device/om_devices.ini"; }
    std::string key_path(int id) const { return root_ + "/device/" + std::to_string(id) + ".ini"; }
    bool no_temp_files() const
    {
        for (auto &e : fs::directory_iterator(root_ + "/device"))
            if (e.path().filename().string().find(".ini.") != std::string::npos)
                return false;
        return true;
    }
    // Loads the files into a fresh image; the reader's result.
    int load(Image &img)
    {
        int line = 0;
        return dev_srv_load_client_from_db(&line, &img.list) == 0 ? 0 : line;
    }

    std::string root_;
};

} // namespace devtest

#endif

// Feeds management datagrams through the daemon's dispatcher with the real
// operations, on a controller brought up in a throw-away installation.
// The input is the datagram. Unless bit 0 of byte 1 is set, the header's
// checksum is made right (so every code's handler is reached); the log
// dump's path is kept inside the installation, a registration goes to a
// closed loopback port, and the agent's other exchanges run nowhere. A
// reply must have status 0 with a body that fits one datagram, or be
// refused (status 0xFFFF).
#include "controller_fuzz_env.h"
#include "dev_log.h"
#include "dev_path.h"
#include "dev_mgt.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "mng_proto.h"
#include "server_init.h"
#include "server_register_state.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr char k_uuid[] = "0123456789abcdef0123456789abcdef";

int no_exchange(task_body_t, st_task_arg *)
{
    return -1;
}

int no_resolve(const char *, char *, size_t)
{
    return -1;
}

struct Setup {
    std::string root;
    std::vector<uint8_t> reply = std::vector<uint8_t>(MNG_BUF_SIZE);
    bool ok = false;

    Setup()
    {
        dev_task_set_runner(no_exchange);
        dev_task_set_resolver(no_resolve);
        if (!ctlfuzz::controller_root("mng", k_uuid, root))
            return;
        server_register_init_state(1);
        server_register_set_code("AAAAAA", 0);
        ok = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup *setup = new Setup();
    if (!setup->ok)
        abort();
    if (size > MNG_UDP_MAX)
        return 0;
    std::vector<uint8_t> req(data, data + size);
    uint32_t code = 0;
    if (size >= MNG_HDR_LEN) {
        memcpy(&code, req.data() + 4, 4);
        if (code == MNG_LOG_SAVE && size >= MNG_HDR_LEN + 4 + 256) {
            // Only files inside the throw-away installation.
            char *path = reinterpret_cast<char *>(req.data() + MNG_HDR_LEN + 4);
            std::string name(path, strnlen(path, 255));
            for (char &c : name)
                if (c == '/' || c == 0)
                    c = '_';
            std::string safe = (setup->root + "/dump-" + name).substr(0, 255);
            memset(path, 0, 256);
            memcpy(path, safe.data(), safe.size());
            std::filesystem::remove(safe);
        }
        if (code == MNG_CENTER_REG && size >= MNG_HDR_LEN + 178) {
            // A registration exchange only with a closed loopback port.
            char *host = reinterpret_cast<char *>(req.data() + MNG_HDR_LEN + 16);
            memset(host, 0, 128);
            memcpy(host, "127.0.0.1", 9);
            uint16_t port = 1;
            memcpy(req.data() + MNG_HDR_LEN + 176, &port, 2);
        }
        if (!(req[1] & 1)) {
            uint32_t h = mng_hdr_hash(req.data(), mng_salt());
            memcpy(req.data() + 12, &h, 4);
        }
    }
    size_t body = 0;
    int rc = mng_msg_handle(req.data(), req.size(), setup->reply.data(), setup->reply.size(), &body);
    if (rc == 0) {
        if (MNG_HDR_LEN + body > MNG_UDP_MAX || memcmp(setup->reply.data(), req.data(), 2) != 0 ||
            memcmp(setup->reply.data() + 4, req.data() + 4, 12) != 0)
            abort();
        uint16_t status;
        memcpy(&status, setup->reply.data() + 2, 2);
        if (status != MNG_STATUS_OK)
            abort();
    } else if (rc != -1) {
        abort();
    }
    return 0;
}

// Test program of the data channel on isolated hosts, run on the agent's
// host with the installation's own device identity.
//
//   vr_data_request register ROOT CODE NAME HOST PORT
//       registers this device at the controller's registration port
//       (dev_register_task); prints "index=N", or the refusal text
//   vr_data_request send ROOT CENTER DATA_ID REQUEST [CAPACITY]
//       sends REQUEST through the agent's data client
//       (cli_snd_data_to_center) to the center of that index in the main
//       configuration file; prints "rc=R status=S len=N" and, on a line
//       of its own, the answer
//
// Results go to standard output; the library's log lines to standard
// error. Exits 0 on success, 1 when the call failed, 2 for bad arguments
// or an installation it cannot read.
#include "agent_token_store.h"
#include "dev_cli_data.h"
#include "dev_path.h"
#include "dev_register.h"
#include "dev_server_ini.h"
#include "dev_sys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

namespace {

FILE *s_p_out = stdout;

int usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s register ROOT CODE NAME HOST PORT\n"
            "       %s send ROOT CENTER DATA_ID REQUEST [CAPACITY]\n",
            prog, prog);
    return 2;
}

// The device identity and main configuration of the installation.
bool load_identity(const char *root)
{
    if (dev_sys_set_ini_root_path(root) != 0)
        return false;
    auto image = std::make_unique<st_dev_ini_cfg>();
    char msg[256] = "";
    if (dev_ini_read_v2(image.get()) != 0 ||
        client_task_init(DEV_SYS_DOMAIN_LABEL, image.get(), msg, sizeof(msg)) != 0 || cli_init() != 0) {
        fprintf(stderr, "installation not readable: %s\n", msg);
        return false;
    }
    return true;
}

int do_register(char **argv)
{
    if (!load_identity(argv[2]))
        return 2;
    char text[256] = "";
    int index = -1;
    int rc = dev_register_task(argv[3], argv[4], argv[5], atoi(argv[6]), text, &index);
    if (rc != 0) {
        fprintf(s_p_out, "refused: %s\n", text);
        return 1;
    }
    fprintf(s_p_out, "index=%d\n", index);
    return 0;
}

int do_send(int argc, char **argv)
{
    int center = atoi(argv[3]);
    long data_id = strtol(argv[4], nullptr, 10);
    size_t cap = argc == 7 ? strtoul(argv[6], nullptr, 10) : 65536;
    if (data_id < 0 || data_id > 65535)
        return 2;
    if (!load_identity(argv[2]))
        return 2;
    std::vector<char> answer(cap + 1);
    size_t len = cap;
    int status = -1;
    const char *req = argv[5];
    int rc = cli_snd_data_to_center(req, strlen(req), center, static_cast<uint16_t>(data_id), answer.data(), &len,
                                    &status);
    fprintf(s_p_out, "rc=%d status=%d len=%zu\n", rc, status, len);
    answer[len < cap ? len : cap] = '\0';
    fprintf(s_p_out, "%s\n", answer.data());
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The library logs on standard output: keep it for the results only.
    int out_fd = dup(1);
    FILE *out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!out || dup2(2, 1) < 0)
        return 2;
    s_p_out = out;
    int rc;
    if (argc == 7 && strcmp(argv[1], "register") == 0)
        rc = do_register(argv);
    else if ((argc == 6 || argc == 7) && strcmp(argv[1], "send") == 0)
        rc = do_send(argc, argv);
    else
        rc = usage(argv[0]);
    fflush(stdout);
    fclose(out);
    return rc;
}

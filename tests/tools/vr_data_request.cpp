// Test program of the data channel: sends one request through the agent's
// data client (cli_snd_data_to_center) to a center configured in the
// installation's main configuration file, with this installation's device
// identity, and prints the answer.
//
//   vr_data_request ROOT CENTER DATA_ID REQUEST [CAPACITY]
//
// Prints "rc=R status=S len=N" and, on a line of its own, the answer.
// Exits 0 when the call returned 0, 1 otherwise, 2 for bad arguments or
// an installation it cannot read.
#include "dev_cli_data.h"
#include "dev_path.h"
#include "dev_server_ini.h"
#include "dev_sys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: %s ROOT CENTER DATA_ID REQUEST [CAPACITY]\n", argv[0]);
        return 2;
    }
    int center = atoi(argv[2]);
    long data_id = strtol(argv[3], nullptr, 10);
    size_t cap = argc == 6 ? strtoul(argv[5], nullptr, 10) : 65536;
    if (data_id < 0 || data_id > 65535 || dev_sys_set_ini_root_path(argv[1]) != 0) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    auto image = std::make_unique<st_dev_ini_cfg>();
    char msg[256] = "";
    if (dev_ini_read_v2(image.get()) != 0 || client_task_init(DEV_SYS_DOMAIN_LABEL, image.get(), msg, sizeof(msg)) != 0) {
        fprintf(stderr, "installation not readable: %s\n", msg);
        return 2;
    }
    std::vector<char> answer(cap + 1);
    size_t len = cap;
    int status = -1;
    const char *req = argv[4];
    int rc = cli_snd_data_to_center(req, strlen(req), center, static_cast<uint16_t>(data_id), answer.data(), &len,
                                    &status);
    printf("rc=%d status=%d len=%zu\n", rc, status, len);
    answer[len] = '\0';
    printf("%s\n", answer.data());
    return rc == 0 ? 0 : 1;
}

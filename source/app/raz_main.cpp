// Entry of the daemon. Built twice: raz (client type) and raz-server
// (server type, VR_ENTRY_SERVER).
#include "dev_mgt.h"
#include "supervisor.h"
#include "server_init.h"
#include "server_main_task.h"
#include "zut.h"
#include "zut_i18n.h"

#include <cstdio>

namespace {
task_cfg_t st_task_cfg;
}

int main(int argc, char **argv)
{
    zut_i18n_init();
#ifdef VR_ENTRY_SERVER
    zut_sys_set_start_server();
#else
    zut_sys_set_start_client();
#endif
    if (zut_run_is_root() != 0) {
        puts("Must run with root privileges.");
        return -1;
    }
    // Every connection holds a descriptor: take what the host allows (the
    // channels keep a reserve for the rest of the daemon out of it).
    zut_raise_nofile_limit();
    // Both processes need it: the rules' form follows the receive loops.
    server_load_queue_workers();
    // Without its management endpoint the daemon does not start: a program
    // holding it would otherwise hear the console's requests.
    process_set_prestart(dev_mgt_bind_endpoints);
    return process_main(argc, argv, server_main_task, &st_task_cfg, 2);
}

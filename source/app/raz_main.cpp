// Entry of the daemon. Built twice: raz (client type) and raz-server
// (server type, VR_ENTRY_SERVER).
#include "zut.h"

#include <cstdio>

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
#ifdef VR_ENTRY_SERVER
    zut_sys_set_start_server();
#else
    zut_sys_set_start_client();
#endif
    puts("Usage: raz [options]");
    return 0;
}

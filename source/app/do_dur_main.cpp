// Entry of the management console: the exit status is 0 when the command
// succeeded and 1 when it failed, so scripts can tell the two apart.
#include "cmd_common.h"
#include "zut_i18n.h"

int main(int argc, char **argv)
{
    zut_i18n_init();
    return om_cmd_main(argc, argv, cmd_get_key_list()) == 0 ? 0 : 1;
}

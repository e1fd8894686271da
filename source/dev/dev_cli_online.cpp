#include "dev_cli_online.h"
// placeholder until the message header lands
extern "C" void *light_online_tcp_task(st_task_arg *arg) { if (arg && arg->progress) arg->progress->done = 1; if (arg) arg->result = 1; return arg ? arg->progress : nullptr; }
extern "C" st_cli_tcp *dev_cli_online_conn(void) { return nullptr; }

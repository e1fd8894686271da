// The console's command table; the order decides what a shortened word
// selects ("s" is sys, "se" is server, "st" is status).
#include "cmd_common.h"

namespace {

const st_cmd_key s_p_cmd_key_list[] = {
    {"center", "Manage settings and commands for client to server center.", "管理客户端链接到的服务器相关配置和命令",
     CMD_TYPE_BOTH, cli_center_cmd},
    {"sys", "Manage settings and commands for system.", "管理系统的相关配置和命令", CMD_TYPE_BOTH, sys_cmd},
    {"device", "Manage settings and commands for device.", "管理设备的相关配置和命令", CMD_TYPE_SERVER, srv_device_cmd},
    {"server", "Manage settings and commands for control or register server.", "管理服务的相关配置和命令",
     CMD_TYPE_SERVER, srv_server_cmd},
    {"rule", "Display and management rule information", "查看和管理规则", CMD_TYPE_SERVER, rule_cmd},
    {"log", "Display and management log information", "查看和管理日志", CMD_TYPE_BOTH, qv_log_cmd},
    {"status", "Show the daemon at a glance: type, version, queue rules, devices, centers.", nullptr,
     CMD_TYPE_BOTH, status_cmd},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

} // namespace

const st_cmd_key *cmd_get_key_list(void)
{
    return s_p_cmd_key_list;
}

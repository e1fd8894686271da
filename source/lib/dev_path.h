// The installation tree: its root and the path of every file in it.
#ifndef VR_DEV_PATH_H
#define VR_DEV_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_DEFAULT_ROOT "/etc/voderiv"
// Longest root accepted; every derived path then fits its 256-byte buffer.
#define DEV_ROOT_MAX_LEN 224
#define DEV_PATH_SIZE 256

#define DEV_DEVICE_LIST_NAME "om_devices.ini"
#define DEV_RULES_NAME "om_rules.ini"
#define DEV_SERVER_INI_NAME "om_server.ini"

// 0, or -1 for a null root or one longer than DEV_ROOT_MAX_LEN characters.
int dev_sys_set_ini_root_path(const char *path);

// Each result is a per-thread buffer of the operation, rebuilt on every call.
const char *dev_sys_get_ini_path(void);
const char *dev_sys_get_key_path(void);
const char *dev_sys_get_package_path(void);
const char *dev_sys_get_ini_device_path(void);
const char *dev_sys_get_ini_center_path(void);
const char *dev_sys_get_ini_rule_path(void);
const char *dev_srv_get_device_config_db(void);
const char *dev_srv_get_rules_db(void);
const char *dev_srv_get_ini_db(void);
const char *dev_srv_get_online_db(void);
const char *dev_srv_get_restart_name(void);
const char *dev_srv_get_device_db(const char *name);
const char *get_uuid_file_name(void);

#ifdef __cplusplus
}
#endif

#endif

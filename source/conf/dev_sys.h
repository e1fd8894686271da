// Device identity and system information: the process-wide system
// information record, the UUID, the key pass phrase, the fingerprint, the
// device key pair and the description of the host.
#ifndef VR_DEV_SYS_H
#define VR_DEV_SYS_H

#include "dev_center_rec.h"
#include "dev_online_info.h"
#include "dev_version_info.h"

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The label every program of the system gives dev_sys_init_v2; it enters
// the fingerprint, so agents and controllers must agree on it.
#define DEV_SYS_DOMAIN_LABEL "voderiv-zta"
// Salt of the key pass phrase (26 characters). Not a secret: the UUID it
// is mixed with lies beside the key; the key directory's mode protects both.
#define DEV_SYS_PASS_SALT "vdr.pass/7Qm2Kx9Tz4Lw8Nc5R"

#define DEV_UUID_LEN 32
#define DEV_FINGER_LEN 32
#define DEV_PUB_KEY_SIZE 1024

struct st_dev_ini_cfg;

typedef struct s_dev_sys_info {
    char dev_name[64];       // name under which the agent registers
    char second_name[64];
    char auth_code[64];      // code of the registration in progress
    char domain[64];         // the fixed domain label
    char key_path[256];      // key directory followed by '/'
    char package_path[256];  // package directory followed by '/'
    char uuid[64];
    char cpu[128];
    char disk[128];
    char mem[128];
    char host_name[128];
    char finger[64];         // 32 lowercase hexadecimal characters
    char pri_pass[64];       // pass phrase of the private key file
    char arch[16];           // "x64"
    char os[16];             // "linux"
    uint32_t kernel_major;
    uint32_t kernel_minor;
    uint32_t kernel_patch;
    char kernel_text[17];
    uint8_t word_size;       // 64, 32 or 0
    int32_t pub_key_len;
    char pub_key[DEV_PUB_KEY_SIZE];
    st_dev_center_tbl centers;
    uint16_t cmd_port;
    uint16_t reg_port;
    char server_remark[64];
    // Interfaces: written only by get_net_info under the module's lock;
    // copy them with dev_sys_copy_net_info or dev_get_online_info.
    uint16_t if_count;
    st_dev_if_info ifs[DEV_MAX_IFS];
    uint32_t firewall_start_tm;
    // The four file locks, in the order device, server, restart, rule.
    sem_t *sem_device;
    sem_t *sem_server;
    sem_t *sem_restart;
    sem_t *sem_rule;
} st_dev_sys_info;

// Lifecycle.
st_dev_sys_info *dev_sys_init_v2(const char *domain, const char *dev_name, const char *second_name,
                                 const struct st_dev_ini_cfg *image, char *msg, int msg_size);
st_dev_sys_info *dev_sys_get_info(void);
void dev_sys_free(void);
int client_task_init(const char *domain, const struct st_dev_ini_cfg *image, char *msg, int msg_size);
int build_dev_sys_info(st_dev_sys_info *record, char *msg, int msg_size);

// Identity.
int dev_sys_create_uuid(char *buf, int size);
int dev_sys_get_uuid(char *buf, int size);
int create_sys_uuid(char *buf, int size);
int get_system_uuid(char *buf, int size);
int dev_sys_create_keypair(const char *key_dir, const char *uuid);
int dev_sys_cal_finger(void);
int calc_dev_finger_and_pass(void);
int calc_dev_pri_pass(const char *uuid, char *out, int out_size);
int calc_dev_finger(const char *pub_key, const char *uuid, const char *domain, char *out, int out_size);

// Collectors. 0 or -1.
int get_cpu_info(char *out, int size);
int get_disk_info(char *out, int size);
int get_mem_info(char *out, int size);
int get_dev_name(char *out, int size);
int get_os_info(st_dev_sys_info *record);
int get_net_info(st_dev_sys_info *record);
// Non-internal IPv4 addresses of the host, host order; *count is the
// capacity on entry and the number stored on return.
int get_ip_info(uint32_t *addrs, int *count);
// The default gateways (host order, at most 32), re-read from the routing
// table at most every 600 s. The result is a per-thread copy.
uint32_t *linux_get_gateway(int *count);
int linux_count_mask_len(uint32_t mask);
// Index of the first gateway on the address's network, or -1.
int linux_find_interface_gateway(uint32_t addr, uint32_t mask, const uint32_t *list, int count);
// Runs a fixed command text through the shell and copies line n (from 1)
// without its leading blanks and line end. Never pass outside text.
int exe_cmd_ret_line(const char *cmd, char *out, int out_size, int n);

// The ethtool answer as the kernel lays it out (struct ethtool_cmd).
struct dev_ethtool_cmd {
    uint32_t cmd;
    uint32_t supported;
    uint32_t advertising;
    uint16_t speed;
    uint8_t duplex;
    uint8_t port;
    uint8_t phy_address;
    uint8_t transceiver;
    uint8_t autoneg;
    uint8_t mdio_support;
    uint32_t maxtxpkt;
    uint32_t maxrxpkt;
    uint16_t speed_hi;
    uint8_t eth_tp_mdix;
    uint8_t eth_tp_mdix_ctrl;
    uint32_t lp_advertising;
    uint32_t reserved[2];
};
uint32_t ethtool_cmd_speed(const struct dev_ethtool_cmd *cmd);

// Pieces of the collectors, separate so they can be checked on prepared
// input. The memory text of a MemTotal value in kibibytes.
int dev_sys_format_mem(unsigned long kib, char *out, int size);
// Default gateways from a routing table file in the /proc/net/route form.
int dev_sys_read_gateways(const char *path, uint32_t *list, int max);
// The last "nameserver" address of a resolver file.
int dev_sys_read_dns(const char *path, char *out, int size);
// Kernel numbers and text from a release text such as "6.1.0-18-amd64".
int dev_sys_parse_kernel(const char *release, st_dev_sys_info *record);

// Copies the interface table under its lock (out holds DEV_MAX_IFS).
int dev_sys_copy_net_info(uint16_t *count, st_dev_if_info *out);

// Firewall start time (0 until set).
void dev_set_firewall_start_tm(void);
uint32_t dev_get_firewall_start_tm(void);

// Installation tree.
int dev_sys_set_path(const char *path);
int zuz_pre_install_path(const char *root);
// Steps of a fresh installation under the current root (the pre-install
// initialiser); prints its messages. 0 or -1.
int dev_sys_pre_install(void);

#ifdef __cplusplus
}
#endif

#endif

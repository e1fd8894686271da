// Small process-wide helpers shared by every program: IPv4 text, time
// texts, files, bounded integer parsing, the start type and versions.
#ifndef VR_ZUT_H
#define VR_ZUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUT_VER_MAJOR 1
#define ZUT_VER_MINOR 0
#define ZUT_VER_BUILD 20260907

#define ZUT_START_CLIENT 1
#define ZUT_START_SERVER 2

#define ZUT_CONTROL_KEY_LEN 24

// Addresses as numbers are host order, first dotted field most significant.
int zut_parse_ip_v4_with_port(const char *text, char *addr, size_t addr_size, uint16_t *port);
int zut_is_ip_v4_addr(const char *text);
int zut_ip_str_to_addr(const char *text, uint32_t *addr);
// A null buffer selects a per-thread 64-byte buffer.
char *zut_ip_addr_to_str(uint32_t addr, char *buf);
int zut_get_ipv4_by_name(const char *name, int reserved, char *buf, size_t size);
// IPv6 addresses as 16 bytes in network order. 0 when text is an IPv6
// address (no brackets, no zone), else -1.
int zut_is_ip_v6_addr(const char *text);
int zut_ip6_str_to_addr(const char *text, uint8_t addr[16]);
// The usual text form (fd66::2); a null buffer selects a per-thread
// buffer; buf holds at least ZUT_IP6_TEXT_SIZE bytes.
#define ZUT_IP6_TEXT_SIZE 48
char *zut_ip6_addr_to_str(const uint8_t addr[16], char *buf);
// ADDR:PORT with an IPv4 address, or [ADDR]:PORT with an IPv6 address:
// the address (without brackets) into addr and the port. 0 or -1.
int zut_parse_ip_with_port(const char *text, char *addr, size_t addr_size, uint16_t *port);

// Time texts live in per-thread buffers, overwritten by the next call.
uint32_t zut_get_cur_timestamp(void);
// Replaces the clock behind zut_get_cur_timestamp (null restores time()).
// Timers, ageing and key lifetimes read the clock only through it.
void zut_set_time_source(uint32_t (*now)(void));
const char *zut_get_time_string(uint32_t t);
const char *zut_get_time_string_ymd(uint32_t t);
const char *zut_get_current_localtime(void);
uint32_t zut_get_sys_start_time(void);

int zut_check_dir_exists(const char *path);
int zut_create_dir(const char *path);
int zut_del_file(const char *path);
const char *zut_get_cur_mod_path(void);

int zut_run_is_root(void);
// Raises the descriptor soft limit to the hard limit (a unit that sets
// none gets 1024). The soft limit afterwards, or 0 when it cannot be read.
unsigned long zut_raise_nofile_limit(void);
void zut_sys_set_start_client(void);
void zut_sys_set_start_server(void);
int zut_sys_is_client_type(void);
int zut_sys_is_server_type(void);
const char *zut_sys_get_version(void);
const char *zut_sys_get_cmd_version(void);
void zut_sys_set_run_in_usb(void);
int zut_sys_is_run_in_usb(void);
void zut_sys_set_run_in_portable(void);
int zut_sys_is_run_in_portable(void);

int zut_is_all_zero(const void *buf, int len);
int zut_safe_atoi(const char *text, int *value);
// Decimal digits only (no sign, no blanks, not empty) with a value of at
// most max. 0 and *value, or -1.
int zut_parse_digits(const char *text, long max, long *value);
int zut_xor_key_crypt(void *buf, size_t len, const void *key, size_t key_len);
// The 24-byte control key (settings file, else the built-in default).
const uint8_t *zut_get_register_key(int *len);

// Copies text (of which at most text_max bytes may be read) into a fixed
// field of size bytes: at most size - 1 bytes, never splitting a UTF-8
// character, zero-filled to the end.
void zut_copy_field(char *field, size_t size, const char *text, size_t text_max);

#ifdef __cplusplus
}
#endif

#endif

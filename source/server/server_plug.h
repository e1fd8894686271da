// Plug-in modules of the data channel: shared libraries in one directory,
// each exporting register_module, which fills a 160-byte registration
// record with its id (1..100), name, version and functions. Requests of
// the data channel are dispatched here by module id; id 0 is built in.
//
// A module of the second interface exports register_module_v2 instead (a
// library with both is taken by the second): its record adds a handler
// that is told who called (the authenticated device's id, the protocol
// version of its exchange, its address). Modules of the first interface
// load and work as before.
//
// The module table has no lock: modules are loaded before the data
// service starts and unloaded after it has stopped (both are refused while
// it serves).
#ifndef VR_SERVER_PLUG_H
#define VR_SERVER_PLUG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLUG_MAX_MODULE_ID 100
#define PLUG_NAME_SIZE 128
#define PLUG_EXPORT_NAME "register_module"
#define PLUG_EXPORT_NAME_V2 "register_module_v2"
#define PLUG_ABI_V2 2
// Results of plug_process_message besides the handler's own.
#define PLUG_ERR_INVALID_ID 1
#define PLUG_ERR_NOT_LOADED 4

// A module's functions. The handler gets the request text (terminated
// after len bytes) and writes its answer into out; *out_len is the
// capacity on entry and the answer's length on return. 0 = success.
typedef int (*plug_init_fn)(void);
typedef void (*plug_cleanup_fn)(void);
typedef int (*plug_handler_fn)(const char *req, size_t req_len, char *out, size_t *out_len);

// Registration record, filled by the module (the ABI modules build on).
typedef struct plug_module_reg {
    uint32_t id;                 // 1..100
    char name[PLUG_NAME_SIZE];
    uint8_t ver_major;
    uint8_t ver_minor;
    uint8_t ver_patch;
    uint8_t reserved;
    plug_init_fn init;           // or null
    plug_cleanup_fn cleanup;     // or null
    plug_handler_fn handler;     // or null
} plug_module_reg;

#ifdef __cplusplus
static_assert(sizeof(plug_module_reg) == 160, "registration record is 160 bytes");
static_assert(offsetof(plug_module_reg, name) == 4, "registration record layout");
static_assert(offsetof(plug_module_reg, ver_major) == 132, "registration record layout");
static_assert(offsetof(plug_module_reg, reserved) == 135, "registration record layout");
static_assert(offsetof(plug_module_reg, init) == 136, "registration record layout");
static_assert(offsetof(plug_module_reg, cleanup) == 144, "registration record layout");
static_assert(offsetof(plug_module_reg, handler) == 152, "registration record layout");
#endif

// What a module library exports.
typedef void (*plug_register_fn)(plug_module_reg *reg);

// Who sent a data request.
typedef struct plug_caller {
    uint32_t dev_id;     // the device that authenticated on the connection
    uint32_t proto;      // protocol version of its exchange: 1 or 2
    uint32_t peer_addr;  // its IPv4 address, host order
    uint32_t reserved;   // 0
} plug_caller;
typedef int (*plug_handler2_fn)(const plug_caller *caller, const char *req, size_t req_len, char *out,
                                size_t *out_len);

// Registration record of the second interface, filled by
// register_module_v2: the first record (its handler ignored), the
// interface number and the handler that is told the caller.
typedef struct plug_module_reg2 {
    plug_module_reg base;
    uint32_t abi;               // PLUG_ABI_V2
    uint32_t reserved;
    plug_handler2_fn handler2;  // or null
} plug_module_reg2;
typedef void (*plug_register2_fn)(plug_module_reg2 *reg);

#ifdef __cplusplus
static_assert(sizeof(plug_module_reg2) == 176, "second registration record is 176 bytes");
static_assert(offsetof(plug_module_reg2, abi) == 160, "second registration record layout");
static_assert(offsetof(plug_module_reg2, handler2) == 168, "second registration record layout");
#endif

// Loads every regular "*.so*" file of the directory. The directory and
// each file must be owned by root (or this process's user) and writable by
// nobody else; anything else is skipped with a log line. 0, or -1 for a
// null or unreadable directory, or while the data service runs.
int plug_load_all_modules(const char *dir);
// One module library. 0, or -1 (not loaded, refused, or its
// initialisation failed: then it stays loaded).
int load_single_module(const char *path);
// Dispatch to module id: 0 on success (answer in out, *out_len its
// length), otherwise an error number (1 bad id, 4 not loaded or no
// handler, or the handler's non-zero result, or 4 when it claimed more
// than the capacity).
int plug_process_message(uint32_t id, const char *req, size_t req_len, char *out, size_t *out_len);
// The same, telling a module of the second interface who called (caller
// may be null: device 0).
int plug_process_message_from(uint32_t id, const plug_caller *caller, const char *req, size_t req_len, char *out,
                              size_t *out_len);
// Calls each module's cleanup, closes every library, clears the table.
// Refused (logged) while the data service runs.
void plug_cleanup_all_modules(void);

uint32_t get_loaded_module_count(void);
void print_loaded_modules(void);
// The loaded module of an id: 0 and its record, or -1.
int plug_get_module(uint32_t id, plug_module_reg *out);
// Its interface: 1, PLUG_ABI_V2, or 0 when none is loaded under the id.
int plug_get_module_abi(uint32_t id);

// Set by the data service while it serves: loading and unloading wait for
// it to stop.
void plug_set_serving(int serving);

#ifdef __cplusplus
}
#endif

#endif

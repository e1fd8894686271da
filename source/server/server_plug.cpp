/*
 * Loads plug-in modules from shared libraries into a table indexed by module id and routes
 * requests to their handlers. Loading a directory first unloads the current modules. It then
 * opens, in sorted name order, each regular .so file that is owned by root or this process's user
 * and writable by neither group nor others. A library registers through the second interface, with
 * a caller-aware handler, or otherwise through the first. Loading and unloading are refused while
 * plug_set_serving marks the data service as running.
 */
#include "server_plug.h"

#include "dev_log.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One module slot. loaded marks it as used, and abi (1 or PLUG_ABI_V2 once loaded) matches which
// handler is set.
struct plug_entry {
    int loaded = 0;
    void *lib = nullptr;
    plug_module_reg reg{};
    plug_handler2_fn handler2 = nullptr; // second interface only
    int abi = 0;
};

// Indexed by module id; entry 0 is the built-in module and never loaded.
plug_entry s_st_modules[PLUG_MAX_MODULE_ID + 1];
// Written by plug_set_serving and read before each load or unload.
std::atomic<bool> s_serving{false};

constexpr char k_builtin_answer[] = "This is test mod id.";

// Owned by root (or by the user this process runs as, for tests run
// unprivileged) and writable by nobody else: only such code is run as root.
bool safe_owner_mode(const struct stat &st)
{
    // Both the group-write and the other-write bits must be clear: mode 0755 passes and 0775
    // fails.
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool refused_while_serving(const char *what)
{
    if (!s_serving.load()) {
        return false;
    }
    dev_log_err(LOG_CODE_ERROR, "%s refused: the data service is running", what);
    return true;
}

void clear_entry(plug_entry &e)
{
    // Resets every field, library handle included, so the slot reads as unloaded.
    e = plug_entry();
}

} // namespace

extern "C" {

void plug_set_serving(int serving)
{
    s_serving.store(serving != 0);
}

int load_single_module(const char *path)
{
    if (!path || refused_while_serving("module load"))
        return -1;
    void *lib = dlopen(path, RTLD_LAZY);
    if (!lib) {
        const char *why = dlerror();
        fprintf(stderr, "Failed to load %s: %s\n", path, why ? why : "");
        return -1;
    }
    plug_module_reg reg;
    memset(&reg, 0, sizeof(reg));
    plug_handler2_fn handler2 = nullptr;
    int abi = 1;
    // The second interface is tried first, and its registration must report PLUG_ABI_V2 or the
    // library is closed. The first-interface handler is cleared, so only handler2 is ever called
    // for such a module.
    if (auto reg2_fn = reinterpret_cast<plug_register2_fn>(dlsym(lib, PLUG_EXPORT_NAME_V2))) {
        plug_module_reg2 reg2;
        memset(&reg2, 0, sizeof(reg2));
        reg2_fn(&reg2);
        if (reg2.abi != PLUG_ABI_V2) {
            dev_log_err(LOG_CODE_ERROR, "Module %s registers interface %u, not %d", path, reg2.abi, PLUG_ABI_V2);
            dlclose(lib);
            return -1;
        }
        reg = reg2.base;
        reg.handler = nullptr;
        handler2 = reg2.handler2;
        abi = PLUG_ABI_V2;
    } else if (auto reg_fn = reinterpret_cast<plug_register_fn>(dlsym(lib, PLUG_EXPORT_NAME))) {
        reg_fn(&reg);
    } else {
        fprintf(stderr, "Module %s does not export register_module function\n", path);
        dlclose(lib);
        return -1;
    }
    // Terminated in place, because the module fills the name.
    reg.name[sizeof(reg.name) - 1] = '\0';
    if (reg.id < 1 || reg.id > PLUG_MAX_MODULE_ID) {
        dev_log_err(LOG_CODE_ERROR, "Module ID %u from %s is invalid (must be 1-%d)", reg.id, path,
                    PLUG_MAX_MODULE_ID);
        dlclose(lib);
        return -1;
    }
    plug_entry &e = s_st_modules[reg.id];
    // An id already taken is refused and its library closed. With sorted loading, the first name
    // in order keeps the id.
    if (e.loaded) {
        dev_log_err(LOG_CODE_ERROR, "Module ID %u from %s was not registered properly", reg.id, path);
        dlclose(lib);
        return -1;
    }
    e.loaded = 1;
    e.lib = lib;
    e.reg = reg;
    e.handler2 = handler2;
    e.abi = abi;
    if (!reg.init)
        return 0;
    // A nonzero init result returns -1 while the slot stays filled.
    int rc = reg.init();
    if (rc != 0) {
        // Kept loaded: its cleanup still runs at unload.
        dev_log_err(LOG_CODE_ERROR, "Module %s (ID: %u) initialization failed with code %d", reg.name, reg.id, rc);
        return -1;
    }
    dev_log_info(0, "Module %s (ID: %u) initialized successfully", reg.name, reg.id);
    return 0;
}

int plug_load_all_modules(const char *dir)
{
    if (!dir) {
        fprintf(stderr, "Invalid directory path\n");
        return -1;
    }
    if (refused_while_serving("module load"))
        return -1;
    // Loaded libraries are closed, not forgotten.
    if (get_loaded_module_count() > 0)
        plug_cleanup_all_modules();
    printf("Loading modules from: %s\n", dir);
    DIR *d = opendir(dir);
    if (!d) {
        perror("Failed to open module directory");
        return -1;
    }
    struct stat dst;
    // Checked on the opened directory's descriptor: it must be a directory and pass the same
    // ownership and mode rule as the modules.
    if (fstat(dirfd(d), &dst) != 0 || !S_ISDIR(dst.st_mode) || !safe_owner_mode(dst)) {
        dev_log_err(LOG_CODE_ERROR, "module directory %s refused: not owned by root or writable by others", dir);
        closedir(d);
        return -1;
    }
    std::vector<std::string> names;
    while (struct dirent *ent = readdir(d)) {
        // Any name containing .so anywhere is collected, so lib.so.1 is taken as well as lib.so.
        if (strstr(ent->d_name, ".so"))
            names.emplace_back(ent->d_name);
    }
    closedir(d);
    // A fixed order: which of two modules with one id wins does not depend
    // on the directory's layout.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = std::string(dir) + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link is skipped because it is not a regular
        // file.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!safe_owner_mode(st)) {
            dev_log_err(LOG_CODE_ERROR, "module %s skipped: not owned by root or writable by others",
                        path.c_str());
            continue;
        }
        // A failed module is logged and the loop continues; the directory load still returns 0.
        load_single_module(path.c_str());
    }
    print_loaded_modules();
    return 0;
}

int plug_process_message(uint32_t id, const char *req, size_t req_len, char *out, size_t *out_len)
{
    return plug_process_message_from(id, nullptr, req, req_len, out, out_len);
}

int plug_process_message_from(uint32_t id, const plug_caller *caller, const char *req, size_t req_len, char *out,
                              size_t *out_len)
{
    // Id 0 copies the built-in answer without a terminator; an area smaller than the answer gets
    // PLUG_ERR_NOT_LOADED.
    if (id == 0) {
        size_t n = sizeof(k_builtin_answer) - 1;
        if (!out || !out_len || *out_len < n)
            return PLUG_ERR_NOT_LOADED;
        memcpy(out, k_builtin_answer, n);
        *out_len = n;
        return 0;
    }
    if (id > PLUG_MAX_MODULE_ID) {
        if (dev_log_console_on())
            fprintf(stderr, "Invalid module ID: %u (must be 1-%d)\n", id, PLUG_MAX_MODULE_ID);
        return PLUG_ERR_INVALID_ID;
    }
    const plug_entry &e = s_st_modules[id];
    if (!e.loaded) {
        if (dev_log_console_on())
            fprintf(stderr, "Module ID %u is not loaded\n", id);
        return PLUG_ERR_NOT_LOADED;
    }
    if (!e.reg.handler && !e.handler2) {
        if (dev_log_console_on())
            fprintf(stderr, "Module ID %u has no handler function\n", id);
        return PLUG_ERR_NOT_LOADED;
    }
    if (!out || !out_len)
        return PLUG_ERR_NOT_LOADED;
    // The area's capacity is saved before the handler rewrites *out_len with its answer's length.
    size_t cap = *out_len;
    // A zeroed caller, so handler2 always receives a caller even when none is given.
    plug_caller anonymous{};
    int rc = e.handler2 ? e.handler2(caller ? caller : &anonymous, req, req_len, out, out_len)
                        : e.reg.handler(req, req_len, out, out_len);
    if (rc == 0 && *out_len > cap) {
        // An answer longer than the area cannot be sent (nor trusted).
        dev_log_err(LOG_CODE_ERROR, "module %u answered %zu bytes, capacity %zu", id, *out_len, cap);
        *out_len = 0;
        return PLUG_ERR_NOT_LOADED;
    }
    return rc;
}

void plug_cleanup_all_modules(void)
{
    if (refused_while_serving("module unload"))
        return;
    // Each loaded slot runs its cleanup before dlclose, while the library's code is still mapped,
    // and is then cleared.
    for (uint32_t id = 1; id <= PLUG_MAX_MODULE_ID; ++id) {
        plug_entry &e = s_st_modules[id];
        if (!e.loaded)
            continue;
        if (e.reg.cleanup)
            e.reg.cleanup();
        printf("Cleaned up module: %s (ID: %d)\n", e.reg.name, static_cast<int>(id));
        if (e.lib)
            dlclose(e.lib);
        clear_entry(e);
    }
    puts("All modules unloaded");
}

uint32_t get_loaded_module_count(void)
{
    uint32_t n = 0;
    // Slot 0 is never counted.
    for (uint32_t id = 1; id <= PLUG_MAX_MODULE_ID; ++id)
        n += s_st_modules[id].loaded ? 1 : 0;
    return n;
}

void print_loaded_modules(void)
{
    const std::string eq(40, '='), dash(40, '-');
    printf("\nLoaded Modules (%u):\n", get_loaded_module_count());
    printf("%s\n", eq.c_str());
    for (uint32_t id = 1; id <= PLUG_MAX_MODULE_ID; ++id) {
        const plug_entry &e = s_st_modules[id];
        if (!e.loaded)
            continue;
        printf("ID: %d\n", static_cast<int>(id));
        printf("Name: %s\n", e.reg.name);
        printf("Version: %d.%d.%d\n", e.reg.ver_major, e.reg.ver_minor, e.reg.ver_patch);
        printf("Handler: %s\n", e.reg.handler || e.handler2 ? "Yes" : "No");
        printf("Initialized: %s\n", e.reg.init ? "Yes" : "No");
        printf("Cleanup: %s\n", e.reg.cleanup ? "Yes" : "No");
        printf("%s\n", dash.c_str());
    }
    fflush(stdout);
}

int plug_get_module_abi(uint32_t id)
{
    // 0 for an id out of range or an empty slot.
    if (id < 1 || id > PLUG_MAX_MODULE_ID || !s_st_modules[id].loaded)
        return 0;
    return s_st_modules[id].abi;
}

int plug_get_module(uint32_t id, plug_module_reg *out)
{
    if (id < 1 || id > PLUG_MAX_MODULE_ID || !s_st_modules[id].loaded)
        return -1;
    // out may be null, which just tests whether the id is loaded.
    if (out)
        *out = s_st_modules[id].reg;
    return 0;
}

} // extern "C"

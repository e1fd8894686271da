// Example data-channel module, id 1: answers any request with a JSON status
// of the controller it runs in: its name and version, the number of
// registered devices, the time, and how many request bytes it got.
#include "dev_sys.h"
#include "server_dev.h"
#include "server_plug.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t k_id = 1;

int status_init(void)
{
    return 0;
}

int status_handler(const char *req, size_t req_len, char *out, size_t *out_len)
{
    (void)req;
    if (!out || !out_len)
        return 1;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return 1;
    const st_dev_sys_info *sys = dev_sys_get_info();
    char name[sizeof(sys->server_remark) + 1] = "";
    if (sys)
        snprintf(name, sizeof(name), "%.*s", static_cast<int>(sizeof(sys->server_remark)), sys->server_remark);
    cJSON_AddStringToObject(o, "name", name);
    cJSON_AddStringToObject(o, "version", zut_sys_get_version());
    cJSON_AddNumberToObject(o, "devices", server_get_total_dev_nums());
    cJSON_AddNumberToObject(o, "time", zut_get_cur_timestamp());
    cJSON_AddNumberToObject(o, "request_bytes", static_cast<double>(req_len));
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text)
        return 1;
    size_t n = strlen(text);
    int rc = 1;
    if (n < *out_len) {
        memcpy(out, text, n);
        *out_len = n;
        rc = 0;
    }
    cJSON_free(text);
    return rc;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void register_module(plug_module_reg *reg)
{
    if (!reg)
        return;
    reg->id = k_id;
    snprintf(reg->name, sizeof(reg->name), "%s", "status");
    reg->ver_major = 1;
    reg->ver_minor = 0;
    reg->ver_patch = 0;
    reg->init = status_init;
    reg->cleanup = nullptr;
    reg->handler = status_handler;
}

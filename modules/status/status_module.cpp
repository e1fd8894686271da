// Example data-channel module, id 1, of the second module interface:
// answers any request with a JSON status of the controller it runs in: its
// name and version, the number of registered devices, the time, how many
// request bytes it got, how many requests it was given since it was loaded
// (this one included), and who asked (the calling device's id and the
// protocol version of its exchange).
#include "dev_sys.h"
#include "server_dev.h"
#include "server_plug.h"
#include "zut.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t k_id = 1;
std::atomic<uint64_t> s_requests{0};

int status_init(void)
{
    return 0;
}

int status_handler(const plug_caller *caller, const char *req, size_t req_len, char *out, size_t *out_len)
{
    (void)req;
    uint64_t requests = ++s_requests;
    if (!caller || !out || !out_len)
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
    cJSON_AddNumberToObject(o, "requests", static_cast<double>(requests));
    cJSON_AddNumberToObject(o, "device", caller->dev_id);
    cJSON_AddNumberToObject(o, "protocol", caller->proto);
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

extern "C" __attribute__((visibility("default"))) void register_module_v2(plug_module_reg2 *reg)
{
    if (!reg)
        return;
    reg->base.id = k_id;
    snprintf(reg->base.name, sizeof(reg->base.name), "%s", "status");
    reg->base.ver_major = 1;
    reg->base.ver_minor = 1;
    reg->base.ver_patch = 0;
    reg->base.init = status_init;
    reg->base.cleanup = nullptr;
    reg->abi = PLUG_ABI_V2;
    reg->handler2 = status_handler;
}

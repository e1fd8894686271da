// Module of the loader and data-channel tests, built in several variants
// (compile definitions): its id, its initialisation result, with or
// without handler, and without the registration export at all.
// The handler: "size:N" answers N bytes of 'x'; "fail" fails with 7;
// anything else is echoed behind "echo:".
#include "server_plug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef PLUG_TEST_ID
#define PLUG_TEST_ID 7
#endif
#ifndef PLUG_TEST_INIT_RC
#define PLUG_TEST_INIT_RC 0
#endif
#ifndef PLUG_TEST_NAME
#define PLUG_TEST_NAME "echo"
#endif

namespace {

[[maybe_unused]] int test_init(void)
{
    return PLUG_TEST_INIT_RC;
}

[[maybe_unused]] void test_cleanup(void)
{
}

[[maybe_unused]] int test_handler(const char *req, size_t req_len, char *out, size_t *out_len)
{
    if (req_len >= 5 && strncmp(req, "size:", 5) == 0) {
        size_t n = strtoul(req + 5, nullptr, 10);
        if (n > *out_len)
            return 3;
        memset(out, 'x', n);
        *out_len = n;
        return 0;
    }
    if (req_len == 4 && memcmp(req, "fail", 4) == 0)
        return 7;
    if (strlen(req) != req_len)
        return 5; // the text is terminated right after its length
    int n = snprintf(out, *out_len, "echo:%s", req);
    if (n < 0 || static_cast<size_t>(n) >= *out_len)
        return 3;
    *out_len = static_cast<size_t>(n);
    return 0;
}

} // namespace

#ifndef PLUG_TEST_NO_EXPORT
extern "C" __attribute__((visibility("default"))) void register_module(plug_module_reg *reg)
{
    reg->id = PLUG_TEST_ID;
    snprintf(reg->name, sizeof(reg->name), "%s", PLUG_TEST_NAME);
    reg->ver_major = 2;
    reg->ver_minor = 3;
    reg->ver_patch = 4;
    reg->init = test_init;
    reg->cleanup = test_cleanup;
#ifndef PLUG_TEST_NO_HANDLER
    reg->handler = test_handler;
#endif
}
#else
extern "C" __attribute__((visibility("default"))) void something_else(void)
{
    (void)test_init;
    (void)test_cleanup;
    (void)test_handler;
}
#endif

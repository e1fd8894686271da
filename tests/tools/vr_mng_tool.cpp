// Test program of the management plane: sends one request to the daemon
// on this host (127.0.0.1:22929) through the request library and prints
// the reply as plain lines for the system tests. Exit status 0 when the
// exchange succeeded and the daemon's result was 0.
//
//   vr_mng_tool version                      "VERSION UUID FINGER"
//   vr_mng_tool server-info                  "valid=B state=N code=CODE"
//   vr_mng_tool center-reg CODE HOST PORT NAME   "result=R slot=S msg=TEXT"
//   vr_mng_tool center-stat                  "slot=S state=N id=ID addr=ADDR" per center
//   vr_mng_tool device-list                  "id=ID state=N name=NAME" per device
//   vr_mng_tool device-state ID STATE
//   vr_mng_tool reg-state STATE              registration state of the controller
//   vr_mng_tool rule-show [json]             the listing
//   vr_mng_tool rule-edit OP ID PROTO PORT WDEV BDEV WIP BIP REMARK
//                                            "-" leaves a text out; "result=R id=ID msg=TEXT"
//   vr_mng_tool rule-dev ID LIST OP DEV      "result=R msg=TEXT"
//   vr_mng_tool rule-global ACTION           "result=R msg=TEXT"
//   vr_mng_tool log-in                       texts of the inbound filter lines, newest first
#include "dev_center_rec.h"
#include "dev_log.h"
#include "mng_lib.h"
#include "mng_proto.h"
#include "server_dev_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage()
{
    fprintf(stderr, "usage: see the header of tests/tools/vr_mng_tool.cpp\n");
    return 2;
}

const char *opt(const char *s)
{
    return strcmp(s, "-") == 0 ? nullptr : s;
}

int result_line(int rc, const char *msg)
{
    printf("result=%d msg=%s\n", rc, msg);
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "version") {
        char version[128], uuid[64], finger[64], key[512];
        if (mng_sys_version_get(version, uuid, finger, key) != 0)
            return 1;
        printf("%s %s %s\n", version, uuid, finger);
        return 0;
    }
    if (cmd == "server-info") {
        st_mng_server_info info;
        if (mng_server_get_info(&info) != 0)
            return 1;
        char code[sizeof(info.auth_code) + 1] = "";
        memcpy(code, info.auth_code, sizeof(info.auth_code));
        printf("valid=%d state=%d code=%s\n", info.flags & MNG_SRV_INFO_VALID,
               (info.flags & MNG_SRV_INFO_STATE_MASK) >> MNG_SRV_INFO_STATE_SHIFT, code);
        return 0;
    }
    if (cmd == "center-reg" && argc == 6) {
        char msg[256] = "";
        int slot = 0;
        int rc = mng_center_register(argv[2], argv[5], argv[3], static_cast<uint16_t>(atoi(argv[4])), msg,
                                     sizeof(msg), &slot);
        printf("result=%d slot=%d msg=%s\n", rc, slot, msg);
        return rc == 0 ? 0 : 1;
    }
    if (cmd == "center-stat") {
        auto *tbl = static_cast<st_dev_center_tbl *>(calloc(1, sizeof(st_dev_center_tbl)));
        if (!tbl || mng_center_get_stats(tbl) != 0) {
            free(tbl);
            return 1;
        }
        for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
            const st_dev_center_info &c = tbl->centers[i];
            if (c.used == 1)
                printf("slot=%d state=%u id=%u addr=%.127s\n", i, c.conn_state, c.local_id, c.addr);
        }
        free(tbl);
        return 0;
    }
    if (cmd == "device-list") {
        std::vector<uint8_t> out(12 + 104 * 32);
        int len = static_cast<int>(out.size());
        if (mng_device_get_info(out.data(), &len, 32, 0, MNG_KEY_NONE, nullptr) != 0)
            return 1;
        st_mng_dev_list_rsp head;
        size_t n = 0;
        if (mng_parse_dev_list_rsp(out.data(), static_cast<size_t>(len), &head, &n) != 0)
            return 1;
        for (size_t i = 0; i < n; ++i) {
            st_srv_dev_view_rec v;
            if (server_dev_view_parse(out.data() + 12, static_cast<size_t>(len) - 12, i, &v) != 0)
                return 1;
            printf("id=%u state=%u name=%.31s\n", v.dev_id, v.state, v.name);
        }
        return 0;
    }
    if (cmd == "device-state" && argc == 4)
        return mng_device_update_state(atoi(argv[2]), atoi(argv[3])) == 0 ? 0 : 1;
    if (cmd == "reg-state" && argc == 3)
        return mng_server_register_set_state(atoi(argv[2])) == 0 ? 0 : 1;
    if (cmd == "rule-show") {
        std::vector<char> out(MNG_BUF_SIZE);
        int rc = mng_rule_show_info(0, 128, argc > 2, out.data(), out.size());
        printf("%s\n", out.data());
        return rc == 0 ? 0 : 1;
    }
    if (cmd == "rule-edit" && argc == 11) {
        char msg[512] = "";
        int id = 0;
        int rc = mng_rules_add_new(atoi(argv[2]), atoi(argv[3]), &id, opt(argv[4]), opt(argv[5]), opt(argv[6]),
                                   opt(argv[7]), opt(argv[8]), opt(argv[9]), opt(argv[10]), msg, sizeof(msg));
        printf("result=%d id=%d msg=%s\n", rc, id, msg);
        return rc == 0 ? 0 : 1;
    }
    if (cmd == "rule-dev" && argc == 6) {
        char msg[512] = "";
        return result_line(
            mng_rules_update_dev(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), msg, sizeof(msg)), msg);
    }
    if (cmd == "rule-global" && argc == 3) {
        char msg[512] = "";
        return result_line(mng_rule_global_act(atoi(argv[2]), msg, sizeof(msg)), msg);
    }
    if (cmd == "log-in") {
        std::vector<uint8_t> out(160 * 65);
        int len = 0;
        if (mng_get_in_acl(0, out.data(), static_cast<int>(out.size()), &len) != 0)
            return 1;
        size_t n = 0;
        if (mng_parse_log_rsp(out.data(), static_cast<size_t>(len), &n) != 0)
            return 1;
        for (size_t i = 1; i < n; ++i) { // record 0 is the banner
            st_log_record rec;
            if (mng_parse_log_record(out.data(), static_cast<size_t>(len), i, &rec) == 0)
                printf("%s\n", rec.text);
        }
        return 0;
    }
    return usage();
}

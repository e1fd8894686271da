// The agent's real clients against a real controller on loopback: the
// controller runs in a forked process with its own installation root (its
// registry, key pool, registration and control services), the agent in
// this process with another. The agent registers, is brought online, and
// reacts to the controller disabling or deleting its device.
#include "auth_lib.h"
#include "auth_seal.h"
#include "dev_center_trust.h"
#include "msg_v2.h"
#include "agent_token_store.h"
#include "dev_cli_online.h"
#include "dev_device_ini.h"
#include "device_ops.h"
#include "dev_register.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "key_pool_entry.h"
#include "server_init.h"
#include "server_key_pool.h"
#include "server_online.h"
#include "server_register.h"
#include "server_register_state.h"
#include "server_register_msg.h"
#include "zut.h"

#include "center_double.h"
#include "file_io.h"
#include "loopback.h"
#include "identity_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vrtest::read_file;

// The code the controller is set to accept; register_ok sends it, and the request test checks that
// these characters never appear in the bytes the agent sends.
constexpr char k_code[] = "Ctl123";
// Must stay 32 characters: fixed_machine_code reports success only when snprintf counts exactly
// 32, and the request test compares the parsed machine code with this string.
constexpr char k_machine[] = "00112233445566778899aabbccddeeff";

// Installed through dev_register_set_machine_code_source so every registration carries a known
// machine code; returns 0 when snprintf reports the 32 characters of k_machine, otherwise -1.
int fixed_machine_code(char *out, int cap)
{
    return snprintf(out, static_cast<size_t>(cap), "%s", k_machine) == 32 ? 0 : -1;
}

// Loops because write on a pipe may take fewer bytes than asked; a zero or negative return ends it
// with false, so a frame is either fully written or reported as failed.
bool write_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns false on end of file (read returns 0) as well as on error; the controller's command loop
// relies on that to stop once the test process closes its end of the pipe.
bool read_all(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Commands of the controller process: one byte and an int argument; the
// answer is an int result followed by its payload.
enum Cmd : uint8_t {
    // No case handles 'q': the controller reaches its default branch, which stops both services,
    // removes its root and exits, so any unknown byte ends the controller the same way.
    k_quit = 'q',
    k_pool = 'p',
    k_state = 's',
    k_delete = 'd',
    k_reg_state = 'r',
    k_addrs = 'a',
    k_key = 'k',
    k_regs = 'n'
};

// Sent raw over the pipe as the controller's first message; parent and child are the same binary
// after fork, so both read the same layout. A root path longer than 255 bytes is cut by snprintf.
struct Ready {
    uint16_t reg_port;
    uint16_t cmd_port;
    char root[256];
};

// Runs in the forked child and leaves only through _exit, so the child never returns into the test
// runner. It builds its root and files, then keys, services and registration state, starts both
// services, reports Ready, and answers commands until told to stop or the pipe closes.
[[noreturn]] void controller_main(int in, int out)
{
    std::string root;
    Ready ready{};
    // Exits with status 2 before Ready is written; the parent then sees read_all fail on the
    // closed pipe and reports that the controller did not start.
    auto bail = [&](const char *why) {
        fprintf(stderr, "controller: %s\n", why);
        _exit(2);
    };
    if (!vrtest::make_temp_root("vr-ctl", &root))
        bail("root");
    {
        std::ofstream f(root + "/center/om_server.ini");
        // The ports written here are not the ones the services use, which come from free loopback
        // ports below; remark=ctl-east is the name the agent is expected to save as the center's
        // server name.
        f << "[server]\ncmdListenPort=39000\nregListenPort=39001\nremark=ctl-east\n\n";
    }
    // A global permit rule, and an empty device file so the controller starts with no devices; the
    // fingerprint test relies on the device count being 0 before a registration succeeds.
    std::ofstream(root + "/rule/om_rules.ini") << "[global]\naction=permit\n";
    std::ofstream(root + "/device/om_devices.ini");
    if (dev_sys_create_keypair((root + "/key/").c_str(), vrtest::k_test_uuid) != 0)
        bail("keys");
    if (server_init() != 0)
        bail("server_init");
    // Registration starts open, with k_code as the accepted code; a test can close it later
    // through the k_reg_state command.
    server_register_init_state(SERVER_REG_STATE_AUTH_PASS);
    server_register_set_code(k_code, 0);
    server_register_set_wait_ms(0);
    static task_cfg_t reg_task{};
    static task_cfg_t ctl_task{};
    // Both ports are picked at run time and handed to the parent in Ready; each task carries both,
    // since the registration answer tells the agent which control port to save.
    ready.cmd_port = vrtest::loopback_free_port();
    ready.reg_port = vrtest::loopback_free_port();
    reg_task.type = TASK_TYPE_REGISTER;
    reg_task.reg_port = ready.reg_port;
    reg_task.cmd_port = ready.cmd_port;
    ctl_task.type = TASK_TYPE_CONTROL;
    ctl_task.cmd_port = ready.cmd_port;
    ctl_task.reg_port = ready.reg_port;
    if (server_register_start(&reg_task) != 0)
        bail("registration service");
    if (server_control_start(&ctl_task) != 0)
        bail("control service");
    snprintf(ready.root, sizeof(ready.root), "%s", root.c_str());
    // Written only after both start calls returned 0, so a Ready in the parent means both services
    // were started.
    write_all(out, &ready, sizeof(ready));
    for (;;) {
        uint8_t cmd = 0;
        int32_t arg = 0;
        // Each command frame is 5 bytes: the command byte and a 4-byte int in host order, which
        // both processes share on the same machine.
        if (!read_all(in, &cmd, 1) || !read_all(in, &arg, 4))
            break;
        int32_t rc = 0;
        std::vector<uint8_t> payload;
        switch (cmd) {
        // The argument is the device id; the pool is always returned as KEY_POOL_SIZE bytes for
        // key_pool_entry_parse on the test side.
        case k_pool:
            payload.resize(KEY_POOL_SIZE);
            rc = server_rule_key_get_id_key_buf(static_cast<uint32_t>(arg), payload.data(), payload.size());
            break;
        case k_state:
            // Changes the state of device 1, the id the agent's registration gets; the tests pass
            // 1 to disable and 0 to enable again.
            rc = dev_srv_device_update_state(1, arg);
            break;
        case k_delete:
            rc = dev_srv_device_delete(arg);
            break;
        case k_reg_state:
            rc = server_register_set_state(arg);
            break;
        case k_key:
            payload.resize(65);
            // 65 bytes of the controller's own point, from which the fingerprint test derives the
            // expected fingerprint.
            rc = auth_get_own_point(payload.data());
            break;
        case k_regs:
            // The count of enrolled devices, with no payload; a refused registration must leave it
            // at 0.
            rc = server_get_total_dev_nums();
            break;
        case k_addrs: {
            uint32_t ips[32];
            int n = 32;
            // On failure rc is 0, so the payload is empty; on success it holds n addresses of 4
            // bytes each.
            rc = get_ip_info(ips, &n) == 0 ? n : 0;
            payload.assign(reinterpret_cast<uint8_t *>(ips), reinterpret_cast<uint8_t *>(ips) + 4 * rc);
            break;
        }
        default:
            server_control_stop();
            server_register_stop();
            std::filesystem::remove_all(root);
            _exit(0);
        }
        // The answer frame is rc, then the payload length, then the payload, which is what ask
        // reads back in the same order.
        uint32_t n = static_cast<uint32_t>(payload.size());
        write_all(out, &rc, 4);
        write_all(out, &n, 4);
        write_all(out, payload.data(), n);
    }
    // Reached when the parent closes the pipe without sending a command, so the temporary root is
    // still removed.
    std::filesystem::remove_all(root);
    _exit(0);
}

// The auth code the agent keeps locally; the request test checks it holds the code even though the
// request itself does not carry it.
const char *sys_code()
{
    return dev_sys_get_info()->auth_code;
}

class AgentChannels : public ::testing::Test {
protected:
    void SetUp() override
    {
        int to_child[2], from_child[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(from_child), 0);
        // Flushes every stream before fork so buffered output is not written twice, once by each
        // process.
        fflush(nullptr);
        child_ = fork();
        ASSERT_GE(child_, 0);
        // The child keeps only its read end of to_child and write end of from_child, and never
        // returns from controller_main.
        if (child_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            controller_main(to_child[0], from_child[1]);
        }
        close(to_child[0]);
        // Closing the parent's copy of the child's write end lets read_all see end of file if the
        // child dies; without it the Ready read could block forever.
        close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
        ASSERT_TRUE(read_all(from_, &ready_, sizeof(ready_))) << "the controller did not start";

        // The agent side gets its own identity root, separate from the controller's, and a fixed
        // machine code for every registration.
        ASSERT_TRUE(vrtest::make_identity("vr-agt", &root_));
        ASSERT_EQ(dev_ini_create_v2(), 0);
        ASSERT_EQ(cli_init(), 0);
        sys_ = dev_sys_get_info();
        dev_register_set_machine_code_source(fixed_machine_code);
    }
    void TearDown() override
    {
        // Undone in reverse order; the quit frame makes the controller stop its services and
        // remove its root, and waitpid keeps the child from outliving the test.
        dev_register_set_machine_code_source(nullptr);
        cli_release();
        vrtest::remove_identity(root_);
        if (child_ > 0) {
            uint8_t q = k_quit;
            int32_t z = 0;
            write_all(to_, &q, 1);
            write_all(to_, &z, 4);
            int status = 0;
            waitpid(child_, &status, 0);
            close(to_);
            close(from_);
        }
    }
    // Sends one command frame and reads the answer; rc stays -99 if the reads fail, and the
    // payload is copied out only when the caller asks for it.
    int32_t ask(Cmd cmd, int32_t arg, std::vector<uint8_t> *payload = nullptr)
    {
        uint8_t c = cmd;
        EXPECT_TRUE(write_all(to_, &c, 1) && write_all(to_, &arg, 4));
        int32_t rc = -99;
        uint32_t n = 0;
        EXPECT_TRUE(read_all(from_, &rc, 4) && read_all(from_, &n, 4));
        std::vector<uint8_t> p(n);
        EXPECT_TRUE(read_all(from_, p.data(), n));
        if (payload)
            *payload = p;
        return rc;
    }
    int reg(const char *code, std::string *msg, int *index)
    {
        // Preset to "untouched" so a test can tell whether the registration task wrote a reason at
        // all.
        char text[256] = "untouched";
        int rc = dev_register_task(code, "pc-agent", "127.0.0.1", ready_.reg_port, text, index);
        *msg = text;
        return rc;
    }
    std::string agent_ini() const { return read_file(root_ + "/center/om_server.ini"); }
    std::vector<uint8_t> agent_pool(int center)
    {
        std::vector<uint8_t> p(KEY_POOL_SIZE);
        EXPECT_EQ(cli_copy_key_pool(center, p.data(), p.size()), 0);
        return p;
    }
    // The controller's pool for the agent's device as the agent keeps it:
    // keys and lifetimes of every entry.
    void expect_same_pool(int center)
    {
        // The device id must be nonzero before the controller is asked for its pool; every entry's
        // key and lifetime are then compared with the agent's copy.
        std::vector<uint8_t> ctl;
        ASSERT_NE(cli_get_my_dev_id(center), 0u);
        ASSERT_EQ(ask(k_pool, static_cast<int32_t>(cli_get_my_dev_id(center)), &ctl), 0);
        std::vector<uint8_t> mine = agent_pool(center);
        for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
            st_key_pool_entry a{}, b{};
            key_pool_entry_parse(ctl.data(), ctl.size(), i, &a);
            key_pool_entry_parse(mine.data(), mine.size(), i, &b);
            // The length is checked on the controller's copy only; the key comparison then covers
            // both sides.
            ASSERT_EQ(a.key_len, KEY_POOL_KEY_LEN);
            EXPECT_EQ(memcmp(a.key, b.key, KEY_POOL_KEY_LEN), 0) << "entry " << i;
            EXPECT_EQ(a.expiry, b.expiry) << "entry " << i;
        }
    }
    // Registers with the controller's code; the center's index.
    int register_ok()
    {
        std::string msg;
        int index = -1;
        EXPECT_EQ(reg(k_code, &msg, &index), 0) << msg;
        return index;
    }

    pid_t child_ = -1;
    int to_ = -1;
    int from_ = -1;
    Ready ready_{};
    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
};

TEST_F(AgentChannels, RegisterThenOnlineInstallsTheControllersPoolAndAddresses)
{
    // Slot 1 served another center earlier in this process: its runtime
    // fields would hold the new center back for half an hour.
    st_dev_center_info &old = sys_->centers.centers[1];
    // Slot 1 is given the runtime state of a failed earlier center: recent time, 40 failures, a
    // delete count and an old version; the test expects the new registration to reach the online
    // state despite them.
    old.last_time = zut_get_cur_timestamp();
    old.conn_state = DEV_CENTER_FAILED;
    old.fail_cnt = 40;
    old.delete_cnt = 1;
    snprintf(old.server_version, sizeof(old.server_version), "old-version");
    int index = register_ok();
    ASSERT_EQ(index, 1);

    // The center is saved with the control port and name from the answer.
    std::string ini = agent_ini();
    // The saved port is the control port from the answer, not the registration port the agent
    // dialled, and remark is the controller's name.
    EXPECT_NE(ini.find("[1]\nip=127.0.0.1\ndom=\nport=" + std::to_string(ready_.cmd_port) + "\nremark=ctl-east\n"),
              std::string::npos)
        << ini;
    const st_dev_center_info &c = sys_->centers.centers[1];
    EXPECT_EQ(c.used, 1u);
    EXPECT_EQ(c.port, ready_.cmd_port);
    EXPECT_STREQ(c.addr, "127.0.0.1");
    EXPECT_STREQ(c.server_name, "ctl-east");

    // Enrolled at the controller under the agent's name and fingerprint.
    std::string devices;
    for (auto &e : std::filesystem::directory_iterator(std::string(ready_.root) + "/device"))
        devices += read_file(e.path().string());
    EXPECT_NE(devices.find(std::string(sys_->finger, 32)), std::string::npos) << devices;
    EXPECT_NE(devices.find("pc-agent"), std::string::npos) << devices;

    // The registration brought the center online at once.
    EXPECT_EQ(c.conn_state, DEV_CENTER_ONLINE);
    EXPECT_EQ(c.local_id, 1u);
    EXPECT_STREQ(c.dev_name, "pc-agent");
    // The version string is whatever the controller reports when it brings the center online.
    EXPECT_STREQ(c.server_version, "1.0.20260907.RAZ");
    EXPECT_EQ(cli_get_my_dev_id(1), 1u);
    expect_same_pool(1);
    std::vector<uint8_t> addrs;
    int n = ask(k_addrs, 0, &addrs);
    // A count above 31 is treated as no addresses, so the loop never reads more than 31 entries of
    // the payload.
    if (n > 31)
        n = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t a = 0;
        memcpy(&a, addrs.data() + 4 * i, 4);
        st_cli_center_ip e{};
        EXPECT_EQ(cli_find_dev_by_ip(a, &e), 0) << std::hex << a;
        EXPECT_EQ(e.center, 1u);
    }
    st_cli_center_ip own{};
    ASSERT_EQ(cli_find_dev_by_ip(0x7F000001, &own), 0);
    EXPECT_EQ(own.dev_id, 1u);
    EXPECT_EQ(own.center, 1u);

    // Registering again with the same address and port reuses the index.
    EXPECT_EQ(register_ok(), 1);
}

// Registration in the second version: the controller's key is kept for the
// center; with a fingerprint given, only the controller proving that key
// gets the registration data (and the code in it) - a man in the middle
// with another key gets nothing but the first request.
TEST_F(AgentChannels, RegistrationKeepsTheControllersKeyAndAGivenFingerprintRefusesAnyOther)
{
    std::vector<uint8_t> point;
    ASSERT_EQ(ask(k_key, 0, &point), 0);
    uint8_t kfp[32];
    ASSERT_EQ(auth_key_finger(point.data(), kfp), 0);
    char hex[65];
    auth_key_finger_hex(kfp, hex);
    std::string other(hex);
    // Flips the first hex digit ('0' becomes '1', anything else becomes '0'), giving a fingerprint
    // that differs from the controller's in exactly one place.
    other[0] = other[0] == '0' ? '1' : '0';

    char text[256];
    int index = -7;
    EXPECT_EQ(dev_register_task_key(k_code, "pc-agent", "127.0.0.1", ready_.reg_port, other.c_str(), text, &index),
              -1);
    EXPECT_STREQ(text, "controller key fingerprint does not match");
    EXPECT_EQ(index, -7);
    EXPECT_EQ(ask(k_regs, 0), 0) << "nothing was enrolled";
    EXPECT_EQ(sys_->centers.count, 0u);
    // A malformed fingerprint such as "12:34" is refused as well.
    EXPECT_EQ(dev_register_task_key(k_code, "pc-agent", "127.0.0.1", ready_.reg_port, "12:34", text, &index), -1);

    ASSERT_EQ(dev_register_task_key(k_code, "pc-agent", "127.0.0.1", ready_.reg_port, hex, text, &index), 0) << text;
    st_center_trust t{};
    ASSERT_EQ(dev_center_trust_get(index, &t), 0);
    EXPECT_EQ(t.used, 1);
    EXPECT_EQ(t.given, 1);
    // The key kept for the center must equal the controller's 65-byte point byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(t.point, t.point + 65), point);
    EXPECT_EQ(ask(k_regs, 0), 1);
    // Online in the second version with the kept key.
    EXPECT_EQ(sys_->centers.centers[index].conn_state, DEV_CENTER_ONLINE);
    expect_same_pool(index);

    // Deleting the center drops its key.
    ASSERT_EQ(dev_cli_del_center_v2(index), 0);
    ASSERT_EQ(dev_center_trust_get(index, &t), 0);
    EXPECT_EQ(t.used, 0);
}

// The controller's refusals mark the center,
// whose keys, addresses and configuration stay until the operator acts.
TEST_F(AgentChannels, DisabledOrDeletedDeviceMarksTheCenterAndKeepsItsKeys)
{
    int index = register_ok();
    ASSERT_EQ(index, 1);
    const st_dev_center_info &c = sys_->centers.centers[1];
    ASSERT_EQ(c.conn_state, DEV_CENTER_ONLINE);

    // The device is disabled at the controller; dev_set_com_to_center(1) makes the agent contact
    // center 1 and record the refusal.
    ASSERT_EQ(ask(k_state, 1), 0); // disabled at the controller
    dev_set_com_to_center(1);
    EXPECT_EQ(c.conn_state, DEV_CENTER_REFUSED);
    EXPECT_EQ(c.refuse_cnt, 1);
    // The address mapping survives the refusal, as do the pool and the saved section.
    EXPECT_EQ(cli_find_dev_by_ip(0x7F000001, nullptr), 0);
    expect_same_pool(1);
    EXPECT_NE(agent_ini().find("[1]"), std::string::npos) << "a refusing center stays configured";

    // Enabling the device again brings the center back online with the same pool.
    ASSERT_EQ(ask(k_state, 0), 0);
    dev_set_com_to_center(1);
    EXPECT_EQ(c.conn_state, DEV_CENTER_ONLINE);
    expect_same_pool(1);

    ASSERT_EQ(ask(k_delete, 1), 0); // deleted at the controller
    dev_set_com_to_center(1);
    EXPECT_EQ(c.conn_state, DEV_CENTER_DELETED);
    EXPECT_EQ(c.delete_cnt, 1);
    EXPECT_EQ(c.used, 1u);
    EXPECT_NE(agent_ini().find("[1]"), std::string::npos) << agent_ini();
    EXPECT_EQ(cli_find_dev_by_ip(0x7F000001, nullptr), 0);
    // The mappings stay after the controller deletes the device and go only when the operator
    // deletes the center.
    EXPECT_GT(cli_map_count(), 0u);
    EXPECT_EQ(dev_cli_del_center_v2(1), 0) << "the operator deletes";
    EXPECT_EQ(cli_map_count(), 0u);
}

TEST_F(AgentChannels, RefusalsKeepTheControllersTextAndLeaveTheFileAlone)
{
    std::string before = agent_ini();
    std::string msg;
    int index = -7;
    // A wrong code is refused with the controller's text passed through as is, and the index is
    // left untouched.
    EXPECT_EQ(reg("Wrong1", &msg, &index), -1);
    EXPECT_EQ(msg, "验证码错误");
    EXPECT_EQ(index, -7);

    // Registration closed: the controller refuses the first request.
    ASSERT_EQ(ask(k_reg_state, SERVER_REG_STATE_DISABLE), 0);
    EXPECT_EQ(reg(k_code, &msg, &index), -1);
    EXPECT_EQ(msg, "当前系统不允许注册");
    EXPECT_EQ(agent_ini(), before);
    EXPECT_EQ(sys_->centers.count, 0u);
}

TEST_F(AgentChannels, UnreachableControllerAndUnresolvableName)
{
    std::string msg;
    int index = 0;
    char text[256];
    // A free loopback port has no listener, so the connection fails.
    EXPECT_EQ(dev_register_task(k_code, "pc-agent", "127.0.0.1", vrtest::loopback_free_port(), text, &index), -1);
    EXPECT_STREQ(text, "无法链接到服务器");
    // Names under .invalid never resolve, giving the resolution error.
    EXPECT_EQ(dev_register_task(k_code, "pc-agent", "no-such-host.invalid", ready_.reg_port, text, &index), -1);
    EXPECT_STREQ(text, "解析地址错误.");
    // The control service closes on a registration without a word: the
    // operator is told what to check instead of an empty reason.
    EXPECT_EQ(dev_register_task(k_code, "pc-agent", "127.0.0.1", ready_.cmd_port, text, &index), -1);
    EXPECT_NE(strstr(text, "registration port (39001 by default)"), nullptr) << text;
    EXPECT_NE(strstr(text, "protocol_salt"), nullptr) << text;
    // A failing machine code source stops the task before it writes any reason, so the text is
    // empty.
    dev_register_set_machine_code_source([](char *, int) { return -1; });
    EXPECT_EQ(dev_register_task(k_code, "pc-agent", "127.0.0.1", ready_.reg_port, text, &index), -1);
    EXPECT_STREQ(text, "");
}

// The first request as it leaves the agent, against a center double that
// refuses it at once.
TEST(AgentRegisterRequest, CodeStaysHomeTheNonceTravelsAndTheDigestHolds)
{
    std::string root;
    ASSERT_TRUE(vrtest::make_identity("vr-agt", &root));
    ASSERT_EQ(dev_ini_create_v2(), 0);
    ASSERT_EQ(cli_init(), 0);
    dev_register_set_machine_code_source(fixed_machine_code);
    // The double answers every request with an immediate refusal, so only the first request is
    // ever sent.
    vrtest::CenterDouble center([](const vrtest::bytes &, int) {
        vrtest::bytes m(MSG_REG_RESULT_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_reg_result_build(&b, MSG_REG_REFUSED, "client's clock error", 39000, "ctl"), 0);
        return m;
    });
    char text[256];
    int index = 0;
    EXPECT_EQ(dev_register_task("Ctl123", "pc-agent", "127.0.0.1", center.port(), text, &index), -1);
    EXPECT_STREQ(text, "client's clock error");
    auto reqs = center.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const vrtest::bytes &r = reqs[0];
    // Exactly one first request, of the fixed first-request length, with a valid header and
    // digest.
    ASSERT_EQ(r.size(), size_t(MSG_REG_FIRST_LEN));
    EXPECT_EQ(check_rcv_msg_hdr(r.data()), 0);
    st_reg_first_view v{};
    EXPECT_EQ(msg_reg_first_request_parse(r.data(), r.size(), &v), 0) << "digest";
    EXPECT_STREQ(v.machine_code, k_machine);
    // The code field carries the second version's nonce, never the code;
    // the header says 2.0, which a first-version controller never reads.
    EXPECT_EQ(msg_request_version(r.data(), r.size()), MSG_V2);
    uint8_t na[16];
    ASSERT_EQ(msg_v2_reg_first_nonce(r.data(), r.size(), na), 0);
    // Bytes 60 to 75 carry the nonce, which must not be all zeros, and bytes 76 to 91 must be
    // zero, so the code field never carries the code.
    EXPECT_EQ(vrtest::bytes(r.begin() + 60, r.begin() + 76), vrtest::bytes(na, na + 16));
    EXPECT_NE(vrtest::bytes(na, na + 16), vrtest::bytes(16, 0));
    EXPECT_EQ(vrtest::bytes(r.begin() + 76, r.begin() + 92), vrtest::bytes(16, 0));
    EXPECT_EQ(std::string(r.begin() + 60, r.begin() + 92).find("Ctl123"), std::string::npos) << "the code stays home";
    EXPECT_EQ(std::string(sys_code()), "Ctl123");
    dev_register_set_machine_code_source(nullptr);
    cli_release();
    vrtest::remove_identity(root);
}

} // namespace

namespace {

// A controller's refusal text reaches root's terminal and the log only
// made safe: escape sequences and other controls gone, valid UTF-8.
TEST(AgentRegisterRequest, ControllerTextIsMadeSafe)
{
    std::string root;
    ASSERT_TRUE(vrtest::make_identity("vr-agt", &root));
    ASSERT_EQ(dev_ini_create_v2(), 0);
    ASSERT_EQ(cli_init(), 0);
    dev_register_set_machine_code_source(fixed_machine_code);
    vrtest::CenterDouble center([](const vrtest::bytes &, int) {
        vrtest::bytes m(MSG_REG_RESULT_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        // The text holds two escape sequences, a bell, the two-byte C1 control 0xC2 0x9B, a stray
        // 0xFF and a valid é.
        EXPECT_EQ(msg_reg_result_build(&b, MSG_REG_REFUSED, "no\x1b[2J\x1b]0;x\x07 code\xc2\x9b\xff é", 39000, "ctl"), 0);
        return m;
    });
    char text[256];
    int index = 0;
    EXPECT_EQ(dev_register_task("Ctl123", "pc-agent", "127.0.0.1", center.port(), text, &index), -1);
    // Worked through: ESC, BEL and 0xC2 0x9B are dropped, 0xFF becomes '?', and the printable
    // rest, é included, is kept.
    EXPECT_STREQ(text, "no[2J]0;x code? é");
    dev_register_set_machine_code_source(nullptr);
    cli_release();
    vrtest::remove_identity(root);
}

} // namespace

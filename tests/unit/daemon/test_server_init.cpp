// Controller start, rule and device loading, reload, registration state and
// code, the periodic pass with an injected clock, statistics in the
// restart image and the management records.
#include "dev_log.h"
#include "dev_path.h"
#include "filter_stats.h"
#include "ip_core_input.h"
#include "listen_port_table.h"
#include "dev_rule_ini.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "server_code.h"
#include "server_dev.h"
#include "server_guard.h"
#include "dev_mgt.h"
#include "server_init.h"
#include "server_key_pool.h"
#include "server_register_state.h"
#include "server_restart.h"
#include "server_rule.h"
#include "server_timer.h"
#include "zut.h"

#include "file_io.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

using vrtest::write_file;

// Injected clock. Every test reads controller time from this counter, so passes and ages move only
// by what the test adds, and SetUp resets it so no test inherits another's time.
std::atomic<uint32_t> g_now{1760000000};
uint32_t test_clock() { return g_now.load(); }

using image_ptr = std::unique_ptr<st_srv_restart_image, decltype(&free)>;
// The restart image is read into memory and released with free, as the deleter assumes. A null
// result is held without calling free.
image_ptr read_image() { return image_ptr(server_restart_read_to_mem(), &free); }

std::string current_code()
{
    // Six code characters plus the terminator fit in eight bytes. If the getter fails, the buffer
    // still holds the empty string and the failure is recorded.
    char code[8] = "";
    EXPECT_EQ(server_register_get_auth_code(code, sizeof(code)), 0);
    return code;
}

// Rules that load: a global deny action plus section 1 with one tcp rule on port 22. After
// loading, the global action reads 1 and rules[1] is used with one port.
constexpr char k_deny_rules[] = "[global]\naction=deny\n[1]\nprotocol=tcp\nport=22\nwhiteDev=all\n";
// A section whose first keyword is not protocol. Loading it fails, as the expected error text in
// ServerTypeInitLoadsTheRules says.
constexpr char k_broken_rules[] = "[1]\nport=22\n";

// An installation as the initialiser leaves it: default files, identity.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is reset and installed before anything else, so every timestamp init writes
        // comes from the test clock.
        g_now = 1760000000;
        zut_set_time_source(test_clock);
        ASSERT_TRUE(vrtest::make_temp_root("vr-ctl", &root_));
        // Default configuration files are created first. Tests then overwrite om_rules.ini,
        // om_server.ini or om_devices.ini under root_.
        ASSERT_EQ(dev_ini_create_v2(), 0);
        ASSERT_EQ(dev_sys_create_keypair((root_ + "/key/").c_str(), vrtest::k_test_uuid), 0);
        // Registration starts in state 1 with the fixed code AAAAAA and period 0. Tests compare
        // against that code to see whether rotation, a fresh code or the disk replaced it.
        server_register_init_state(1);
        ASSERT_EQ(server_register_set_code("AAAAAA", 0), 0);
    }
    void TearDown() override
    {
        // Release runs even for tests whose init failed or never ran, before the system state and
        // the clock are dropped and the root is deleted.
        server_release();
        dev_sys_free();
        zut_set_time_source(nullptr);
        fs::remove_all(root_);
    }
    void start() { ASSERT_EQ(server_init(), 0); }
    std::string rules_path() const { return root_ + "/rule/om_rules.ini"; }
    std::string server_ini() const { return root_ + "/center/om_server.ini"; }
    // Runs n passes, 40 s apart as the timer thread does.
    void passes(int n)
    {
        // Each pass first moves the clock 40 s and then runs one pass, so n passes advance time by
        // 40·n s. For example, 8 passes are 320 s.
        for (int i = 0; i < n; ++i) {
            g_now += 40;
            task_tm_1min();
        }
    }
    std::string root_;
};

// The copy must keep dst's own section storage and overwrite every section. A section used only in
// dst (9) comes out cleared, and section 4999 shows the copy reaches that far.
TEST(RuleBuffer, CopyReplacesEverySectionAndKeepsTheStorage)
{
    st_rule_ini *dst = malloc_mem_for_rule_ini();
    st_rule_ini *src = malloc_mem_for_rule_ini();
    ASSERT_NE(dst, nullptr);
    ASSERT_NE(src, nullptr);
    src->action = 1;
    src->rule_cnt = 1;
    src->rules[7].used = 1;
    src->rules[7].port_cnt = 3;
    src->rules[4999].remark[0] = 'r';
    dst->rules[9].used = 1;
    dst->rules[9].remark[0] = 'x';
    st_rule_sec *own = dst->rules;
    copy_mem_for_rule_ini(dst, src);
    EXPECT_EQ(dst->rules, own);
    EXPECT_EQ(dst->action, 1u);
    EXPECT_EQ(dst->rule_cnt, 1);
    EXPECT_EQ(dst->rules[7].port_cnt, 3u);
    EXPECT_EQ(dst->rules[4999].remark[0], 'r');
    EXPECT_EQ(dst->rules[9].used, 0);
    EXPECT_EQ(dst->rules[9].remark[0], '\0');
    free_mem_for_rule_ini(dst);
    free_mem_for_rule_ini(src);
}

TEST_F(ControllerTest, InitBringsUpStateButLeavesRulesToTheFirstPass)
{
    // Before init, the management calls return -1.
    EXPECT_EQ(server_is_init(), 0);
    char text[128];
    st_mng_server_info info;
    // Nothing the management plane reaches runs before the tables exist.
    EXPECT_EQ(server_mng_get_info(&info), -1);
    EXPECT_EQ(server_mng_reload(text, sizeof(text)), -1);

    write_file(rules_path(), k_deny_rules);
    start();
    EXPECT_EQ(server_is_init(), 1);
    EXPECT_NE(server_get_rule_buf(), nullptr);
    // Init with a client start type leaves the rules to the first pass: the refresh time stays 0
    // and the global action 0 until passes(1).
    EXPECT_EQ(server_rule_get_refresh_tm(), 0u) << "rules wait for the first pass";
    EXPECT_EQ(server_rule_get_global_action(), 0u);
    // The key pool was refreshed and saved.
    auto im = read_image();
    ASSERT_NE(im, nullptr);
    // A non-zero key ciphertext length shows init saved the refreshed key pool into the restart
    // image.
    EXPECT_GT(im->key_cipher_len, 0u);

    passes(1);
    EXPECT_EQ(server_rules_loaded(), 1);
    EXPECT_EQ(server_rule_get_global_action(), 1u);
    st_rule_ini *buf = malloc_mem_for_rule_ini();
    ASSERT_EQ(server_copy_rule_buf(buf), 0);
    EXPECT_EQ(buf->action, 1u);
    EXPECT_EQ(buf->rules[1].used, 1);
    free_mem_for_rule_ini(buf);
}

TEST_F(ControllerTest, InitFailsAndReleasesOnBrokenFiles)
{
    // First failure: a rule file whose section lacks a leading protocol. Init returns -1 and
    // leaves no rule buffer behind.
    write_file(rules_path(), k_broken_rules);
    EXPECT_EQ(server_init(), -1);
    EXPECT_EQ(server_is_init(), 0);
    EXPECT_EQ(server_get_rule_buf(), nullptr);

    write_file(rules_path(), "");
    // Second failure: port 70000 is above the 16-bit port range, so the main configuration does
    // not load.
    write_file(server_ini(), "[server]\nregListenPort=70000\n");
    EXPECT_EQ(server_init(), -1);
    EXPECT_EQ(server_get_rule_buf(), nullptr);
}

// A controller's filter decides by its rules from the first packet: init
// has them in the engine, and what fails says where and what to do. The
// boot window is read from om_server.ini.
TEST_F(ControllerTest, ServerTypeInitLoadsTheRules)
{
    zut_sys_set_start_server();
    write_file(rules_path(), k_deny_rules);
    write_file(server_ini(), "[server]\nbootWindow=0\n");
    // The default is set first, so a window of 0 afterwards can only have come from om_server.ini.
    input_set_boot_window(INPUT_BOOT_WINDOW_DEFAULT);
    start();
    EXPECT_EQ(server_rules_loaded(), 1);
    EXPECT_NE(server_rule_get_refresh_tm(), 0u);
    EXPECT_EQ(server_rule_get_global_action(), 1u);
    EXPECT_EQ(input_get_boot_window(), 0u);
    EXPECT_STREQ(server_init_error(), "");
    // Released before the cases so each failing init starts from nothing.
    server_release();

    const struct {
        const char *rules, *server;
        std::string line;
    } cases[] = {
        {"[1]\nprotocol=tcp\nport=22\n[2]\nport=22\n", "",
         "The rule file " + rules_path() +
             " line 5 does not load: The first keyword in the rule body must be 'protocol'. Correct it, then start "
             "again."},
        {"", "[server]\nregListenPort=70000\n",
         "The main configuration file " + server_ini() +
             " does not load (the error log names the line): correct it, then start again."},
    };
    // Each failing init returns -1, leaves the rules unloaded and sets one error line naming the
    // file and the fix.
    for (const auto &c : cases) {
        write_file(rules_path(), c.rules);
        write_file(server_ini(), c.server);
        EXPECT_EQ(server_init(), -1);
        EXPECT_EQ(server_init_error(), c.line);
        EXPECT_EQ(server_rules_loaded(), 0);
    }
    // An unset window is the default one.
    write_file(rules_path(), "");
    // A [server] section without bootWindow gives the default window.
    write_file(server_ini(), "[server]\n");
    start();
    EXPECT_EQ(input_get_boot_window(), static_cast<uint32_t>(INPUT_BOOT_WINDOW_DEFAULT));
    // Restores the client start type for the tests that follow in this process.
    zut_sys_set_start_client();
}

TEST_F(ControllerTest, FailedRuleLoadIsRetriedAtEveryPass)
{
    start();
    // While the load keeps failing, each pass tries again and the refresh time stays 0.
    write_file(rules_path(), k_broken_rules);
    passes(2);
    EXPECT_EQ(server_rules_loaded(), 0);
    EXPECT_EQ(server_rule_get_refresh_tm(), 0u);

    write_file(rules_path(), k_deny_rules);
    passes(1);
    EXPECT_EQ(server_rules_loaded(), 1);
    // The pass that finally loads stamps the refresh time with the clock as that pass saw it.
    EXPECT_EQ(server_rule_get_refresh_tm(), g_now.load());
    EXPECT_EQ(server_rule_get_global_action(), 1u);

    // Once loaded, the pass leaves the rules alone.
    write_file(rules_path(), "[global]\naction=permit\n");
    passes(1);
    EXPECT_EQ(server_rule_get_global_action(), 1u);
}

TEST_F(ControllerTest, ReloadWithBrokenRulesKeepsTheRulesInForce)
{
    start();
    write_file(rules_path(), k_deny_rules);
    char text[512] = "";
    ASSERT_EQ(server_mng_reload(text, sizeof(text)), 0) << text;
    EXPECT_EQ(server_rule_get_global_action(), 1u);
    uint32_t loaded_at = server_rule_get_refresh_tm();

    // The clock moves on so a replaced load would show a new refresh time.
    g_now += 100;
    write_file(rules_path(), k_broken_rules);
    // A failed reload returns -1 with text starting "Load rule error: ". The rules, the refresh
    // time and the one-port rule of k_deny_rules stay in force.
    EXPECT_EQ(server_mng_reload(text, sizeof(text)), -1);
    EXPECT_EQ(std::string(text).rfind("Load rule error: ", 0), 0u) << text;
    EXPECT_EQ(server_rule_get_global_action(), 1u);
    EXPECT_EQ(server_rule_get_refresh_tm(), loaded_at);
    st_rule_ini *buf = malloc_mem_for_rule_ini();
    ASSERT_EQ(server_copy_rule_buf(buf), 0);
    EXPECT_EQ(buf->rules[1].port_cnt, 1u);
    free_mem_for_rule_ini(buf);

    // A broken device list fails the reload with its line.
    write_file(rules_path(), k_deny_rules);
    // A line that is not key=value makes the device list fail the reload, even with valid rules.
    write_file(root_ + "/device/om_devices.ini", "[dev-1]\nid=1\nbroken\n");
    EXPECT_EQ(server_mng_reload(text, sizeof(text)), -1);
    EXPECT_EQ(std::string(text).rfind("Load om_devices.ini error, line: ", 0), 0u) << text;
}

TEST_F(ControllerTest, RotationChangesTheCodeEvery320Seconds)
{
    start();
    passes(1);
    // The period is set 50 s after the first tick. Later passes fall 40, 80 … 280, 320 s after it.
    // 280 s is under the 300 s period and 320 s is not, so the code changes on the eighth pass of
    // each round.
    g_now += 10;
    ASSERT_EQ(server_register_change_auth_config("", 300), 0);
    std::string code = current_code();
    ASSERT_EQ(server_check_auth_code(code.c_str()), 0);
    ASSERT_NE(code, "AAAAAA");
    for (int round = 0; round < 3; ++round) {
        passes(7);
        EXPECT_EQ(current_code(), code) << "round " << round;
        passes(1);
        std::string next = current_code();
        EXPECT_NE(next, code) << "round " << round;
        code = next;
        // Each change is in the restart image before it is in force.
        auto im = read_image();
        ASSERT_NE(im, nullptr);
        EXPECT_STREQ(im->auth_code, code.c_str());
        EXPECT_EQ(im->code_period, 300);
    }
    int32_t period = 0, remain = 0;
    server_register_get_code_config(nullptr, &period, &remain);
    EXPECT_EQ(period, 300);
    // Right after a change, the remaining time reads the full period.
    EXPECT_EQ(remain, 300);

    // A change that cannot be saved keeps the code and is tried again at
    // the next pass.
    std::string restart = dev_srv_get_restart_name();
    passes(7);
    // Replacing the image file with a directory makes the next save fail. The eighth pass then
    // keeps the old code, and the pass after the directory is removed rotates it.
    fs::remove(restart);
    fs::create_directory(restart);
    passes(1);
    EXPECT_EQ(current_code(), code);
    fs::remove(restart);
    passes(1);
    EXPECT_NE(current_code(), code);
    EXPECT_STREQ(read_image()->auth_code, current_code().c_str());
}

TEST_F(ControllerTest, CodeConfigurationChanges)
{
    start();
    struct {
        const char *code;
        int32_t period;
        int result;
    } refused[] = {{"abc", 0, -1}, {"abcdefg", 0, -1}, {"ab-def", 0, -1}, {"", -5, -1}};
    for (auto &c : refused)
        EXPECT_EQ(server_register_change_auth_config(c.code, c.period), c.result) << c.code;
    EXPECT_EQ(current_code(), "AAAAAA");

    // Empty code, period 0: nothing changes.
    EXPECT_EQ(server_register_change_auth_config("", 0), 0);
    EXPECT_EQ(server_register_change_auth_config(nullptr, 0), 0);
    EXPECT_EQ(current_code(), "AAAAAA");

    ASSERT_EQ(server_register_change_auth_config("Ab12Cd", 0), 0);
    EXPECT_EQ(current_code(), "Ab12Cd");
    auto im = read_image();
    ASSERT_NE(im, nullptr);
    EXPECT_STREQ(im->auth_code, "Ab12Cd");
    EXPECT_EQ(im->code_period, 0);
    // A fixed code never rotates.
    passes(40);
    EXPECT_EQ(current_code(), "Ab12Cd");

    // A code that cannot be saved does not take effect.
    fs::remove(dev_srv_get_restart_name());
    fs::create_directory(dev_srv_get_restart_name());
    // The save comes before the change takes effect, so an unwritable image keeps the old code and
    // returns -1.
    EXPECT_EQ(server_register_change_auth_config("Zz99Zz", 0), -1);
    EXPECT_EQ(current_code(), "Ab12Cd");
}

TEST_F(ControllerTest, StartCodeFromCommandLineDiskOrFresh)
{
    start();
    // The key pool's save made the image: its empty code field is no code.
    auto im = read_image();
    ASSERT_NE(im, nullptr);
    // The image exists only because of the key pool's save, and its empty code field makes the
    // disk load return -1.
    ASSERT_EQ(im->auth_code[0], '\0');
    task_cfg_t probe{};
    EXPECT_EQ(load_auth_code_from_disk(&probe), -1);
    // With no given code and none on disk, a fresh code is made, checked valid and saved to the
    // image.
    ASSERT_EQ(server_register_prepare_code(nullptr), 0);
    std::string fresh = current_code();
    EXPECT_EQ(server_check_auth_code(fresh.c_str()), 0);
    EXPECT_NE(fresh, "AAAAAA");
    im = read_image();
    EXPECT_STREQ(im->auth_code, fresh.c_str());

    // The next start takes it from disk.
    ASSERT_EQ(server_register_set_code("BBBBBB", 0), 0);
    // The code in memory is set to BBBBBB, so a result equal to fresh proves prepare_code read the
    // disk.
    ASSERT_EQ(server_register_prepare_code(nullptr), 0);
    EXPECT_EQ(current_code(), fresh);

    // A rotating code keeps its period and restarts the full period.
    ASSERT_EQ(server_register_change_auth_config("", 600), 0);
    std::string rotating = current_code();
    ASSERT_EQ(server_register_set_code("BBBBBB", 0), 0);
    // A rotating code restored from disk keeps its 600 s period and restarts with the full 600 s
    // remaining.
    ASSERT_EQ(server_register_prepare_code(nullptr), 0);
    int32_t period = 0, remain = 0;
    server_register_get_code_config(nullptr, &period, &remain);
    EXPECT_EQ(current_code(), rotating);
    EXPECT_EQ(period, 600);
    EXPECT_EQ(remain, 600);

    // A code given at start wins and is not saved.
    ASSERT_EQ(server_register_prepare_code("Given1"), 0);
    EXPECT_EQ(current_code(), "Given1");
    EXPECT_STREQ(read_image()->auth_code, rotating.c_str());

    // A damaged code field counts as no code.
    struct damage {
        static int edit(st_srv_restart_image *image, int, void *)
        {
            // Writes an eight-byte code field with a control byte in third place. The disk load
            // must then reject it.
            memcpy(image->auth_code, "AB\x01" "DEF\0", 8);
            return 0;
        }
    };
    ASSERT_EQ(server_restart_update(damage::edit, nullptr), 0);
    EXPECT_EQ(load_auth_code_from_disk(&probe), -1);
}

TEST_F(ControllerTest, RegistrationStateOneToThreeOnly)
{
    start();
    char name[16];
    // After SetUp, the state is 1, named "normal". The values 0, 4, -1 and 99 are all refused and
    // leave it at 1.
    EXPECT_EQ(server_register_get_state(name, sizeof(name)), 1);
    EXPECT_STREQ(name, "normal");
    for (int bad : {0, 4, -1, 99})
        EXPECT_EQ(server_register_set_state(bad), -1) << bad;
    EXPECT_EQ(server_register_get_state(nullptr, 0), 1);

    ASSERT_EQ(server_register_set_state(2), 0);
    EXPECT_EQ(server_register_get_state(name, sizeof(name)), 2);
    EXPECT_STREQ(name, "auth-pass");
    auto image = std::make_unique<st_dev_ini_cfg>();
    // Setting state 2 also writes it into the configuration, where reg_state reads back 2.
    ASSERT_EQ(dev_ini_read_v2(image.get()), 0);
    EXPECT_EQ(image->reg_state, 2);
    ASSERT_EQ(server_register_set_state(3), 0);
    EXPECT_EQ(server_register_get_state(name, sizeof(name)), 3);
    EXPECT_STREQ(name, "disable");

    // A configuration that cannot be written keeps the state in memory.
    write_file(server_ini(), "[server]\nregListenPort=70000\n");
    EXPECT_EQ(server_register_set_state(1), -1);
    EXPECT_EQ(server_register_get_state(nullptr, 0), 3);

    // Values read at start outside 1..3 run as normal.
    server_register_init_state(0);
    EXPECT_EQ(server_register_get_state(name, sizeof(name)), 1);
    server_register_init_state(4);
    EXPECT_EQ(server_register_get_state(nullptr, 0), 1);
    EXPECT_STREQ(server_register_state_name(7), "unknown");
}

TEST_F(ControllerTest, StatisticsRestoreOnlyFromARecentImage)
{
    start();
    st_filter_stat today{}, yesterday{};
    today.deny[FILTER_STAT_TCP] = 7;
    yesterday.deny[FILTER_STAT_UDP] = 9;
    // Known statistics go in: 7 TCP denies today, 9 UDP denies yesterday, and 5 drops for process
    // slot 1.
    dev_srv_set_state(&today, &yesterday);
    st_pro_state_info states[DEV_PROC_STATE_COUNT] = {};
    snprintf(states[1].name, sizeof(states[1].name), "sshd");
    states[1].drop = 5;
    dev_process_load_state(states);
    ASSERT_EQ(save_stat_info_to_disk(), 0);
    uint32_t written = g_now;

    st_pro_state_info cleared[DEV_PROC_STATE_COUNT] = {};
    struct {
        uint32_t age;
        int result;
    } cases[] = {{36000, -1}, {35999, 0}, {0, 0}};
    for (auto &c : cases) {
        // The process table is cleared each round, so a success can only come from the image.
        dev_process_load_state(cleared);
        g_now = written + c.age;
        st_filter_stat t{}, y{};
        EXPECT_EQ(server_load_stat_info_from_disk(&t, &y), c.result) << c.age;
        st_pro_state_info got[DEV_PROC_STATE_COUNT];
        dev_process_copy_state(got);
        if (c.result == 0) {
            EXPECT_EQ(t.deny[FILTER_STAT_TCP], 7u);
            EXPECT_EQ(y.deny[FILTER_STAT_UDP], 9u);
            EXPECT_STREQ(got[1].name, "sshd");
            EXPECT_EQ(got[1].drop, 5u);
        } else {
            // On refusal, the outputs stay zero and the process table stays cleared.
            EXPECT_EQ(t.deny[FILTER_STAT_TCP], 0u);
            EXPECT_EQ(got[1].name[0], '\0');
        }
    }
    // An image stamped in the future is not trusted either.
    g_now = written - 1;
    EXPECT_EQ(server_load_stat_info_from_disk(nullptr, nullptr), -1);
    dev_process_load_state(cleared);
}

TEST_F(ControllerTest, PeriodicPassSchedule)
{
    start();
    // The pass counter starts at 1 after init.
    EXPECT_EQ(server_timer_next_pass(), 1u);
    // The online record file is removed so its appearance proves the pass wrote it.
    fs::remove(dev_srv_get_online_db());
    st_filter_stat today{};
    today.deny[FILTER_STAT_ICMP] = 3;
    dev_srv_set_state(&today, nullptr);
    passes(19);
    EXPECT_FALSE(fs::exists(dev_srv_get_online_db()));
    passes(1);
    EXPECT_TRUE(fs::exists(dev_srv_get_online_db())) << "pass 20 writes the online record file";
    // At pass 20 the image still shows 0 ICMP denies. The 3 appear only after pass 30, and the
    // counter then points at 31.
    EXPECT_EQ(read_image()->today.deny[FILTER_STAT_ICMP], 0u);
    passes(10);
    EXPECT_EQ(read_image()->today.deny[FILTER_STAT_ICMP], 3u) << "pass 30 saves the statistics";
    EXPECT_EQ(server_timer_next_pass(), 31u);
}

TEST_F(ControllerTest, TimerThreadsReportAndEndOnTheStopFlag)
{
    task_cfg_t task{};
    // With the stop flag already set, each timer loop returns at once with result -1 and runs no
    // pass.
    task.stop_flag = 1;
    task.result = 5;
    task_tm_main(&task);
    EXPECT_EQ(task.result, -1);
    task.result = 5;
    task_tm_main_for_all(&task);
    EXPECT_EQ(task.result, -1);
    EXPECT_EQ(server_timer_next_pass(), 1u) << "no pass after the stop flag";
}

TEST_F(ControllerTest, ManagementRecords)
{
    write_file(server_ini(), "[server]\ncmdListenPort=41000\nregListenPort=41001\nregServerState=2\nremark=center-a\n");
    start();
    server_register_init_state(2);
    ASSERT_EQ(server_register_change_auth_config("Qw12Er", 0), 0);
    task_cfg_t *task = server_register_get_task();
    task->type = TASK_TYPE_REGISTER;
    task->cmd_port = 41000;
    task->reg_port = 41001;
    task->start_time = 1234;
    task->countdown = 7;
    int32_t main_stop = 0;
    task->p_stop_flag = &main_stop;
    // The task record is global: every field set here shows up in the management record and the
    // registration block.
    snprintf(task->err_text, sizeof(task->err_text), "none");

    st_mng_server_info info;
    // The record is filled with 0xEE so any field the call leaves unset shows up.
    memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(server_mng_get_info(&info), 0);
    EXPECT_EQ(info.ctl_port, 41000);
    EXPECT_EQ(info.reg_port, 41001);
    EXPECT_EQ(info.start_time, 1234u);
    // flags carries registration state 2 shifted left by one bit.
    EXPECT_EQ(info.flags, 2 << 1);
    EXPECT_STREQ(info.reg_state_text, "auth-pass");
    EXPECT_STREQ(info.auth_code, "Qw12Er");
    // An interval of 0 matches the fixed code set with period 0.
    EXPECT_EQ(info.interval, 0);
    EXPECT_STREQ(info.name, "center-a");
    // What the channels refused: the guard's counts and the refused
    // management datagrams the management service counted.
    server_guard_reset();
    // Guard and log-limit counters are reset before and after, so the counts come only from these
    // calls and do not reach later tests.
    dev_log_limit_reset();
    server_guard_count(SRV_REFUSED_CONN_SOURCE);
    server_guard_count(SRV_REFUSED_CONN_SOURCE);
    server_guard_count(SRV_REFUSED_CHALLENGE);
    ASSERT_EQ(server_mng_get_info(&info), 0);
    EXPECT_EQ(info.refused[MNG_REFUSED_CONN_SOURCE], 2u);
    EXPECT_EQ(info.refused[MNG_REFUSED_CHALLENGE], 1u);
    // The management-refused slot equals whatever the management service counted, whatever that
    // total is.
    EXPECT_EQ(info.refused[MNG_REFUSED_MNG], dev_mgt_refused_total());
    EXPECT_EQ(info.refused[MNG_REFUSED_CONN_SERVICE], 0u);
    // No filter holds the queues here: no queue counts, so the console
    // shows them unknown rather than zero.
    EXPECT_EQ(info.flags & MNG_SRV_INFO_QUEUE, 0);
    EXPECT_EQ(info.queue_dropped | info.queue_user_dropped | info.queue_enobufs, 0u);
    server_guard_reset();
    dev_log_limit_reset();

    // Failed registrations and the sources held back for them travel in
    // the registration block's first words.
    for (int i = 0; i < SRV_GUARD_REG_FREE + 1; ++i)
        server_guard_reg_failed(0x0A000001);
    server_guard_reg_failed(0x0A000002);
    uint8_t block[SERVER_REG_MNG_INFO_SIZE];
    memset(block, 0xEE, sizeof(block));
    ASSERT_EQ(server_register_get_mng_info(block), 0);
    server_guard_reset();
    // Reads a 32-bit word at byte offset off, unaligned-safe through memcpy.
    auto word = [&](size_t off) {
        int32_t v;
        memcpy(&v, block + off, 4);
        return v;
    };
    EXPECT_EQ(word(0), SRV_GUARD_REG_FREE + 2);
    EXPECT_EQ(word(4), 1);
    EXPECT_EQ(word(8), 1234);
    EXPECT_EQ(word(12), 7);
    EXPECT_STREQ(reinterpret_cast<char *>(block + 16), "Qw12Er");
    // From offset 32 the block carries the task record: type at +8, code at +18, start time at
    // +36, countdown at +56 and the error text at +68.
    EXPECT_EQ(word(32 + 8), TASK_TYPE_REGISTER);
    EXPECT_STREQ(reinterpret_cast<char *>(block + 32 + 18), "Qw12Er");
    EXPECT_EQ(word(32 + 36), 1234);
    EXPECT_EQ(word(32 + 56), 7);
    EXPECT_STREQ(reinterpret_cast<char *>(block + 32 + 68), "none");
    // No address of this process leaves it, and no stray bytes.
    for (size_t i = 32 + 48; i < 32 + 56; ++i)
        EXPECT_EQ(block[i], 0) << i;
    // After "none" and its terminator (five bytes from +68), every byte to the end must be zero.
    for (size_t i = 32 + 68 + 5; i < sizeof(block); ++i)
        ASSERT_EQ(block[i], 0) << i;
    // The stop flag points at a local of this test, so it is cleared before the global record
    // outlives it.
    task->p_stop_flag = nullptr;
    memset(task->err_text, 0, sizeof(task->err_text));
}

} // namespace

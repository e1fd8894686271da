// The agent's schedule with a fake task runner, a fake resolver and an
// injected clock: intervals, forced cycles, re-resolution, what each result
// does to a center, and the task runner itself.
#include "agent_token_store.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "zut.h"

#include "file_io.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fake clock: SetUp installs fake_now as the time source, and tests move time by changing s_now
// directly.
std::atomic<uint32_t> s_now{1800000000u};
uint32_t fake_now()
{
    return s_now.load();
}

// One recorded runner call: the center, the address and port it was given, and the progress name
// or an empty string.
struct Call {
    int center;
    std::string addr;
    uint16_t port;
    std::string task;
};
std::vector<Call> s_calls;
std::map<int, int> s_result_of; // center -> result code (default 0)
// Hook run inside each runner call; tests use it to start a nested cycle or to set a stop flag.
std::function<void()> s_during;

// Stands in for task_run without running the body. The result comes from s_result_of, defaulting
// to 0. On success it leaves dev id 100 + center and address 0x0A000000 + center behind; for
// example, center 2 gets id 102 and 10.0.0.2. Like task_run, it returns 0 for result 0 and -1
// otherwise.
int fake_runner(task_body_t, st_task_arg *arg)
{
    s_calls.push_back({arg->center_id, arg->addr, arg->port, arg->progress ? arg->progress->name : ""});
    if (s_during)
        s_during();
    auto it = s_result_of.find(arg->center_id);
    arg->result = it == s_result_of.end() ? 0 : it->second;
    if (arg->result == 0) {
        cli_set_my_dev_id(static_cast<uint32_t>(100 + arg->center_id), arg->center_id);
        cli_add_ip_to_map(0x0A000000u + static_cast<uint32_t>(arg->center_id), 100, arg->center_id);
    }
    return arg->result == 0 ? 0 : -1;
}

std::vector<std::string> s_resolved;
std::string s_resolve_to = "10.9.9.9";
// An empty s_resolve_to makes resolution fail with -1. Each domain asked for is recorded, whether
// the lookup succeeds or fails.
int fake_resolver(const char *domain, char *out, size_t size)
{
    s_resolved.push_back(domain);
    if (s_resolve_to.empty())
        return -1;
    snprintf(out, size, "%s", s_resolve_to.c_str());
    return 0;
}

class DevTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-task", &root_));
        {
            std::ofstream f(root_ + "/center/om_server.ini");
            wr_new_default_server_ini_text(f);
        }
        ASSERT_TRUE(vrtest::init_sys_record(&sys_));
        ASSERT_EQ(cli_init(), 0);
        zut_set_time_source(fake_now);
        dev_task_set_runner(fake_runner);
        dev_task_set_resolver(fake_resolver);
        s_calls.clear();
        s_result_of.clear();
        s_resolved.clear();
        s_resolve_to = "10.9.9.9";
        s_during = nullptr;
    }
    // Passing nullptr or 0 puts back the default runner, resolver, waits and clock, so
    // DevTaskRun's direct task_run calls see no test doubles.
    void TearDown() override
    {
        dev_task_set_runner(nullptr);
        dev_task_set_resolver(nullptr);
        dev_task_set_wait_ms(0);
        dev_task_set_pause_ms(0);
        zut_set_time_source(nullptr);
        cli_release();
        vrtest::remove_temp_root(root_);
    }
    static void wr_new_default_server_ini_text(std::ofstream &f)
    {
        f << "[server]\ncmdListenPort=39000\nregListenPort=39001\nremark=\n\n";
    }
    // Returns the index dev_cli_save_center_v2 filled in, or -1 if it filled none. In these tests
    // the first center added gets index 1, and the fourth gets 4.
    int add_center(const char *addr, int port, const char *domain = "")
    {
        int index = -1;
        EXPECT_EQ(dev_cli_save_center_v2(addr, domain, port, "c", &index), 0);
        return index;
    }
    // A direct reference into the system record, so tests can set counters and times before a
    // cycle.
    st_dev_center_info &center(int i) { return sys_->centers.centers[i]; }
    // Returns the centers contacted since the last call, in call order, and clears the record.
    std::vector<int> called_centers()
    {
        std::vector<int> v;
        for (auto &c : s_calls)
            v.push_back(c.center);
        s_calls.clear();
        return v;
    }
    std::string file() const
    {
        return vrtest::read_file(root_ + "/center/om_server.ini");
    }

    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
};

TEST_F(DevTaskTest, IntervalTable)
{
    int c = add_center("10.0.0.1", 39000);
    struct Case {
        const char *what;
        uint16_t del, ref, fail, state;
        uint32_t interval;
    };
    const Case cases[] = {
        {"deleted twice", 2, 2, 31, DEV_CENTER_DELETED, 7200},
        {"refused twice", 1, 2, 31, DEV_CENTER_REFUSED, 1800},
        {"more than 30 failures", 1, 1, 31, DEV_CENTER_FAILED, 60},
        {"last attempt failed", 1, 1, 30, DEV_CENTER_FAILED, 1},
        {"online", 0, 0, 0, DEV_CENTER_ONLINE, 1800},
        {"refused once", 0, 1, 0, DEV_CENTER_REFUSED, 1800},
        {"not yet tried", 0, 0, 0, DEV_CENTER_NOT_TRIED, 1800},
    };
    s_result_of[c] = 4; // keep the counters from being cleared
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Each row is checked one second before its interval and exactly at it. For example,
        // "refused twice" with last_time = now − 1799 is skipped, while now − 1800 is contacted
        // once.
        for (uint32_t age : {k.interval - 1, k.interval}) {
            st_dev_center_info &r = center(c);
            r.delete_cnt = k.del;
            r.refuse_cnt = k.ref;
            r.fail_cnt = k.fail;
            r.conn_state = k.state;
            r.last_time = s_now - age;
            // Every loop pass writes the counters again, so each row starts from its own values
            // whatever the previous contact changed.
            ASSERT_EQ(task_light_task(0, 0), 0);
            EXPECT_EQ(called_centers().size(), age >= k.interval ? 1u : 0u) << "age " << age;
        }
    }
    // A new center (never tried, last attempt 0) is contacted at once.
    center(c) = center(c);
    center(c).conn_state = 0;
    center(c).last_time = 0;
    center(c).fail_cnt = 0;
    task_light_task(0, 0);
    EXPECT_EQ(called_centers(), std::vector<int>{c});
}

TEST_F(DevTaskTest, ResultsUpdateTheCenter)
{
    int ok = add_center("10.0.0.1", 39000);
    int down = add_center("10.0.0.2", 39010);
    int refused = add_center("10.0.0.3", 39000);
    int gone = add_center("10.0.0.4", 39000);
    // Indices run 1 to 4 in the order added, so s_calls[1] is the call for down.
    ASSERT_EQ(gone, 4);
    for (int i : {refused, gone}) {
        // refused and gone are given a known address and dev id 7, to show later that their
        // results leave both in place.
        cli_add_ip_to_map(0x0B000000u + static_cast<uint32_t>(i), 7, i);
        cli_set_my_dev_id(7, i);
    }
    center(ok).fail_cnt = 5;
    s_result_of = {{down, 4}, {refused, 23}, {gone, 22}};
    ASSERT_EQ(task_light_task(0, 0), 0);
    ASSERT_EQ(s_calls.size(), 4u);
    EXPECT_EQ(s_calls[1].addr, "10.0.0.2");
    EXPECT_EQ(s_calls[1].port, 39010);
    EXPECT_EQ(s_calls[1].task, "lightOnline");
    s_calls.clear();

    EXPECT_EQ(center(ok).conn_state, DEV_CENTER_ONLINE);
    EXPECT_EQ(center(ok).local_id, 100u + ok);
    // Success clears the earlier fail count of 5 and sets both times to the fake clock.
    EXPECT_EQ(center(ok).fail_cnt, 0);
    EXPECT_EQ(center(ok).last_ok_time, s_now.load());
    EXPECT_EQ(center(ok).last_time, s_now.load());

    EXPECT_EQ(center(down).conn_state, DEV_CENTER_FAILED);
    EXPECT_EQ(center(down).fail_cnt, 1);
    // The fake runner registers an id only on success, so a failed center keeps local id 0.
    EXPECT_EQ(center(down).local_id, 0u);

    // Refusals are not authenticated: they mark the center, whose keys,
    // addresses and configuration stay until the operator deletes it.
    EXPECT_EQ(center(refused).conn_state, DEV_CENTER_REFUSED);
    EXPECT_EQ(center(refused).refuse_cnt, 1);
    EXPECT_EQ(cli_find_dev_by_ip(0x0B000000u + refused, nullptr), 0) << "keys and addresses kept";
    EXPECT_EQ(cli_get_my_dev_id(refused), 7u);
    EXPECT_NE(file().find("ip=10.0.0.3"), std::string::npos) << "a refusing center stays configured";

    EXPECT_EQ(center(gone).conn_state, DEV_CENTER_DELETED);
    EXPECT_EQ(center(gone).delete_cnt, 1);
    EXPECT_EQ(cli_find_dev_by_ip(0x0B000000u + gone, nullptr), 0);
    EXPECT_EQ(cli_get_my_dev_id(gone), 7u);
    EXPECT_NE(file().find("ip=10.0.0.4"), std::string::npos) << "an unknown-device answer deletes nothing";
    EXPECT_EQ(center(gone).used, 1u);

    // The failed center is retried one second later, the others wait.
    s_now += 1;
    // down's fail count is now 1, which falls under the 1-second "last attempt failed" row of the
    // interval table.
    task_light_task(0, 0);
    EXPECT_EQ(called_centers(), std::vector<int>{down});
}

// The operator's connect says for each center what happened, and fails
// unless every center tried went online.
TEST_F(DevTaskTest, OperatorConnectReportsEachFailure)
{
    char msg[128];
    // Index 0 means every center; with none configured the call fails and says so.
    EXPECT_EQ(dev_connect_centers(0, msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "No center is configured.");
    int a = add_center("10.0.0.1", 39000);
    int b = add_center("10.0.0.2", 39000);
    EXPECT_EQ(dev_connect_centers(a, msg, sizeof(msg)), 0);
    EXPECT_STREQ(msg, "");
    // Index 9 is in range but not configured, and 64 is out of range; both get the same message.
    EXPECT_EQ(dev_connect_centers(9, msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "There is no center 9.");
    EXPECT_EQ(dev_connect_centers(64, msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "There is no center 64.");
    // Discards the call made for a above, so the next check sees only the connect of all centers.
    called_centers();
    s_result_of = {{a, CLI_TCP_ERR_CONNECT}, {b, CLI_TCP_ERR_UNKNOWN_DEV}};
    EXPECT_EQ(dev_connect_centers(0, msg, sizeof(msg)), -1);
    // Failures are joined with "; " in center order, and each center is described by its own
    // result code.
    EXPECT_STREQ(msg, "center 1 cannot be reached; center 2 says it does not know this device");
    EXPECT_EQ(called_centers(), (std::vector<int>{a, b}));
    s_result_of = {{a, CLI_TCP_ERR_REFUSED_DEV}};
    // a's refusing result is never used, because only b is contacted.
    EXPECT_EQ(dev_connect_centers(b, msg, sizeof(msg)), 0) << "only the center asked for";
}

TEST_F(DevTaskTest, ForcedCyclesAndIndices)
{
    int a = add_center("10.0.0.1", 39000);
    int b = add_center("10.0.0.2", 39000);
    task_light_task(0, 0);
    EXPECT_EQ(called_centers(), (std::vector<int>{a, b}));
    s_now += 10;
    task_light_task(0, 0);
    EXPECT_TRUE(called_centers().empty()) << "both online, 1800 s interval";

    // A forced cycle for index 0 contacts every center even though their 1800 s interval has not
    // passed.
    dev_set_com_to_center(0);
    EXPECT_EQ(called_centers(), (std::vector<int>{a, b}));
    dev_set_com_to_center(b);
    EXPECT_EQ(called_centers(), std::vector<int>{b});
    for (int bad : {64, 65, -1, 1000}) {
        dev_set_com_to_center(bad);
        EXPECT_TRUE(called_centers().empty()) << bad;
    }
    dev_set_com_to_center(9); // in range, not configured
    EXPECT_TRUE(called_centers().empty());

    // A cycle asked for while one runs does nothing and returns 0.
    int nested = -5;
    // The hook clears itself first, so the nested cycle's own runner calls cannot start it again.
    s_during = [&] {
        s_during = nullptr;
        nested = task_light_task(0, 1);
    };
    dev_set_com_to_center(a);
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(called_centers(), std::vector<int>{a});

    dev_sys_free();
    // With the system record freed, the cycle returns -1.
    EXPECT_EQ(task_light_task(0, 1), -1);
    ASSERT_TRUE(vrtest::init_sys_record(&sys_));
    EXPECT_EQ(task_light_task(0, 1), 0) << "the busy flag was cleared on the early return";
}

TEST_F(DevTaskTest, DomainResolvedAgainAtMostEvery600s)
{
    int c = add_center("", 39000, "center.example");
    // Index 0 means "all centers", so a real center's index is positive.
    ASSERT_GT(c, 0);
    dev_set_com_to_center(c);
    ASSERT_EQ(s_resolved.size(), 1u);
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].addr, "10.9.9.9");
    EXPECT_STREQ(center(c).addr, "10.9.9.9");
    uint32_t first = s_now;

    s_resolve_to = "10.9.9.8";
    s_now = first + 600;
    // 600 s after the first lookup is not enough: the stored address is reused and the resolver is
    // not called.
    dev_set_com_to_center(c);
    EXPECT_EQ(s_resolved.size(), 1u);
    EXPECT_EQ(s_calls.back().addr, "10.9.9.9");
    s_now = first + 601;
    // At 601 s the domain is resolved again and the new address is used for this contact.
    dev_set_com_to_center(c);
    EXPECT_EQ(s_resolved.size(), 2u);
    EXPECT_EQ(s_calls.back().addr, "10.9.9.8");

    // A failed resolution keeps the last address; with none the center is
    // skipped.
    s_resolve_to.clear();
    s_now = first + 1300;
    // The lookup at 1300 s fails, and the center is still contacted at 10.9.9.8.
    dev_set_com_to_center(c);
    EXPECT_EQ(s_calls.back().addr, "10.9.9.8");
    center(c).addr[0] = '\0';
    s_calls.clear();
    s_now = first + 2000;
    // With no stored address and a failing lookup, the forced cycle contacts nobody.
    dev_set_com_to_center(c);
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(DevTaskTest, AMainLoopCycleReadsTheFileAndStopsOnItsFlag)
{
    dev_task_set_pause_ms(1);
    add_center("10.0.0.7", 39000);
    auto image = std::make_unique<st_dev_ini_cfg>();
    st_dev_ini_cfg *img = image.get();
    int cycles = 0;
    // The stop flag is set during the first runner call, so dev_light_main returns after a single
    // cycle. The 1 ms pause keeps that short.
    s_during = [&] {
        if (++cycles == 1)
            __atomic_store_n(&img->stop, 1, __ATOMIC_SEQ_CST);
    };
    EXPECT_EQ(dev_light_main(img, 0, 0), 0);
    EXPECT_EQ(cycles, 1);
    // The loop records its start time from the fake clock.
    EXPECT_EQ(dev_get_rule_start_tm(), s_now.load());
    EXPECT_EQ(dev_get_last_suc_to_center_tm(), 0u);
    // The center added above shows up in the image passed to the loop, marked as used.
    EXPECT_EQ(img->centers[1].used, DEV_INI_CENTER_USED);
    EXPECT_EQ(dev_sys_get_info(), nullptr) << "released on the way out";
}

// The task runner on real threads.
std::atomic<int> s_body_runs{0};
// Center 1 gets result 0 and any other center gets 4. It also writes a port and a message so the
// test can see whether the caller's argument got them.
void *quick_body(st_task_arg *arg)
{
    ++s_body_runs;
    arg->result = arg->center_id == 1 ? 0 : 4;
    arg->local_port = 4321;
    snprintf(arg->message, sizeof(arg->message), "done %d", arg->center_id);
    __atomic_store_n(&arg->progress->done, 1, __ATOMIC_SEQ_CST);
    return arg->progress;
}

std::promise<void> *s_release = nullptr;
void *slow_body(st_task_arg *arg)
{
    // get_future may be called only once on a promise, so each promise can hold back just one
    // slow_body.
    s_release->get_future().wait();
    // Written into the task's own copy long after the caller gave up.
    arg->result = 0;
    memset(arg->message, 'x', sizeof(arg->message) - 1);
    __atomic_store_n(&arg->progress->done, 1, __ATOMIC_SEQ_CST);
    ++s_body_runs;
    return arg->progress;
}

// task_run returns 0 only for result 0: center 1 gives 0, and center 2's result 4 gives -1. Either
// way the body's writes reach the caller's argument, and the progress pointer is unchanged.
TEST(DevTaskRun, ResultsAreCopiedBack)
{
    for (int id : {1, 2}) {
        st_task_arg arg{};
        st_progress progress{};
        snprintf(progress.name, sizeof(progress.name), "lightOnline");
        progress.running = 1;
        arg.progress = &progress;
        arg.center_id = id;
        snprintf(arg.addr, sizeof(arg.addr), "10.0.0.%d", id);
        EXPECT_EQ(task_run(quick_body, &arg), id == 1 ? 0 : -1);
        EXPECT_EQ(arg.result, id == 1 ? 0 : 4);
        EXPECT_EQ(arg.local_port, 4321);
        EXPECT_EQ(arg.progress, &progress);
        EXPECT_EQ(progress.done, 1);
        EXPECT_EQ(std::string(arg.message), "done " + std::to_string(id));
    }
    EXPECT_EQ(task_run(nullptr, nullptr), -1);
}

TEST(DevTaskRun, ATaskThatOutlivesTheWaitKeepsItsOwnArgument)
{
    dev_task_set_wait_ms(50);
    std::promise<void> release;
    s_release = &release;
    s_body_runs = 0;
    st_progress progress{};
    snprintf(progress.name, sizeof(progress.name), "lightOnline");
    st_task_arg arg{};
    arg.progress = &progress;
    // After 50 ms task_run gives up with -1. The test expects result 1 and progress marked done,
    // though the body has not yet written either.
    EXPECT_EQ(task_run(slow_body, &arg), -1);
    EXPECT_EQ(arg.result, 1);
    EXPECT_EQ(progress.done, 1);

    // The caller's argument serves the next attempt at once.
    dev_task_set_wait_ms(0);
    arg = st_task_arg{};
    arg.progress = &progress;
    arg.center_id = 2;
    release.set_value();
    EXPECT_EQ(task_run(quick_body, &arg), -1);
    // The order of the two bodies is not fixed. Waiting until both have run ensures slow_body has
    // finished writing before the message is checked.
    while (s_body_runs < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(std::string(arg.message), "done 2") << "the late task wrote into its own copy";
    EXPECT_EQ(arg.result, 4);
}

} // namespace

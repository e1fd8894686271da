// The console's commands end to end in-process against a loopback fake
// daemon: argv to request bytes, and the printed text, JSON and result.
#include "auth_lib.h"
#include "auth_seal.h"
#include "cmd_capture.h"
#include "cmd_common.h"
#include "dev_path.h"
#include "mng_fake.h"
#include "server_dev_view.h"
#include "zut.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A public key of the curve, made once, for the identity the fake daemon
// reports.
const std::string &controller_pem()
{
    // Built on the first call only (a function-local static), so every version reply in the
    // process carries the same key. If the key pair cannot be made, only a bare header line is
    // returned.
    static const std::string pem = [] {
        char pub[1024], pri[2048];
        int pub_len = sizeof(pub), pri_len = sizeof(pri);
        if (auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, sizeof(pri)) != 0)
            return std::string("-----BEGIN PUBLIC KEY-----");
        return std::string(pub, static_cast<size_t>(pub_len));
    }();
    return pem;
}

// Turns a PEM public key into the hex fingerprint that "sys finger" is expected to print. The PEM
// is read into a 65-byte point, the point is hashed into 32 bytes, and the result is written as
// hex.
std::string key_finger_of(const std::string &pem)
{
    uint8_t point[65], fp[32];
    // Starts empty, so if either step fails the function returns an empty string; the test checks
    // for 64 characters before comparing. 65 bytes hold 32 bytes written as 64 hex digits plus a
    // terminator.
    char hex[65] = "";
    if (auth_point_of_pem(pem.data(), static_cast<int>(pem.size()), point) == 0 && auth_key_finger(point, fp) == 0)
        auth_key_finger_hex(fp, hex);
    return hex;
}


// Writes text at byte off of a copy of b and returns that copy; the caller's buffer is unchanged.
// No terminator is added, so callers start from zero-filled buffers to end the text. Example: a
// 4-byte b with off 4 and text "abc" grows to 7 bytes, and bytes 4..6 become "abc".
Bytes with_text(Bytes b, size_t off, const std::string &text)
{
    // Grows the buffer with zeros only when the text would run past the end. An answer body can
    // therefore be shorter than the offset, and the text still lands where the console reads it.
    if (b.size() < off + text.size())
        b.resize(off + text.size(), 0);
    memcpy(b.data() + off, text.data(), text.size());
    return b;
}

// Rebuilds one "name value" line of the console's plain output. The name is padded to 30 bytes,
// then the value and a newline follow. Example: aligned("qv-ver", "x") is "qv-ver", 24 spaces,
// "x\n". The width counts bytes, so a name of 30 or more bytes gets no space, and a multi-byte
// UTF-8 name gets fewer spaces than its visible width suggests.
std::string aligned(const std::string &name, const std::string &value)
{
    std::string s = name;
    if (s.size() < 30)
        s.append(30 - s.size(), ' ');
    return s + value + "\n";
}

// Fixture that runs the console's main entry in-process against a FakeDaemon on a local socket.
// Tests register answer bodies per request code with reply or reply_fn, call run with the command
// words, and then inspect the captured rc, stdout and stderr together with the request bytes the
// fake recorded. The version probe is answered from version_; any code with no registered body is
// answered with a failure status.
class Console : public ::testing::Test {
protected:
    using Body = std::function<Bytes(const Bytes &req)>;

    // run sets the endpoint, socket path and wait limits through the mng_set_* calls. They are put
    // back here so that nothing set for this fixture's socket, which goes away with the fixture,
    // is left behind for later tests.
    void TearDown() override
    {
        mng_set_remote_addr("", 0);
        mng_set_unix_path(nullptr);
        mng_set_wait_limits(0, 0);
        mng_set_slow_wait(0);
    }
    // version_ and bodies_ are read by handle under m_. Each setter takes the same lock, so a
    // change never meets an answer half-way through.
    void set_version(const std::string &v)
    {
        std::lock_guard<std::mutex> g(m_);
        version_ = v;
    }
    // Registers a constant answer body for one request code and replaces any body set before. The
    // body is copied into the lambda, so the caller's buffer may change afterwards.
    void reply(uint32_t code, Bytes body)
    {
        std::lock_guard<std::mutex> g(m_);
        bodies_[code] = [body](const Bytes &) { return body; };
    }
    // Registers an answer computed from each request, for tests whose answer depends on the
    // request bytes or on how often the code was asked. fn runs with m_ held, so it must not call
    // set_version, reply or reply_fn itself: m_ is not recursive.
    void reply_fn(uint32_t code, Body fn)
    {
        std::lock_guard<std::mutex> g(m_);
        bodies_[code] = std::move(fn);
    }
    // Runs the console's main entry on the given words, as if typed after "do-dur", and returns
    // what it printed and its result. Each call first points the console at this fixture's fake
    // (or at socket_) and clears the fake's record of requests.
    Captured run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "do-dur");
        // Writable, NUL-terminated copies of each word, because the entry takes char*. store must
        // outlive the call, since argv points into it.
        std::vector<std::vector<char>> store;
        std::vector<char *> argv;
        for (auto &a : args) {
            store.emplace_back(a.begin(), a.end());
            store.back().push_back(0);
        }
        // argv is filled only after store is complete. While store was still growing, the inner
        // buffers could be moved, so pointers taken in the first loop would not be reliable.
        for (auto &s : store)
            argv.push_back(s.data());
        // A trailing null pointer, as a real main's argv ends.
        argv.push_back(nullptr);
        // The remote address is set back to empty on every run, as in TearDown. An address given
        // as an argument in one run therefore does not decide where the next run goes.
        mng_set_remote_addr("", 0);
        // An empty socket_ means the fake's own socket. Tests set it to a path with ".none"
        // appended, where nothing listens, to see the console without a daemon.
        mng_set_unix_path(socket_.empty() ? fake_.unix_path().c_str() : socket_.c_str());
        // long_ms_ is the second limit. EntryProbeHelpAndMatching lowers it to 300 so that the
        // case of a daemon that never answers ends quickly.
        mng_set_wait_limits(1000, long_ms_); // generous: a busy machine must not turn a slow reply into a failure
        mng_set_slow_wait(2000);
        // The fake is cleared before every run. The sent().empty() checks after a run depend on
        // the recorded requests then being only that run's.
        fake_.clear();
        // The Captured result carries rc, out and err for the checks.
        return capture([&] { return om_cmd_main(static_cast<int>(args.size()), argv.data(), cmd_get_key_list()); });
    }
    // Requests other than the version probe.
    std::vector<Bytes> sent()
    {
        // Leaves out the version probe the console sends before a command. An empty result
        // therefore means no command request went out, which is how the tests check that bad input
        // is refused before anything is sent.
        std::vector<Bytes> out;
        for (auto &r : fake_.requests())
            if (req_code(r) != MNG_SYS_VERSION)
                out.push_back(r);
        return out;
    }
    Bytes last_sent()
    {
        // Returns an empty Bytes when nothing but the probe went out.
        auto s = sent();
        return s.empty() ? Bytes() : s.back();
    }

private:
    // The fake's handler for every request. It returns the datagrams to send back: none, to
    // imitate a daemon that does not answer, or one reply built around the request.
    std::vector<FakeDgram> handle(const Bytes &req)
    {
        std::lock_guard<std::mutex> g(m_);
        uint32_t code = req_code(req);
        if (code == MNG_SYS_VERSION) {
            // With set_version("") the probe gets no reply at all, and the console is expected to
            // report a busy daemon once its wait limit runs out.
            if (version_.empty())
                return {};
            // The version answer is a 768-byte record: the version text at byte 0, the uuid at
            // 128, the finger text at 192 and the PEM at 256. The buffer is zero-filled, so each
            // text ends at the first zero after it. "sys uuid" and "sys finger" are expected to
            // print these values.
            Bytes v = with_text(Bytes(768, 0), 0, version_);
            v = with_text(v, 128, "uuid-1234");
            v = with_text(v, 192, "0123456789abcdef0123456789abcdef");
            v = with_text(v, 256, controller_pem());
            return {{fake_reply(req, v.data(), v.size()), false}};
        }
        auto it = bodies_.find(code);
        // A code with no registered body gets an empty body with MNG_STATUS_FAIL. That is how a
        // command is made to fail when its code is not answered, as "update is the center's code
        // 9, not answered here" does.
        if (it == bodies_.end())
            return {{fake_reply(req, nullptr, 0, MNG_STATUS_FAIL), false}};
        // The body function is called with m_ held (see reply_fn).
        Bytes body = it->second(req);
        return {{fake_reply(req, body.data(), body.size()), false}};
    }

    std::mutex m_;
    // With this default suffix, help lists device, server and rule, and those commands run. The
    // lower-case "zuz" suffix in EntryProbeHelpAndMatching makes them refused as controller
    // commands.
    std::string version_ = "1.0.20260907.RAZ";

protected:
    std::string socket_; // empty: the fake's
    // The second wait limit given at run, in milliseconds.
    int long_ms_ = 2000;

private:
    // Answer body per request code. Registering a code again replaces its entry.
    std::map<uint32_t, Body> bodies_;

protected:
    // Declared after the state its handler reads. It is therefore built after m_, version_ and
    // bodies_, and destroyed before them, so the handler never meets dead members.
    FakeDaemon fake_{[this](const Bytes &req) { return handle(req); }};
};

// cJSON_Parse returns null for text that is not one whole JSON value, so callers ASSERT_NE before
// use. Each parsed tree is freed with cJSON_Delete.
cJSON *parse_json(const std::string &out)
{
    return cJSON_Parse(out.c_str());
}

} // namespace

// Covers, in order: the console's start-up probe against a silent daemon, against no daemon (with
// and without a host identity), and against daemons whose version suffix makes them unknown,
// controller or agent. It also checks help output and how commands are matched in each case.
TEST_F(Console, EntryProbeHelpAndMatching)
{
    // A daemon that does not answer in time is busy, not absent.
    set_version("");
    // The daemon stays silent, and the shorter second limit brings the run to its end sooner. A
    // timeout is expected to read as busy, not as "not started".
    long_ms_ = 300;
    auto r = run({"center", "show"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "The daemon did not answer in time: it is busy. Try again.\n");
    long_ms_ = 2000;
    // From here on nothing listens at socket_, so the console finds no daemon at all.
    socket_ = fake_.unix_path() + ".none";
    // Not started: on a host never initialised the fix is named too.
    std::string root = fake_.unix_path() + ".root";
    // A fresh identity root under the fake's path, unique to this fixture. ASSERT, because the
    // expected message names this path.
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(dev_sys_set_ini_root_path(root.c_str()), 0);
    r = run({"center", "show"});
    EXPECT_EQ(r.rc, -1);
    // The expected text names the file that is missing, built from the root just set:
    // "<root>/key/uuid".
    EXPECT_EQ(r.out, "Voderiv ZUZ or RAZ has not started yet.\nThis host has no identity: run raz-init (as root) "
                     "once, then start raz or raz-server. (" + root + "/key/uuid is missing.)\n");
    mkdir((root + "/key").c_str(), 0700);
    // Once the uuid file exists, the identity hint is no longer expected. In JSON only the
    // not-started sentence is checked, in the {code, msg} shape.
    vrtest::write_file(root + "/key/uuid", "0123");
    r = run({"center", "show", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"Voderiv ZUZ or RAZ has not started yet.\"}\n") << "JSON without a daemon";
    // Puts the default root back and removes the temporary tree, so later runs read the usual
    // root.
    dev_sys_set_ini_root_path(DEV_DEFAULT_ROOT);
    std::filesystem::remove_all(root);
    // Help needs no daemon: every command is listed with where it runs.
    r = run({"--help"});
    EXPECT_EQ(r.rc, 0);
    // Help is expected even with no daemon: each command name padded to 14 columns, followed by
    // its text and where it runs.
    EXPECT_NE(r.out.find("  device        Manage settings and commands for device. (controller)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  status        "), std::string::npos);
    // Back to the fake's own socket for the probes that follow.
    socket_.clear();

    set_version("1.0.20260907.XYZ");
    // A suffix of no known kind still gives help, but "sys version" fails.
    EXPECT_EQ(run({"-h"}).rc, 0) << "help of a daemon of unknown kind";
    EXPECT_EQ(run({"sys", "version"}).rc, -1);

    set_version("1.0.20260907.RAZ");
    // No words at all prints the command list but returns -1.
    r = run({});
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.out.find("Available commands:"), std::string::npos);
    r = run({"-H"});
    EXPECT_EQ(r.rc, 0);
    for (const char *c : {"  center        ", "  sys           ", "  device        ", "  server        ", "  rule          ",
                          "  log           "})
        EXPECT_NE(r.out.find(c), std::string::npos) << c;
    // The help is not expected to contain the Chinese text.
    EXPECT_EQ(r.out.find("管理"), std::string::npos) << "the Chinese help is not printed";
    // rfind equal to size minus the length proves that this example line, with its blank line, is
    // the last thing printed.
    EXPECT_EQ(r.out.rfind("  do-dur center show      Execute command center show directly\n\n"),
              r.out.size() - strlen("  do-dur center show      Execute command center show directly\n\n"));

    set_version("1.0.20260907.zuz");
    r = run({"--help"});
    EXPECT_EQ(r.rc, 0);
    // For an agent-kind daemon the controller's modules are left out of help.
    EXPECT_EQ(r.out.find("  device"), std::string::npos);
    EXPECT_EQ(r.out.find("  server"), std::string::npos);
    EXPECT_EQ(r.out.find("  rule"), std::string::npos);
    r = run({"device", "show"});
    EXPECT_EQ(r.rc, -1);
    // The refusal goes to stderr only, and no request follows the probe.
    EXPECT_EQ(r.out, "") << "a server-type command is unknown to a client-type daemon";
    EXPECT_EQ(r.err, "device is a command of the controller (raz-server); the daemon here is an agent (raz).\n");
    EXPECT_TRUE(sent().empty());
    // The prefix "se" is refused the same way, again with nothing sent.
    r = run({"se", "show"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(sent().empty());
}

// Command and subcommand words may be cut to a prefix and given in any case. Each check also pins
// the request code or body layout that the resolved command produces.
TEST_F(Console, PrefixesSelectModulesAndSubcommands)
{
    reply(MNG_REGISTER_STATE, words({0}));
    // "se reg -s a" resolves to server register with state word "a". The state travels as 2 in the
    // first body word at byte 16, right after the 16-byte header.
    auto r = run({"se", "reg", "-s", "a"});
    EXPECT_EQ(r.out, "Set state success.\n");
    Bytes q = last_sent();
    EXPECT_EQ(req_code(q), 20u);
    EXPECT_EQ(i32_at(q, 16), 2) << "auth-code";

    r = run({"s", "v"});
    EXPECT_EQ(r.rc, 0);
    // "s v" is sys version. The console's own version line follows the daemon's.
    EXPECT_EQ(r.out, aligned("qv-ver", "1.0.20260907.RAZ") + aligned("cmd-ver", "1.0.20260907.CMD"));

    r = run({"l"});
    EXPECT_EQ(r.rc, -1);
    // A module with no subcommand prints its usage and returns -1.
    EXPECT_NE(r.out.find("Usage: log [show] [why]\n\n"), std::string::npos);

    reply(MNG_DEVICE_STATE, words({0}));
    r = run({"CENT", "u", "-c", "2", "-i", "10.0.0.9"});
    // Only MNG_DEVICE_STATE is answered at this point, so the update request gets the fake's
    // failure status.
    EXPECT_EQ(r.rc, -1) << "update is the center's code 9, not answered here";
    reply(MNG_CENTER_UPDATE, words({0}));
    r = run({"CENT", "u", "-c", "2", "-i", "10.0.0.9"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "update is ok.\n");
    q = last_sent();
    // The center update body is 136 bytes: center id (4 bytes at 16), a zero word (4 at 20) and a
    // 128-byte address field (at 24). 4 + 4 + 128 = 136.
    ASSERT_EQ(q.size(), 16u + 136);
    EXPECT_EQ(i32_at(q, 16), 2);
    EXPECT_EQ(i32_at(q, 20), 0);
    EXPECT_EQ(text_at(q, 24, 128), "10.0.0.9");

    r = run({"sys", "quit"});
    EXPECT_EQ(r.rc, -1);
    // An unknown subcommand is named on stderr, and the module's usage goes to stdout.
    EXPECT_EQ(r.err, "unknown cmd: quit\n");
    EXPECT_NE(r.out.find("Usage: sys [version] [uuid] [pubkey] [finger] [session]"), std::string::npos);
}

// A daemon given as the first word, by its endpoint, receives both the probe and the command; the
// fixture's own socket receives nothing.
TEST_F(Console, AddressArgumentSetsTheEndpoint)
{
    // A second fake daemon reached only through the address argument, by
    // UDP; the probe asks it too.
    FakeDaemon other([](const Bytes &req) {
        // A 768-byte version record with an agent-kind suffix at byte 0. The rest is zeros, which
        // ends the 16 copied bytes.
        Bytes v(768, 0);
        memcpy(v.data(), "1.0.20260907.ZUZ", 16);
        if (req_code(req) == MNG_SYS_VERSION)
            return std::vector<FakeDgram>{{fake_reply(req, v.data(), v.size()), false}};
        // Every other code gets a single zero result word, which reads as success.
        return std::vector<FakeDgram>{{fake_reply(req, words({0}).data(), 4), false}};
    });
    auto r = run({other.endpoint(), "center", "del", "-c", "4"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "del is ok.\n");
    EXPECT_TRUE(fake_.requests().empty()) << "nothing went to the local socket";
    // Exactly two requests: the probe, then center del with center id 4 at byte 16.
    ASSERT_EQ(other.count(), 2u);
    EXPECT_EQ(req_code(other.requests()[0]), 2u);
    EXPECT_EQ(req_code(other.last()), 8u);
    EXPECT_EQ(i32_at(other.last(), 16), 4);

    // An endpoint with no command after it ends with rc 0 and prints nothing.
    r = run({other.endpoint()});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    // Only this host's loopback can be checked: another address is refused
    // before anything is sent.
    r = run({"10.1.1.1:22929", "center", "show"});
    // A non-loopback address is refused before any request, probe included, is sent.
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "The management endpoint is not root's alone; the console does not use it.\n");
}

// Center module: result words and the daemon's reason text become ok or error lines. Registration
// turns -r into host and port, with IPv6 brackets, in the 178-byte or 274-byte body, and bad input
// is refused before sending.
TEST_F(Console, CenterCommands)
{
    // Result words are examined: del, update and connect report failure,
    // and why.
    reply(MNG_CENTER_DEL, words({-1}));
    // A -1 result on del names the center that was asked for.
    auto r = run({"center", "d", "-c", "2"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "del is error: there is no center 2\n");
    reply(MNG_CENTER_UPDATE, words({-1}));
    r = run({"center", "update", "-c", "2", "-i", "h"});
    EXPECT_EQ(r.out, "update is error: there is no center 2, or the address is not usable\n");
    // For connect, the daemon's reason text follows the result word at byte 4 and is printed after
    // "connect is error:".
    reply(MNG_CENTER_CONNECT, with_text(words({-1}, 132), 4, "center 2 cannot be reached"));
    r = run({"center", "c"});
    EXPECT_EQ(r.out, "connect is error: center 2 cannot be reached\n");
    r = run({"center", "connect", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"connect is error: center 2 cannot be reached\"}\n");
    // An empty answer body counts as success for connect.
    reply(MNG_CENTER_CONNECT, {});
    r = run({"center", "connect", "-c", "3"});
    EXPECT_EQ(r.out, "connect is ok.\n");
    EXPECT_EQ(i32_at(last_sent(), 16), 3);

    r = run({"center", "del"});
    EXPECT_EQ(r.out, "Error: Missing --center argument\n");
    r = run({"center", "del", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"Error: Missing --center argument\"}\n");
    // Missing --center is caught locally, in plain and JSON output, with no request sent.
    EXPECT_TRUE(sent().empty());

    // Registration: default port, port errors, success text and JSON.
    Bytes ok = with_text(words({0, 3}, 264), 8, "fine");
    reply(MNG_CENTER_REG, ok);
    r = run({"center", "reg", "-d", "dev1", "-r", "10.0.0.9"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, aligned("注册成功", "3") +
                         "Note: the controller's key was not checked (trusted on first use); give --key-finger to "
                         "check it against the controller's 'sys finger'.\n");
    Bytes q = last_sent();
    // 178-byte body: auth code (16 bytes at 16, empty when -a is not given), address (128 at 32),
    // device name (32 at 160) and port (2 bytes little-endian at 192). 16 + 128 + 32 + 2 = 178.
    // With no port given, 39001 is expected.
    ASSERT_EQ(q.size(), 16u + 178);
    EXPECT_EQ(text_at(q, 16, 16), "");
    EXPECT_EQ(text_at(q, 32, 128), "10.0.0.9");
    EXPECT_EQ(text_at(q, 160, 32), "dev1");
    EXPECT_EQ(q[192] | (q[193] << 8), 39001);
    r = run({"center", "reg", "-d", "dev1", "-a", "AbC123", "-r", "10.0.0.9:4000", "-j"});
    EXPECT_EQ(r.out, "{\"code\":0,\"msg\":\"注册成功\",\"data\":{\"CenterID\":3}}\n");
    q = last_sent();
    EXPECT_EQ(text_at(q, 16, 16), "AbC123");
    EXPECT_EQ(q[192] | (q[193] << 8), 4000);
    // IPv6: brackets when a port follows, the address alone without.
    struct V6 {
        const char *arg, *host;
        int port;
    } v6[] = {{"[fd66::1]:39005", "fd66::1", 39005}, {"[fd66::1]", "fd66::1", 39001}, {"fd66::1", "fd66::1", 39001}};
    for (const auto &c : v6) {
        r = run({"center", "reg", "-d", "dev1", "-r", c.arg});
        EXPECT_EQ(r.rc, 0) << c.arg;
        q = last_sent();
        EXPECT_EQ(text_at(q, 32, 128), c.host) << c.arg;
        EXPECT_EQ(q[192] | (q[193] << 8), c.port) << c.arg;
    }
    // With the controller key's fingerprint: code 32, the fingerprint after
    // the code 10 body, and no first-use note.
    reply(MNG_CENTER_REG_KEY, ok);
    const std::string kf(64, 'a');
    r = run({"center", "reg", "-d", "dev1", "-r", "10.0.0.9", "-k", kf});
    EXPECT_EQ(r.out, aligned("注册成功", "3"));
    q = last_sent();
    ASSERT_EQ(q.size(), 16u + 274);
    EXPECT_EQ(i32_at(q, 4), MNG_CENTER_REG_KEY);
    EXPECT_EQ(text_at(q, 32, 128), "10.0.0.9");
    EXPECT_EQ(text_at(q, 16 + 178, 96), kf);
    st_mng_center_reg_key_req kq{};
    EXPECT_EQ(mng_parse_center_reg_key_req(q.data(), q.size(), &kq), 0);
    EXPECT_STREQ(kq.key_finger, kf.c_str());
    // A 100-character fingerprint is refused.
    r = run({"center", "reg", "-d", "dev1", "-r", "10.0.0.9", "-k", std::string(100, 'a')});
    EXPECT_EQ(r.rc, -1);

    struct Bad {
        std::vector<std::string> args;
        std::string out;
    } bad[] = {
        {{"center", "reg", "-d", "d", "-r", "10.0.0.9:70000"}, "input port error.\n"},
        {{"center", "reg", "-d", "d", "-r", "10.0.0.9:80x"}, "rnds's ip and port(such as 127.0.0.1:39001) error\n"},
        {{"center", "reg", "-d", "d"}, "The center’s address is required.\n"},
        {{"center", "reg", "-r", "1.2.3.4"}, "The device’s name is required.\n"},
        {{"center", "reg", "-d", "d", "-r", "1.2.3.4", "stray"}, "unknown option\n"},
        {{"center", "reg", "-d", "d", "-r", "[fd66::1:39001"}, "rnds's ip and port(such as [fd66::1]:39001) error\n"},
        {{"center", "reg", "-d", "d", "-r", "[fd66::1]39001"}, "rnds's ip and port(such as [fd66::1]:39001) error\n"},
        {{"center", "reg", "-d", "d", "-r", "[fd66::1]:x"}, "rnds's ip and port(such as 127.0.0.1:39001) error\n"},
        {{"center", "reg", "-d", "d", "-r", "1.2.3.4:70000", "-j"},
         "{\"code\":1,\"msg\":\"input port error.\",\"data\":{\"CenterID\":0}}\n"},
    };
    // Each bad input gives exactly the listed line, rc -1, and no request after the probe. Port
    // 70000 is above 65535, and a word outside any option counts as unknown.
    for (auto &b : bad) {
        r = run(b.args);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, b.out);
        EXPECT_TRUE(sent().empty());
    }
    // The daemon's reason text after "注册错误:" is printed as data, so the "%" is not read as a
    // format.
    reply(MNG_CENTER_REG, with_text(words({-1, 0}, 264), 8, "code 50% wrong"));
    r = run({"center", "reg", "-d", "d", "-r", "1.2.3.4"});
    EXPECT_EQ(r.out, "注册错误:code 50% wrong\n");
}

// center show reads a whole st_dev_center_tbl. Used slots are listed whatever their position, -c
// filters by server id, and an answer of the wrong size is an error.
TEST_F(Console, CenterShow)
{
    // An all-zero table: no used slot, so plain output is empty and the JSON has an empty list.
    std::vector<uint8_t> tbl(sizeof(st_dev_center_tbl), 0);
    reply(MNG_CENTER_STAT, tbl);
    auto r = run({"center", "show"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    r = run({"center", "show", "-j"});
    EXPECT_EQ(r.out, "{\"code\":0,\"data_list\":[],\"nums\":0}\n");

    auto *t = reinterpret_cast<st_dev_center_tbl *>(tbl.data());
    t->count = 2;
    // Slots 2 and 5 are used, not 0 and 1, so the listing has to go by the used flag rather than
    // by count.
    for (int i : {2, 5}) {
        auto &c = t->centers[i];
        c.used = 1;
        c.server_id = static_cast<uint32_t>(i == 2 ? 7 : 8);
        strcpy(c.addr, "10.0.0.9");
        strcpy(c.server_name, "ctl %s");
        c.port = 39000;
        c.conn_state = 2;
        c.local_id = 12;
        c.today_times = 4;
    }
    reply(MNG_CENTER_STAT, tbl);
    // "-c 7" keeps only the entry whose server_id is 7. The domain field is empty, and "---" is
    // expected for it.
    r = run({"center", "show", "-c", "7"});
    EXPECT_NE(r.out.find(aligned("serverId", "7")), std::string::npos);
    EXPECT_EQ(r.out.find(aligned("serverId", "8")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("domain", "---")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("serverName", "ctl %s")), std::string::npos);
    // localId is expected as the very first line, at offset 0.
    EXPECT_EQ(r.out.find(aligned("localId", "12")), 0u);
    // A non-number after -c is not treated as an error: with -j both entries are listed, and
    // localId is the first key of each object.
    r = run({"center", "show", "-c", "x", "-j"});
    cJSON *j = parse_json(r.out);
    ASSERT_NE(j, nullptr) << r.out;
    EXPECT_EQ(cJSON_GetObjectItem(j, "nums")->valueint, 2);
    cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "data_list"), 0);
    EXPECT_EQ(std::string(first->child->string), "localId");
    EXPECT_STREQ(cJSON_GetObjectItem(first, "serverName")->valuestring, "ctl %s");
    EXPECT_EQ(cJSON_GetObjectItem(first, "todayTimes")->valueint, 4);
    cJSON_Delete(j);

    // A 100-byte answer does not match the table's size, so rc is -1 and the reply is not read.
    reply(MNG_CENTER_STAT, Bytes(100, 0));
    r = run({"center", "show"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "ipc error: The daemon's answer does not fit the request.\n");
}

// device show, update, delete and add: request layouts for each option mix, output of records
// whose text fields fill their whole width, and the errors caught before sending or explained
// after a failed request.
TEST_F(Console, DeviceCommands)
{
    // List answer: total 5 in the first word and the auth code text from byte 4, within a 12-byte
    // head that is followed by records.
    Bytes list = with_text(words({5}, 12), 4, "ABCDEF");
    st_srv_dev_view_rec rec;
    memset(&rec, 0, sizeof(rec));
    // The name and finger fields have no terminator, so the output shows whether the console reads
    // past a field's width.
    memset(rec.name, 'N', sizeof(rec.name)); // a name that fills its field
    memset(rec.finger, 'F', sizeof(rec.finger));
    memcpy(rec.uid, "Ab12", 4);
    rec.dev_id = 12;
    rec.state = 1;
    rec.last_online_ip = 0x0A000001;
    rec.proto = 1; // an agent still on the first protocol version
    list.insert(list.end(), reinterpret_cast<uint8_t *>(&rec), reinterpret_cast<uint8_t *>(&rec) + sizeof(rec));
    reply(MNG_DEVICE_LIST, list);

    auto r = run({"device", "show", "-s", "40"});
    EXPECT_EQ(r.rc, 0);
    Bytes q = last_sent();
    // 76-byte body: three words at 16, 20 and 24, then a 64-byte name field at 28. 12 + 64 = 76.
    // Here "-s 40" puts 40 at byte 20, and no name filter is set.
    ASSERT_EQ(q.size(), 16u + 76);
    EXPECT_EQ(i32_at(q, 16), 32);
    EXPECT_EQ(i32_at(q, 20), 40);
    EXPECT_EQ(i32_at(q, 24), 0);
    EXPECT_EQ(r.out.find(aligned("Total device nums", "5")), 0u);
    size_t name_at = r.out.find("DeviceName");
    ASSERT_NE(name_at, std::string::npos);
    std::string name_line = r.out.substr(name_at, r.out.find('\n', name_at) - name_at);
    // The name line is cut at the name field's width, so no 'F' from the next field spills into
    // it.
    EXPECT_EQ(name_line.find('F'), std::string::npos) << "the name is read at most its width: " << name_line;
    EXPECT_NE(r.out.find(aligned("Finger", std::string(32, 'F'))), std::string::npos);
    EXPECT_NE(r.out.find(aligned("DeviceState", "disabled")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("LastOnlineIp", "10.0.0.1")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("Protocol", "1")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("AuthCode", "ABCDEF")), std::string::npos);

    // "-d 5 -n abc" puts 5 at byte 20, 1 at byte 24 and "abc" in the name field at 28.
    r = run({"device", "show", "-d", "5", "-n", "abc", "-j"});
    q = last_sent();
    EXPECT_EQ(i32_at(q, 16), 1);
    EXPECT_EQ(i32_at(q, 20), 5);
    EXPECT_EQ(i32_at(q, 24), 1);
    EXPECT_EQ(text_at(q, 28, 64), "abc");
    cJSON *j = parse_json(r.out);
    ASSERT_NE(j, nullptr) << r.out;
    EXPECT_EQ(cJSON_GetObjectItem(j, "displayNums")->valueint, 1);
    cJSON *d0 = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "data_list"), 0);
    // In JSON the full-width name is expected as 31 characters, and Finger is left out.
    EXPECT_EQ(strlen(cJSON_GetObjectItem(d0, "DeviceName")->valuestring), 31u);
    EXPECT_EQ(cJSON_GetObjectItem(d0, "Finger"), nullptr);
    cJSON_Delete(j);

    r = run({"device", "show", "-o", "ab", "-f", "cd"});
    EXPECT_EQ(r.out, "Error: Only one of the following parameters should be provided: --name, --open-id, or --finger.\n");
    r = run({"device", "show", "summary", "-j"});
    // "summary" after -j is a stray word, not the summary subcommand, and it is refused.
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"Unknown option\"}\n") << "not the summary: show with a stray word";
    EXPECT_TRUE(sent().empty());

    // State words are matched by prefix, and the state goes to byte 20: "dis" gives 1, "w" gives
    // 2, "e" gives 0.
    for (auto [word, state] : std::vector<std::pair<std::string, int>>{{"dis", 1}, {"w", 2}, {"e", 0}}) {
        reply(MNG_DEVICE_STATE, words({0}));
        r = run({"device", "update", "-d", "3", "-s", word});
        EXPECT_EQ(r.out, "Update successful.\n");
        EXPECT_EQ(i32_at(last_sent(), 20), state) << word;
    }
    r = run({"device", "update", "-d", "3", "-s", "x"});
    EXPECT_EQ(r.out, "Error: Invalid state\n");
    r = run({"device", "update", "-d", "3"});
    EXPECT_EQ(r.out, "Error: Missing --state\n");
    r = run({"device", "delete", "-d", "x"});
    EXPECT_EQ(r.out, "Error: Invalid device ID\n");
    r = run({"device", "delete", "-j", "-n", "x"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"Error: Unknown command\"}\n");
    reply(MNG_DEVICE_DEL, words({-1}));
    // A list answer of total 5 with no records is registered with the failing delete. The failure
    // is then expected to say that device 9 does not exist.
    reply(MNG_DEVICE_LIST, words({5}, 12)); // no device 9
    r = run({"device", "delete", "-d", "9"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Error: Delete operation failed: there is no device 9\n");

    // The operator's group: on update (alone or with a state) and on add.
    reply(MNG_DEVICE_GROUP, words({0}));
    r = run({"device", "update", "-d", "3", "-g", "7"});
    EXPECT_EQ(r.out, "Update successful.\n");
    EXPECT_EQ(i32_at(last_sent(), 4), MNG_DEVICE_GROUP);
    EXPECT_EQ(i32_at(last_sent(), 20), 7);
    // Groups 0..128 are accepted; 129, negative numbers and non-numbers are refused before
    // sending.
    for (const char *bad : {"129", "-1", "x"}) {
        r = run({"device", "update", "-d", "3", "-g", bad});
        EXPECT_EQ(r.out, "Error: Invalid group (0..128)\n") << bad;
    }
    reply(MNG_DEVICE_GROUP, words({-1}));
    reply(MNG_DEVICE_LIST, words({5}, 12));
    r = run({"device", "update", "-d", "9", "-g", "1"});
    EXPECT_EQ(r.out, "Error: Update failed: there is no device 9\n");

    // Add answer: device id 12 at byte 0, uid text from byte 4 and group 7 in the word at byte 20.
    // These make the "12-Pc29qzRwSg" line and the GroupID line.
    reply(MNG_DEVICE_ADD_GROUP, with_text(words({12, 0, 0, 0, 0, 7}, 152), 4, "Pc29qzRwSg"));
    r = run({"device", "add", "-g", "7"});
    EXPECT_EQ(r.out, "Create Device OK              12-Pc29qzRwSg\n" + aligned("GroupID", "7"));
    EXPECT_EQ(i32_at(last_sent(), 4), MNG_DEVICE_ADD_GROUP);
    EXPECT_EQ(i32_at(last_sent(), 16), 7);
    r = run({"device", "add", "-j"});
    EXPECT_EQ(r.out, "{\"code\":0,\"data\":{\"id\":12,\"uid\":\"Pc29qzRwSg\",\"GroupID\":7},\"msg\":\"ok\"}\n");
    // Without -g, group 0 is sent at byte 16.
    EXPECT_EQ(i32_at(last_sent(), 16), 0);
    // Id 0 with the reason text at byte 24 prints "Create ERR" and the reason, with rc -1.
    reply(MNG_DEVICE_ADD_GROUP, with_text(words({0}, 152), 24, "no room"));
    r = run({"device", "add"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, aligned("Create ERR", "no room"));
}

// show summary prints JSON without -j. The total comes from the answer's first word, and the list
// has as many entries as follow it.
TEST_F(Console, DeviceSummaryCountsWhatFits)
{
    // Total 40, but only two records follow: totalNums reports 40 and data_list holds 2.
    Bytes body = words({40});
    for (int i = 1; i <= 2; ++i) {
        st_srv_dev_summary s;
        memset(&s, 0, sizeof(s));
        snprintf(s.name, sizeof(s.name), "d%d", i);
        s.dev_id = static_cast<uint32_t>(i);
        body.insert(body.end(), reinterpret_cast<uint8_t *>(&s), reinterpret_cast<uint8_t *>(&s) + sizeof(s));
    }
    reply(MNG_DEVICE_SUMMARY, body);
    // Subcommand and option words are matched regardless of case.
    auto r = run({"device", "SHOW", "Summary"});
    EXPECT_EQ(r.rc, 0);
    cJSON *j = parse_json(r.out);
    ASSERT_NE(j, nullptr) << r.out;
    EXPECT_EQ(cJSON_GetObjectItem(j, "totalNums")->valueint, 40);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(j, "data_list")), 2);
    cJSON_Delete(j);
    EXPECT_EQ(req_code(last_sent()), 25u);

    // JSON longer than the formatting printer's 102398 characters is
    // printed whole and stays valid.
    const int n = (MNG_UDP_MAX - 16 - 4) / 52;
    body = words({n});
    for (int i = 1; i <= n; ++i) {
        st_srv_dev_summary s;
        memset(&s, 0, sizeof(s));
        memset(s.name, 'n', 31);
        s.dev_id = static_cast<uint32_t>(i);
        body.insert(body.end(), reinterpret_cast<uint8_t *>(&s), reinterpret_cast<uint8_t *>(&s) + sizeof(s));
    }
    reply(MNG_DEVICE_SUMMARY, body);
    r = run({"device", "show", "summary"});
    ASSERT_GT(r.out.size(), 102400u);
    j = parse_json(r.out);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(j, "data_list")), n);
    cJSON_Delete(j);
}

// rule show, edit, global and dev: page clamping, daemon text printed as data, the rule edit body
// read back by the library's parser, and errors caught before sending.
TEST_F(Console, RuleCommands)
{
    reply(MNG_RULE_SHOW, with_text(words({0}), 4, "Rule 50% %s %n %d done"));
    auto r = run({"rule", "show", "-p", "500"});
    // %s, %n and %d in the daemon's text come out literally.
    EXPECT_EQ(r.out, "Rule 50% %s %n %d done\n") << "daemon text printed as data";
    Bytes q = last_sent();
    EXPECT_EQ(i32_at(q, 16), 0);
    EXPECT_EQ(i32_at(q, 20), 0);
    // A page size of 500 is sent as 128, and so is -3 further down; 10 goes as given.
    EXPECT_EQ(i32_at(q, 24), 128);
    r = run({"rule", "show", "-p", "-3", "-r", "4", "-j"});
    q = last_sent();
    // -r 4 sets the word at 16 to 1 and puts the rule id 4 at byte 20.
    EXPECT_EQ(i32_at(q, 16), 1);
    EXPECT_EQ(i32_at(q, 20), 4);
    EXPECT_EQ(i32_at(q, 24), 128);
    r = run({"rule", "show", "-p", "10"});
    EXPECT_EQ(i32_at(last_sent(), 24), 10);

    // The largest listing one datagram can carry is printed whole.
    std::string big(MNG_UDP_MAX - 16 - 4 - 1, 'x');
    reply(MNG_RULE_SHOW, with_text(words({0}), 4, big));
    r = run({"rule", "show"});
    EXPECT_TRUE(r.out == big + "\n") << r.out.size();

    reply(MNG_RULE_SHOW, words({-1}));
    r = run({"rule", "show", "-j"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Show rules err\n");

    r = run({"rule", "update", "--protocol", "udp"});
    EXPECT_EQ(r.out, "Error: Must have rule id\n");
    r = run({"rule", "add", "--port", "80", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"Error: Missing --protocol argument\",\"data\":{\"RuleID\":0}}\n");
    // Both errors are found before sending, and neither sends a request.
    EXPECT_TRUE(sent().empty());

    // Edit answer: result 0 and rule id 4, printed as the RuleId line.
    reply(MNG_RULE_EDIT, words({0, 4}, 520));
    r = run({"rule", "d", "-r", "4"});
    EXPECT_EQ(r.out, "Rule edit successfully.\n" + aligned("RuleId", "4"));
    q = last_sent();
    EXPECT_EQ(i32_at(q, 16), 3);
    EXPECT_EQ(i32_at(q, 20), 4);
    // A delete sends op 3 and rule 4 in 8 bytes, followed by 28 bytes, after the header.
    EXPECT_EQ(q.size(), 16u + 8 + 28);
    r = run({"rule", "add", "-p", "tcp", "--port", "80,443", "--whiteDev", "1,2", "--remark", "web", "-j"});
    EXPECT_EQ(r.out, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"RuleID\":4}}\n");
    q = last_sent();
    st_mng_rule_edit e;
    // The library's parser reads the request back: op 1 for add, each given text in its slot, and
    // null for a list that was not given.
    ASSERT_EQ(mng_parse_rule_edit_req(q.data(), q.size(), &e), 0);
    EXPECT_EQ(e.op, 1);
    EXPECT_STREQ(e.str[MNG_RULE_STR_PROTOCOL], "tcp");
    EXPECT_STREQ(e.str[MNG_RULE_STR_PORT], "80,443");
    EXPECT_STREQ(e.str[MNG_RULE_STR_WHITE_DEV], "1,2");
    EXPECT_EQ(e.str[MNG_RULE_STR_BLACK_DEV], nullptr);
    EXPECT_STREQ(e.str[MNG_RULE_STR_REMARK], "web");
    // The daemon's reason text at byte 8 follows "Error:".
    reply(MNG_RULE_EDIT, with_text(words({-1, 0}, 520), 8, "rule id not find."));
    r = run({"rule", "update", "-r", "9", "-p", "tcp"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Error: rule id not find.\n");

    reply(MNG_RULE_GLOBAL, words({0}, 516));
    // "-t d" is sent as 1 at byte 16; an unknown type word is refused.
    r = run({"rule", "global", "-t", "d"});
    EXPECT_EQ(r.out, "change action ok\n");
    EXPECT_EQ(i32_at(last_sent(), 16), 1);
    r = run({"rule", "global", "-t", "x"});
    EXPECT_EQ(r.out, "miss ---type opt\n");
    // A -1 result with reason text at byte 4: the JSON msg is that text alone.
    reply(MNG_RULE_GLOBAL, with_text(words({-1}, 516), 4, "No devices registered yet."));
    r = run({"rule", "global", "-t", "deny", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"No devices registered yet.\"}\n");

    reply(MNG_RULE_DEVICE, words({0}, 516));
    // "a" is taken as add. The device entry is the word at byte 28, as RuleDeviceIdsInRange also
    // checks.
    r = run({"rule", "dev", "a", "-r", "1", "-d", "2", "-t", "b"});
    EXPECT_EQ(r.out, "update rule is ok.\n");
    q = last_sent();
    EXPECT_EQ(i32_at(q, 16), 1);
    EXPECT_EQ(i32_at(q, 20), 2);
    EXPECT_EQ(i32_at(q, 24), 1);
    EXPECT_EQ(i32_at(q, 28), 2);
    // Without an add or delete word, the dev usage is printed first and rc is -1.
    r = run({"rule", "dev", "-r", "1", "-d", "2", "-t", "w"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out.find("Usage: rule dev { delete | add }"), 0u);
    r = run({"rule", "dev", "d", "-r", "1", "-t", "w"});
    EXPECT_EQ(r.out, "Error: Missing --device argument\n");
    r = run({"rule", "bogus"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "unknown cmd: bogus\n");
}

// Device ids the controller can hold (1..2999) and groups written gN: the
// console refuses the rest before anything is sent (a removal takes any).
TEST_F(Console, RuleDeviceIdsInRange)
{
    const char *const bad_id = "Error: Invalid device ID (device ids are 1..2999, groups are written gN)\n";
    // out empty means the case is expected to reach the daemon; sent_entry is then the word
    // expected at byte 28.
    struct {
        std::vector<std::string> args;
        std::string out; // empty: sent
        int32_t sent_entry;
    } cases[] = {
        {{"rule", "dev", "add", "-r", "1", "-d", "-1", "-t", "w"}, bad_id, 0},
        {{"rule", "dev", "add", "-r", "1", "-d", "3000", "-t", "w"}, bad_id, 0},
        {{"rule", "dev", "add", "-r", "1", "-d", "10005", "-t", "w"}, bad_id, 0},
        {{"rule", "dev", "add", "-r", "1", "-d", "g0", "-t", "w"}, "Error: Invalid device ID\n", 0},
        {{"rule", "dev", "add", "-r", "1", "-d", "g129", "-t", "w"}, "Error: Invalid device ID\n", 0},
        {{"rule", "dev", "add", "-r", "1", "-d", "g5", "-t", "w"}, "", 10005},
        {{"rule", "dev", "add", "-r", "1", "-d", "2999", "-t", "w"}, "", 2999},
        {{"rule", "dev", "delete", "-r", "1", "-d", "-1", "-t", "w"}, "", -1},
        {{"rule", "add", "-p", "tcp", "--whiteDev", "1,3000"},
         "Error: The whiteDev list holds the device id 3000: device ids are 1..2999, groups are written gN.\n", 0},
        {{"rule", "update", "-r", "2", "--blackDev", "g2,10005"},
         "Error: The blackDev list holds the device id 10005: device ids are 1..2999, groups are written gN.\n", 0},
    };
    for (const auto &c : cases) {
        // A label for failure messages only. It is the value after -d for dev cases (index 6) and
        // the option at index 4 for the shorter rule add/update cases.
        std::string label = c.args[1] + " " + c.args[2] + " " + c.args[c.args.size() > 6 ? 6 : 4];
        // A success body is registered only for cases that should be sent. Refused cases must not
        // send anything anyway.
        if (c.out.empty())
            reply(MNG_RULE_DEVICE, words({0}, 516));
        auto r = run(c.args);
        if (!c.out.empty()) {
            EXPECT_EQ(r.rc, -1) << label;
            EXPECT_EQ(r.out, c.out) << label;
            EXPECT_TRUE(sent().empty()) << label;
            continue;
        }
        EXPECT_EQ(r.out, "update rule is ok.\n") << label;
        // "g5" is sent as 10005, but 10005 typed directly is refused. A delete sends -1 unchanged.
        EXPECT_EQ(i32_at(last_sent(), 28), c.sent_entry) << label;
    }
    reply(MNG_RULE_EDIT, words({0, 3}, 520));
    // 1, 2999, g128 and "all" are all accepted in a list.
    auto r = run({"rule", "add", "-p", "tcp", "--whiteDev", "1,2999,g128,all", "-j"});
    EXPECT_EQ(r.out, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"RuleID\":3}}\n");
}

// server authcode, register, name, reload and show: interval checks in minutes sent as seconds, a
// name length limit, reason texts, and show's text and JSON built from one st_mng_server_info.
TEST_F(Console, ServerCommands)
{
    reply(MNG_REGISTER_AUTH_CODE, words({0}, 260));
    auto r = run({"server", "authcode", "-i", "4"});
    EXPECT_EQ(r.out, "Error: The set time must with 5min to 8hours(480min).\n");
    r = run({"server", "authcode", "-i", "481"});
    EXPECT_EQ(r.rc, -1);
    // The interval is checked before it is turned into seconds, so a value whose seconds would
    // overflow is refused like any other value out of range.
    r = run({"server", "authcode", "-i", "71582789"}); // times 60 passes 2^31
    EXPECT_EQ(r.out, "Error: The set time must with 5min to 8hours(480min).\n");
    EXPECT_TRUE(sent().empty());
    r = run({"server", "authcode", "-i", "5"});
    EXPECT_EQ(r.out, "Set auth code ok\n");
    // 5 minutes is sent as 300 seconds in the word at byte 32, with the 16-byte code field at 16
    // empty.
    EXPECT_EQ(i32_at(last_sent(), 32), 300);
    EXPECT_EQ(text_at(last_sent(), 16, 16), "");
    r = run({"server", "a", "-i", "480", "-f"});
    EXPECT_EQ(i32_at(last_sent(), 32), 28800) << "the interval wins over -f";
    // -f alone sends interval 0 and a 6-character fixed code.
    r = run({"server", "authcode", "-f"});
    EXPECT_EQ(i32_at(last_sent(), 32), 0);
    EXPECT_EQ(text_at(last_sent(), 16, 16).size(), 6u);
    r = run({"server", "authcode"});
    EXPECT_EQ(r.out, "Error: Missing --interval or --fix\n");
    reply(MNG_REGISTER_AUTH_CODE, words({-1}, 260));
    r = run({"server", "authcode", "-i", "30", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"Set auth code error\"}\n");

    reply(MNG_REGISTER_STATE, words({0}));
    r = run({"server", "register", "-s", "x"});
    EXPECT_EQ(r.out, "Error: request --state\n");
    r = run({"server", "reg", "-s", "d"});
    // "-s d" is sent as 3.
    EXPECT_EQ(i32_at(last_sent(), 16), 3);

    reply(MNG_SERVER_NAME, {});
    // A name longer than its field is refused, never cut.
    r = run({"server", "name", "-u", std::string(64, 'n')});
    EXPECT_EQ(r.out, "Error: name is too long\n");
    EXPECT_TRUE(sent().empty());
    r = run({"server", "name", "-u", std::string(63, 'n')});
    EXPECT_EQ(r.out, "Update server name success.\n");
    EXPECT_EQ(text_at(last_sent(), 16, 64), std::string(63, 'n'));
    // -d sends an empty name, whatever -u says.
    r = run({"server", "name", "-u", "a", "-d"});
    EXPECT_EQ(text_at(last_sent(), 16, 64), "");

    // The daemon's reason text is printed when present; otherwise "Reload error.".
    reply(MNG_SERVER_RELOAD, with_text(words({-1}, 516), 4, "Load rule error: line 3"));
    r = run({"server", "reload"});
    EXPECT_EQ(r.out, "Load rule error: line 3\n");
    reply(MNG_SERVER_RELOAD, words({-1}, 516));
    r = run({"server", "reload"});
    EXPECT_EQ(r.out, "Reload error.\n");
    r = run({"server", "reload", "x"});
    EXPECT_EQ(r.out, "Error: Unknown option\n");

    st_mng_server_info info;
    memset(&info, 0, sizeof(info));
    info.ctl_port = 39000;
    info.reg_port = 39001;
    // The low bit set and register state 2 in the bits above it, which the JSON reports as
    // RegisterState 2.
    info.flags = 1 | (2 << 1);
    strcpy(info.reg_state_text, "auth-pass");
    strcpy(info.auth_code, "Xy12Zq");
    info.left_time = 100;
    info.interval = 300;
    strcpy(info.name, "srv");
    // todayDenyTimes is the sum of the deny counts: 3 + 4 = 7.
    info.today.deny[0] = 3;
    info.today.deny[3] = 4;
    info.today.pass[1] = 9;
    // Only process slots with a name are listed: slot 2 is the one entry in processStates.
    strcpy(info.procs[2].name, "sshd");
    info.procs[2].total = 5;
    info.refused[MNG_REFUSED_CONN_SOURCE] = 12;
    info.refused[MNG_REFUSED_MNG] = 3;
    // With MNG_SRV_INFO_QUEUE set, queue counts are shown as numbers. QueueDropped was never set,
    // so 0 is expected.
    info.flags |= MNG_SRV_INFO_QUEUE;
    info.queue_user_dropped = 1271;
    info.queue_enobufs = 4;
    Bytes ib(reinterpret_cast<uint8_t *>(&info), reinterpret_cast<uint8_t *>(&info) + sizeof(info));
    reply(MNG_SERVER_INFO, ib);
    r = run({"server", "show"});
    // The register state line and a 50-character rule come first.
    EXPECT_EQ(r.out.find("Server register service's state is auth-pass (server register -s auth-code).\n" +
                         std::string(50, '=') + "\n"),
              0u);
    EXPECT_NE(r.out.find(aligned("LeftTm", "100(s)")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("todayDenyTimes", "7")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("todayPermitTimes", "9")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("RefusedConnPerIp", "12")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("RefusedMngRequest", "3")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("QueueDropped", "0")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("QueueUserDropped", "1271")), std::string::npos);
    EXPECT_NE(r.out.find(aligned("QueueOverflowReads", "4")), std::string::npos);
    // Per listening program, as in the JSON output.
    EXPECT_NE(r.out.find("processName       totalPack"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nsshd                      5          0"), std::string::npos) << r.out;
    r = run({"server", "show", "-j"});
    cJSON *j = parse_json(r.out);
    ASSERT_NE(j, nullptr) << r.out;
    EXPECT_EQ(cJSON_GetObjectItem(j, "RegisterState")->valueint, 2);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "AuthCode")->valuestring, "Xy12Zq");
    cJSON *procs = cJSON_GetObjectItem(j, "processStates");
    ASSERT_EQ(cJSON_GetArraySize(procs), 1);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(procs, 0), "processName")->valuestring, "sshd");
    cJSON *refused = cJSON_GetObjectItem(j, "refused");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(refused, "RefusedConnPerIp")->valueint, 12);
    EXPECT_EQ(cJSON_GetObjectItem(refused, "RefusedConnFull")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(refused, "RefusedMngRequest")->valueint, 3);
    cJSON *queue = cJSON_GetObjectItem(j, "queue");
    ASSERT_TRUE(cJSON_IsObject(queue)) << r.out;
    EXPECT_EQ(cJSON_GetObjectItem(queue, "QueueDropped")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(queue, "QueueUserDropped")->valueint, 1271);
    EXPECT_EQ(cJSON_GetObjectItem(queue, "QueueOverflowReads")->valueint, 4);
    cJSON_Delete(j);
    // A daemon without queue counts (an earlier build sends zeros there):
    // unknown, not zero.
    info.flags &= static_cast<uint8_t>(~MNG_SRV_INFO_QUEUE);
    reply(MNG_SERVER_INFO, Bytes(reinterpret_cast<uint8_t *>(&info), reinterpret_cast<uint8_t *>(&info) + sizeof(info)));
    r = run({"server", "show"});
    EXPECT_NE(r.out.find(aligned("QueueUserDropped", "unknown")), std::string::npos) << r.out;
    r = run({"server", "show", "-j"});
    j = parse_json(r.out);
    ASSERT_NE(j, nullptr) << r.out;
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(j, "queue"))) << r.out;
    cJSON_Delete(j);
    // An answer of the wrong size is reported as JSON with code 1.
    reply(MNG_SERVER_INFO, Bytes(100, 0));
    r = run({"server", "show", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"error: The daemon's answer does not fit the request.\"}\n");
}

// sys version, uuid, finger and session, then log show. Uuid and finger come from the fixture's
// 768-byte version record. Session builds 13-byte IPv4 or 37-byte IPv6 flow queries, and log show
// maps each -t word to a ring and filter.
TEST_F(Console, SysAndLogCommands)
{
    auto r = run({"sys", "v", "-j"});
    EXPECT_EQ(r.out, "{\"code\":0,\"qv\":\"1.0.20260907.RAZ\",\"cmd\":\"1.0.20260907.CMD\"}\n");
    r = run({"sys", "uuid", "-j"});
    EXPECT_EQ(r.out, "{\"code\":0,\"msg\":\"uuid-1234\"}\n");
    r = run({"sys", "f"});
    // keyfinger is worked out from the PEM in the version record, and must match what the helper
    // computes from the same key.
    std::string kf = key_finger_of(controller_pem());
    ASSERT_EQ(kf.size(), 64u);
    EXPECT_EQ(r.out, aligned("finger", "0123456789abcdef0123456789abcdef") + aligned("keyfinger", kf));
    r = run({"sys", "version", "extra"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "Error: Unknown option 'extra'\n");

    r = run({"sys", "session", "-p", "icmp"});
    EXPECT_EQ(r.rc, -1);
    // Session errors print the message and then "-1" on its own line; in JSON the "-1" becomes
    // msg.
    EXPECT_EQ(r.out, "Error: Invalid protocol 'icmp'. Expected 'tcp' or 'udp'\n-1\n");
    r = run({"sys", "session", "-r", "10.0.0.2:443", "-p", "tcp"});
    EXPECT_EQ(r.out, "Error: Missing required arguments (-r, -l, -p are required).\n-1\n");
    r = run({"sys", "session", "-r", "10.0.0.2", "-j"});
    EXPECT_EQ(r.out, "Error: Invalid remote address format '10.0.0.2'. Expected IP:PORT\n{\"code\":1,\"msg\":\"-1\"}\n");
    reply(MNG_HASH_FIND, words({5}));
    // "TCP" is accepted in capitals.
    r = run({"sys", "session", "-r", "10.0.0.2:443", "-l", "10.0.0.1:50000", "-p", "TCP"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, aligned("DeviceID", "5"));
    Bytes q = last_sent();
    // IPv4 query: 13 bytes, with the protocol byte at 16 + 12. TCP is 6, the IP protocol number.
    ASSERT_EQ(q.size(), 16u + 13);
    EXPECT_EQ(q[28], 6);
    reply(MNG_HASH_FIND, words({-1}));
    r = run({"sys", "session", "-r", "10.0.0.2:443", "-l", "10.0.0.1:50000", "-p", "udp"});
    // A -1 from the daemon means the flow is not in the table.
    EXPECT_EQ(r.rc, -1) << "a flow the table does not hold";
    EXPECT_EQ(r.out, "The flow table holds no such flow.\n-1\n");
    // IPv6 flows are asked with code 31: addresses in network order.
    reply(MNG_HASH_FIND6, words({7}));
    r = run({"sys", "session", "-r", "[fd66::2]:58358", "-l", "[fd66::1]:22", "-p", "tcp", "-j"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "{\"code\":0,\"msg\":\"7\",\"DeviceID\":7}\n");
    q = last_sent();
    // IPv6 query: remote address (16 bytes at 16), remote port (little-endian at 32), local
    // address (16 bytes at 34) and local port, then the protocol at 52. 16 + 2 + 16 + 2 + 1 = 37.
    ASSERT_EQ(q.size(), 16u + 37);
    EXPECT_EQ(q[4], MNG_HASH_FIND6);
    EXPECT_EQ(q[16], 0xfd);
    EXPECT_EQ(q[16 + 15], 2);
    EXPECT_EQ(q[16 + 16] | q[16 + 17] << 8, 58358);
    EXPECT_EQ(q[16 + 18 + 15], 1);
    EXPECT_EQ(q[16 + 36], 6);
    r = run({"sys", "session", "-r", "[fd66::2]:1", "-l", "10.0.0.1:22", "-p", "tcp"});
    // Remote and local must be the same family.
    EXPECT_EQ(r.out, "Error: the remote and local addresses must be of one family.\n-1\n") << "one flow, one family";
    r = run({"sys", "session", "-r", "fd66::2:1", "-l", "[fd66::1]:22", "-p", "tcp"});
    EXPECT_EQ(r.out, "Error: Invalid remote address format 'fd66::2:1'. Expected IP:PORT\n-1\n")
        << "without brackets the port cannot be told from the address";

    // Logs: banner first, then the records newest first.
    auto rec = [](const char *text, uint32_t t) {
        st_log_record r{};
        snprintf(r.text, sizeof(r.text), "%s", text);
        r.code = 8;
        r.time = t;
        return Bytes(reinterpret_cast<uint8_t *>(&r), reinterpret_cast<uint8_t *>(&r) + sizeof(r));
    };
    // The first record of a page is a banner and is not printed.
    Bytes logs = rec("banner", 0);
    Bytes one = rec("[1][8]fresh 100%", 1000);
    logs.insert(logs.end(), one.begin(), one.end());
    reply(MNG_LOG_READ, logs);
    struct LogCase {
        const char *type;
        int ring, filter;
    } cases[] = {{"f", 2, 1}, {"e", 1, 0}, {"INFO", 2, 0}, {"", 2, 0}};
    for (auto &c : cases) {
        r = run({"log", "show", "-t", c.type});
        EXPECT_EQ(r.rc, 0) << c.type;
        EXPECT_EQ(r.out, std::string(zut_get_time_string(1000)) + "-[1][8]fresh 100%\n");
        q = last_sent();
        EXPECT_EQ(i32_at(q, 16), c.ring) << c.type;
        EXPECT_EQ(i32_at(q, 20), c.filter) << c.type;
        EXPECT_EQ(i32_at(q, 24), 0);
    }
    r = run({"log", "show", "-t", "x"});
    EXPECT_EQ(r.out, "Error: Miss --type\n");
    r = run({"log", "show", "-t", "x", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"Error: Miss --type\"}\n");
    // 161 bytes is refused as a length error.
    reply(MNG_LOG_READ, Bytes(161, 0));
    r = run({"log", "show", "-t", "i"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Error in the length of the received message.\n");
    // A page holding only the banner prints nothing.
    reply(MNG_LOG_READ, rec("banner", 0));
    r = run({"log", "show", "-t", "i"});
    EXPECT_EQ(r.out, "") << "an empty ring gives only the banner";
}

// Every command answers -j with one JSON object that has a "code", its
// failures included (also those of the entry), and times have no padding.
TEST_F(Console, JsonOnEveryCommandWithACode)
{
    // Answers for every case below: server info with a start time, a one-device list, an empty
    // center table and a log page whose second record is a real line.
    st_mng_server_info info;
    memset(&info, 0, sizeof(info));
    // The low bit set and register state 1 in the bits above it.
    info.flags = 1 | (1 << 1);
    info.start_time = 1000000;
    reply(MNG_SERVER_INFO, Bytes(reinterpret_cast<uint8_t *>(&info), reinterpret_cast<uint8_t *>(&info) + sizeof(info)));
    st_srv_dev_view_rec rec;
    memset(&rec, 0, sizeof(rec));
    rec.dev_id = 3;
    rec.reg_time = 1000000;
    Bytes list = words({1}, 12);
    list.insert(list.end(), reinterpret_cast<uint8_t *>(&rec), reinterpret_cast<uint8_t *>(&rec) + sizeof(rec));
    reply(MNG_DEVICE_LIST, list);
    reply(MNG_CENTER_STAT, Bytes(sizeof(st_dev_center_tbl), 0));
    st_log_record lr{};
    snprintf(lr.text, sizeof(lr.text), "[1][8]started");
    lr.code = 8;
    lr.time = 1000000;
    // Two records: a zero banner, then the "started" line.
    Bytes logs(sizeof(st_log_record) * 2, 0);
    memcpy(logs.data() + sizeof(st_log_record), &lr, sizeof(lr));
    reply(MNG_LOG_READ, logs);

    struct Case {
        std::vector<std::string> args;
        int code;
        const char *field; // a field the object must have besides "code" (null: "msg")
    } cases[] = {
        {{"server", "show", "-j"}, 0, "StartTm"},
        {{"device", "show", "-j"}, 0, "data_list"},
        {{"center", "show", "-j"}, 0, "data_list"},
        {{"log", "show", "-j"}, 0, "data_list"},
        {{"log", "show", "-t", "x", "-j"}, 1, nullptr},
        {{"sys", "version", "-j"}, 0, "qv"},
        {{"nosuch", "-j"}, 1, nullptr},
        {{"rule", "global", "-j"}, 1, nullptr},
        {{"device", "delete", "-j"}, 1, nullptr},
        {{"--version", "-j"}, 0, "cmd"},
    };
    // Each -j run must print one parsable object with a numeric code equal to the case's, the
    // named field, and rc 0 exactly when code is 0.
    for (const auto &c : cases) {
        std::string label = c.args[0] + " " + c.args[1];
        auto r = run(c.args);
        cJSON *j = parse_json(r.out);
        ASSERT_NE(j, nullptr) << label << ": " << r.out;
        cJSON *code = cJSON_GetObjectItem(j, "code");
        ASSERT_TRUE(cJSON_IsNumber(code)) << label << ": " << r.out;
        EXPECT_EQ(code->valueint, c.code) << label;
        EXPECT_NE(cJSON_GetObjectItem(j, c.field ? c.field : "msg"), nullptr) << label << ": " << r.out;
        EXPECT_EQ(r.rc, c.code == 0 ? 0 : -1) << label;
        cJSON_Delete(j);
    }
    std::string plain_time = zut_get_time_string(1000000);
    // The plain time string may end in padding spaces; the JSON form is expected with them
    // removed.
    std::string json_time = plain_time.substr(0, plain_time.find_last_not_of(' ') + 1);
    EXPECT_NE(run({"server", "show", "-j"}).out.find("\"StartTm\":\"" + json_time + "\""), std::string::npos);
    EXPECT_NE(run({"device", "show", "-j"}).out.find("\"RegisterTime\":\"" + json_time + "\""), std::string::npos);
    EXPECT_NE(run({"log", "show", "-j"}).out.find("{\"time\":\"" + json_time + "\",\"msgCode\":8,\"text\":\"[1][8]started\"}"),
              std::string::npos);

    // A command of the other daemon type, and a daemon that refuses the
    // header (another mng_salt), as JSON and as words.
    set_version("1.0.20260907.ZUZ");
    auto r = run({"rule", "show", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"rule is a command of the controller (raz-server); the daemon here is an "
                     "agent (raz).\"}\n");
    // From here every request, the probe included, gets MNG_STATUS_BAD_HDR. This replaces the
    // fixture's handler for the rest of this test only.
    fake_.set_handler([](const Bytes &req) {
        return std::vector<FakeDgram>{{fake_reply(req, nullptr, 0, MNG_STATUS_BAD_HDR), false}};
    });
    r = run({"status"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "The daemon refused the request header: mng_salt in keys.conf differs from the daemon's "
                     "(restart the daemon after changing keys.conf).\n");
}

// --version and each -h or --help are expected to succeed with a socket where nothing listens,
// printing usage first and nothing on stderr.
TEST_F(Console, HelpAndVersionNeedNoDaemon)
{
    socket_ = fake_.unix_path() + ".none";
    auto r = run({"--version"});
    EXPECT_EQ(r.rc, 0);
    // The program name in the version line is argv[0] as run gives it.
    EXPECT_EQ(r.out, "do-dur 1.0.20260907.CMD\n");
    struct Case {
        std::vector<std::string> args;
        const char *usage;
    } cases[] = {
        {{"rule", "-h"}, "Usage: rule [show]"},
        {{"rule", "dev", "-h"}, "Usage: rule dev { delete | add }"},
        {{"rule", "add", "-h"}, "Usage: rule { add | update | delete }"},
        {{"device", "show", "--help"}, "Usage: device show"},
        {{"sys", "session", "-h"}, "Usage: sys session [Options]"},
        {{"log", "why", "-h"}, "Usage: log why"},
        {{"status", "-h"}, "Usage: status"},
        {{"center", "reg", "-h"}, "Usage: center reg"},
        {{"server", "-h"}, "Usage: server [show]"},
    };
    for (const auto &c : cases) {
        r = run(c.args);
        EXPECT_EQ(r.rc, 0) << c.usage;
        EXPECT_EQ(r.out.find(c.usage), 0u) << r.out;
        EXPECT_EQ(r.err, "") << c.usage;
    }
    // Not even the probe went out.
    EXPECT_TRUE(fake_.requests().empty());
}

// Every example of every help text runs as shown: its words pass the
// command's parser and reach the daemon.
TEST_F(Console, EveryHelpExampleParses)
{
    // A daemon that accepts everything.
    st_mng_server_info info;
    memset(&info, 0, sizeof(info));
    info.flags = 1;
    Bytes ib(reinterpret_cast<uint8_t *>(&info), reinterpret_cast<uint8_t *>(&info) + sizeof(info));
    for (uint32_t code = 1; code <= MNG_CODE_MAX; ++code)
        reply(code, words({0, 1}, 600));
    reply(MNG_SERVER_INFO, ib);
    reply(MNG_CENTER_STAT, Bytes(sizeof(st_dev_center_tbl), 0));
    reply(MNG_LOG_READ, Bytes(sizeof(st_log_record), 0));
    reply(MNG_DEVICE_ADD_GROUP, with_text(words({12}, 152), 4, "Pc29qzRwSg"));
    reply(MNG_CENTER_REG, words({0, 1}, 264));
    reply(MNG_CENTER_CONNECT, {});
    reply(MNG_SERVER_NAME, {});
    reply(MNG_DEVICE_SUMMARY, words({0}));
    reply(MNG_DEVICE_LIST, words({1}, 12 + 104));
    st_mng_status st{};
    st.rec_version = MNG_STATUS_REC_VERSION;
    st.type = MNG_TYPE_CONTROLLER;
    reply(MNG_STATUS, Bytes(reinterpret_cast<uint8_t *>(&st), reinterpret_cast<uint8_t *>(&st) + sizeof(st)));

    // Every help page whose examples are run: the global one and each module's and subcommand's.
    const std::vector<std::vector<std::string>> helps = {
        {"--help"},
        {"center", "-h"}, {"center", "show", "-h"}, {"center", "reg", "-h"}, {"center", "update", "-h"},
        {"center", "del", "-h"}, {"center", "connect", "-h"},
        {"sys", "-h"}, {"sys", "version", "-h"}, {"sys", "session", "-h"},
        {"device", "-h"}, {"device", "show", "-h"}, {"device", "delete", "-h"}, {"device", "update", "-h"},
        {"device", "add", "-h"},
        {"server", "-h"}, {"server", "show", "-h"}, {"server", "authcode", "-h"}, {"server", "reload", "-h"},
        {"server", "register", "-h"}, {"server", "name", "-h"},
        {"rule", "-h"}, {"rule", "show", "-h"}, {"rule", "add", "-h"}, {"rule", "global", "-h"},
        {"rule", "dev", "-h"},
        {"log", "-h"}, {"log", "show", "-h"}, {"log", "why", "-h"},
        {"status", "-h"},
    };
    int examples = 0;
    // With follow polling set to one round, the "log show -f" example ends; it is put back at the
    // end of the test.
    cmd_log_set_follow(1, 1); // log show -f polls once
    for (const auto &h : helps) {
        auto r = run(h);
        ASSERT_EQ(r.rc, 0) << h[0];
        size_t at = r.out.find("Examples:\n");
        ASSERT_NE(at, std::string::npos) << h[0] << " " << h.back() << ": no examples";
        // Examples start after "Examples:\n", which is 10 characters, and end at the first blank
        // line.
        std::istringstream lines(r.out.substr(at + 10));
        std::string line;
        while (std::getline(lines, line) && !line.empty()) {
            // "  [do-dur ]words   (remark)"
            std::istringstream ws(line.substr(0, line.find("  (")));
            std::vector<std::string> args;
            for (std::string w; ws >> w;)
                args.push_back(w);
            if (!args.empty() && args[0] == "do-dur")
                args.erase(args.begin());
            // Words after two spaces in the global help describe the example.
            if (h[0] == "--help") {
                // Global help lines are cut at the first run of three spaces after column 4, where
                // the description starts. The first word, the program name, is then dropped.
                std::istringstream cut(line.substr(0, line.find("   ", 4)));
                args.clear();
                for (std::string w; cut >> w;)
                    args.push_back(w);
                args.erase(args.begin());
                // --shell examples are skipped and not run.
                if (args[0] == "--shell")
                    continue;
            }
            ++examples;
            auto e = run(args);
            bool help = args[0] == "--help";
            // What the daemon answers is not the point: the words went
            // through and a request went out.
            EXPECT_TRUE(help || !sent().empty() || e.rc == 0) << line << "\n" << e.out << e.err;
            // None of the parser's error or usage words may appear, or the example's words were
            // not accepted.
            for (const char *bad : {"Unknown", "unknown cmd", "unknown option", "Missing", "Miss ", "Invalid", "Usage:", "request --"})
                EXPECT_TRUE(help || e.out.find(bad) == std::string::npos) << line << "\n" << e.out;
        }
    }
    cmd_log_set_follow(0, -1);
    // More than 30 examples, so an empty or misread help text cannot pass silently.
    EXPECT_GT(examples, 30);
}

// status in JSON and in plain text, every field derived from one st_mng_status and one center
// table.
TEST_F(Console, StatusNamesEachField)
{
    st_mng_status st{};
    st.rec_version = MNG_STATUS_REC_VERSION;
    st.type = MNG_TYPE_CONTROLLER;
    st.started = 1;
    st.boot_window = 1;
    // Window of 300 s with host uptime 100 s: 300 - 100 = 200 s left, as both outputs show.
    st.boot_window_len = 300;
    st.host_uptime = 100;
    st.rules_v4 = MNG_QRULES_PRESENT;
    st.rules_v6 = MNG_QRULES_ABSENT;
    st.start_time = 1000000;
    // now - start_time = 3 * 3600 + 120 = 10920 s of uptime.
    st.now = 1000000 + 3 * 3600 + 120;
    st.dev_registered = 4;
    st.dev_online = 2;
    st.dev_disabled = 1;
    st.dev_waiting = 1;
    st.rules = 3;
    // 1 is expected as "deny".
    st.global_action = 1;
    // State 2 is expected as "auth-pass", with the word "auth-code".
    st.reg_state = 2;
    st.code_period = 1800;
    st.code_left = 60;
    st.drops_minute[2] = 10; // address rules
    st.drops_minute[7] = 2;  // a device not enabled
    // MNG_QUEUE_FORCED shows as rcvbufForced and as SO_RCVBUFFORCE in the text.
    st.queue_flags = MNG_QUEUE_BOUND | MNG_QUEUE_KNOWN | MNG_QUEUE_FORCED;
    st.queue_rcvbuf = 16777216;
    st.queue_waiting = 3;
    st.queue_dropped = 5;
    st.queue_user_dropped = 2001;
    st.queue_enobufs = 7;
    st.queue_loops = 2;
    reply(MNG_STATUS, Bytes(reinterpret_cast<uint8_t *>(&st), reinterpret_cast<uint8_t *>(&st) + sizeof(st)));
    std::vector<uint8_t> tbl(sizeof(st_dev_center_tbl), 0);
    auto *t = reinterpret_cast<st_dev_center_tbl *>(tbl.data());
    t->count = 1;
    t->centers[1].used = 1;
    t->centers[1].server_id = 1;
    strcpy(t->centers[1].addr, "10.0.0.1");
    t->centers[1].port = 39000;
    // conn_state 4 is expected as "the center has disabled this device".
    t->centers[1].conn_state = 4;
    reply(MNG_CENTER_STAT, tbl);

    auto r = run({"status", "-j"});
    EXPECT_EQ(r.rc, 0);
    cJSON *j = parse_json(r.out);
    ASSERT_NE(j, nullptr) << r.out;
    // A missing key gives -1 instead of a null dereference, so the compare fails and names the
    // field.
    auto num = [&](cJSON *o, const char *k) { return cJSON_GetObjectItem(o, k) ? cJSON_GetObjectItem(o, k)->valuedouble : -1; };
    auto str = [&](cJSON *o, const char *k) {
        cJSON *i = cJSON_GetObjectItem(o, k);
        return std::string(i && cJSON_IsString(i) ? i->valuestring : "<none>");
    };
    EXPECT_EQ(num(j, "code"), 0);
    EXPECT_EQ(str(j, "type"), "controller");
    EXPECT_EQ(str(j, "version"), "1.0.20260907.RAZ");
    EXPECT_EQ(num(j, "uptime"), 3 * 3600 + 120);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(j, "started")));
    cJSON *boot = cJSON_GetObjectItem(j, "bootWindow");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(boot, "open")));
    EXPECT_EQ(num(boot, "left"), 200);
    cJSON *q = cJSON_GetObjectItem(j, "queueRules");
    EXPECT_EQ(str(q, "ipv4"), "present");
    EXPECT_EQ(str(q, "ipv6"), "absent");
    cJSON *d = cJSON_GetObjectItem(j, "devices");
    EXPECT_EQ(num(d, "registered"), 4);
    EXPECT_EQ(num(d, "online"), 2);
    EXPECT_EQ(num(d, "disabled"), 1);
    EXPECT_EQ(num(d, "waiting"), 1);
    EXPECT_EQ(num(j, "rules"), 3);
    EXPECT_EQ(str(j, "globalAction"), "deny");
    cJSON *reg = cJSON_GetObjectItem(j, "registration");
    EXPECT_EQ(str(reg, "state"), "auth-pass");
    EXPECT_EQ(str(reg, "word"), "auth-code");
    EXPECT_EQ(num(reg, "codePeriod"), 1800);
    cJSON *drops = cJSON_GetObjectItem(j, "dropsLastMinute");
    // The total is the sum of the nonzero minute counts: 10 + 2 = 12.
    EXPECT_EQ(num(drops, "total"), 12);
    EXPECT_EQ(num(drops, "UD"), 10);
    EXPECT_EQ(num(drops, "DS"), 2);
    cJSON *pq = cJSON_GetObjectItem(j, "queue");
    EXPECT_EQ(num(pq, "rcvbuf"), 16777216);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(pq, "rcvbufForced")));
    EXPECT_EQ(num(pq, "waiting"), 3);
    EXPECT_EQ(num(pq, "queueDropped"), 5);
    EXPECT_EQ(num(pq, "userDropped"), 2001);
    EXPECT_EQ(num(pq, "overflowReads"), 7);
    EXPECT_EQ(num(pq, "loops"), 2);
    cJSON *c0 = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "centers"), 0);
    EXPECT_EQ(str(c0, "state"), "the center has disabled this device");
    EXPECT_EQ(num(c0, "connState"), 4);
    cJSON_Delete(j);

    // "st" is a prefix of status.
    r = run({"st"});
    EXPECT_EQ(r.rc, 0);
    for (const std::string &want :
         {aligned("devices", "4 registered, 2 online, 1 disabled, 1 waiting for registration"),
          aligned("rules", "3, global action deny"),
          aligned("drops, last minute", "12 (address rules [UD] 10, device not enabled [DS] 2)"),
          aligned("boot window", "open for 200 s more: every inbound connection passes until then"),
          aligned("packet queues", "2 receive loops by CPU, each: receive buffer 16777216 bytes (SO_RCVBUFFORCE); 3 "
                                   "waiting; dropped 5 (a queue full), 2001 (socket buffer full); 7 overflowed reads"),
          aligned("center 1", "10.0.0.1:39000: the center has disabled this device")})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

namespace {

// A log page as the daemon sends it: a zero banner, then the given records in the order given,
// newest first. Each record has code 1 and its time as both time and slot source; for example t =
// 3000 gives slot 3000.
Bytes log_page(const std::vector<std::pair<std::string, uint32_t>> &newest_first)
{
    Bytes out(sizeof(st_log_record), 0); // the banner
    for (const auto &[text, t] : newest_first) {
        st_log_record r{};
        snprintf(r.text, sizeof(r.text), "%s", text.c_str());
        r.code = 1;
        r.time = t;
        r.slot = static_cast<uint16_t>(t % 4096); // a record keeps its place in the ring
        out.insert(out.end(), reinterpret_cast<uint8_t *>(&r), reinterpret_cast<uint8_t *>(&r) + sizeof(r));
    }
    return out;
}

} // namespace

// log show -f polls the ring several times and prints each record once, oldest first, including
// one that appears between polls.
TEST_F(Console, LogShowFollowsNewLines)
{
    // The ring gains a line after the first poll: the follower prints it
    // once, after the ones it had.
    std::atomic<int> calls{0};
    reply_fn(MNG_LOG_READ, [&](const Bytes &req) {
        // A request with a nonzero word at 24 gets a page holding only the banner.
        if (i32_at(req, 24) != 0)
            return Bytes(sizeof(st_log_record), 0);
        // The first two polls see "second" and "first"; from the third on, "third" is at the head.
        if (calls++ < 2)
            return log_page({{"[2][8]second", 2000}, {"[1][8]first", 1000}});
        return log_page({{"[3][8]third", 3000}, {"[2][8]second", 2000}, {"[1][8]first", 1000}});
    });
    // Three polling rounds; reset right after the run.
    cmd_log_set_follow(1, 3);
    auto r = run({"log", "show", "-f"});
    cmd_log_set_follow(0, -1);
    EXPECT_EQ(r.rc, 0);
    std::string want;
    // Each expected line is "<time>-[t/1000][8]text", for example time 2000 gives "[2][8]second".
    for (auto [t, text] : std::vector<std::pair<uint32_t, std::string>>{{1000, "first"}, {2000, "second"}, {3000, "third"}})
        want += std::string(zut_get_time_string(t)) + "-[" + std::to_string(t / 1000) + "][8]" + text + "\n";
    EXPECT_EQ(r.out, want);
    // Without -t the info ring.
    Bytes q = last_sent();
    // Without -t, ring 2 with filter 0.
    EXPECT_EQ(i32_at(q, 16), 2);
    EXPECT_EQ(i32_at(q, 20), 0);
}

// log why reads the filter ring and explains each decision about one source, newest first. It
// leaves out lines from other sources and lines that are not filter lines.
TEST_F(Console, LogWhyExplainsEachReason)
{
    const std::string src = "10.0.0.3";
    reply(MNG_LOG_READ,
          log_page({{"[9][1][sshd][T][S][2->0]-[P][TL][4]-[6][10.0.0.3]:[40000]->[10.0.0.1]:[22]", 9},
                    {"[8][1][ ][F][S][0->0]-[D][UD][0]-[6][10.0.0.3]:[40001]->[10.0.0.1]:[2222]", 8},
                    {"[7][1][x][F][S][0->0]-[D][GR][0]-[17][10.0.0.3]:[5353]->[10.0.0.1]:[53]", 7},
                    {"[6][1][ ][T][S][5->0]-[D][DS][0]-[6][10.0.0.3]:[40002]->[10.0.0.1]:[2222]", 6},
                    {"[5][1][ ][T][S][5->0]-[P][GROUP][2]-[6][10.0.0.3]:[40003]->[10.0.0.1]:[2222]", 5},
                    {"[4][1][ ][F][N][0->0]-[P][CR][0]-[1][10.0.0.3]:[0]->[10.0.0.1]:[8]", 4},
                    {"[3][1][ ][T][S][18446744073709551615->0]-[P][UK][0]-[6][10.0.0.3]:[1]->[10.0.0.1]:[39000]", 3},
                    {"[2][1][a]b][F][S][0->0]-[D][UD][0]-[6][10.0.0.9]:[1]->[10.0.0.1]:[22]", 2},
                    {"[1][1]not a filter line", 1}}));
    auto r = run({"log", "why", src, "-n", "10"});
    EXPECT_EQ(r.rc, 0);
    const char *const want[] = {
        "Passed TCP from 10.0.0.3:40000 to 10.0.0.1:22 (sshd): it carried a valid token of device 2; a rule of "
        "device 2 decided (rule 4).",
        "Dropped TCP from 10.0.0.3:40001 to 10.0.0.1:2222: it carried no valid token; the address rules decided.",
        "Dropped UDP from 10.0.0.3:5353 to 10.0.0.1:53 (x): it carried no valid token; no rule matched: the global "
        "action (rule global) decided.",
        "Dropped TCP from 10.0.0.3:40002 to 10.0.0.1:2222: it carried a valid token of device 5; device 5 is not "
        "enabled (disabled or waiting for registration), so its rules do not apply: the address rules or the "
        "global action decided.",
        "Passed TCP from 10.0.0.3:40003 to 10.0.0.1:2222: it carried a valid token of device 5; a rule of the group "
        "of device 5 decided (rule 2).",
        "Passed ICMP from 10.0.0.3 to 10.0.0.1: it carried no valid token; an ICMP error about a UDP flow this "
        "host opened: it follows that flow's verdict.",
        "Passed TCP from 10.0.0.3:1 to 10.0.0.1:39000: it carried a valid token of the controller's control "
        "identity; the controller's own control token admitted it.",
    };
    std::istringstream lines(r.out);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line); ++i) {
        ASSERT_LT(i, std::size(want)) << line;
        // Each line's explanation follows the first "- ", after the time.
        EXPECT_EQ(line.substr(line.find("- ") + 2), want[i]);
    }
    EXPECT_EQ(i, std::size(want));
    // The filter ring: ring 2 with filter 1.
    EXPECT_EQ(i32_at(last_sent(), 20), 1);

    // The port filters the destination port. Of the three records to 2222, "-n 2" keeps the newest
    // two: record 8 (UD) and then record 6, a drop.
    r = run({"log", "why", "10.0.0.3:2222", "-n", "2", "-j"});
    cJSON *j = parse_json(r.out);
    ASSERT_NE(j, nullptr) << r.out;
    EXPECT_EQ(cJSON_GetObjectItem(j, "code")->valueint, 0);
    cJSON *list = cJSON_GetObjectItem(j, "data_list");
    ASSERT_EQ(cJSON_GetArraySize(list), 2);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "reason")->valuestring, "UD");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "verdict")->valuestring, "drop");
    cJSON_Delete(j);

    r = run({"log", "why", "10.9.9.9"});
    // A source with no decisions gets a message starting with this sentence, not an error.
    EXPECT_EQ(r.out.find("The filter log holds no decision about 10.9.9.9"), 0u);
    r = run({"log", "why", "10.0.0"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Error: Invalid address '10.0.0'. Expected IP or IP:PORT\n");
    r = run({"log", "why", "-j"});
    EXPECT_EQ(r.out, "{\"code\":1,\"msg\":\"Error: Missing the source address (log why ADDR[:PORT]).\"}\n");
}

// IPv6 sources: the address in any of its spellings, with or without a
// port in brackets, and the same source written as an IPv4 address is
// another one.
TEST_F(Console, LogWhyTellsIPv6Sources)
{
    // Two records from fd66::2 (TCP to port 22 and ICMPv6) and one IPv4 record from 10.0.0.2.
    reply(MNG_LOG_READ,
          log_page({{"[3][1][sshd][T][S][2->0]-[P][TL][4]-[6][fd66::2]:[40000]->[fd66::1]:[22]", 3},
                    {"[2][1][ ][F][N][0->0]-[D][UD][0]-[58][fd66::2]:[0]->[fd66::1]:[128]", 2},
                    {"[1][1][ ][F][S][0->0]-[D][UD][0]-[6][10.0.0.2]:[40001]->[10.0.0.1]:[22]", 1}}));
    struct {
        const char *target;
        size_t lines;
    } cases[] = {{"fd66::2", 2}, {"fd66:0::0:2", 2}, {"[fd66::2]", 2}, {"[fd66::2]:22", 1}, {"[fd66::2]:2222", 0},
                 {"::ffff:10.0.0.2", 1}};
    for (const auto &c : cases) {
        auto r = run({"log", "why", c.target, "-n", "10"});
        EXPECT_EQ(r.rc, 0) << c.target;
        // Lines are counted only where some are expected, since a run with no match still prints
        // its message line.
        size_t n = c.lines ? static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')) : 0;
        EXPECT_EQ(n, c.lines) << c.target << ": " << r.out;
    }
    auto r = run({"log", "why", "fd66::2", "-n", "10"});
    // IPv6 addresses with a port are printed in brackets; ICMPv6 lines carry no ports.
    EXPECT_NE(r.out.find("Passed TCP from [fd66::2]:40000 to [fd66::1]:22 (sshd): it carried a valid token of "
                         "device 2; a rule of device 2 decided (rule 4)."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Dropped ICMPv6 from fd66::2 to fd66::1: it carried no valid token;"), std::string::npos)
        << r.out;
    // Unclosed brackets, text after the bracket, an empty port, bad hex digits and an out-of-range
    // port are all refused.
    for (const char *bad : {"[fd66::2", "[fd66::2]x", "[fd66::2]:", "fd66::zz", "[10.0.0.1]:70000"}) {
        r = run({"log", "why", bad});
        EXPECT_EQ(r.rc, -1) << bad;
    }
}

/*
 * Exercises the server configuration file of the center list. Text is parsed into an
 * st_dev_ini_cfg image with dev_ini_parse_server_text, and images are turned back into text with
 * dev_ini_server_to_text, then re-read to prove that what the writer emits reads back unchanged.
 * The value, section and fingerprint checks that guard both directions are tested as well. A
 * fixture builds a temporary install root holding the server file and the system information
 * record. It then drives the center operations (save, delete, update, rename); each reads the
 * file, changes the image, writes it back and copies it into the record. Further tests cover
 * refused input leaving the file byte-identical, a write cut short by the file-size limit,
 * concurrent saves, and creation of missing default files.
 */
#include "agent_token_store.h"
#include "dev_center_rec.h"
#include "dev_ini_check.h"
#include "dev_path.h"
#include "dev_rule_ini.h"
#include "dev_server_ini.h"
#include "dev_sys.h"

#include "file_io.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using vrtest::read_file;
using vrtest::write_file;

// Each call gives an independent heap image, so no case can carry state into the next and the
// struct's fixed-width center strings stay off the stack.
std::unique_ptr<st_dev_ini_cfg> image()
{
    return std::make_unique<st_dev_ini_cfg>();
}

// Produces the default server file the product writes, so tests compare against it instead of
// keeping a copy of the text.
std::string template_text()
{
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream grows buf as the writer prints; the caller owns buf and must free it.
    FILE *f = open_memstream(&buf, &len);
    wr_new_default_server_ini(f);
    // buf and len are only final after the stream is flushed or closed, so fclose has to come
    // before they are read.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(ServerIniText, TemplateReadsAsDefaults)
{
    // The template pins both ports to 39000 and 39001 and legacy_peers to 0, leaves remark empty
    // and writes no regServerState line.
    EXPECT_EQ(template_text(), ";如下部分的配置只在服务端版本生效\n[server]\n;控制通道的监听端口\ncmdListenPort=39000\n"
                               ";注册通道的监听端口\nregListenPort=39001\n"
                               ";agents of the first protocol version: 0 refused, 1 accepted\nlegacy_peers=0\n"
                               ";服务器的一个描述信息\nremark=\n\n");
    auto img = image();
    // Set before parsing to show that the reader leaves this field as it finds it.
    img->stop = 1;
    ASSERT_EQ(dev_ini_parse_server_text(template_text().c_str(), img.get()), 0);
    EXPECT_EQ(img->cmd_port, 39000);
    EXPECT_EQ(img->reg_port, 39001);
    // The template has no regServerState line, so this 1 is the reader's own default state.
    EXPECT_EQ(img->reg_state, 1);
    EXPECT_STREQ(img->remark, "");
    EXPECT_EQ(img->stop, 1); // a re-read never clears the stop flag
    // Off here only because the template spells out legacy_peers=0; a file without the key reads
    // as on (see the reader cases).
    EXPECT_EQ(dev_ini_legacy_peers_on(img.get()), 0) << "a new installation takes version-2 agents only";
    // The template has no numbered section, so no slot may come out marked used.
    for (const auto &c : img->centers)
        EXPECT_NE(c.used, DEV_INI_CENTER_USED);
}

// Every reader rule: the text, the failing line (0 = read), and a check.
TEST(ServerIniText, ReaderCases)
{
    // line is what the parser must return: 0 when the text is read, otherwise the 1-based line of
    // the text where it stopped. check runs only on a successful read.
    struct Case {
        std::string text;
        int line;
        std::function<void(const st_dev_ini_cfg &)> check;
    } cases[] = {
        {"[server]\ncmdListenPort=0\nregListenPort=0\n", 0,
         [](const st_dev_ini_cfg &i) {
             // A port of 0 is taken as "use the default" rather than refused; 65536, -1, trailing
             // letters and a number too large for any integer all fail on their own line.
             EXPECT_EQ(i.cmd_port, 39000);
             EXPECT_EQ(i.reg_port, 39001);
         }},
        {"[SERVER]\nCMDLISTENPORT=65535\nreglistenport=1\n", 0,
         [](const st_dev_ini_cfg &i) {
             // Section and key names match without regard to case; 1 and 65535 are the ends of the
             // accepted port range.
             EXPECT_EQ(i.cmd_port, 65535);
             EXPECT_EQ(i.reg_port, 1);
         }},
        {"[server]\nregListenPort=70000\n", 2, nullptr},
        {"[server]\ncmdListenPort=65536\n", 2, nullptr},
        {"[server]\ncmdListenPort=99999999999999999999999\n", 2, nullptr},
        {"[server]\ncmdListenPort=-1\n", 2, nullptr},
        {"[server]\ncmdListenPort=80a\n", 2, nullptr},
        {"[server]\nregServerState=2\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.reg_state, 2); }},
        {"[server]\nregServerState=7\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.reg_state, 1); }},
        {"[server]\nregServerState=x\n", 2, nullptr},
        {"[server]\nremark=控制中心 A\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_STREQ(i.remark, "控制中心 A"); }},
        {"[server]\nlisten=1\n", 2, nullptr},
        {"[server]\nbootWindow=0\n", 0,
         [](const st_dev_ini_cfg &i) {
             // bootWindow=0 is a real value, so the set flag is what tells it from an absent key.
             // The accepted range runs up to 86400; 86401, empty, negative and a unit suffix fail.
             EXPECT_EQ(i.boot_window_set, 1);
             EXPECT_EQ(i.boot_window, 0);
         }},
        {"[server]\nlegacy_peers=1\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(dev_ini_legacy_peers_on(&i), 1); }},
        {"[server]\nLEGACY_PEERS=0\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(dev_ini_legacy_peers_on(&i), 0); }},
        {"[server]\ncmdListenPort=1\n", 0,
         [](const st_dev_ini_cfg &i) { EXPECT_EQ(dev_ini_legacy_peers_on(&i), 1) << "an earlier build's file"; }},
        {"[server]\nlegacy_peers=2\n", 2, nullptr},
        {"[server]\nlegacy_peers=\n", 2, nullptr},
        {"[server]\nlegacy_peers=01\n", 2, nullptr},
        {"[server]\nbootwindow=86400\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.boot_window, 86400); }},
        {"[server]\ncmdListenPort=1\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.boot_window_set, 0); }},
        {"[server]\nbootWindow=86401\n", 2, nullptr},
        {"[server]\nbootWindow=\n", 2, nullptr},
        {"[server]\nbootWindow=-1\n", 2, nullptr},
        {"[server]\nbootWindow=30s\n", 2, nullptr},
        {"[server]\nmaxConnPerService=1000\nMAXCONNPERSOURCE=2\nmsgTimeout=\nauthRateTotal=0\n", 0,
         [](const st_dev_ini_cfg &i) {
             // Limit keys match case-insensitively. An empty value and 0 both give the default,
             // and keys not named keep theirs. Negative values, values over range and trailing
             // letters fail on their line.
             EXPECT_EQ(i.limits.max_conn_service, 1000);
             EXPECT_EQ(i.limits.max_conn_source, 2);
             EXPECT_EQ(i.limits.msg_timeout, 10) << "empty is the default";
             // authRateTotal=0 reads as the default of 30000, not as zero.
             EXPECT_EQ(i.limits.auth_rate_total, 30000) << "0 is the default";
             EXPECT_EQ(i.limits.auth_timeout, 15);
             EXPECT_EQ(i.limits.reg_rate, 60);
         }},
        {"[server]\nqueueRcvBuf=33554432\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.queue_rcvbuf, 33554432); }},
        {"[server]\nqueuercvbuf=65536\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.queue_rcvbuf, 65536); }},
        {"[server]\nqueueRcvBuf=1073741824\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.queue_rcvbuf, 1073741824); }},
        {"[server]\nqueueRcvBuf=\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.queue_rcvbuf, 0) << "the default"; }},
        {"[server]\ncmdListenPort=1\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.queue_rcvbuf, 0); }},
        {"[server]\nqueueWorkers=2\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.queue_workers, 2); }},
        {"[server]\nqueueWorkers=64\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.queue_workers, 64); }},
        {"[server]\nqueueWorkers=\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.queue_workers, 0) << "one loop"; }},
        {"[server]\nqueueWorkers=65\n", 2, nullptr},
        {"[server]\nqueueWorkers=-2\n", 2, nullptr},
        {"[server]\nqueueWorkers=cpus\n", 2, nullptr},
        {"[server]\nqueueRcvBuf=65535\n", 2, nullptr},
        {"[server]\nqueueRcvBuf=1073741825\n", 2, nullptr},
        {"[server]\nqueueRcvBuf=8M\n", 2, nullptr},
        {"[server]\nqueueRcvBuf=-8388608\n", 2, nullptr},
        {"[server]\nmaxConnPerSource=-1\n", 2, nullptr},
        {"[server]\nregRatePerSource=10000001\n", 2, nullptr},
        {"[server]\nauthBurstPerSource=3x\n", 2, nullptr},
        {"[1]\nip=10.0.0.1\nmaxConnPerSource=2\n", 3, nullptr},
        {"cmdListenPort=1\n", 1, nullptr},
        {"[1]\nip=10.0.0.1\ndom=c.example\nport=0\nremark=east\n", 0,
         [](const st_dev_ini_cfg &i) {
             const st_dev_ini_center &c = i.centers[1];
             // Unlike the server ports, a center's port of 0 is kept as 0.
             EXPECT_EQ(c.used, DEV_INI_CENTER_USED);
             EXPECT_EQ(c.index, 1);
             EXPECT_STREQ(c.ip, "10.0.0.1");
             EXPECT_STREQ(c.dom, "c.example");
             EXPECT_EQ(c.port, 0);
             EXPECT_STREQ(c.remark, "east");
         }},
        {"[63]\nip=10.0.0.1\nport=40000\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.centers[63].port, 40000); }},
        {"[0]\nip=10.0.0.1\n", 2, nullptr},
        {"[64]\nip=10.0.0.1\n", 2, nullptr},
        {"[1a]\nip=10.0.0.1\n", 2, nullptr},
        {"[1]\ndom=c.example\nip=10.0.0.1\n", 3, nullptr},
        {"[2]\nip=10.0.0.1\nport=1\n[2]\nip=10.0.0.2\n", 5, nullptr},
        {"[2]\nip=10.0.0.1\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_NE(i.centers[2].used, DEV_INI_CENTER_USED); }},
        {"[2]\nip=10.0.0.1\nport=70000\n", 3, nullptr},
        {"[2]\nip=10.0.0.1\nport=4x\n", 3, nullptr},
        {"[2]\nip=10.0.0.1\nname=x\n", 3, nullptr},
        {"[" + std::string(128, '1') + "]\nip=1\n", 2, nullptr},
        {"\xEF\xBB\xBF[server]\ncmdListenPort=41000\n", 0, [](const st_dev_ini_cfg &i) { EXPECT_EQ(i.cmd_port, 41000); }},
        {"[server]\nremark=" + std::string(300, 'r') + "\n", 0,
         [](const st_dev_ini_cfg &i) { EXPECT_EQ(strlen(i.remark), 127u); }},
        {"[server]\nopenWithoutWhiteList=1\n", 0,
         [](const st_dev_ini_cfg &i) {
             // Only 0 and 1 are taken; the set flag records that the file named the key, so a
             // rewrite can keep it.
             EXPECT_EQ(i.open_without_white_set, 1);
             EXPECT_EQ(i.open_without_white, 1);
         }},
        {"[server]\nopenWithoutWhiteList=2\n", 2, nullptr},
        {"[server]\nopenWithoutWhiteList=\n", 2, nullptr},
        {"[3]\nip=fd66::1\nip6=fd66::2,fd77::1\nport=39000\n", 0,
         [](const st_dev_ini_cfg &i) {
             // ip may hold an IPv6 address, and ip6 a comma-separated IPv6 list. An IPv4 address
             // in ip6 fails, and so does a list of nine entries.
             EXPECT_STREQ(i.centers[3].ip, "fd66::1");
             EXPECT_STREQ(i.centers[3].ip6, "fd66::2,fd77::1");
         }},
        {"[3]\nip=10.0.0.1\nip6=10.0.0.2\n", 3, nullptr},
        {"[3]\nip=10.0.0.1\nip6=fd66::1,fd66::2,fd66::3,fd66::4,fd66::5,fd66::6,fd66::7,fd66::8,fd66::9\n", 3,
         nullptr},
        {"[5]\nip=" + std::string(300, '1') + "\nport=1\n", 0,
         [](const st_dev_ini_cfg &i) { EXPECT_EQ(strlen(i.centers[5].ip), 255u); }},
    };
    // The cases also fix the queue ranges. queueRcvBuf takes 65536 to 1073741824, with empty
    // giving 0, the default. queueWorkers takes 0 to 64, with empty giving 0, a single loop.
    // Over-long values are cut to the field: a 300-character remark keeps 127 and a 300-digit ip
    // keeps 255. A 128-digit section number fails, and a leading UTF-8 byte order mark is skipped.
    for (const auto &c : cases) {
        auto img = image();
        // The reader prints its parse-error message to stdout, so stdout is captured to check that
        // every failing case reports.
        testing::internal::CaptureStdout();
        int rc = dev_ini_parse_server_text(c.text.c_str(), img.get());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.line) << c.text;
        if (c.line > 0) {
            EXPECT_NE(out.find("解析客户端配置文件错误"), std::string::npos) << c.text;
        }
        // A case expected to succeed but failing is reported once by the rc check, without also
        // checking a half-filled image.
        if (c.check && rc == 0)
            c.check(*img);
    }
}

TEST(ServerIniText, WriterRoundTrip)
{
    auto img = image();
    // Every server field is set to a non-default value so each one must appear in the text. Slot 9
    // is marked deleted but given an ip, to show that deleted slots are not written.
    img->cmd_port = 41000;
    img->reg_port = 41001;
    img->reg_state = 2;
    snprintf(img->remark, sizeof(img->remark), "ctl one");
    auto &c = img->centers[7];
    c.used = DEV_INI_CENTER_USED;
    c.index = 7;
    snprintf(c.ip, sizeof(c.ip), "10.1.1.1");
    snprintf(c.dom, sizeof(c.dom), "ctl.example");
    c.port = 40000;
    snprintf(c.remark, sizeof(c.remark), "west");
    img->centers[9].used = DEV_INI_CENTER_DELETED;
    snprintf(img->centers[9].ip, sizeof(img->centers[9].ip), "10.9.9.9");

    size_t len = 0;
    // The text is heap memory released with free, and len receives its size; nullptr means the
    // writer refused the image.
    char *text = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(text, nullptr);
    std::string s(text, len);
    free(text);
    // State 2 differs from the default, so it gets a line; the remark follows its comment line and
    // ends the section with a blank line.
    EXPECT_NE(s.find("regListenPort=41001\nregServerState=2\n;服务器的一个描述信息\nremark=ctl one\n\n"), std::string::npos);
    EXPECT_NE(s.find("[7]\nip=10.1.1.1\ndom=ctl.example\nport=40000\nremark=west\n\n"), std::string::npos);
    // A deleted slot writes no section at all, so on re-reading slot 9 is not marked used.
    EXPECT_EQ(s.find("[9]"), std::string::npos);

    auto back = image();
    ASSERT_EQ(dev_ini_parse_server_text(s.c_str(), back.get()), 0);
    EXPECT_EQ(back->cmd_port, 41000);
    EXPECT_EQ(back->reg_state, 2);
    EXPECT_STREQ(back->remark, "ctl one");
    EXPECT_EQ(back->centers[7].used, DEV_INI_CENTER_USED);
    EXPECT_STREQ(back->centers[7].dom, "ctl.example");
    EXPECT_EQ(back->centers[7].port, 40000);
    EXPECT_NE(back->centers[9].used, DEV_INI_CENTER_USED);

    // Limits: only those other than the default are written, and read back.
    dev_ini_default_limits(&img->limits);
    // Only these two differ from the filled defaults, so only they are written, directly after the
    // state line; maxConnPerService stays absent.
    img->limits.max_conn_source = 3;
    img->limits.reg_rate_total = 120;
    text = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(text, nullptr);
    s.assign(text, len);
    free(text);
    EXPECT_NE(s.find("regServerState=2\nmaxConnPerSource=3\nregRateTotal=120\n;"), std::string::npos) << s;
    EXPECT_EQ(s.find("maxConnPerService"), std::string::npos);
    back = image();
    ASSERT_EQ(dev_ini_parse_server_text(s.c_str(), back.get()), 0);
    // The reader fills every unnamed limit with the same defaults, so the whole struct matches
    // byte for byte.
    EXPECT_EQ(memcmp(&back->limits, &img->limits, sizeof(img->limits)), 0);

    // The queue's buffer: written only when not the default, and read back.
    EXPECT_EQ(s.find("queueRcvBuf"), std::string::npos);
    // Setting the named default explicitly still writes no key, the same as leaving it at 0.
    img->queue_rcvbuf = DEV_INI_QUEUE_RCVBUF_DEFAULT;
    text = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, len).find("queueRcvBuf"), std::string::npos);
    free(text);
    // 262144 lies inside the reader's range, so it is written and reads back unchanged.
    img->queue_rcvbuf = 262144;
    text = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(text, nullptr);
    back = image();
    ASSERT_EQ(dev_ini_parse_server_text(text, back.get()), 0) << text;
    EXPECT_EQ(back->queue_rcvbuf, 262144);
    // queue_workers is still 0, the single-loop default, so it gets no line.
    EXPECT_EQ(std::string(text).find("queueWorkers"), std::string::npos) << "one loop is not written";
    free(text);
    img->queue_workers = 2;
    text = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(text, nullptr);
    back = image();
    ASSERT_EQ(dev_ini_parse_server_text(text, back.get()), 0) << text;
    EXPECT_EQ(back->queue_workers, 2);
    free(text);
    img->queue_rcvbuf = 1000; // below what the reader takes: not written
    // 1000 is under the reader's minimum of 65536, so the writer refuses the whole image rather
    // than write a line that would fail on re-reading.
    EXPECT_EQ(dev_ini_server_to_text(img.get(), &len), nullptr);
    img->queue_rcvbuf = 0;

    // legacy_peers as read: written only when the file had it.
    EXPECT_EQ(s.find("legacy_peers"), std::string::npos);
    // legacy_peers_set marks the key as having come from the file. With it, 0 is written, so the
    // re-read gives off instead of the absent-key default of on.
    img->legacy_peers_set = 1;
    img->legacy_peers = 0;
    text = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(text, nullptr);
    s.assign(text, len);
    free(text);
    EXPECT_NE(s.find("\nlegacy_peers=0\n"), std::string::npos) << s;
    back = image();
    ASSERT_EQ(dev_ini_parse_server_text(s.c_str(), back.get()), 0);
    EXPECT_EQ(dev_ini_legacy_peers_on(back.get()), 0);
    img->legacy_peers_set = 0;

    // State 1 and an unset boot window write no line.
    img->reg_state = 1;
    // State 1 is the default and the boot window is unset, so neither gets a line.
    text = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).find("regServerState"), std::string::npos);
    EXPECT_EQ(std::string(text).find("bootWindow"), std::string::npos);
    free(text);

    // A boot window set in the file stays through a rewrite, 0 included.
    for (int32_t w : {0, 600}) {
        // The set flag makes the writer emit the window even when it is 0, and the re-read sets
        // the flag again.
        img->boot_window_set = 1;
        img->boot_window = w;
        text = dev_ini_server_to_text(img.get(), &len);
        ASSERT_NE(text, nullptr);
        back = image();
        ASSERT_EQ(dev_ini_parse_server_text(text, back.get()), 0);
        free(text);
        EXPECT_EQ(back->boot_window_set, 1);
        EXPECT_EQ(back->boot_window, w);
    }
    // One past the reader's maximum is refused by the writer, keeping what it emits readable.
    img->boot_window = DEV_INI_BOOT_WINDOW_MAX + 1;
    EXPECT_EQ(dev_ini_server_to_text(img.get(), &len), nullptr);
    img->boot_window = 0;

    // openWithoutWhiteList and a center's ip6 list stay through a rewrite;
    // files without them are written as before.
    img->open_without_white_set = 1;
    // c still refers to slot 7, so its ip6 is emitted between ip and dom, matching the order the
    // reader requires.
    img->open_without_white = 1;
    snprintf(c.ip6, sizeof(c.ip6), "fd66::7");
    text = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(text, nullptr);
    s.assign(text, len);
    free(text);
    EXPECT_NE(s.find("openWithoutWhiteList=1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("[7]\nip=10.1.1.1\nip6=fd66::7\ndom=ctl.example\n"), std::string::npos) << s;
    back = image();
    ASSERT_EQ(dev_ini_parse_server_text(s.c_str(), back.get()), 0);
    EXPECT_EQ(back->open_without_white, 1);
    EXPECT_STREQ(back->centers[7].ip6, "fd66::7");
}

TEST(ServerIniText, WriterRefusesControlCharacters)
{
    // Each string holds a newline, carriage return, tab or DEL. Written raw, these could begin a
    // new key or section on re-reading, so each is tried in the server remark, a center remark and
    // a center domain.
    for (const char *bad : {"x\nstat=5", "x\n[dev-3]", "x\r[2]", "tab\there", "del\x7f"}) {
        auto img = image();
        img->cmd_port = 39000;
        img->reg_port = 39001;
        img->reg_state = 1;
        snprintf(img->remark, sizeof(img->remark), "%s", bad);
        // A null length pointer is accepted for callers that only need the text.
        EXPECT_EQ(dev_ini_server_to_text(img.get(), nullptr), nullptr) << bad;
        // Each field is cleared after its check so that the next check is refused only for its own
        // field.
        img->remark[0] = '\0';
        auto &c = img->centers[1];
        c.used = DEV_INI_CENTER_USED;
        snprintf(c.remark, sizeof(c.remark), "%s", bad);
        EXPECT_EQ(dev_ini_server_to_text(img.get(), nullptr), nullptr) << bad;
        c.remark[0] = '\0';
        snprintf(c.dom, sizeof(c.dom), "%s", bad);
        EXPECT_EQ(dev_ini_server_to_text(img.get(), nullptr), nullptr) << bad;
    }
    auto img = image();
    img->cmd_port = 70000;
    // The writer range-checks ports as well as strings: 70000 is refused.
    EXPECT_EQ(dev_ini_server_to_text(img.get(), nullptr), nullptr);
}

// Values the reader would read back otherwise are refused by the writer,
// and what the reader takes the writer writes back unchanged.
TEST(ServerIniText, ValuesReadBackAsWritten)
{
    // A blank before ';' would start a comment, and leading or trailing blanks would be stripped;
    // a high byte before " ;" is refused too. The writer turns all of these away in the remark and
    // in a center's ip.
    for (const char *bad : {"ctl ;east", "4 ;", " lead", "trail ", "\x96 ;"}) {
        auto img = image();
        snprintf(img->remark, sizeof(img->remark), "%s", bad);
        EXPECT_EQ(dev_ini_server_to_text(img.get(), nullptr), nullptr) << bad;
        img->remark[0] = '\0';
        auto &c = img->centers[2];
        c.used = DEV_INI_CENTER_USED;
        snprintf(c.ip, sizeof(c.ip), "%s", bad);
        EXPECT_EQ(dev_ini_server_to_text(img.get(), nullptr), nullptr) << bad;
    }
    // A continuation line brings a comment into a value: refused on reading.
    auto img = image();
    EXPECT_EQ(dev_ini_parse_server_text("[2]\nip=\n 4 ;\n", img.get()), 3);
    // A cut to the field's width leaves no blank the next read would drop.
    std::string text = "[server]\nremark=" + std::string(126, 'r') + " x\n";
    // The value is 126 r's, a blank and x, 129 characters. Cutting to 127 characters leaves a
    // trailing blank, which the reader strips, leaving 126 r's. The writer then sees nothing to
    // refuse, and the re-read matches.
    ASSERT_EQ(dev_ini_parse_server_text(text.c_str(), img.get()), 0);
    EXPECT_EQ(std::string(img->remark), std::string(126, 'r'));
    size_t len = 0;
    char *out = dev_ini_server_to_text(img.get(), &len);
    ASSERT_NE(out, nullptr);
    auto back = image();
    EXPECT_EQ(dev_ini_parse_server_text(out, back.get()), 0);
    EXPECT_STREQ(back->remark, img->remark);
    free(out);
}

TEST(IniCheck, ValuesAndFingerprints)
{
    // 1 means accepted. ';', '#', '=' and brackets pass when no blank precedes a ';', and both
    // null and empty pass.
    EXPECT_EQ(dev_ini_value_ok("控制中心 A;#=[x]"), 1);
    EXPECT_EQ(dev_ini_value_ok(";x"), 1);
    EXPECT_EQ(dev_ini_value_ok(nullptr), 1);
    EXPECT_EQ(dev_ini_value_ok(""), 1);
    // Refused are control characters, an escape sequence, DEL, a blank followed by ';', leading or
    // trailing blanks, and a lone blank.
    for (const char *bad : {"x\nstat=5", "x\n[dev-3]", "\r", "a\tb", "\x1b[0m", "\x7f", "pc ;x@5", " a", "a ", " "})
        EXPECT_EQ(dev_ini_value_ok(bad), 0) << bad;
    // Only the first len bytes count: a field cut at its width.
    EXPECT_EQ(dev_ini_value_ok_n("ab x", 3), 0);
    // Only the first three bytes count: "abx" passes, while the first three bytes of "ab x" end in
    // a blank and fail.
    EXPECT_EQ(dev_ini_value_ok_n("abx ", 3), 1);
    // Section names keep their blanks but may not hold ']' or a comment.
    EXPECT_EQ(dev_ini_section_ok(" dev 1 ", 32), 1);
    // Section names are refused when empty, when holding ']' or " ;", or when holding a newline;
    // the surrounding blanks in " dev 1 " are allowed.
    for (const char *bad : {"", "a]b", "d ;1", "a\nb"})
        EXPECT_EQ(dev_ini_section_ok(bad, 32), 0) << bad;
    char field[8] = "ab  ";
    // Trailing blanks are removed in place, within the given buffer size.
    dev_ini_strip_end(field, sizeof(field));
    EXPECT_STREQ(field, "ab");
    const std::string good = "0123456789abcdefABCDEF0123456789";
    // 32 hex digits of mixed case pass with a limit of either 32 or 64. 31 or 33 digits fail even
    // under 64, as do a non-hex character, a newline and a null pointer.
    EXPECT_EQ(dev_ini_finger_ok(good.c_str(), 32), 1);
    EXPECT_EQ(dev_ini_finger_ok(good.c_str(), 64), 1);
    EXPECT_EQ(dev_ini_finger_ok((good + "0").c_str(), 64), 0);
    EXPECT_EQ(dev_ini_finger_ok(good.substr(0, 31).c_str(), 64), 0);
    EXPECT_EQ(dev_ini_finger_ok((good.substr(0, 31) + "g").c_str(), 64), 0);
    EXPECT_EQ(dev_ini_finger_ok((good.substr(0, 31) + "\n").c_str(), 64), 0);
    EXPECT_EQ(dev_ini_finger_ok(nullptr, 32), 0);
}

TEST(ServerIniText, CenterTableParse)
{
    auto raw = std::make_unique<st_dev_center_tbl>();
    // Every byte, strings included, is set to 'z' so that none is terminated, and count is far
    // past the table.
    memset(raw.get(), 'z', sizeof(*raw));
    raw->count = 1000;
    auto out = std::make_unique<st_dev_center_tbl>();
    // A buffer one byte short of the struct is refused with -1.
    EXPECT_EQ(dev_center_tbl_parse(raw.get(), sizeof(*raw) - 1, out.get()), -1);
    ASSERT_EQ(dev_center_tbl_parse(raw.get(), sizeof(*raw), out.get()), 0);
    // The count is capped at 64, and each string is cut to its width minus one with a terminator:
    // 255 for domain, 63 for server_version.
    EXPECT_EQ(out->count, 64u);
    EXPECT_EQ(strlen(out->centers[5].domain), 255u);
    EXPECT_EQ(strlen(out->centers[63].server_version), 63u);
}

// Center operations on a real file under a temporary root, with the system
// information record and its locks in place.
class CenterFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Builds a private root holding the template server file, then initialises the system
        // record; rec_ points into that record for direct checks.
        ASSERT_TRUE(vrtest::make_temp_root("vr-center", &root_));
        write_file(file(), template_text());
        ASSERT_TRUE(vrtest::init_sys_record());
        rec_ = dev_sys_get_info();
    }
    void TearDown() override
    {
        // The record is released before the root is removed.
        dev_sys_free();
        fs::remove_all(root_);
    }
    // The server file the center operations read and rewrite under this root.
    std::string file() const { return root_ + "/center/om_server.ini"; }
    std::unique_ptr<st_dev_ini_cfg> read()
    {
        auto img = image();
        // EXPECT rather than ASSERT, so a failed read is reported but still hands back the image.
        EXPECT_EQ(dev_ini_read_v2(img.get()), 0);
        return img;
    }
    // Returns the slot index on success and -1 on refusal; the domain defaults to empty.
    int save(const char *addr, int port, const char *name = "srv", const char *dom = "")
    {
        int idx = -1;
        return dev_cli_save_center_v2(addr, dom, port, name, &idx) == 0 ? idx : -1;
    }
    std::string root_;
    st_dev_sys_info *rec_ = nullptr;
};

TEST_F(CenterFileTest, SaveReusesDeleteDropsUpdateRenames)
{
    // Slots are taken from 1 upward. Saving the same address and port again reuses slot 1 and
    // takes the new name, while a new port gives a new slot.
    EXPECT_EQ(save("10.0.0.1", 40000), 1);
    EXPECT_EQ(save("10.0.0.2", 40000), 2);
    EXPECT_EQ(save("10.0.0.1", 40000, "again"), 1); // same address and port
    EXPECT_EQ(save("10.0.0.1", 40001), 3);
    // The record's count follows the used sections in the file.
    EXPECT_EQ(rec_->centers.count, 3u);
    st_dev_center_info *c1 = dev_cli_get_center_info(1);
    ASSERT_NE(c1, nullptr);
    EXPECT_STREQ(c1->server_name, "again");
    EXPECT_EQ(c1->port, 40000);
    EXPECT_STREQ(c1->addr, "10.0.0.1");

    // Deletion removes the section from the file and the entry from the record.
    ASSERT_EQ(dev_cli_del_center_v2(2), 0);
    EXPECT_EQ(read_file(file()).find("[2]"), std::string::npos);
    EXPECT_EQ(dev_cli_get_center_info(2), nullptr);
    EXPECT_EQ(rec_->centers.count, 2u);
    // The freed slot 2 is the lowest free index, so the next save takes it.
    EXPECT_EQ(save("10.0.0.9", 40000), 2); // the freed index is taken again

    // Update with a domain: the file keeps the domain and an empty ip, and
    // the next copy keeps the domain.
    ASSERT_EQ(dev_cli_update_center_v2(1, "ctl.example", 0), 0);
    // Updating to a domain clears ip, and port 0 becomes 39000.
    auto img = read();
    EXPECT_STREQ(img->centers[1].dom, "ctl.example");
    EXPECT_STREQ(img->centers[1].ip, "");
    EXPECT_EQ(img->centers[1].port, 39000);
    // The record keeps the domain and port from the copy.
    dev_ini_cp_to_sys_v2(img.get());
    EXPECT_STREQ(dev_cli_get_center_info(1)->domain, "ctl.example");
    EXPECT_EQ(dev_cli_get_center_info(1)->port, 39000);
    // Updating to an address clears the domain again, in both the file and the record.
    ASSERT_EQ(dev_cli_update_center_v2(1, "10.7.7.7", 41000), 0);
    img = read();
    EXPECT_STREQ(img->centers[1].ip, "10.7.7.7");
    EXPECT_STREQ(img->centers[1].dom, "");
    EXPECT_STREQ(dev_cli_get_center_info(1)->addr, "10.7.7.7");
    EXPECT_STREQ(dev_cli_get_center_info(1)->domain, "");

    // The first text becomes the file remark and the record's server_name; the second becomes the
    // record's dev_name.
    dev_cli_up_center_remark_v2(1, "renamed", "me-at-center");
    EXPECT_STREQ(read()->centers[1].remark, "renamed");
    EXPECT_STREQ(dev_cli_get_center_info(1)->server_name, "renamed");
    EXPECT_STREQ(dev_cli_get_center_info(1)->dev_name, "me-at-center");

    // The server's own name goes to the [server] remark and the record's server_remark.
    ASSERT_EQ(dev_srv_update_server_name(0, 0, "controller"), 0);
    EXPECT_STREQ(read()->remark, "controller");
    EXPECT_STREQ(rec_->server_remark, "controller");
}

// A center registered at an IPv6 address: saved as its ip, its IPv6
// addresses known to the record; a registration again keeps the ip6 list
// an operator added; update takes an IPv6 address as an address.
TEST_F(CenterFileTest, IPv6Centers)
{
    ASSERT_EQ(save("fd66::1", 39000), 1);
    EXPECT_STREQ(dev_cli_get_center_info(1)->addr, "fd66::1");
    uint8_t got[DEV_CENTER_IP6_MAX][16];
    // Right after the save, the record knows one IPv6 address: the center's ip.
    ASSERT_EQ(dev_cli_get_center_ip6(1, got, DEV_CENTER_IP6_MAX), 1);
    std::string text = read_file(file());
    size_t at = text.find("ip=fd66::1\n");
    ASSERT_NE(at, std::string::npos) << text;
    // Simulates an operator adding an ip6 line by hand; saving the same center again must keep it,
    // raising the known count to 2.
    text.insert(at + strlen("ip=fd66::1\n"), "ip6=fd66::11\n");
    write_file(file(), text);
    ASSERT_EQ(save("fd66::1", 39000, "again"), 1);
    EXPECT_NE(read_file(file()).find("ip=fd66::1\nip6=fd66::11\n"), std::string::npos) << read_file(file());
    EXPECT_EQ(dev_cli_get_center_ip6(1, got, DEV_CENTER_IP6_MAX), 2);

    // An IPv6 address passed to update is stored as ip, not as a domain.
    ASSERT_EQ(dev_cli_update_center_v2(1, "fd66::2", 39000), 0);
    auto img = read();
    EXPECT_STREQ(img->centers[1].ip, "fd66::2");
    EXPECT_STREQ(img->centers[1].dom, "");
    EXPECT_STREQ(dev_cli_get_center_info(1)->addr, "fd66::2");
}

// A slot that is deleted, reused, updated or edited in the file to another
// address starts afresh (its generation moves, so nothing of an exchange
// begun before is installed); a re-read that changes nothing, or only the
// resolved address of a center given by its domain, keeps it.
TEST_F(CenterFileTest, SlotsStartAfreshWhenTheirCenterChanges)
{
    int a = save("10.0.0.1", 40000);
    int d = save("10.0.0.2", 40000, "srv", "ctl.example");
    // Generations are per slot; a change of generation marks the slot as starting afresh.
    uint32_t ga = cli_center_gen(a), gd = cli_center_gen(d);
    dev_ini_cp_to_sys_v2(read().get());
    EXPECT_EQ(cli_center_gen(a), ga) << "an unchanged re-read";
    // Writing straight into the record mimics a fresh resolution of d's domain. Since d is given
    // by its domain, a re-copy keeps its generation.
    snprintf(rec_->centers.centers[d].addr, sizeof(rec_->centers.centers[d].addr), "10.0.0.9"); // resolved anew
    dev_ini_cp_to_sys_v2(read().get());
    EXPECT_EQ(cli_center_gen(d), gd) << "a domain's new address";

    std::string text = read_file(file());
    text.replace(text.find("ip=10.0.0.1"), 11, "ip=10.0.0.7");
    write_file(file(), text);
    dev_ini_cp_to_sys_v2(read().get());
    EXPECT_NE(cli_center_gen(a), ga) << "edited to another address";
    ga = cli_center_gen(a);
    ASSERT_EQ(dev_cli_update_center_v2(a, "10.0.0.8", 0), 0);
    EXPECT_NE(cli_center_gen(a), ga);
    // An update also resets the connection state to not tried.
    EXPECT_EQ(dev_cli_get_center_info(a)->conn_state, DEV_CENTER_NOT_TRIED);
    ga = cli_center_gen(a);
    ASSERT_EQ(dev_cli_del_center_v2(a), 0);
    EXPECT_NE(cli_center_gen(a), ga);
    ga = cli_center_gen(a);
    // The deleted slot is reused by the next save, and its generation moves again.
    EXPECT_EQ(save("10.0.0.5", 40000), a) << "the slot reused";
    EXPECT_NE(cli_center_gen(a), ga);
}

TEST_F(CenterFileTest, RefusedOperationsLeaveTheFile)
{
    ASSERT_EQ(save("10.0.0.1", 40000), 1);
    // Snapshot of the file; every refused operation must return -1 and leave it byte-identical.
    const std::string before = read_file(file());
    struct Case {
        const char *what;
        std::function<int()> op;
    } cases[] = {
        {"delete slot 0", [] { return dev_cli_del_center_v2(0); }},
        {"delete slot 64", [] { return dev_cli_del_center_v2(64); }},
        {"delete unused", [] { return dev_cli_del_center_v2(5); }},
        {"update slot 0", [] { return dev_cli_update_center_v2(0, "10.0.0.3", 1); }},
        {"update unused", [] { return dev_cli_update_center_v2(5, "10.0.0.3", 1); }},
        {"update port", [] { return dev_cli_update_center_v2(1, "10.0.0.3", 65536); }},
        {"update negative port", [] { return dev_cli_update_center_v2(1, "10.0.0.3", -5); }},
        {"update no text", [] { return dev_cli_update_center_v2(1, nullptr, 1); }},
        {"update long domain", [] { return dev_cli_update_center_v2(1, std::string(128, 'd').c_str(), 1); }},
        {"save port 0", [] { return dev_cli_save_center_v2("10.0.0.5", "", 0, "n", nullptr); }},
        {"save port 65536", [] { return dev_cli_save_center_v2("10.0.0.5", "", 65536, "n", nullptr); }},
        {"save no address", [] { return dev_cli_save_center_v2(nullptr, "", 1, "n", nullptr); }},
        {"name with key", [] { return dev_cli_save_center_v2("10.0.0.5", "", 1, "x\nstat=5", nullptr); }},
        {"name with section", [] { return dev_cli_save_center_v2("10.0.0.5", "", 1, "x\n[dev-3]", nullptr); }},
        {"domain with section", [] { return dev_cli_save_center_v2("10.0.0.5", "a\n[2]", 1, "n", nullptr); }},
        {"address with return", [] { return dev_cli_save_center_v2("10.0.0.5\r", "", 1, "n", nullptr); }},
        {"update with key", [] { return dev_cli_update_center_v2(1, "x\nport=1", 1); }},
        {"server name", [] { return dev_srv_update_server_name(0, 0, "x\n[dev-3]"); }},
        // Values that would read back otherwise.
        {"server name with a comment", [] { return dev_srv_update_server_name(0, 0, "ctl ;east"); }},
        {"server name cut to a blank",
         [] { return dev_srv_update_server_name(0, 0, (std::string(126, 's') + " x").c_str()); }},
        {"center name with a comment", [] { return dev_cli_save_center_v2("10.0.0.5", "", 1, "a ;b", nullptr); }},
        {"domain with a trailing blank", [] { return dev_cli_save_center_v2("10.0.0.5", "d ", 1, "n", nullptr); }},
        {"update with a comment", [] { return dev_cli_update_center_v2(1, "host ;x", 1); }},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.op(), -1) << c.what;
        EXPECT_EQ(read_file(file()), before) << c.what;
    }
    // No status is checked from the remark update; the file and the record's name must both stay
    // unchanged.
    dev_cli_up_center_remark_v2(1, "x\nstat=5", "me");
    EXPECT_EQ(read_file(file()), before);
    dev_cli_up_center_remark_v2(1, "x ;y", "me");
    EXPECT_EQ(read_file(file()), before);
    EXPECT_STREQ(dev_cli_get_center_info(1)->server_name, "srv");
}

TEST_F(CenterFileTest, FullTableAndUnreadableFile)
{
    // Slots 1 to 63 fill the table, so the next save has no slot and returns -1.
    for (int i = 1; i <= 63; ++i)
        ASSERT_EQ(save(("10.0.1." + std::to_string(i)).c_str(), 40000), i);
    EXPECT_EQ(save("10.0.2.1", 40000), -1);
    EXPECT_EQ(rec_->centers.count, 63u);

    write_file(file(), "[server]\ncmdListenPort=bad\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(save("10.0.2.1", 40000), -1);
    EXPECT_EQ(dev_cli_del_center_v2(1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("读取客户端配置文件错误，行数:2"), std::string::npos) << out;
    EXPECT_EQ(read_file(file()), "[server]\ncmdListenPort=bad\n");
}

TEST_F(CenterFileTest, StateLineSurvivesCenterOperations)
{
    // A hand-written file with state 2: a save and a delete each rewrite it, and the state line
    // must survive both.
    write_file(file(), "[server]\ncmdListenPort=39000\nregListenPort=39001\nregServerState=2\nremark=r\n");
    ASSERT_EQ(save("10.0.0.1", 40000), 1);
    ASSERT_EQ(dev_cli_del_center_v2(1), 0);
    EXPECT_NE(read_file(file()).find("regServerState=2\n"), std::string::npos);
    EXPECT_EQ(read()->reg_state, 2);
}

TEST_F(CenterFileTest, ModifyWritesOnlyWhenTheChangeAgrees)
{
    const std::string before = read_file(file());
    // A callback returning non-zero makes modify return -1 without writing.
    EXPECT_EQ(dev_ini_modify_v2([](st_dev_ini_cfg *, void *) { return 1; }, nullptr), -1);
    EXPECT_EQ(read_file(file()), before);
    int state = 3;
    ASSERT_EQ(dev_ini_modify_v2(
                  [](st_dev_ini_cfg *img, void *arg) {
                      // A callback returning 0 lets the changed image be written; a null callback
                      // is refused.
                      img->reg_state = *static_cast<int *>(arg);
                      return 0;
                  },
                  &state),
              0);
    EXPECT_EQ(read()->reg_state, 3);
    EXPECT_EQ(dev_ini_modify_v2(nullptr, nullptr), -1);
}

// A write that cannot complete (here: the file size limit stops it before
// the rename) reports failure and leaves the old file and the record.
TEST_F(CenterFileTest, InterruptedWriteKeepsTheOldFile)
{
    ASSERT_EQ(save("10.0.0.1", 40000, std::string(200, 'n').c_str()), 1);
    const std::string before = read_file(file());
    // SIGXFSZ is ignored so that exceeding the size limit makes the write fail instead of killing
    // the process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // The limit is the old size plus 16 bytes, too small for the file once a second 200-character
    // name is added.
    small.rlim_cur = before.size() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStdout();
    int rc = save("10.0.0.2", 40000, std::string(200, 'm').c_str());
    std::string out = testing::internal::GetCapturedStdout();
    // The limit and the signal are restored before the checks, so a failing assertion cannot leave
    // them in place.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("准备写入的时候出现错误"), std::string::npos);
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(dev_cli_get_center_info(2), nullptr);
    EXPECT_EQ(rec_->centers.count, 1u);
    // Only the server file may remain: no partly written temporary file is left in the directory.
    int files = 0;
    for (const auto &e : fs::directory_iterator(root_ + "/center")) {
        ++files;
        EXPECT_EQ(e.path().filename(), "om_server.ini");
    }
    EXPECT_EQ(files, 1);
}

// Read-change-write holds the lock once: concurrent saves never lose a
// center.
TEST_F(CenterFileTest, ConcurrentSavesLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([t] {
            for (int i = 1; i <= 15; ++i) {
                std::string addr = "10.0." + std::to_string(t) + "." + std::to_string(i);
                int idx = -1;
                EXPECT_EQ(dev_cli_save_center_v2(addr.c_str(), "", 40000, "n", &idx), 0);
            }
        });
    for (auto &th : threads)
        th.join();
    auto img = read();
    int used = 0;
    for (const auto &c : img->centers)
        used += c.used == DEV_INI_CENTER_USED;
    // Every save must show up; a lost update between read and write would leave fewer than 45.
    EXPECT_EQ(used, 45);
}

TEST_F(CenterFileTest, RecordAccessorsForOnlineAnswers)
{
    ASSERT_EQ(save("10.0.0.1", 40000), 1);
    // The version is cut to 63 characters. The slots 64 and -1 in the next calls are out of range,
    // and the test only requires that those calls return.
    dev_cli_update_svr_version(1, std::string(100, 'v').c_str());
    EXPECT_EQ(strlen(dev_cli_get_center_info(1)->server_version), 63u);
    dev_cli_update_svr_version(64, "x");
    dev_cli_update_svr_version(-1, "x");
    const st_filter_stat today = {{1, 2, 3, 4}, {10, 20, 30, 40}};
    const st_filter_stat yesterday = {{5, 5, 5, 5}, {1, 1, 1, 1}};
    // The first array feeds the permit counts and the second the totals. Today's permits are
    // 1+2+3+4 = 10 and its total is 10+20+30+40 = 100; yesterday's permits are 5×4 = 20 and its
    // total is 1×4 = 4.
    dev_cli_update_state(1, &today, &yesterday);
    const st_dev_center_info *c = dev_cli_get_center_info(1);
    EXPECT_EQ(c->today_times, 100u);
    EXPECT_EQ(c->today_permit_times, 10u);
    EXPECT_EQ(c->yesterday_times, 4u);
    EXPECT_EQ(c->yesterday_permit_times, 20u);
    // Counters survive a copy from a re-read file.
    dev_ini_cp_to_sys_v2(read().get());
    // A copy from the file does not reset the counters held in the record.
    EXPECT_EQ(dev_cli_get_center_info(1)->today_times, 100u);
}

TEST_F(CenterFileTest, DefaultFilesKeepExistingOnes)
{
    const std::string dev_list = root_ + "/device/om_devices.ini";
    const std::string rules = root_ + "/rule/om_rules.ini";
    write_file(file(), "[server]\nremark=kept\n[1]\nip=10.0.0.1\nport=1\n");
    write_file(dev_list, "[dev-1]\nid=1\n");
    write_file(rules, "[global]\naction=deny\n");
    // With all files present, the test read succeeds and create rewrites none of them.
    EXPECT_EQ(dev_ini_test_read_v2(), 0);
    ASSERT_EQ(dev_ini_create_v2(), 0);
    EXPECT_EQ(read_file(file()), "[server]\nremark=kept\n[1]\nip=10.0.0.1\nport=1\n");
    EXPECT_EQ(read_file(dev_list), "[dev-1]\nid=1\n");
    EXPECT_EQ(read_file(rules), "[global]\naction=deny\n");

    fs::remove(file());
    fs::remove(dev_list);
    // With the server file and device list removed, the test read fails. Create then writes the
    // server template and an empty device list, and leaves the rule file alone.
    EXPECT_EQ(dev_ini_test_read_v2(), -1);
    ASSERT_EQ(dev_ini_create_v2(), 0);
    EXPECT_EQ(read_file(file()), template_text());
    EXPECT_TRUE(fs::exists(dev_list));
    EXPECT_EQ(fs::file_size(dev_list), 0u);
    EXPECT_EQ(read_file(rules), "[global]\naction=deny\n");
    EXPECT_EQ(dev_ini_test_read_v2(), 0);

    // Only the rule file missing: only it is written, with its template.
    fs::remove(rules);
    // Only the rule file is missing, so only it is written, with the rule template; the server
    // file stays byte-identical.
    const std::string server_before = read_file(file());
    ASSERT_EQ(dev_ini_create_v2(), 0);
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    ASSERT_EQ(wr_new_default_rule_ini(mem), 0);
    fclose(mem);
    EXPECT_EQ(read_file(rules), std::string(buf, len));
    free(buf);
    EXPECT_EQ(read_file(file()), server_before);

    // A missing directory: the failure is reported.
    fs::remove(rules);
    // With the rule directory itself gone, create reports -1.
    fs::remove_all(root_ + "/rule");
    EXPECT_EQ(dev_ini_create_v2(), -1);
}

} // namespace

/*
 * Tests the rule INI reader, the rule writer, the list parsers and the default template, all
 * against one temporary installation made by a global gtest environment. Reading goes through
 * dev_srv_load_rules_from_db into an Image, which holds an st_rule_ini and a vector of sections
 * indexed by section id. A refused file gives -1 and a message that err_at rebuilds with the
 * failing line number. The list parsers for ports, device ids and IPv4/IPv6 addresses are checked
 * directly for counts, values and untouched outputs on error. Writer tests save an image, compare
 * the text, read it back, and check that refused or failed saves leave the old file in place.
 */
#include "dev_path.h"
#include "dev_rule_ini.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Filled by RootEnv::SetUp before any test runs. no_temp_files uses it to find the rule directory.
std::string g_root;

class RootEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr_rule_ini", &g_root, false));
    }
    void TearDown() override { vrtest::remove_install(g_root); }
};

// Registered during static initialization so the root exists before the first test. gtest takes
// ownership of the environment object.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

struct Image {
    // The vector owns the section storage and img.rules points into it. Copying an Image would
    // leave the copy's img.rules pointing at the original's vector, so images are only passed by
    // reference. Tests index sections up to 4999 by their id.
    std::vector<st_rule_sec> rules = std::vector<st_rule_sec>(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    Image() { img.rules = rules.data(); }
    const st_rule_sec &operator[](int id) const { return rules[id]; }
};

// Asked from the library for the current root, so the tests write exactly the file the reader
// opens.
std::string rules_path()
{
    return dev_srv_get_rules_db();
}

void put_file(const std::string &text)
{
    vrtest::write_file(rules_path(), text);
}

std::string get_file()
{
    return vrtest::read_file(rules_path());
}

struct Loaded {
    int rc;
    std::string msg;
};

Loaded load(Image &im)
{
    // Starts as "" so msg is empty when the reader writes no message, as on success.
    char msg[512] = "";
    int rc = dev_srv_load_rules_from_db(&im.img, msg, sizeof(msg));
    return {rc, msg};
}

std::string err_at(int line, const std::string &text)
{
    return "An error occurred at " + std::to_string(line) + " lines. \n " + text;
}

uint32_t ip(const char *text)
{
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return a << 24 | b << 16 | c << 8 | d;
}

// The exact text wr_new_default_rule_ini must produce, 1108 bytes. Apart from "[global] " and
// "action=permit " (each with a trailing blank), every line starts with ';', so it parses to no
// rules. It ends in a lone ';' with no newline.
const char k_template[] =
    "; 规则配置模板\n"
    "; 全局策略标识，允许：permit，禁止：deny，当没有任何规则匹配的时候的执行动作\n"
    "[global] \n"
    "action=permit \n"
    "; 规则ID，禁止重复，只能是1~1023之间的数字\n"
    ";[1]\n"
    "; 协议配置，支持tcp(6)、udp(17)、icmp(1)、all，支持填写协议号\n"
    ";Protocol=tcp\n"
    "; 端口号配置，支持配置多个端口，协议为icmp和all时不支持端口配置\n"
    "; 配置多个端口时使用英文状态下的逗号隔开\n"
    ";port=22,3389\n"
    "\n"
    "; 允许访问该服务的设备(白名单设备)，支持配置单ID、多ID、all，协议为all时不支持白名单设备\n"
    "; 配置多个ID时使用英文状态下的逗号隔开\n"
    ";whiteDev=all\n"
    "; 禁止访问该服务的设备(黑名单设备)，支持配置单ID、多ID、all，协议为all时不支持黑名单设备\n"
    ";blackDev=all\n"
    "\n"
    "; 允许访问该服务的IP地址范围，支持配置单IP、单网段、多IP、多网段\n"
    "; 配置多个IP和网段时使用英文状态下的逗号隔开\n"
    ";whiteIp=0.0.0.0/0\n"
    "; 禁止访问该服务的IP地址范围，支持配置单IP、单网段、多IP、多网段\n"
    ";blackIp=0.0.0.0/0\n"
    "\n"
    "\n"
    ";";

// Holds a NUL inside the remark. Taking sizeof minus 1 drops only the final terminator, so the
// inner NUL stays in the text.
const char k_nul_text[] = "[1]\nprotocol=tcp\nremark=a\0b\n";

const std::string k_proto_err =
    "The value of the 'Protocol=' keyword can only be numbers from 1 to 255, or 'tcp', 'udp', 'icmp', 'all'.";
const std::string k_first_err = "The first keyword in the rule body must be 'protocol'.";
const std::string k_len_err = "The length of the section in the ini file error.";

// ------------------------------------------------------------ reading

struct FileCase {
    const char *what;
    std::string text;
    int line; // 0: loads
    std::string err;
    std::function<void(const Image &)> check = {};
};

TEST(RuleIniRead, FileTable)
{
    const std::vector<FileCase> cases = {
        {"empty file", "", 0, "", [](const Image &im) {
             EXPECT_EQ(im.img.action, RULE_ACTION_PERMIT);
             EXPECT_EQ(im.img.rule_cnt, 0);
         }},
        {"template", k_template, 0, "", [](const Image &im) {
             EXPECT_EQ(im.img.action, RULE_ACTION_PERMIT);
             EXPECT_EQ(im.img.rule_cnt, 0);
         }},
        {"BOM before the first section", "\xEF\xBB\xBF[1]\nprotocol=tcp\nport=22\n", 0, "",
         [](const Image &im) {
             // Only the BOM comes before "[1]", so the section is still parsed as section 1 with
             // its protocol and one port.
             EXPECT_EQ(im[1].used, 1);
             EXPECT_EQ(im[1].id, 1u);
             EXPECT_EQ(im[1].protocol, RULE_PROTO_TCP);
             EXPECT_EQ(im[1].port_cnt, 1u);
             EXPECT_EQ(im.img.rule_cnt, 1);
         }},
        {"BOM then a duplicate of the first section", "\xEF\xBB\xBF[1]\nprotocol=tcp\n[1]\nprotocol=udp\n", 3,
         "This section number ('1') has already been used."},
        {"action Deny in any case", "[GLOBAL]\nAction=Deny\n", 0, "",
         [](const Image &im) { EXPECT_EQ(im.img.action, RULE_ACTION_DENY); }},
        {"CRLF lines, ':' separator, inline comments", "[global] ; g\r\naction : deny ; no\r\n[1]\r\nprotocol: udp\r\n", 0,
         "", [](const Image &im) {
             EXPECT_EQ(im.img.action, RULE_ACTION_DENY);
             EXPECT_EQ(im[1].protocol, RULE_PROTO_UDP);
         }},
        {"protocol 254 and ALL, numbers", "[1]\nprotocol=254\n[2]\nPROTOCOL=ALL\n[3]\nprotocol=icmp\n[4]\nprotocol=47\n", 0,
         "", [](const Image &im) {
             // A number is kept as the protocol value itself, so 254 and 47 are stored as given.
             // ALL is matched regardless of case.
             EXPECT_EQ(im[1].protocol, 254u);
             EXPECT_EQ(im[2].protocol, RULE_PROTO_ALL);
             EXPECT_EQ(im[3].protocol, RULE_PROTO_ICMP);
             EXPECT_EQ(im[4].protocol, 47u);
             EXPECT_EQ(im.img.rule_cnt, 4);
         }},
        {"protocol 255", "[1]\nprotocol=255\n", 2, k_proto_err},
        {"protocol 0", "[1]\nprotocol=0\n", 2, k_proto_err},
        {"protocol word", "[1]\nprotocol=gre\n", 2, k_proto_err},
        {"sections 1 and 4999 with leading blanks", "[ 1]\nprotocol=tcp\n[4999]\nprotocol=udp\n", 0, "",
         [](const Image &im) {
             EXPECT_EQ(im[1].used, 1);
             EXPECT_EQ(im[4999].used, 1);
             EXPECT_EQ(im[4999].id, 4999u);
         }},
        {"section 5000", "[1]\nprotocol=tcp\n\n[5000]\nprotocol=tcp\n", 4, "This part [5000] a number between 1 and 4999."},
        {"section 0", "[0]\n", 1, "This part [0] a number between 1 and 4999."},
        {"section name not a number", "[global]\naction=permit\n[rule7]\n", 3,
         "This part [rule7] a number between 1 and 4999."},
        {"duplicate section 7", "[7]\nprotocol=tcp\n[8]\nprotocol=tcp\n[7]\nprotocol=udp\n", 5,
         "This section number ('7') has already been used."},
        {"a bad header later wins over an earlier bad key", "[1]\nport=22\n[9999]\n", 3,
         "This part [9999] a number between 1 and 4999."},
        {"a duplicate header after a line the reader refuses", "[1]\nprotocol=tcp\njunk\n[2]\n[1]\n", 5,
         "This section number ('1') has already been used."},
        {"indented header is still a section", "; head\n  [7]\nprotocol=tcp\n", 0, "",
         [](const Image &im) { EXPECT_EQ(im[7].protocol, RULE_PROTO_TCP); }},
        {"indented duplicate header", "[7]\nprotocol=tcp\n[8]\n  [7]\nprotocol=udp\n", 4,
         "This section number ('7') has already been used."},
        {"key before any section", "; c\nprotocol=tcp\n", 2, k_len_err},
        {"section name of 12 characters points at its header", "[000000000001]\n; c\nprotocol=tcp\n", 1, k_len_err},
        {"unknown key in global", "[global]\nmode=strict\n", 2, "The 'mode' keyword is not recognized."},
        {"bad action", "[global]\naction=allow\n", 2,
         "The value (allow) following 'action=' is not recognized, It can only be 'permit' or 'deny'."},
        {"first key port", "[3]\nport=22\nprotocol=tcp\n", 2, k_first_err},
        {"used section without protocol", "[1]\nprotocol=tcp\n[2]\n; nothing\n[3]\nprotocol=udp\n", 3, k_first_err},
        {"empty last section", "[1]\nprotocol=tcp\n[2]", 3, k_first_err},
        {"port under icmp", "[1]\nprotocol=icmp\nport=22\n", 3,
         "When the protocol is not ‘tcp’ or ‘udp’, the port is invalid."},
        {"whiteDev under all", "[1]\nprotocol=all\nwhiteDev=5\n", 3,
         "When the protocol is not ‘tcp’ or ‘udp’, the whiteDev is invalid."},
        {"blackDev under 47", "[1]\nprotocol=47\nblackDev=5\n", 3,
         "When the protocol is not ‘tcp’ or ‘udp’, 'blackDev' is invalid."},
        // Lists are checked against the section's last protocol too, so
        // that the writer keeps what the reader took.
        {"whiteDev then protocol 47", "[1]\nprotocol=tcp\nwhiteDev=5\nprotocol=47\n", 4,
         "When the protocol is not ‘tcp’ or ‘udp’, the whiteDev is invalid."},
        {"blackDev then protocol all", "[1]\nprotocol=tcp\nblackDev=5\nprotocol=all\n", 4,
         "When the protocol is not ‘tcp’ or ‘udp’, 'blackDev' is invalid."},
        {"port then icmp", "[1]\nprotocol=udp\nport=53\nprotocol=icmp\n", 4,
         "When the protocol is not ‘tcp’ or ‘udp’, the port is invalid."},
        {"port kept from tcp to udp", "[1]\nprotocol=tcp\nport=22\nwhiteDev=5\nprotocol=udp\n", 0, "",
         [](const Image &im) {
             EXPECT_EQ(im[1].protocol, RULE_PROTO_UDP);
             EXPECT_EQ(im[1].port_cnt, 1u);
             EXPECT_EQ(im[1].white_dev_cnt, 1u);
         }},
        {"device lists under icmp", "[1]\nprotocol=icmp\nwhiteDev=5\nblackDev=g2\nwhiteIp=1.2.3.4\n", 0, "",
         [](const Image &im) {
             EXPECT_EQ(im[1].white_dev_cnt, 1u);
             // A group entry gN is stored as 10000 + N, so g2 becomes 10002. Device lists are
             // accepted under icmp, unlike ports.
             EXPECT_EQ(im[1].black_dev[0], 10002);
         }},
        {"bad list has no text", "[1]\nprotocol=tcp\nport=0\n", 3, ""},
        {"port range beyond 65535", "[1]\nprotocol=tcp\nport=70000-70001\n", 3, ""},
        {"group 0", "[1]\nprotocol=tcp\nwhiteDev=g0\n", 3, ""},
        {"group 129", "[1]\nprotocol=tcp\nblackDev=g129\n", 3, ""},
        {"reversed address range", "[1]\nprotocol=all\nwhiteIp=10.0.0.9-10.0.0.1\n", 3, ""},
        {"unknown key in a rule", "[1]\nprotocol=tcp\nweight=3\n", 3, ""},
        {"line without separator", "[1]\nprotocol=tcp\njunk\n", 3, ""},
        {"unclosed header", "[1]\nprotocol=tcp\n[2\n", 3, ""},
        {"remark with a control character", "[1]\nprotocol=tcp\nremark=a\tb\n", 3,
         "The remark contains a control character."},
        {"NUL byte", std::string(k_nul_text, sizeof(k_nul_text) - 1), 3, "The file contains a NUL character."},
        {"continuation lines extend lists and remarks",
         "[1]\nprotocol=tcp\nport=22,\n  80 ; http\n\t443-445\nwhiteIp=10.0.0.1\n  10.0.0.2/31\n"
         "remark=first\n  second ; c\n",
         0, "", [](const Image &im) {
             const st_rule_sec &r = im[1];
             ASSERT_EQ(r.port_cnt, 3u);
             EXPECT_EQ(r.port_start[1], 80);
             EXPECT_EQ(r.port_start[2], 443);
             EXPECT_EQ(r.port_end[2], 445);
             ASSERT_EQ(r.white_ip_cnt, 2u);
             EXPECT_EQ(r.white_ip_start[1], ip("10.0.0.2"));
             EXPECT_EQ(r.white_ip_end[1], ip("10.0.0.3"));
             EXPECT_EQ(im.img.white_ip_total, 2);
             EXPECT_STREQ(r.remark, "first second");
         }},
        {"a bad continuation fails at its own line", "[1]\nprotocol=tcp\nport=22\n  x\n", 4, ""},
        {"an indented header after a key is a continuation", "[1]\nprotocol=tcp\nremark=a\n  [2]\n", 0, "",
         [](const Image &im) {
             // An indented "[2]" after a key is appended to the remark, so section 2 is never
             // opened.
             EXPECT_STREQ(im[1].remark, "a [2]");
             EXPECT_EQ(im[2].used, 0);
         }},
        {"repeated keys replace lists and totals follow",
         "[1]\nprotocol=tcp\nwhiteDev=1,2,3\nwhiteDev=4\nwhiteIp=1.1.1.1,2.2.2.2\n[2]\nprotocol=udp\nwhiteDev=5,6\n", 0,
         "", [](const Image &im) {
             // The second whiteDev replaces the first list, so section 1 holds only device 4. The
             // total is 1 from section 1 plus 2 from section 2, giving 3.
             EXPECT_EQ(im[1].white_dev_cnt, 1u);
             EXPECT_EQ(im[1].white_dev[0], 4);
             EXPECT_EQ(im.img.white_dev_total, 3);
             EXPECT_EQ(im.img.white_ip_total, 2);
         }},
        {"remark keeps 63 bytes and whole characters", "[1]\nprotocol=tcp\nremark=" + std::string(70, 'r') + "\n[2]\n"
         "protocol=tcp\nremark=" + std::string(62, 'x') + "远程\n",
         0, "", [](const Image &im) {
             // The 70-byte remark is cut to 63 bytes. In the second remark, the first Chinese
             // character takes 3 bytes and would end past byte 63, so it is dropped whole and only
             // the 62 'x' remain.
             EXPECT_EQ(std::string(im[1].remark), std::string(63, 'r'));
             EXPECT_EQ(std::string(im[2].remark), std::string(62, 'x'));
         }},
    };
    // One image is reused for every case, so each load must start from a clean image, as
    // ReusedImageStartsClean checks.
    Image im;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_file(c.text);
        Loaded r = load(im);
        if (c.line == 0) {
            ASSERT_EQ(r.rc, 0) << r.msg;
            if (c.check)
                c.check(im);
        } else {
            EXPECT_EQ(r.rc, -1);
            // The message is compared in full, so both the line number and the reason text must
            // match.
            EXPECT_EQ(r.msg, err_at(c.line, c.err));
        }
    }
}

TEST(RuleIniRead, MissingFileAndShortMessageArea)
{
    Image im;
    unlink(rules_path().c_str());
    Loaded r = load(im);
    EXPECT_EQ(r.rc, -1);
    // Compared as a prefix, because the reader may add more text after the reason.
    EXPECT_EQ(r.msg.rfind(err_at(0, "Cannot open the rule file"), 0), 0u) << r.msg;

    // The text is cut to the area's size less 2.
    put_file("[5000]\n");
    char small[12];
    // Filled with 'Z' so the check fails unless the reader writes its own terminator into the
    // short area.
    memset(small, 'Z', sizeof(small));
    EXPECT_EQ(dev_srv_load_rules_from_db(&im.img, small, sizeof(small)), -1);
    // The area holds 12 bytes, so 12 - 2 = 10 characters of the message are kept, followed by a
    // terminator.
    EXPECT_EQ(std::string(small), "An error o");
}

TEST(RuleIniRead, ReusedImageStartsClean)
{
    Image im;
    put_file("[global]\naction=deny\n[3]\nprotocol=tcp\nport=22\nwhiteDev=1,2\nremark=old\n");
    ASSERT_EQ(load(im).rc, 0);
    put_file("[4]\nprotocol=udp\n");
    // Had section 3 been left marked as used from the first read, loading the second file would
    // have to report no duplicate anyway; this check also makes the second load's success a
    // precondition for the ones below.
    ASSERT_EQ(load(im).rc, 0) << "a section of the previous read must not count as a duplicate";
    // The second file has no global section, so action must fall back to permit rather than keep
    // deny from the first read.
    EXPECT_EQ(im.img.action, RULE_ACTION_PERMIT);
    EXPECT_EQ(im[3].used, 0);
    EXPECT_EQ(im[3].port_cnt, 0u);
    EXPECT_EQ(im[3].remark[0], '\0');
    EXPECT_EQ(im.img.white_dev_total, 0);
    EXPECT_EQ(im.img.rule_cnt, 1);
}

TEST(RuleIniRead, LinesBeyondTheLineBufferKeepTheirNumbers)
{
    // The reader keeps 256 KiB - 1 bytes of a line; the rest is a line of
    // its own, here a section header that must be checked like any other.
    Image im;
    std::string head = "[1]\nprotocol=tcp\nremark=";
    std::string pad(256 * 1024 - 1 - (head.size() - 17), 'a');
    put_file(head + pad + "[7]\nprotocol=udp\n");
    Loaded r = load(im);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(im[7].protocol, RULE_PROTO_UDP);
    // The overlong line still yields a remark cut to 63 bytes, and the split does not lose section
    // 7.
    EXPECT_EQ(std::string(im[1].remark), std::string(63, 'a'));

    put_file(head + pad + "[1]\n");
    // The split-off header keeps its line number, 4, in the duplicate-section error.
    EXPECT_EQ(load(im).msg, err_at(4, "This section number ('1') has already been used."));
}

// ------------------------------------------------------------ list parsers

TEST(RuleIniParse, Protocol)
{
    const struct {
        const char *text;
        int value;
    } cases[] = {{"tcp", 6}, {"UDP", 17}, {"Icmp", 1}, {"all", 256}, {"47", 47},
                 {"6abc", 6}, {"x", 0}, {"", 0}, {"99999999999999", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(rule_parse_pro(c.text), c.value) << c.text;
}

TEST(RuleIniParse, Ports)
{
    const struct {
        const char *text;
        std::vector<std::pair<int, int>> want; // empty with ok=false: error
        bool ok;
    } cases[] = {
        {"22,3389,8000-8080", {{22, 22}, {3389, 3389}, {8000, 8080}}, true},
        {"all", {{1, 65535}}, true},
        {"ALL,1-65535,65535", {{1, 65535}, {1, 65535}, {65535, 65535}}, true},
        {"22,,23,", {{22, 22}, {23, 23}}, true},
        {"0", {}, false},
        {"65536", {}, false},
        {"10-5", {}, false},
        {"70000-70001", {}, false},
        {"1-70000", {}, false},
        {"0-22", {}, false},
        {"22-", {}, false},
        {"-22", {}, false},
        {"22x", {}, false},
        {"22 ", {}, false},
        {"1-2-3", {}, false},
        {"", {}, true},
    };
    for (const auto &c : cases) {
        // Outputs are preset to 7 so the test can see that nothing was stored when parsing fails.
        uint16_t s[RULE_LIST_MAX] = {7}, e[RULE_LIST_MAX] = {7};
        // Empty entries, as in "22,,23,", are skipped, and "" gives 0 entries without error. Any
        // trailing character, even a blank, refuses the whole list.
        int n = rule_parse_port(c.text, s, e, RULE_LIST_MAX);
        if (!c.ok) {
            EXPECT_EQ(n, -1) << c.text;
            EXPECT_EQ(s[0], 7) << "nothing stored on error: " << c.text;
            continue;
        }
        ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.text;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(s[i], c.want[i].first) << c.text;
            EXPECT_EQ(e[i], c.want[i].second) << c.text;
        }
    }
}

TEST(RuleIniParse, Devices)
{
    const struct {
        const char *text;
        std::vector<int32_t> want;
        bool ok;
    } cases[] = {
        {"5,g5,all", {5, 10005, -1}, true},
        {"g1,g128,10128,1", {10001, 10128, 10128, 1}, true},
        {"0005", {5}, true},
        {"g0", {}, false},
        {"g129", {}, false},
        {"g", {}, false},
        {"g5x", {}, false},
        {"g+5", {}, false},
        {"G5", {}, false},
        {"0", {}, false},
        {"10129", {}, false},
        {"-1", {}, false},
        {"5a", {}, false},
        {"99999999999", {}, false},
    };
    for (const auto &c : cases) {
        int32_t ids[RULE_LIST_MAX] = {7};
        // The parser accepts plain numbers up to 10128 and gN with N from 1 to 128, mapping "all"
        // to -1. Upper-case "G", signs, zero and overflow are refused.
        int n = rule_parse_id(c.text, ids, RULE_LIST_MAX);
        if (!c.ok) {
            EXPECT_EQ(n, -1) << c.text;
            EXPECT_EQ(ids[0], 7) << c.text;
            continue;
        }
        ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.text;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(ids[i], c.want[i]) << c.text;
    }
}

// What an operator may put into a rule's device lists: ids 1..2999 as
// numbers, groups only as gN, "all" only as the word.
TEST(RuleIniParse, OperatorDeviceEntries)
{
    const struct {
        int32_t value;
        int kind;
    } values[] = {
        {1, RULE_ENTRY_DEVICE},   {2999, RULE_ENTRY_DEVICE}, {3000, RULE_ENTRY_BAD},  {0, RULE_ENTRY_BAD},
        {-1, RULE_ENTRY_ALL},     {-2, RULE_ENTRY_BAD},      {10000, RULE_ENTRY_BAD}, {10001, RULE_ENTRY_GROUP},
        {10128, RULE_ENTRY_GROUP}, {10129, RULE_ENTRY_BAD},
    };
    for (const auto &v : values)
        EXPECT_EQ(rule_dev_entry_kind(v.value), v.kind) << v.value;

    const struct {
        const char *text;
        const char *bad; // null: passes
    } lists[] = {
        {"1,2999,g5,g128,all,ALL", nullptr},
        {"1,3000", "3000"},
        {"10005", "10005"},
        {"0005,0", "0"},
        {"g999", nullptr}, // a format error: the parser refuses it
        {"x", nullptr},
        {"", nullptr},
        {",,7,,", nullptr},
        {"4,99999999999,3000", "3000"},
    };
    for (const auto &l : lists) {
        char bad[8] = "?";
        // The check returns -1 and copies the first bad entry into bad. Entries the parser
        // refuses, such as "g999", "x" or an overflowing number, are passed over here, so
        // "4,99999999999,3000" still reports 3000.
        int rc = rule_dev_list_check(l.text, bad, sizeof(bad));
        EXPECT_EQ(rc, l.bad ? -1 : 0) << l.text;
        if (l.bad) {
            EXPECT_STREQ(bad, l.bad) << l.text;
        }
    }
    // A null list passes. A bad list is still reported with -1 when no area for the entry is
    // given.
    EXPECT_EQ(rule_dev_list_check(nullptr, nullptr, 0), 0);
    EXPECT_EQ(rule_dev_list_check("5000", nullptr, 0), -1);
}

TEST(RuleIniParse, Addresses)
{
    struct Want {
        const char *start, *end;
        int form;
    };
    const std::string long_addr = std::string(5000, '1') + "/24";
    const struct {
        std::string text;
        std::vector<Want> want;
        bool ok;
    } cases[] = {
        {"10.1.2.3/24", {{"10.1.2.0", "10.1.2.255", 24}}, true},
        {"1.2.3.4", {{"1.2.3.4", "1.2.3.4", 32}}, true},
        {"0.0.0.0/0", {{"0.0.0.0", "255.255.255.255", 0}}, true},
        {"10.0.0.1-10.0.0.9,192.168.1.1/32",
         {{"10.0.0.1", "10.0.0.9", RULE_IP_FORM_RANGE}, {"192.168.1.1", "192.168.1.1", 32}},
         true},
        {"10.0.0.9-10.0.0.1", {}, false},
        {"abc/24", {}, false},
        {"1.2.3.4/33", {}, false},
        {"1.2.3.4/-1", {}, false},
        {"1.2.3.4/24x", {}, false},
        {"1.2.3.4/", {}, false},
        {"/24", {}, false},
        {"1.2.3", {}, false},
        {"1.2.3.256", {}, false},
        {" 1.2.3.4", {}, false},
        {long_addr, {}, false},
        {std::string(300, 'a') + "-1.2.3.4", {}, false},
    };
    for (const auto &c : cases) {
        uint32_t s[RULE_LIST_MAX] = {7}, e[RULE_LIST_MAX] = {7};
        uint8_t f[RULE_LIST_MAX] = {7};
        int n = rule_parse_ip_ranges(c.text.c_str(), s, e, f, RULE_LIST_MAX);
        std::string shown = c.text.substr(0, 40);
        if (!c.ok) {
            EXPECT_EQ(n, -1) << shown;
            EXPECT_EQ(s[0], 7u) << shown;
            continue;
        }
        ASSERT_EQ(n, static_cast<int>(c.want.size())) << shown;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(s[i], ip(c.want[i].start)) << shown;
            EXPECT_EQ(e[i], ip(c.want[i].end)) << shown;
            EXPECT_EQ(f[i], c.want[i].form) << shown;
        }
    }
}

// Declared here because the IPv6 round-trip test uses it before its definition.
void expect_same_rules(const Image &a, const Image &b);

TEST(RuleIniParse, AddressListsOfBothFamilies)
{
    auto a6 = [](const char *t) {
        std::array<uint8_t, 16> a{};
        inet_pton(AF_INET6, t, a.data());
        return a;
    };
    struct Want6 {
        const char *start, *end;
        int form;
    };
    const struct {
        std::string text;
        int v4;
        std::vector<Want6> v6;
    } cases[] = {
        {"fd00::/8", 0, {{"fd00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 8}}},
        {"fd66::2", 0, {{"fd66::2", "fd66::2", 128}}},
        {"fd66::1:2/112", 0, {{"fd66::1:0", "fd66::1:ffff", 112}}},
        {"::/0", 0, {{"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0}}},
        {"fd66::1-fd66::9,10.0.0.0/8,::ffff:10.1.2.3", 1,
         {{"fd66::1", "fd66::9", RULE_IP6_FORM_RANGE}, {"::ffff:10.1.2.3", "::ffff:10.1.2.3", 128}}},
        {"fd66::9-fd66::1", -1, {}},
        {"fd66::/129", -1, {}},
        {"fd66::1%eth0", -1, {}},
        {"fd66:::1", -1, {}},
        {"10.0.0.1-fd66::1", -1, {}},
        {"[fd66::1]", -1, {}},
    };
    for (const auto &c : cases) {
        uint32_t s[RULE_LIST_MAX], e[RULE_LIST_MAX];
        uint8_t f[RULE_LIST_MAX];
        st_rule_ip6_list v6{};
        // Preset so the test can see the IPv6 list left unchanged when parsing fails.
        v6.cnt = 77;
        // The return value counts only IPv4 entries. IPv6 ones go to v6, and an IPv4-mapped
        // address stays there as a /128, so the mixed case gives 1 IPv4 and 2 IPv6 entries. Scope
        // ids, brackets and ranges that mix the two families are refused.
        int n = rule_parse_ip_lists(c.text.c_str(), s, e, f, RULE_LIST_MAX, &v6);
        ASSERT_EQ(n, c.v4) << c.text;
        if (n < 0) {
            EXPECT_EQ(v6.cnt, 77u) << c.text << ": nothing stored";
            continue;
        }
        ASSERT_EQ(v6.cnt, c.v6.size()) << c.text;
        for (size_t i = 0; i < c.v6.size(); ++i) {
            EXPECT_EQ(memcmp(v6.start[i], a6(c.v6[i].start).data(), 16), 0) << c.text;
            EXPECT_EQ(memcmp(v6.end[i], a6(c.v6[i].end).data(), 16), 0) << c.text;
            EXPECT_EQ(v6.form[i], c.v6[i].form) << c.text;
        }
    }
    // IPv6 entries have a list of their own: more than it holds is refused,
    // never cut (a black entry left out would admit its addresses).
    std::string many;
    for (int i = 1; i <= RULE_LIST6_MAX + 1; ++i)
        many += "fd66::" + std::to_string(i) + ",";
    uint32_t s[RULE_LIST_MAX], e[RULE_LIST_MAX];
    uint8_t f[RULE_LIST_MAX];
    st_rule_ip6_list v6{};
    // One entry more than the IPv6 list holds makes the whole parse fail, unlike IPv4 lists, which
    // keep their first entries.
    EXPECT_EQ(rule_parse_ip_lists(many.c_str(), s, e, f, RULE_LIST_MAX, &v6), -1);
    Image img;
    put_file("[1]\nprotocol=tcp\nport=22\nblackIp=" + many + "\n");
    Loaded r = load(img);
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.msg.find("more than 32 IPv6 entries"), std::string::npos) << r.msg;
}

TEST(RuleIniWrite, IPv6EntriesRoundTripAndIPv4OnlyFilesStayAsTheyWere)
{
    const std::string v4_only = "[global]\naction=deny\n[1]\nProtocol=tcp\nport=22\nwhiteIp=10.0.0.0/8,1.2.3.4/32\n"
                                "blackIp=10.0.0.1-10.0.0.9\n";
    put_file(v4_only);
    Image a;
    ASSERT_EQ(load(a).rc, 0);
    ASSERT_EQ(dev_srv_save_rules_to_db(&a.img), 0);
    // A file with only IPv4 entries, already written with "Protocol=", comes back byte for byte.
    EXPECT_EQ(get_file(), v4_only);

    put_file("[global]\naction=deny\n[1]\nprotocol=tcp\nport=22\nwhiteIp=fd66::2,10.0.0.0/8,FD00::/8\n"
             "blackIp=fd66::1-fd66::9\n[2]\nprotocol=all\nblackIp=::/0\n");
    Image b, c;
    Loaded r = load(b);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(b[1].white_ip_cnt, 1u);
    EXPECT_EQ(b[1].white_ip6.cnt, 2u);
    // 1 IPv4 entry plus 2 IPv6 entries in whiteIp give a total of 3.
    EXPECT_EQ(b.img.white_ip_total, 3) << "IPv6 white entries arm the filter as IPv4 ones do";
    ASSERT_EQ(dev_srv_save_rules_to_db(&b.img), 0);
    EXPECT_EQ(get_file(), "[global]\naction=deny\n[1]\nProtocol=tcp\nport=22\nwhiteIp=10.0.0.0/8,fd66::2/128,fd00::/8\n"
                          "blackIp=fd66::1-fd66::9\n[2]\nProtocol=all\nblackIp=::/0\n");
    r = load(c);
    ASSERT_EQ(r.rc, 0) << r.msg;
    expect_same_rules(b, c);
}

TEST(RuleIniParse, ListsKeepTheirFirst128Entries)
{
    std::string ports, devs, ips;
    for (int i = 1; i <= 130; ++i) {
        ports += std::to_string(i) + ",";
        devs += std::to_string(i) + ",";
        ips += "10.0.0." + std::to_string(i) + ",";
    }
    uint16_t s[RULE_LIST_MAX], e[RULE_LIST_MAX];
    int32_t ids[RULE_LIST_MAX];
    uint32_t as[RULE_LIST_MAX], ae[RULE_LIST_MAX];
    uint8_t f[RULE_LIST_MAX];
    // Each list of 130 entries keeps its first 128. The last call shows that the limit passed in
    // is what counts: 2 of 3 ports are kept, and the rest are dropped without error.
    EXPECT_EQ(rule_parse_port(ports.c_str(), s, e, RULE_LIST_MAX), 128);
    EXPECT_EQ(s[127], 128);
    EXPECT_EQ(rule_parse_id(devs.c_str(), ids, RULE_LIST_MAX), 128);
    EXPECT_EQ(rule_parse_ip_ranges(ips.c_str(), as, ae, f, RULE_LIST_MAX), 128);
    EXPECT_EQ(rule_parse_port("1,2,3", s, e, 2), 2);
}

// ------------------------------------------------------------ writing

// Compares what the file carries (the reader's key count is bookkeeping).
void expect_same_rules(const Image &a, const Image &b)
{
    EXPECT_EQ(a.img.action, b.img.action);
    EXPECT_EQ(a.img.rule_cnt, b.img.rule_cnt);
    EXPECT_EQ(a.img.white_dev_total, b.img.white_dev_total);
    EXPECT_EQ(a.img.white_ip_total, b.img.white_ip_total);
    for (unsigned id = 0; id < SRV_MAX_RULES_SEC; ++id) {
        st_rule_sec x = a.rules[id], y = b.rules[id];
        // key_cnt is cleared on both copies so only what the file carries is compared.
        x.key_cnt = y.key_cnt = 0;
        EXPECT_EQ(memcmp(&x, &y, sizeof(x)), 0) << "rule " << id;
    }
}

TEST(RuleIniWrite, LongListsRoundTrip)
{
    std::string ports, white, black, ips;
    for (int i = 0; i < 128; ++i) {
        // Ports are 128 ranges, each 10000 + 10i to 10005 + 10i. whiteDev alternates device 2000 +
        // i with group g(i+1), and blackDev alternates plain numbers with groups.
        ports += (i ? "," : "") + std::to_string(10000 + i * 10) + "-" + std::to_string(10005 + i * 10);
        white += (i ? "," : "") + (i % 2 ? "g" + std::to_string(i + 1) : std::to_string(2000 + i));
        black += (i ? "," : "") + std::string(i % 2 ? "g" : "") + std::to_string(i + 1);
        ips += (i ? "," : "") + std::string("255.255.255.") + std::to_string(i) + "-255.255.255." +
               std::to_string(i + 100);
    }
    const std::string remark = "远程桌面" + std::string(40, 'x');
    std::string text = "[global]\naction=deny\n[4999]\nprotocol=tcp\nport=" + ports + ",all\nwhiteDev=" + white +
                       "\nblackDev=" + black + "\nwhiteIp=" + ips + "\nblackIp=10.1.2.3/24,1.2.3.4,0.0.0.0/0\nremark=" +
                       remark + "\n[1]\nprotocol=47\nwhiteIp=" + ips + "\n[2]\nprotocol=icmp\nwhiteDev=all\n";
    put_file(text);
    Image a, b;
    Loaded r = load(a);
    ASSERT_EQ(r.rc, 0) << r.msg;
    // The ",all" after the 128 ranges is the 129th entry and is dropped.
    ASSERT_EQ(a[4999].port_cnt, 128u) << "the 129th entry is beyond the list";
    EXPECT_EQ(a[4999].white_dev_cnt, 128u);
    EXPECT_EQ(a[4999].white_ip_cnt, 128u);
    // 128 white devices in section 4999 plus the single "all" in section 2 give 129. The two
    // 128-entry whiteIp lists give 256.
    EXPECT_EQ(a.img.white_dev_total, 129);
    EXPECT_EQ(a.img.white_ip_total, 256);

    ASSERT_EQ(dev_srv_save_rules_to_db(&a.img), 0);
    std::string saved = get_file();
    size_t longest = 0, pos = 0;
    while (pos < saved.size()) {
        size_t nl = saved.find('\n', pos);
        longest = std::max(longest, nl - pos);
        pos = nl + 1;
    }
    EXPECT_GT(longest, 3500u) << "the address lists are written on one line";
    EXPECT_EQ(saved.find(';'), std::string::npos) << "no comments survive a save";
    EXPECT_EQ(saved.find("\n\n"), std::string::npos) << "no blank lines";
    // Sections come out in id order after the global section, so [1] precedes [4999] although the
    // file listed it last.
    EXPECT_EQ(saved.rfind("[global]\naction=deny\n[1]\nProtocol=47\nwhiteIp=255.255.255.0-255.255.255.100,", 0), 0u);
    EXPECT_NE(saved.find("\n[2]\nProtocol=icmp\nwhiteDev=all\n"), std::string::npos);
    EXPECT_NE(saved.find("blackIp=10.1.2.0/24,1.2.3.4/32,0.0.0.0/0\n"), std::string::npos);
    EXPECT_NE(saved.find("whiteDev=2000,g2,2002,g4,"), std::string::npos);
    // In blackDev the group g2 is written as 10002, while whiteDev keeps the gN form. Both read
    // back as the same stored value.
    EXPECT_NE(saved.find("blackDev=1,10002,3,10004,"), std::string::npos);
    EXPECT_NE(saved.find("remark=" + remark + "\n"), std::string::npos);

    r = load(b);
    ASSERT_EQ(r.rc, 0) << r.msg;
    expect_same_rules(a, b);
    EXPECT_EQ(b[4999].white_dev[1], 10002) << "g2 stays a group";
    EXPECT_EQ(b[4999].black_dev[1], 10002) << "10002 in blackDev reads back as group 2";
}

TEST(RuleIniWrite, PortsWrittenAsAllAndRanges)
{
    Image a;
    put_file("[1]\nprotocol=udp\nport=1-65535,53,1-1,5-6,all\n[2]\nprotocol=icmp\n");
    ASSERT_EQ(load(a).rc, 0);
    ASSERT_EQ(dev_srv_save_rules_to_db(&a.img), 0);
    // 1-65535 is written as "all" and 1-1 as "1". A global section with action=permit is written
    // even though the source had none.
    EXPECT_EQ(get_file(), "[global]\naction=permit\n[1]\nProtocol=udp\nport=all,53,1,5-6,all\n[2]\nProtocol=icmp\n");
}

TEST(RuleIniWrite, ImagesTheReaderWouldRefuseAreNotWritten)
{
    const struct {
        const char *what;
        std::function<void(st_rule_sec &)> spoil;
    } cases[] = {
        {"used section without protocol", [](st_rule_sec &r) { r.protocol = 0; }},
        {"protocol 255", [](st_rule_sec &r) { r.protocol = 255; }},
        {"port 0", [](st_rule_sec &r) { r.port_start[0] = 0; }},
        {"reversed ports", [](st_rule_sec &r) { r.port_start[0] = 90, r.port_end[0] = 80; }},
        {"port list too long", [](st_rule_sec &r) { r.port_cnt = 129; }},
        {"device 10129", [](st_rule_sec &r) { r.white_dev[0] = 10129; }},
        {"device 20000 (would read back as g10000)", [](st_rule_sec &r) { r.white_dev[0] = 20000; }},
        {"device -2", [](st_rule_sec &r) { r.black_dev[0] = -2; }},
        {"device 0", [](st_rule_sec &r) { r.black_dev[0] = 0; }},
        {"prefix 33", [](st_rule_sec &r) { r.white_ip_form[0] = 33; }},
        {"reversed address range",
         [](st_rule_sec &r) {
             r.black_ip_form[0] = RULE_IP_FORM_RANGE;
             r.black_ip_start[0] = 9, r.black_ip_end[0] = 1;
         }},
        {"remark that injects a section", [](st_rule_sec &r) { strcpy(r.remark, "x\n[5]\nprotocol=tcp"); }},
        {"remark that injects a key", [](st_rule_sec &r) { strcpy(r.remark, "x\nport=1-65535"); }},
        {"remark with a carriage return", [](st_rule_sec &r) { strcpy(r.remark, "x\r"); }},
        {"remark with a tab", [](st_rule_sec &r) { strcpy(r.remark, "a\tb"); }},
        {"remark that reads back cut", [](st_rule_sec &r) { strcpy(r.remark, "a ;b"); }},
        {"remark without terminator", [](st_rule_sec &r) { memset(r.remark, 'a', sizeof(r.remark)); }},
    };
    const std::string good = "[1]\nprotocol=tcp\nport=80\nwhiteDev=3\nblackDev=4\nwhiteIp=1.2.3.4\n"
                             "blackIp=5.6.7.8\nremark=ok\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Image a;
        put_file(good);
        ASSERT_EQ(load(a).rc, 0);
        // Each change makes section 1 something the reader would refuse or read differently. For
        // example, "a ;b" would read back cut at the inline comment, and 20000 would read back as
        // g10000.
        c.spoil(a.rules[1]);
        EXPECT_EQ(dev_srv_save_rules_to_db(&a.img), -1);
        // A refused save must not touch the file.
        EXPECT_EQ(get_file(), good) << "the file is left as it was";
    }
}

bool no_temp_files()
{
    std::string dir = g_root + "/rule";
    DIR *d = opendir(dir.c_str());
    bool clean = true;
    // Only om_rules.ini may be in the rule directory, so any temporary file left by a save shows
    // up here.
    while (struct dirent *e = readdir(d))
        clean = clean && (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
                          strcmp(e->d_name, "om_rules.ini") == 0);
    closedir(d);
    return clean;
}

TEST(RuleIniWrite, FailedWriteLeavesTheOldFile)
{
    const std::string old = "[1]\nprotocol=tcp\nport=22\n";
    Image a;
    put_file(old);
    ASSERT_EQ(load(a).rc, 0);
    // A port that differs from the file's 22, so the final successful save can be told apart from
    // the old file.
    a.rules[1].port_start[0] = a.rules[1].port_end[0] = 2222;
    std::string big;
    for (int i = 0; i < 128; ++i)
        big += (i ? "," : "") + std::string("10.0.0.1-10.0.0.") + std::to_string(i + 2);
    // 128 address ranges make the saved text far longer than the 100-byte limit set below.
    ASSERT_EQ(rule_parse_ip_ranges(big.c_str(), a.rules[1].white_ip_start, a.rules[1].white_ip_end,
                                   a.rules[1].white_ip_form, RULE_LIST_MAX),
              128);
    a.rules[1].white_ip_cnt = 128;

    // A file size limit makes the write stop half way.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = dev_srv_save_rules_to_db(&a.img);
    // Restored straight after the call, so the checks below can read and write files again.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(get_file(), old);
    // The failed save must also remove its temporary file.
    EXPECT_TRUE(no_temp_files());

    // A directory that cannot take the temporary file (root ignores modes).
    if (geteuid() != 0) {
        std::string dir = g_root + "/rule";
        // Without write permission on the directory the temporary file cannot be created. Root
        // would bypass the mode, hence the geteuid check.
        ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        rc = dev_srv_save_rules_to_db(&a.img);
        chmod(dir.c_str(), 0755);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(get_file(), old);
    }

    // With the limits and the mode back, the same image saves, and it reads back with port 2222
    // and all 128 ranges.
    ASSERT_EQ(dev_srv_save_rules_to_db(&a.img), 0);
    Image b;
    ASSERT_EQ(load(b).rc, 0);
    EXPECT_EQ(b[1].port_start[0], 2222);
    EXPECT_EQ(b[1].white_ip_cnt, 128u);
    EXPECT_TRUE(no_temp_files());
}

TEST(RuleIniWrite, SaveKeepsTheFileMode)
{
    Image a;
    put_file("[1]\nprotocol=tcp\n");
    ASSERT_EQ(chmod(rules_path().c_str(), 0600), 0);
    ASSERT_EQ(load(a).rc, 0);
    ASSERT_EQ(dev_srv_save_rules_to_db(&a.img), 0);
    struct stat st;
    ASSERT_EQ(stat(rules_path().c_str(), &st), 0);
    // An existing file's 0600 mode survives the save.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    unlink(rules_path().c_str());
    ASSERT_EQ(dev_srv_save_rules_to_db(&a.img), 0);
    ASSERT_EQ(stat(rules_path().c_str(), &st), 0);
    // With no file beforehand, the saved file gets mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ------------------------------------------------------------ template

TEST(RuleIniTemplate, ByteForByteAndReadable)
{
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream collects the template in memory. buf and len are final only after fclose.
    FILE *fp = open_memstream(&buf, &len);
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(wr_new_default_rule_ini(fp), 0);
    fclose(fp);
    std::string text(buf, len);
    free(buf);
    EXPECT_EQ(text, std::string(k_template));
    EXPECT_EQ(text.size(), 1108u);
    EXPECT_NE(text.find("\n[global] \naction=permit \n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n;");

    Image im;
    char msg[256];
    // The template is parsed from memory, and it must give an empty permit policy.
    ASSERT_EQ(rule_ini_parse_text(text.data(), text.size(), &im.img, msg, sizeof(msg)), 0) << msg;
    EXPECT_EQ(im.img.rule_cnt, 0);
    EXPECT_EQ(im.img.action, RULE_ACTION_PERMIT);
}

} // namespace

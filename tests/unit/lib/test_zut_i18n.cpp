// Operator messages follow the locale: English where the locale asks for
// it, the system's own texts exactly under C, POSIX and zh_*. Covers the
// daemon's log, the texts of the files raz-init writes and the refusal
// texts the console shows.
#include "dev_log.h"
#include "dev_rule_ini.h"
#include "dev_server_ini.h"
#include "zut.h"
#include "zut_i18n.h"

#include "file_io.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The environment of one locale case: LANGUAGE (null: unset), LC_ALL.
struct locale_case {
    const char *name;
    const char *language;
    const char *lc_all;
    bool english;
};

// C and POSIX ignore LANGUAGE: scripts that run under C read the system's
// own texts whatever the operator's LANGUAGE says. A locale that is not
// installed (zh_CN here, on most build machines) counts as C.
const locale_case k_cases[] = {
    {"C with LANGUAGE=en", "en", "C", false},
    {"POSIX", nullptr, "POSIX", false},
    {"zh_CN", nullptr, "zh_CN.UTF-8", false},
    {"C.UTF-8 without LANGUAGE", nullptr, "C.UTF-8", false},
    {"LANGUAGE=en on C.UTF-8", "en", "C.UTF-8", true},
    {"LANGUAGE=en_GB:en on C.UTF-8", "en_GB:en", "C.UTF-8", true},
};

void use_locale(const locale_case &c)
{
    if (c.language)
        setenv("LANGUAGE", c.language, 1);
    else
        unsetenv("LANGUAGE");
    setenv("LC_ALL", c.lc_all, 1);
    EXPECT_EQ(zut_i18n_init_at(VR_TEST_LOCALE_DIR), c.english ? 1 : 0) << c.name;
}

void back_to_c()
{
    unsetenv("LANGUAGE");
    setenv("LC_ALL", "C", 1);
    zut_i18n_init_at(VR_TEST_LOCALE_DIR);
    zut_i18n_off();
}

bool has_cjk_or_fullwidth(const std::string &s)
{
    // U+3000..U+303F, U+4E00..U+9FFF and U+FF00..U+FFEF are three-byte
    // UTF-8 sequences led by 0xE3, 0xE4..0xE9 and 0xEF.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]), d = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xE3 && d == 0x80) || (c >= 0xE4 && c <= 0xE9) || (c == 0xEF && d >= 0xBC && d <= 0xBF))
            return true;
    }
    return false;
}

struct log_case {
    std::function<void()> log;
    const char *specified; // the stored message under C, after "[time][code]"
    const char *english;
};

const std::vector<log_case> &log_cases()
{
    static const std::vector<log_case> cases = {
        {[] { dev_log_err(LOG_CODE_ERROR, "服务器上没有这个终端的记录"); }, "服务器上没有这个终端的记录",
         "the server has no record of this device"},
        {[] { dev_log_err(LOG_CODE_ERROR, "加载设备列表错误，在第%d行", 14); }, "加载设备列表错误，在第14行",
         "the device list does not load: line 14"},
        {[] { dev_log_info(LOG_CODE_INFO, "accept new connect，local: %d, remote: %s:%d", 39000, "10.0.0.2", 40112); },
         "accept new connect，local: 39000, remote: 10.0.0.2:40112",
         "new connection, local port 39000, remote 10.0.0.2:40112"},
        {[] {
             dev_log_err(LOG_CODE_ERROR,
                         "An communication with the server (%s); please check the network settings (Task name: %s).",
                         "10.0.0.1", "lightOnline");
         },
         "An communication with the server (10.0.0.1); please check the network settings (Task name: lightOnline).",
         "Could not connect to the server (10.0.0.1): check the network settings (task name: lightOnline)."},
        {[] { dev_log_err(LOG_CODE_ERROR, "消息头校验错误..."); }, "消息头校验错误...",
         "message header checksum mismatch (is protocol_salt the same in keys.conf on both hosts?)"},
        // A filter line keeps its layout in every language.
        {[] { dev_log_info(LOG_CODE_FILTER, "%s", "[sshd][T][S][1->0]-[P][TL][3]-[6][10.0.0.2]:[1]->[10.0.0.1]:[22]"); },
         "[sshd][T][S][1->0]-[P][TL][3]-[6][10.0.0.2]:[1]->[10.0.0.1]:[22]",
         "[sshd][T][S][1->0]-[P][TL][3]-[6][10.0.0.2]:[1]->[10.0.0.1]:[22]"},
        // Not a message id: as it is.
        {[] { dev_log_info(LOG_CODE_INFO, "daemon started"); }, "daemon started", "daemon started"},
    };
    return cases;
}

class I18n : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_lc_all_ = getenv("LC_ALL") ? getenv("LC_ALL") : "";
        log_release_buffer();
        ASSERT_EQ(log_init_buffer(), 0);
        dev_log_set_mod_init(1);
    }
    void TearDown() override
    {
        back_to_c();
        dev_log_set_mod_init(0);
        log_release_buffer();
        if (saved_lc_all_.empty())
            unsetenv("LC_ALL");
        else
            setenv("LC_ALL", saved_lc_all_.c_str(), 1);
    }

    // Logs quietly and returns the stored message (after "[time][code]").
    static std::string logged(const std::function<void()> &log)
    {
        log_release_buffer();
        EXPECT_EQ(log_init_buffer(), 0);
        ::testing::internal::CaptureStdout();
        log();
        ::testing::internal::GetCapturedStdout();
        std::vector<uint8_t> buf(2 * sizeof(st_log_record));
        for (int ring : {LOG_RING_ERROR, LOG_RING_INFO, LOG_RING_FILTER}) {
            size_t len = 0;
            EXPECT_EQ(log_read_all(ring, buf.data(), buf.size(), &len), 0);
            if (len == 0)
                continue;
            st_log_record rec;
            EXPECT_EQ(log_record_parse(buf.data(), len, 0, &rec), 0);
            std::string text = rec.text;
            size_t at = text.find("][");
            at = at == std::string::npos ? std::string::npos : text.find(']', at + 2);
            return at == std::string::npos ? text : text.substr(at + 1);
        }
        return "<nothing logged>";
    }

    std::string saved_lc_all_;
};

TEST_F(I18n, LogMessagesFollowTheLocale)
{
    for (const locale_case &c : k_cases) {
        use_locale(c);
        for (const log_case &l : log_cases()) {
            std::string got = logged(l.log);
            EXPECT_EQ(got, c.english ? l.english : l.specified) << c.name;
            if (c.english) {
                EXPECT_FALSE(has_cjk_or_fullwidth(got)) << c.name << ": " << got;
            }
        }
    }
}

TEST_F(I18n, WireTextsStayWhileTheConsoleShowsThemTranslated)
{
    // The refusal a controller sends is its own text; the console, asked
    // for English, shows an exact message id in English and anything else
    // as it came.
    use_locale(k_cases[4]);
    EXPECT_STREQ(zut_tr("验证码错误"), "wrong registration code");
    EXPECT_STREQ(zut_tr("该设备已用另一个公钥注册，请先在控制器上删除该设备"),
                 "this device is registered with another public key: delete it on the controller first");
    const char *composite = "注册设备失败:加载配置文件失败: line is 5";
    EXPECT_EQ(zut_tr(composite), composite);
    EXPECT_EQ(zut_tr(nullptr), nullptr);
    EXPECT_STREQ(zut_tr(""), "");
    use_locale(k_cases[0]);
    const char *code = "验证码错误";
    EXPECT_EQ(zut_tr(code), code);
}

class I18nFiles : public I18n {
protected:
    void SetUp() override
    {
        I18n::SetUp();
        ASSERT_EQ(vrtest::make_install("vr-i18n", &root_), "");
    }
    void TearDown() override
    {
        vrtest::remove_install(root_);
        I18n::TearDown();
    }
    std::string root_;
};

// What raz-init writes: comments in the operator's language, values the
// same, and the files read back either way.
TEST_F(I18nFiles, TemplatesFollowTheLocaleAndStillRead)
{
    std::string c_rules, c_server;
    for (const locale_case &c : {k_cases[0], k_cases[4]}) {
        use_locale(c);
        std::filesystem::remove(dev_srv_get_rules_db());
        std::filesystem::remove(dev_srv_get_ini_db());
        std::filesystem::remove(dev_srv_get_device_config_db());
        ASSERT_EQ(dev_ini_create_v2(), 0) << c.name;
        std::string rules = vrtest::read_file(dev_srv_get_rules_db());
        std::string server = vrtest::read_file(dev_srv_get_ini_db());
        if (!c.english) {
            c_rules = rules;
            c_server = server;
            EXPECT_NE(rules.find("; 规则配置模板\n"), std::string::npos);
            EXPECT_EQ(server.rfind(";如下部分的配置只在服务端版本生效\n[server]\n;控制通道的监听端口\ncmdListenPort=39000\n", 0), 0u);
        } else {
            EXPECT_FALSE(has_cjk_or_fullwidth(rules)) << rules;
            EXPECT_FALSE(has_cjk_or_fullwidth(server)) << server;
            EXPECT_NE(rules.find("; Global action for connections no rule decides: permit or deny\n[global] \n"),
                      std::string::npos)
                << rules;
            EXPECT_NE(server.find(";TCP port of the registration channel\nregListenPort=39001\n"), std::string::npos)
                << server;
            // Only comments differ: the same number of lines, the same
            // values.
            EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), std::count(c_rules.begin(), c_rules.end(), '\n'));
            EXPECT_EQ(std::count(server.begin(), server.end(), '\n'), std::count(c_server.begin(), c_server.end(), '\n'));
        }
        auto image = std::make_unique<st_dev_ini_cfg>();
        ASSERT_EQ(dev_ini_read_v2(image.get()), 0) << c.name;
        EXPECT_EQ(image->cmd_port, 39000) << c.name;
        EXPECT_EQ(image->reg_port, 39001) << c.name;
        std::vector<st_rule_sec> secs(SRV_MAX_RULES_SEC);
        st_rule_ini rule_image{};
        rule_image.rules = secs.data();
        char msg[256] = "";
        EXPECT_EQ(dev_srv_load_rules_from_db(&rule_image, msg, sizeof(msg)), 0) << c.name << ": " << msg;
        EXPECT_EQ(rule_image.action, 0u) << c.name;
        EXPECT_EQ(rule_image.rule_cnt, 0) << c.name;
    }
}

// The rule reader's refusal reaches the operator (console, start line)
// in the operator's language.
TEST_F(I18nFiles, RuleFileErrorsFollowTheLocale)
{
    vrtest::write_file(dev_srv_get_rules_db(), "[global]\naction=permit\n[1]\nport=22\n");
    struct {
        const locale_case &lc;
        const char *want;
    } cases[] = {
        {k_cases[0], "An error occurred at 4 lines. \n The first keyword in the rule body must be 'protocol'."},
        {k_cases[4], "Error at line 4: \n The first key of a rule must be 'protocol'."},
    };
    for (const auto &c : cases) {
        use_locale(c.lc);
        std::vector<st_rule_sec> secs(SRV_MAX_RULES_SEC);
        st_rule_ini image{};
        image.rules = secs.data();
        char msg[256] = "";
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(dev_srv_load_rules_from_db(&image, msg, sizeof(msg)), -1);
        ::testing::internal::GetCapturedStdout();
        EXPECT_STREQ(msg, c.want) << c.lc.name;
    }
}

} // namespace

// The rule file om_rules.ini: reader, writer and the template of a new
// installation.
#include "dev_rule_ini.h"

#include "dev_ini_check.h"
#include "dev_ini_parse.h"
#include "dev_lock.h"
#include "dev_log.h"
#include "dev_path.h"
#include "zut.h"
#include "zut_file.h"
#include "zut_i18n.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads rule-file text into an st_rule_ini image, writes an image back as text the reader takes
// again, and writes the commented template of a new file. On the read path, load reads the file
// under RuleLock and calls parse_text, which hands the text to dev_ini_parse_text_pos. That parser
// calls rule_ini_check_section for each header and rule_ini_callback (then handle_key) for each
// key, and Ctx carries their state and the first refusal back into a Result that load logs and
// turns into the caller's message. On the write path, build walks the used records through
// build_rule and the list builders, and save_impl stores the text with zut_write_file_atomic under
// the same lock. The extern "C" entry points catch every exception so none leaves through C
// callers. k_max_rule_id is the highest rule number a section may carry, SRV_MAX_RULES_SEC - 1
// (4999).
constexpr int k_max_rule_id = static_cast<int>(SRV_MAX_RULES_SEC) - 1;
// A rule file of the largest image the writer can produce is about 57 MiB.
constexpr off_t k_max_file = 64 * 1024 * 1024;

// Reader texts reach the operator (console, start line): in the operator's
// language, these as they are under C.
const char k_err_first_key[] = N_("The first keyword in the rule body must be 'protocol'.");

// The commented template of a new rule file, line by line: comments are
// written in the operator's language ("; " and the text), the example
// lines as they are. The last line has no line end.
struct template_line {
    // When true, text is translated at run time and written after "; "; when false it is copied as
    // it stands.
    bool comment;
    const char *text;
};
// The texts are only marked with N_ here; template_text looks up each translation when the
// template is written.
const template_line k_template[] = {
    {true, N_("规则配置模板")},
    {true, N_("全局策略标识，允许：permit，禁止：deny，当没有任何规则匹配的时候的执行动作")},
    {false, "[global] "},
    {false, "action=permit "},
    {true, N_("规则ID，禁止重复，只能是1~1023之间的数字")},
    {false, ";[1]"},
    {true, N_("协议配置，支持tcp(6)、udp(17)、icmp(1)、all，支持填写协议号")},
    {false, ";Protocol=tcp"},
    {true, N_("端口号配置，支持配置多个端口，协议为icmp和all时不支持端口配置")},
    {true, N_("配置多个端口时使用英文状态下的逗号隔开")},
    {false, ";port=22,3389"},
    {false, ""},
    {true, N_("允许访问该服务的设备(白名单设备)，支持配置单ID、多ID、all，协议为all时不支持白名单设备")},
    {true, N_("配置多个ID时使用英文状态下的逗号隔开")},
    {false, ";whiteDev=all"},
    {true, N_("禁止访问该服务的设备(黑名单设备)，支持配置单ID、多ID、all，协议为all时不支持黑名单设备")},
    {false, ";blackDev=all"},
    {false, ""},
    {true, N_("允许访问该服务的IP地址范围，支持配置单IP、单网段、多IP、多网段")},
    {true, N_("配置多个IP和网段时使用英文状态下的逗号隔开")},
    {false, ";whiteIp=0.0.0.0/0"},
    {true, N_("禁止访问该服务的IP地址范围，支持配置单IP、单网段、多IP、多网段")},
    {false, ";blackIp=0.0.0.0/0"},
    {false, ""},
    {false, ""},
    {false, ";"},
};

// A "\n" goes before every line but the first, so the result has no final line end. The first line
// is a comment and so never empty, which keeps the out.empty() test equal to "first line".
std::string template_text()
{
    std::string out;
    for (const template_line &l : k_template) {
        if (!out.empty())
            out += "\n";
        if (l.comment)
            out += std::string("; ") + _(l.text);
        else
            out += l.text;
    }
    return out;
}

// The formatted text is cut to 511 characters by the fixed 512-byte buffer; the attribute lets the
// compiler check the arguments against fmt.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// A null area or a size of 0 or less writes nothing. Otherwise cap is msg_size - 1 (256 gives
// 255), or 1 when msg_size is 1.
void put_message(char *message, int msg_size, int line, const std::string &text)
{
    if (!message || msg_size <= 0)
        return;
    // At most msg_size - 2 characters, as callers size their areas for it.
    size_t cap = msg_size >= 2 ? static_cast<size_t>(msg_size) - 1 : 1;
    dev_msg_format(message, cap, _("An error occurred at %d lines. \n %s"), line, text.c_str());
}

// ---------------------------------------------------------------- parse

struct Ctx {
    // The image being filled; Ctx does not own it.
    st_rule_ini *image;
    // Filled by dev_ini_parse_text_pos before each callback: the current line, its section's
    // header line and whether the line continues the previous key.
    dev_ini_pos pos{};
    // parse_text walks this after parsing to find sections that never got a key.
    std::vector<std::pair<int, int>> rule_heads; // header line, rule id
    std::string head_err;          // a refused header (wins over any key)
    int failed_line = 0;           // line of the key the handler refused
    int failed_head = 0;           // header line of its section
    // Set when the refusal concerns the section name rather than the key, so the error points at
    // the header line.
    bool is_ini_err_in_sec = false;
    // Text of the refusal of the current key; cleared at the start of every callback, so a refusal
    // that sets no text leaves it empty.
    std::string rule_ini_err_buf;
    std::string acc; // value of the current key including its continuations
};

// Trailing blanks of any kind are dropped; the view still points into the same storage.
std::string_view rstrip(std::string_view s)
{
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Cut at a ';' after a blank, as the reader cuts an ordinary value.
std::string_view cut_comment(std::string_view s)
{
    bool was_space = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (was_space && s[i] == ';')
            return s.substr(0, i);
        was_space = isspace(static_cast<unsigned char>(s[i]));
    }
    return s;
}

// Every header as the reader reaches it: "global", or a rule number used
// once. A bad header anywhere in the file is the error reported.
int rule_ini_check_section(void *user, const char *name, int line)
{
    // Returns 1 to accept a header and 0 to refuse it. A refusal stores head_err, which parse_text
    // checks before anything else, so a bad header is reported even when a key error came earlier.
    // A numbered header marks its record used and records its line. A second header with the same
    // number is found through used, which depends on clear_image having reset the records. The
    // catch covers emplace_back and format growing strings.
    Ctx &ctx = *static_cast<Ctx *>(user);
    try {
        if (strcasecmp(name, "global") == 0)
            return 1;
        int n = 0;
        // Text that is not a number, 0, or anything above 4999 is refused.
        if (zut_safe_atoi(name, &n) != 0 || n < 1 || n > k_max_rule_id) {
            ctx.head_err = format(_("This part [%s] a number between 1 and %d."), name, k_max_rule_id);
            return 0;
        }
        st_rule_sec &r = ctx.image->rules[n];
        if (r.used) {
            ctx.head_err = format(_("This section number ('%s') has already been used."), name);
            return 0;
        }
        r.used = 1;
        r.id = static_cast<uint32_t>(n);
        ctx.rule_heads.emplace_back(line, n);
        return 1;
    } catch (...) {
        ctx.head_err = "Out of memory.";
        return 0;
    }
}

// Picks the separator when continuation lines are joined: a comma for these list keys, a space for
// any other key.
bool is_list_key(const char *name)
{
    return !strcasecmp(name, "port") || !strcasecmp(name, "whiteDev") || !strcasecmp(name, "blackDev") ||
           !strcasecmp(name, "whiteIp") || !strcasecmp(name, "blackIp");
}

// Device lists are taken only under tcp, udp or icmp; all and numeric protocols reject them.
bool dev_proto(uint32_t p)
{
    return p == RULE_PROTO_TCP || p == RULE_PROTO_UDP || p == RULE_PROTO_ICMP;
}

// An address list of both families into the section's lists; the list
// stays as it was when the text is refused. The IPv4 count, or -1.
int take_ip_lists(Ctx &ctx, const char *value, uint32_t *starts, uint32_t *ends, uint8_t *forms,
                  st_rule_ip6_list *v6)
{
    // Parsing into locals first means a refused value leaves the section's current lists as they
    // were.
    st_rule_ip6_list got;
    uint32_t s[RULE_LIST_MAX], e[RULE_LIST_MAX];
    uint8_t f[RULE_LIST_MAX];
    int cnt = rule_parse_ip_lists(value, s, e, f, RULE_LIST_MAX, &got);
    // An empty list, with no entries of either family, is refused like a format error. The message
    // is set only for a failed text holding ':'; other failures return with the error text still
    // empty.
    if (cnt < 0 || cnt + got.cnt == 0) {
        if (cnt < 0 && strchr(value, ':'))
            ctx.rule_ini_err_buf = format("An address list holds an entry that is not an address, or more than %d "
                                          "IPv6 entries.",
                                          RULE_LIST6_MAX);
        return -1;
    }
    // Only cnt IPv4 entries are copied; any slots past them keep older values, but every reader of
    // the lists goes by the count.
    memcpy(starts, s, sizeof(uint32_t) * static_cast<size_t>(cnt));
    memcpy(ends, e, sizeof(uint32_t) * static_cast<size_t>(cnt));
    memcpy(forms, f, static_cast<size_t>(cnt));
    *v6 = got;
    return cnt;
}

// Applies one key, with its accumulated value, to the image; false refuses the line. The section
// name must be 1 to 11 characters long. In [global] only action=permit or action=deny is taken. In
// a numbered section the record must already be marked used by rule_ini_check_section, and its
// first key must be protocol.
bool handle_key(Ctx &ctx, const char *section, const char *name, const char *value)
{
    st_rule_ini *image = ctx.image;
    size_t sl = strlen(section);
    if (sl == 0 || sl >= 12) {
        ctx.rule_ini_err_buf = _("The length of the section in the ini file error.");
        ctx.is_ini_err_in_sec = true;
        return false;
    }
    if (strcasecmp(section, "global") == 0) {
        if (strcasecmp(name, "action") != 0) {
            ctx.rule_ini_err_buf = format(_("The '%s' keyword is not recognized."), name);
            return false;
        }
        if (strcasecmp(value, "permit") == 0) {
            image->action = RULE_ACTION_PERMIT;
        } else if (strcasecmp(value, "deny") == 0) {
            image->action = RULE_ACTION_DENY;
        } else {
            ctx.rule_ini_err_buf = format(_(
                "The value (%s) following 'action=' is not recognized, It can only be 'permit' or 'deny'."), value);
            return false;
        }
        return true;
    }
    int n = 0;
    if (zut_safe_atoi(section, &n) != 0 || n < 1 || n > k_max_rule_id) {
        ctx.rule_ini_err_buf = format(_("This part (%s) must be composed of numbers 1~%d"), section, k_max_rule_id);
        ctx.is_ini_err_in_sec = true;
        return false;
    }
    st_rule_sec &r = image->rules[n];
    if (!r.used) {
        // A name the reader cut names another rule than its header.
        ctx.rule_ini_err_buf = format(_("This part (%s) must be composed of numbers 1~%d"), section, k_max_rule_id);
        ctx.is_ini_err_in_sec = true;
        return false;
    }
    if (r.key_cnt == 0) {
        if (strcasecmp(name, "protocol") != 0) {
            ctx.rule_ini_err_buf = _(k_err_first_key);
            return false;
        }
        // Counted once per section, when its first key (always protocol here) is taken.
        image->rule_cnt++;
    }
    // Saturate: a wrap to 0 would count the section again.
    if (r.key_cnt < UINT16_MAX)
        r.key_cnt++;

    if (!strcasecmp(name, "protocol")) {
        int p = rule_parse_pro(value);
        // rule_parse_pro yields 0 for unknown text, so words other than the four names are refused
        // here, as is 255.
        if (!((p >= 1 && p <= 254) || p == static_cast<int>(RULE_PROTO_ALL))) {
            ctx.rule_ini_err_buf = _("The value of the 'Protocol=' keyword can only be numbers from 1 to 255, or "
                                   "'tcp', 'udp', 'icmp', 'all'.");
            return false;
        }
        // Lists read under an earlier protocol of the section must still
        // hold under this one, or the writer would drop them.
        uint32_t np = static_cast<uint32_t>(p);
        // A section may repeat protocol; a new value that would make already-read ports or device
        // lists invalid is refused.
        if (r.port_cnt && np != RULE_PROTO_TCP && np != RULE_PROTO_UDP) {
            ctx.rule_ini_err_buf = _("When the protocol is not ‘tcp’ or ‘udp’, the port is invalid.");
            return false;
        }
        if (r.white_dev_cnt && !dev_proto(np)) {
            ctx.rule_ini_err_buf = _("When the protocol is not ‘tcp’ or ‘udp’, the whiteDev is invalid.");
            return false;
        }
        if (r.black_dev_cnt && !dev_proto(np)) {
            ctx.rule_ini_err_buf = _("When the protocol is not ‘tcp’ or ‘udp’, 'blackDev' is invalid.");
            return false;
        }
        r.protocol = np;
    } else if (!strcasecmp(name, "port")) {
        if (r.protocol != RULE_PROTO_TCP && r.protocol != RULE_PROTO_UDP) {
            ctx.rule_ini_err_buf = _("When the protocol is not ‘tcp’ or ‘udp’, the port is invalid.");
            return false;
        }
        int cnt = rule_parse_port(value, r.port_start, r.port_end, RULE_LIST_MAX);
        // rule_parse_port gives -1 on a format error and 0 for an empty list; both refuse the key
        // without setting a message.
        if (cnt <= 0)
            return false;
        r.port_cnt = static_cast<uint32_t>(cnt);
    } else if (!strcasecmp(name, "whiteDev")) {
        if (!dev_proto(r.protocol)) {
            ctx.rule_ini_err_buf = _("When the protocol is not ‘tcp’ or ‘udp’, the whiteDev is invalid.");
            return false;
        }
        int cnt = rule_parse_id(value, r.white_dev, RULE_LIST_MAX);
        if (cnt <= 0)
            return false;
        // A repeated key replaces the list, so the total follows.
        image->white_dev_total += cnt - static_cast<int32_t>(r.white_dev_cnt);
        r.white_dev_cnt = static_cast<uint32_t>(cnt);
    } else if (!strcasecmp(name, "blackDev")) {
        if (!dev_proto(r.protocol)) {
            ctx.rule_ini_err_buf = _("When the protocol is not ‘tcp’ or ‘udp’, 'blackDev' is invalid.");
            return false;
        }
        int cnt = rule_parse_id(value, r.black_dev, RULE_LIST_MAX);
        if (cnt <= 0)
            return false;
        r.black_dev_cnt = static_cast<uint32_t>(cnt);
    } else if (!strcasecmp(name, "whiteIp")) {
        // Counts both families before the change, so white_ip_total moves by the net difference
        // once the new lists are in.
        int32_t before = static_cast<int32_t>(r.white_ip_cnt + r.white_ip6.cnt);
        int cnt = take_ip_lists(ctx, value, r.white_ip_start, r.white_ip_end, r.white_ip_form, &r.white_ip6);
        if (cnt < 0)
            return false;
        r.white_ip_cnt = static_cast<uint32_t>(cnt);
        image->white_ip_total += static_cast<int32_t>(r.white_ip_cnt + r.white_ip6.cnt) - before;
    } else if (!strcasecmp(name, "blackIp")) {
        int cnt = take_ip_lists(ctx, value, r.black_ip_start, r.black_ip_end, r.black_ip_form, &r.black_ip6);
        if (cnt < 0)
            return false;
        // Black lists keep no image-wide total.
        r.black_ip_cnt = static_cast<uint32_t>(cnt);
    } else if (!strcasecmp(name, "remark")) {
        // The remark is refused if dev_ini_value_ok rejects it. At most RULE_REMARK_SIZE - 1 (63)
        // bytes are kept, so the record always ends with a NUL.
        size_t len = strlen(value);
        if (!dev_ini_value_ok(value)) {
            ctx.rule_ini_err_buf = _("The remark contains a control character.");
            return false;
        }
        size_t keep = len < RULE_REMARK_SIZE - 1 ? len : RULE_REMARK_SIZE - 1;
        // Do not keep half of a UTF-8 character.
        if (keep < len)
            for (size_t back = 0; back < 3 && keep > 0 &&
                                  (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80;
                 ++back)
                --keep;
        while (keep > 0 && isspace(static_cast<unsigned char>(value[keep - 1])))
            --keep;
        // Zeroing first clears what an earlier remark key left beyond the new text.
        memset(r.remark, 0, sizeof(r.remark));
        memcpy(r.remark, value, keep);
    } else {
        // Any other key is refused with an empty error text.
        return false;
    }
    return true;
}

// Entry point the parser calls for every key line and continuation line. It returns 1 to go on and
// 0 to stop, in which case the parser reports this line.
int rule_ini_callback(void *user, const char *section, const char *name, const char *value)
{
    Ctx &ctx = *static_cast<Ctx *>(user);
    ctx.rule_ini_err_buf.clear();
    ctx.is_ini_err_in_sec = false;
    bool ok = false;
    try {
        // A continuation line extends the value of its key: more list
        // entries, or more remark text.
        if (ctx.pos.cont) {
            // The reader leaves a comment on a continuation line in place.
            std::string_view v = rstrip(cut_comment(value));
            // When the first line had an empty value, no separator is put before the continuation
            // text.
            if (!ctx.acc.empty())
                ctx.acc += is_list_key(name) ? "," : " ";
            ctx.acc += v;
        } else {
            ctx.acc = value;
        }
        ok = handle_key(ctx, section, name, ctx.acc.c_str());
    } catch (...) {
        ctx.rule_ini_err_buf = _("Out of memory.");
    }
    if (!ok) {
        // Stored so parse_text can tell whether the line the parser reports was refused here, and
        // find that section's header.
        ctx.failed_line = ctx.pos.line;
        ctx.failed_head = ctx.pos.head_line;
    }
    return ok ? 1 : 0;
}

// Holds the rule lock for a scope, when asked to.
struct RuleLock : DevFileLock {
    // Hands the rule lock and unlock functions to DevFileLock together with the take flag; the
    // unlocked entry points pass false.
    explicit RuleLock(bool take) : DevFileLock(dev_sys_rule_ini_lock, dev_sys_rule_ini_unlock, take) {}
};

struct Result {
    int line = 0;
    // Only results with this set are logged by load; read failures and a bad header only reach the
    // caller's message.
    bool parse_phase = false; // failed on a key or line (logged)
    std::string text;
};

// Images come zero-filled from their allocator; clearing only the records a
// previous read filled keeps a reused image correct without rewriting all
// 20 MB on every read.
void clear_image(st_rule_ini *image)
{
    // The memset wipes the whole header, including the rules pointer, so the pointer is saved and
    // put back. Counts and totals become 0, and action is reset to permit, the value a file
    // without [global] gets. A record is cleared when either used or key_cnt shows it was touched.
    st_rule_sec *rules = image->rules;
    memset(image, 0, sizeof(*image));
    image->rules = rules;
    image->action = RULE_ACTION_PERMIT;
    for (unsigned i = 0; i < SRV_MAX_RULES_SEC; ++i)
        if (rules[i].used || rules[i].key_cnt)
            memset(&rules[i], 0, sizeof(rules[i]));
}

// 0 or -1 with res filled.
int parse_text(std::string_view text, st_rule_ini *image, Result &res)
{
    // The image is cleared first, so a failed parse leaves only what was taken before the error,
    // never data from an earlier read.
    clear_image(image);
    if (text.size() > static_cast<size_t>(k_max_file)) {
        res.text = "The rule file is too large.";
        return -1;
    }
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        size_t line = 1;
        for (size_t i = 0; i < nul; ++i)
            line += text[i] == '\n';
        res.line = static_cast<int>(line);
        res.text = "The file contains a NUL character.";
        return -1;
    }
    Ctx ctx;
    ctx.image = image;
    // rc is 0 on success, a line number above 0 for the first error, and below 0 when the parser
    // ran out of memory.
    int rc = dev_ini_parse_text_pos(text.data(), text.size(), rule_ini_callback, &ctx, &ctx.pos,
                                    rule_ini_check_section);
    if (!ctx.head_err.empty()) {
        // rc here is the line the parser stopped at, which is the refused header.
        res.line = rc;
        res.text = ctx.head_err;
        return -1;
    }
    res.parse_phase = true;
    if (rc < 0) {
        res.text = "Out of memory.";
        return -1;
    }
    if (rc > 0) {
        res.line = rc;
        // Only a line refused by rule_ini_callback has its reason in rule_ini_err_buf. When the
        // parser refused the line itself, the line number is reported with an empty text.
        if (ctx.failed_line == rc) {
            res.text = ctx.rule_ini_err_buf;
            // Point at the header of a section that is wrong, or at the
            // key when there is no header.
            if (ctx.is_ini_err_in_sec && ctx.failed_head)
                res.line = ctx.failed_head;
        }
        return -1;
    }
    // A section with no key at all has no protocol.
    for (const auto &[line, id] : ctx.rule_heads) {
        if (image->rules[id].key_cnt == 0) {
            res.line = line;
            res.text = _(k_err_first_key);
            return -1;
        }
    }
    return 0;
}

bool read_file(const char *path, std::string &out, std::string &err)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then refuses.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        err = format(_("Cannot open the rule file %s: %s"), path, strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        err = format(_("The rule file %s is not a regular file."), path);
        ok = false;
    } else if (ok && st.st_size > k_max_file) {
        err = "The rule file is too large.";
        ok = false;
    }
    if (ok) {
        out.clear();
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            // A read interrupted by a signal is retried; other errors end the read with errno in
            // the message.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                err = format(_("Cannot read the rule file %s: %s"), path, strerror(errno));
                ok = false;
                break;
            }
            if (n == 0)
                break;
            if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(k_max_file)) {
                err = "The rule file is too large.";
                ok = false;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

// The lock is held only while the file is read; parsing runs after it is released, on the copy in
// text.
int load(st_rule_ini *image, char *message, int msg_size, bool lock)
{
    if (!image || !image->rules) {
        put_message(message, msg_size, 0, "No rule buffer.");
        return -1;
    }
    Result res;
    std::string path;
    int rc = -1;
    try {
        path = dev_srv_get_rules_db();
        std::string text, err;
        bool got;
        {
            RuleLock guard(lock);
            got = read_file(path.c_str(), text, err);
        }
        if (!got) {
            // A file that cannot be read leaves a cleared image instead of the previous contents.
            clear_image(image);
            res.text = err;
        } else {
            rc = parse_text(text, image, res);
        }
    } catch (...) {
        res.line = 0;
        res.parse_phase = false;
        res.text = "Out of memory.";
    }
    if (rc == 0)
        return 0;
    if (res.parse_phase) {
        dev_log_err(LOG_CODE_ERROR, "Rule profile (%s) parse error at line: %d", path.c_str(), res.line);
        if (!res.text.empty())
            dev_log_err(LOG_CODE_ERROR, "error: %s", res.text.c_str());
    }
    put_message(message, msg_size, res.line, res.text);
    return -1;
}

// ---------------------------------------------------------------- writer

void append_ip(std::string &out, uint32_t a)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    out += buf;
}

bool build_ip6_entries(std::string &out, bool after_v4, const st_rule_ip6_list &l, std::string &err, unsigned id);

// Writes "key=" and then each IPv4 entry, a range as "a-b" and otherwise as "a/len", followed by
// the IPv6 entries on the same line. A reversed range or a prefix length above 32 fails with err
// set. The caller only calls it when the list holds entries of either family.
bool build_ip_list(std::string &out, const char *key, uint32_t cnt, const uint32_t *starts, const uint32_t *ends,
                   const uint8_t *forms, const st_rule_ip6_list &v6, std::string &err, unsigned id)
{
    out += key;
    out += '=';
    for (uint32_t i = 0; i < cnt; ++i) {
        if (i)
            out += ',';
        if (forms[i] == RULE_IP_FORM_RANGE) {
            if (starts[i] > ends[i]) {
                err = format(_("Rule %u: the address range %u is reversed."), id, i + 1);
                return false;
            }
            append_ip(out, starts[i]);
            out += '-';
            append_ip(out, ends[i]);
        } else {
            if (forms[i] > 32) {
                err = format(_("Rule %u: the address entry %u has prefix length %u."), id, i + 1, forms[i]);
                return false;
            }
            append_ip(out, starts[i]);
            out += format(_("/%d"), forms[i]);
        }
    }
    if (!build_ip6_entries(out, cnt > 0, v6, err, id))
        return false;
    out += '\n';
    return true;
}

// The IPv6 entries after the IPv4 ones of the same key line.
bool build_ip6_entries(std::string &out, bool after_v4, const st_rule_ip6_list &l, std::string &err, unsigned id)
{
    // More IPv6 entries than the reader accepts would make a file that does not read back, so such
    // a list is refused.
    if (l.cnt > RULE_LIST6_MAX) {
        err = format("Rule %u: an address list holds %u IPv6 entries.", id, l.cnt);
        return false;
    }
    for (uint32_t i = 0; i < l.cnt; ++i) {
        char text[128];
        if (rule_ip6_entry_text(&l, i, text, sizeof(text)) != 0) {
            err = format("Rule %u: the IPv6 address entry %u is not valid.", id, i + 1);
            return false;
        }
        // A comma goes before every IPv6 entry but the first of the whole line, so one follows the
        // last IPv4 entry when there are any.
        if (after_v4 || i)
            out += ',';
        out += text;
    }
    return true;
}

// Each value is checked with rule_dev_value_is_valid. -1 is written as "all". With groups set, a
// value above 10000 is written as a group, so 10005 gives "g5", and any other value is written as
// its decimal number.
bool build_dev_list(std::string &out, const char *key, uint32_t cnt, const int32_t *ids, bool groups,
                    std::string &err, unsigned id)
{
    out += key;
    out += '=';
    for (uint32_t i = 0; i < cnt; ++i) {
        if (!rule_dev_value_is_valid(ids[i])) {
            err = format(_("Rule %u: the device value %d is not valid."), id, ids[i]);
            return false;
        }
        if (i)
            out += ',';
        if (ids[i] == RULE_DEV_ALL)
            out += "all";
        else if (groups && ids[i] > RULE_DEV_GROUP_BASE)
            out += format(_("g%d"), ids[i] - RULE_DEV_GROUP_BASE);
        else
            out += format(_("%u"), static_cast<unsigned>(ids[i]));
    }
    out += '\n';
    return true;
}

bool build_rule(std::string &out, unsigned id, const st_rule_sec &r, std::string &err)
{
    // The same protocol range the reader accepts: 1..254 or RULE_PROTO_ALL.
    uint32_t p = r.protocol;
    if (!((p >= 1 && p <= 254) || p == RULE_PROTO_ALL)) {
        err = format(_("Rule %u: the protocol %u is not valid."), id, p);
        return false;
    }
    out += format(_("[%u]\n"), id);
    switch (p) {
    case RULE_PROTO_ALL: out += "Protocol=all\n"; break;
    case RULE_PROTO_TCP: out += "Protocol=tcp\n"; break;
    case RULE_PROTO_UDP: out += "Protocol=udp\n"; break;
    case RULE_PROTO_ICMP: out += "Protocol=icmp\n"; break;
    default: out += format(_("Protocol=%u\n"), p); break;
    }
    bool ports = p == RULE_PROTO_TCP || p == RULE_PROTO_UDP;
    bool devs = dev_proto(p);
    // A list the protocol does not allow counts as 0 here and is not written, so its stored length
    // is neither checked nor kept. IPv6 lengths are checked in build_ip6_entries.
    uint32_t counts[] = {ports ? r.port_cnt : 0, devs ? r.white_dev_cnt : 0, devs ? r.black_dev_cnt : 0,
                         r.white_ip_cnt, r.black_ip_cnt};
    for (uint32_t c : counts) {
        if (c > RULE_LIST_MAX) {
            err = format(_("Rule %u: a list holds %u entries."), id, c);
            return false;
        }
    }
    if (ports && r.port_cnt > 0) {
        out += "port=";
        for (uint32_t i = 0; i < r.port_cnt; ++i) {
            uint16_t a = r.port_start[i], b = r.port_end[i];
            // Port 0 or a range whose end is below its start is refused. A single port is written
            // as "22", the full range 1-65535 as "all", and any other range as "a-b".
            if (a == 0 || b < a) {
                err = format(_("Rule %u: the port range %u-%u is not valid."), id, a, b);
                return false;
            }
            if (i)
                out += ',';
            if (a == b)
                out += format(_("%hu"), a);
            else if (a == 1 && b == 65535)
                out += "all";
            else
                out += format(_("%hu-%hu"), a, b);
        }
        out += '\n';
    }
    if (devs && r.white_dev_cnt > 0 && !build_dev_list(out, "whiteDev", r.white_dev_cnt, r.white_dev, true, err, id))
        return false;
    // Groups in the black list are written as their stored number, which
    // reads back as the same group.
    if (devs && r.black_dev_cnt > 0 && !build_dev_list(out, "blackDev", r.black_dev_cnt, r.black_dev, false, err, id))
        return false;
    if (r.white_ip_cnt + r.white_ip6.cnt > 0 &&
        !build_ip_list(out, "whiteIp", r.white_ip_cnt, r.white_ip_start, r.white_ip_end, r.white_ip_form,
                       r.white_ip6, err, id))
        return false;
    if (r.black_ip_cnt + r.black_ip6.cnt > 0 &&
        !build_ip_list(out, "blackIp", r.black_ip_cnt, r.black_ip_start, r.black_ip_end, r.black_ip_form,
                       r.black_ip6, err, id))
        return false;
    // The remark must end with a NUL inside its 64 bytes, and must pass dev_ini_value_ok_n so that
    // it reads back as written.
    size_t rlen = strnlen(r.remark, sizeof(r.remark));
    if (rlen == sizeof(r.remark)) {
        err = format(_("Rule %u: the remark is not terminated."), id);
        return false;
    }
    if (rlen > 0) {
        if (!dev_ini_value_ok_n(r.remark, rlen)) {
            err = format(_("Rule %u: the remark holds a character that cannot be stored."), id);
            return false;
        }
        out += "remark=";
        out.append(r.remark, rlen);
        out += '\n';
    }
    return true;
}

bool build(const st_rule_ini *image, std::string &out, std::string &err)
{
    if (!image || !image->rules) {
        err = "No rule buffer.";
        return false;
    }
    // [global] comes first, then the used records in ascending id from 1 to 4999; slot 0 is never
    // written.
    out = "[global]\n";
    out += image->action == RULE_ACTION_DENY ? "action=deny\n" : "action=permit\n";
    for (unsigned id = 1; id < SRV_MAX_RULES_SEC; ++id) {
        const st_rule_sec &r = image->rules[id];
        if (r.used && !build_rule(out, id, r, err))
            return false;
    }
    return true;
}

// The text is built before the lock is taken, so a refused image leaves the file untouched and the
// lock is held only for the stat and the write.
int save_impl(const st_rule_ini *image, bool lock)
{
    std::string path = dev_srv_get_rules_db();
    std::string text, err;
    if (!build(image, text, err)) {
        dev_log_err(LOG_CODE_ERROR, "Rule file not written: %s", err.c_str());
        return -1;
    }
    int rc;
    {
        RuleLock guard(lock);
        // Keep the mode an administrator gave the file.
        struct stat st;
        // Only the permission bits of an existing file are kept; a file that does not exist yet
        // gets 0644.
        unsigned mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        rc = zut_write_file_atomic(path.c_str(), text.data(), text.size(), mode);
    }
    if (rc != 0) {
        dev_log_err(LOG_CODE_ERROR, "打开文件%s准备写入的时候出现错误.", path.c_str());
        return -1;
    }
    return 0;
}

// Turns any exception from building or writing into a logged failure and -1.
int save(const st_rule_ini *image, bool lock)
{
    try {
        return save_impl(image, lock);
    } catch (...) {
        dev_log_err(LOG_CODE_ERROR, "Rule file not written: out of memory");
        return -1;
    }
}

} // namespace

extern "C" {

// Like load without file, lock or log: text is taken as len bytes and the message is written only
// when the parse fails.
int rule_ini_parse_text(const char *text, size_t len, st_rule_ini *image, char *message, int msg_size)
{
    if (!text || !image || !image->rules) {
        put_message(message, msg_size, 0, "No rule buffer.");
        return -1;
    }
    Result res;
    int rc = -1;
    try {
        rc = parse_text(std::string_view(text, len), image, res);
    } catch (...) {
        res = Result();
        res.text = "Out of memory.";
    }
    if (rc != 0)
        put_message(message, msg_size, res.line, res.text);
    return rc;
}

int rule_ini_build_text(const st_rule_ini *image, char **text, size_t *len, char *message, int msg_size)
{
    // Null output pointers return -1 without writing a message.
    if (!text || !len)
        return -1;
    std::string out, err;
    bool ok = false;
    try {
        ok = build(image, out, err);
    } catch (...) {
        err = "Out of memory.";
    }
    // The copy includes the terminating NUL of out; on failure no memory is allocated and *text
    // and *len are not touched.
    char *p = ok ? static_cast<char *>(malloc(out.size() + 1)) : nullptr;
    if (ok && !p) {
        ok = false;
        err = "Out of memory.";
    }
    if (!ok) {
        if (message && msg_size > 0)
            snprintf(message, static_cast<size_t>(msg_size), "%s", err.c_str());
        return -1;
    }
    memcpy(p, out.c_str(), out.size() + 1);
    *text = p;
    *len = out.size();
    return 0;
}

int dev_srv_load_rules_from_db(st_rule_ini *image, char *message, int msg_size)
{
    return load(image, message, msg_size, true);
}

// The unlocked variants take no rule lock and rely on the caller holding it.
int dev_srv_load_rules_from_db_unlocked(st_rule_ini *image, char *message, int msg_size)
{
    return load(image, message, msg_size, false);
}

int dev_srv_save_rules_to_db(const st_rule_ini *image)
{
    return save(image, true);
}

int dev_srv_save_rules_to_db_unlocked(const st_rule_ini *image)
{
    return save(image, false);
}

// The template ends without a line end. 0 only when fwrite accepted every byte; the stream is
// neither flushed nor closed here.
int wr_new_default_rule_ini(FILE *fp)
{
    if (!fp)
        return -1;
    const std::string text = template_text();
    return fwrite(text.data(), 1, text.size(), fp) == text.size() ? 0 : -1;
}

} // extern "C"

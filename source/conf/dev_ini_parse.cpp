#include "dev_ini_parse.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::once_flag s_setup;

void setup()
{
    std::call_once(s_setup, [] {
        ini_stop_on_first_error = true;
        ini_allow_multiline = true;
        ini_allow_bom = true;
        ini_allow_inline_comments = true;
        ini_use_stack = false;
        ini_allow_realloc = true;
        ini_initial_alloc = 256;
        ini_max_line = DEV_INI_MAX_LINE;
    });
}

// libinih reads a line in pieces (its buffer grows) and gives up on a line
// at DEV_INI_MAX_LINE - 1 bytes, reading the rest as a line of its own.
constexpr size_t k_line_max = DEV_INI_MAX_LINE - 1;

// Hands libinih the input piece by piece and classifies each line the way
// libinih will, so a handler knows its line, its section header and
// whether it continues a value.
struct Stream {
    const char *text = nullptr; // text input
    size_t len = 0;
    size_t off = 0;
    FILE *file = nullptr;       // or file input
    dev_ini_pos *pos = nullptr;
    std::string cur;            // the line being delivered
    bool line_open = false;     // more pieces of cur may follow
    bool after_name = false;    // a key line was read since the last header
    int nul_line = 0;           // line holding a NUL byte
    bool oom = false;
    dev_ini_section_fn on_section = nullptr;
    void *user = nullptr;
    int head_err = 0;           // line of a header on_section refused

    int next_byte()
    {
        if (file)
            return getc_unlocked(file);
        return off < len ? static_cast<unsigned char>(text[off++]) : EOF;
    }
    void unget(int c)
    {
        if (file)
            ungetc(c, file);
        else
            --off;
    }
};

bool space(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Same walk as libinih's: stops at a char of chars or at a ';' after a blank.
size_t find_chars_or_comment(const std::string &s, size_t from, const char *chars)
{
    bool was_space = false;
    size_t i = from;
    while (i < s.size() && !(chars && strchr(chars, s[i])) && !(was_space && s[i] == ';')) {
        was_space = space(s[i]);
        ++i;
    }
    return i;
}

// Called once a line is complete, before libinih handles it.
void classify(Stream &st)
{
    dev_ini_pos &p = *st.pos;
    const std::string &l = st.cur;
    size_t b = 0;
    if (p.line == 1 && l.size() >= 3 && static_cast<unsigned char>(l[0]) == 0xEF &&
        static_cast<unsigned char>(l[1]) == 0xBB && static_cast<unsigned char>(l[2]) == 0xBF)
        b = 3;
    size_t e = l.size();
    while (e > b && space(l[e - 1]))
        --e;
    size_t s = b;
    while (s < e && space(l[s]))
        ++s;
    p.cont = 0;
    if (s == e || l[s] == ';' || l[s] == '#')
        return;
    std::string body = l.substr(s, e - s);
    if (st.after_name && s > 0) {
        p.cont = 1;
        return;
    }
    if (body[0] == '[') {
        size_t close = find_chars_or_comment(body, 1, "]");
        if (close < body.size() && body[close] == ']') {
            ++p.section_no;
            p.head_line = p.line;
            st.after_name = false;
            if (st.on_section && !st.on_section(st.user, body.substr(1, close - 1).c_str(), p.line))
                st.head_err = p.line;
        }
        return;
    }
    size_t sep = find_chars_or_comment(body, 0, "=:");
    if (sep < body.size() && body[sep] != ';') {
        size_t n = sep;
        while (n > 0 && space(body[n - 1]))
            --n;
        st.after_name = n > 0;
    }
}

char *read_piece(Stream &st, char *str, int num)
{
    if (num < 2 || st.nul_line || st.oom || st.head_err)
        return nullptr;
    if (!st.line_open) {
        st.cur.clear();
        ++st.pos->line;
    }
    size_t room = static_cast<size_t>(num) - 1;
    if (room > k_line_max - st.cur.size())
        room = k_line_max - st.cur.size();
    size_t n = 0;
    bool ended = false;
    while (n < room) {
        int c = st.next_byte();
        if (c == EOF) {
            ended = true;
            break;
        }
        if (c == 0) {
            st.nul_line = st.pos->line;
            return nullptr;
        }
        str[n++] = static_cast<char>(c);
        if (c == '\n') {
            ended = true;
            break;
        }
    }
    if (n == 0 && !st.line_open) {
        --st.pos->line;
        return nullptr;
    }
    if (!ended) {
        // The line may go on; look ahead so the end of the input ends it.
        int c = st.next_byte();
        if (c == EOF)
            ended = true;
        else
            st.unget(c);
    }
    str[n] = '\0';
    st.cur.append(str, n);
    st.line_open = !ended && st.cur.size() < k_line_max;
    if (!st.line_open)
        classify(st);
    return str;
}

// No exception may cross libinih.
char *stream_reader(char *str, int num, void *stream)
{
    Stream &st = *static_cast<Stream *>(stream);
    try {
        return read_piece(st, str, num);
    } catch (...) {
        st.oom = true;
        return nullptr;
    }
}

int run(Stream &st, ini_handler handler, void *user, dev_ini_pos *pos)
{
    setup();
    dev_ini_pos local{};
    st.pos = pos ? pos : &local;
    *st.pos = dev_ini_pos{};
    st.user = user;
    int rc = ini_parse_stream(stream_reader, &st, handler, user);
    if (st.on_section && rc != 0 && !st.head_err && !st.nul_line) {
        // The rest is walked for its headers only.
        char piece[4096];
        while (stream_reader(piece, sizeof(piece), &st))
            ;
    }
    if (st.oom)
        return -2;
    if (st.head_err)
        return st.head_err;
    if (st.nul_line && (rc == 0 || rc > st.nul_line))
        rc = st.nul_line;
    return rc;
}

} // namespace

extern "C" int dev_ini_parse_pos(const char *path, ini_handler handler, void *user, dev_ini_pos *pos)
{
    if (!path)
        return -1;
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    Stream st;
    st.file = f;
    int rc = run(st, handler, user, pos);
    fclose(f);
    return rc;
}

extern "C" int dev_ini_parse_text_pos(const char *text, size_t len, ini_handler handler, void *user,
                                      dev_ini_pos *pos, dev_ini_section_fn on_section)
{
    if (!text && len)
        return -1;
    Stream st;
    st.text = text;
    st.len = len;
    st.on_section = on_section;
    return run(st, handler, user, pos);
}

extern "C" int dev_ini_parse(const char *path, ini_handler handler, void *user)
{
    return dev_ini_parse_pos(path, handler, user, nullptr);
}

extern "C" int dev_ini_parse_string(const char *text, ini_handler handler, void *user)
{
    return dev_ini_parse_text_pos(text, text ? strlen(text) : 0, handler, user, nullptr, nullptr);
}

#include "zut_i18n.h"

#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

namespace {

std::atomic<bool> s_on{false};

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Installed programs find <prefix>/share/locale beside <prefix>/bin or
// sbin, wherever the prefix is; the build tree keeps its catalogues in
// <build>/locale next to the programs.
std::string locale_dir()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return {};
    std::string dir(exe, static_cast<size_t>(n));
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        return {};
    dir.resize(slash);
    for (const char *rel : {"/../share/locale", "/locale"})
        if (is_dir(dir + rel))
            return dir + rel;
    return {};
}

} // namespace

extern "C" {

int zut_i18n_init_at(const char *dir)
{
    s_on.store(false);
    if (!dir || !*dir || !setlocale(LC_MESSAGES, ""))
        return 0;
    if (!bindtextdomain(ZUT_TEXT_DOMAIN, dir) || !bind_textdomain_codeset(ZUT_TEXT_DOMAIN, "UTF-8"))
        return 0;
    // A catalogue found for the asked language answers the empty id with
    // its header; without one (C, POSIX, a language without catalogue)
    // the answer is the empty id itself.
    static const char k_header_id[] = "";
    const char *header = dgettext(ZUT_TEXT_DOMAIN, k_header_id);
    s_on.store(header && *header);
    return s_on.load() ? 1 : 0;
}

int zut_i18n_init(void)
{
    std::string dir = locale_dir();
    return zut_i18n_init_at(dir.c_str());
}

void zut_i18n_off(void)
{
    s_on.store(false);
}

const char *zut_tr(const char *msgid)
{
    if (!msgid || !*msgid || !s_on.load(std::memory_order_relaxed))
        return msgid;
    return dgettext(ZUT_TEXT_DOMAIN, msgid);
}

} // extern "C"

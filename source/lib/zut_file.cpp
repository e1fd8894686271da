/*
 * Implements the helpers declared in zut_file.h: a read loop that retries interrupted reads, a
 * heap copy of a counted text, and a whole-file replace that writes a temporary sibling, flushes
 * it, renames it over the target and then flushes the directory.
 */
#include "zut_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" size_t zut_read_upto(int fd, void *buf, size_t len)
{
    auto *p = static_cast<char *>(buf);
    size_t got = 0;
    // A zero read (end of file) or any error other than EINTR ends the loop, and both cases return
    // the bytes gathered so far.
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

extern "C" char *zut_dup_text(const char *text, size_t len, size_t *len_out)
{
    // A null text is accepted only with len 0, and it yields an empty string.
    if (!text && len)
        return nullptr;
    char *out = static_cast<char *>(malloc(len + 1));
    if (!out)
        return nullptr;
    if (len)
        memcpy(out, text, len);
    out[len] = '\0';
    if (len_out)
        *len_out = len;
    return out;
}

extern "C" int zut_write_file_atomic(const char *path, const void *data, size_t len, unsigned int mode)
{
    if (!path || (!data && len))
        return -1;
    std::string tmp = std::string(path) + ".XXXXXX";
    // The temporary sits beside path, so the rename stays within one file system; mkostemp
    // replaces the six X characters with a unique suffix.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok = fchmod(fd, mode) == 0;
    const char *p = static_cast<const char *>(data);
    size_t left = len;
    while (ok && left) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // close runs even after a failed write so the descriptor is released, and its own result still
    // counts toward ok.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        // errno is saved around unlink so the caller sees the cause of the failure rather than the
        // cleanup's.
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    // Make the rename itself durable.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // For example, "a/b.conf" gives "a", "b.conf" gives "." and "/b.conf" gives "/".
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // A failed directory sync is ignored, because the new file is already in place.
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

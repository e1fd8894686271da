/*
 * Keeps the server restart image in one fixed-size file. Reads check the size and magic; writes
 * stamp the magic and time and go through zut_write_file_atomic. Every file access holds
 * restart_guard, which takes the process mutex and then the cross-process lock.
 * server_restart_update reads the file, lets the caller's edit function change the image and
 * writes it back under one guard, so no other writer can come between. An absent or invalid file
 * is replaced by a zeroed image.
 */
#include "server_restart.h"

#include "dev_lock.h"
#include "dev_path.h"
#include "zut.h"
#include "zut_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Threads of this process; the named lock covers the other processes.
std::mutex s_restart_mutex;

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using image_ptr = std::unique_ptr<st_srv_restart_image, free_deleter>;

image_ptr alloc_image()
{
    return image_ptr(static_cast<st_srv_restart_image *>(calloc(1, sizeof(st_srv_restart_image))));
}

// Holds the process mutex, then the cross-process lock, for one cycle.
class restart_guard {
public:
    // Members are built in order, so the mutex is taken before the file lock and released after
    // it.
    restart_guard() : g_(s_restart_mutex), file_(dev_sys_restart_db_lock, dev_sys_restart_db_unlock) {}

private:
    std::lock_guard<std::mutex> g_;
    DevFileLock file_;
};

enum class read_result { ok, absent, invalid, error };

// Reads the whole file into out. absent: no file; invalid: another size or
// magic; error: the file is there but could not be read.
read_result read_file(st_srv_restart_image *out)
{
    // Only a missing file counts as absent; any other open failure is an error.
    int fd = open(dev_srv_get_restart_name(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? read_result::absent : read_result::error;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return read_result::error;
    }
    // Anything other than a regular file of exactly SRV_RESTART_SIZE bytes counts as invalid, not
    // as an error.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != SRV_RESTART_SIZE) {
        close(fd);
        return read_result::invalid;
    }
    auto *p = reinterpret_cast<uint8_t *>(out);
    size_t got = zut_read_upto(fd, p, SRV_RESTART_SIZE);
    close(fd);
    if (got != SRV_RESTART_SIZE)
        return read_result::error;
    if (server_restart_parse(p, got, out) != 0)
        return read_result::invalid;
    return read_result::ok;
}

int write_file(st_srv_restart_image *image)
{
    image->magic = SRV_RESTART_MAGIC;
    image->write_tm = zut_get_cur_timestamp();
    return zut_write_file_atomic(dev_srv_get_restart_name(), image, sizeof(*image), SRV_RESTART_FILE_MODE);
}

} // namespace

extern "C" {

void server_restart_init_image(st_srv_restart_image *image)
{
    if (!image)
        return;
    memset(image, 0, sizeof(*image));
    image->magic = SRV_RESTART_MAGIC;
}

int server_restart_parse(const void *buf, size_t len, st_srv_restart_image *out)
{
    if (!buf || !out || len != SRV_RESTART_SIZE)
        return -1;
    uint32_t magic;
    memcpy(&magic, buf, sizeof(magic));
    if (magic != SRV_RESTART_MAGIC)
        return -1;
    // When buf and out are the same, as in read_file, the copy is skipped.
    if (buf != out)
        memcpy(out, buf, SRV_RESTART_SIZE);
    return 0;
}

int server_restart_get_key_cipher(const st_srv_restart_image *image, const uint8_t **data, uint32_t *len)
{
    if (!image || !data || !len)
        return -1;
    uint32_t n = image->key_cipher_len;
    // A length of 0 or beyond the key area means no key is held.
    if (n == 0 || n > SRV_RESTART_KEY_AREA)
        return -1;
    *data = image->key_cipher;
    *len = n;
    return 0;
}

int server_restart_set_key_cipher(st_srv_restart_image *image, const void *data, uint32_t len)
{
    if (!image || (!data && len) || len > SRV_RESTART_KEY_AREA)
        return -1;
    if (len)
        memcpy(image->key_cipher, data, len);
    // The rest of the area is zeroed, so bytes of a longer earlier key do not remain.
    memset(image->key_cipher + len, 0, SRV_RESTART_KEY_AREA - len);
    image->key_cipher_len = len;
    return 0;
}

st_srv_restart_image *server_restart_read_to_mem(void)
{
    image_ptr image = alloc_image();
    if (!image)
        return nullptr;
    read_result r;
    {
        restart_guard g;
        r = read_file(image.get());
    }
    // On success the caller owns the image, which was allocated with calloc.
    return r == read_result::ok ? image.release() : nullptr;
}

int server_restart_write_to_disk(st_srv_restart_image *image)
{
    if (!image)
        return -1;
    restart_guard g;
    return write_file(image);
}

int server_restart_update(server_restart_edit_fn edit, void *arg)
{
    if (!edit)
        return -1;
    image_ptr image = alloc_image();
    if (!image)
        return -1;
    restart_guard g;
    int fresh = 0;
    switch (read_file(image.get())) {
    case read_result::ok:
        break;
    case read_result::absent:
    case read_result::invalid:
        // The edit starts from a zeroed image with the magic set; fresh tells it so.
        server_restart_init_image(image.get());
        fresh = 1;
        break;
    case read_result::error:
        return -1;
    }
    int r = edit(image.get(), fresh, arg);
    // An edit result of 1 keeps the file as it is; any other nonzero result fails without writing.
    if (r == 1)
        return 0;
    if (r != 0)
        return -1;
    return write_file(image.get());
}

} // extern "C"

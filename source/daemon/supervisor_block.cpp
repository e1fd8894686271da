// The shared-memory process block that keeps one instance per host, and
// what the supervisor knows about other processes.
#include "supervisor.h"
#include "supervisor_private.h"

#include "dev_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <mutex>

namespace {

constexpr int k_block_tries = 3;

std::mutex s_mem_lock;
process_mem_t *s_p_mem = nullptr; // attached once; a fork inherits the mapping
int s_mem_id = -1;

bool read_small_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return true;
}

bool is_zombie(int pid)
{
    char path[64], stat[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (!read_small_file(path, stat, sizeof(stat)))
        return false;
    // The name may hold spaces and parentheses; the state follows the last ')'.
    const char *p = strrchr(stat, ')');
    return p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X');
}

bool daemon_name(const char *name)
{
    return strcmp(name, "raz") == 0 || strcmp(name, "raz-server") == 0;
}
// A block anyone but root could have made or may write would let that user
// steer signals and the one-instance check. Root replaces such a block.
bool root_only(const struct shmid_ds &ds)
{
    return ds.shm_perm.uid == 0 && ds.shm_perm.cuid == 0 && (ds.shm_perm.mode & 022) == 0 &&
           ds.shm_segsz >= sizeof(process_mem_t);
}

// The block's segment: the existing one when it is root's alone, else a
// fresh one.
int open_block(key_t key)
{
    for (int attempt = 0; attempt < k_block_tries; ++attempt) {
        int id = shmget(key, 0, 0);
        if (id < 0) {
            if (errno != ENOENT) {
                fprintf(stderr, "get shm mem error, errno is %d.\n", errno);
                return -1;
            }
            fputs("create shm mem.\n", stderr);
            id = shmget(key, sizeof(process_mem_t), IPC_CREAT | IPC_EXCL | 0644);
            if (id >= 0)
                return id;
            if (errno == EEXIST)
                continue; // made by someone else meanwhile: judge that one
            perror("create shm mem error.");
            return -1;
        }
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            fprintf(stderr, "get shm mem error, errno is %d.\n", errno);
            return -1;
        }
        if (root_only(ds))
            return id;
        fprintf(stderr, "shm mem is not root's alone (owner %u, creator %u, mode %03o, size %zu), remove it.\n",
                static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid),
                static_cast<unsigned>(ds.shm_perm.mode & 0777), static_cast<size_t>(ds.shm_segsz));
        if (shmctl(id, IPC_RMID, nullptr) != 0) {
            fprintf(stderr, "remove shm mem error, errno is %d.\n", errno);
            return -1;
        }
    }
    fprintf(stderr, "get shm mem error, errno is %d.\n", EEXIST);
    return -1;
}

} // namespace

extern "C" {

process_mem_t *process_get_global_mem(void)
{
    std::lock_guard<std::mutex> g(s_mem_lock);
    if (s_p_mem)
        return s_p_mem;
    key_t key = ftok(dev_sys_get_key_path(), PROCESS_SHM_PROJ_ID);
    if (key == -1) {
        perror("get shm key error.\n");
        return nullptr;
    }
    for (int attempt = 0; attempt < k_block_tries; ++attempt) {
        int id = open_block(key);
        if (id < 0)
            return nullptr;
        void *p = shmat(id, nullptr, 0);
        if (p != reinterpret_cast<void *>(-1)) {
            s_p_mem = static_cast<process_mem_t *>(p);
            s_mem_id = id;
            return s_p_mem;
        }
        // Removed by a --quit between the look-up and the attach: the next
        // look-up makes a fresh block.
        if (errno != EIDRM && errno != EINVAL)
            break;
    }
    fprintf(stderr, "shmat mem error, errno is %d", errno);
    return nullptr;
}

int process_remove_global_mem(void)
{
    std::lock_guard<std::mutex> g(s_mem_lock);
    if (!s_p_mem)
        return -1;
    if (__atomic_load_n(&s_p_mem->main_pid, __ATOMIC_SEQ_CST) != 0 ||
        __atomic_load_n(&s_p_mem->check_pid, __ATOMIC_SEQ_CST) != 0)
        return -1;
    // Attached by this process alone: no daemon and no start is using it.
    struct shmid_ds ds;
    if (shmctl(s_mem_id, IPC_STAT, &ds) != 0 || ds.shm_nattch != 1)
        return -1;
    if (shmctl(s_mem_id, IPC_RMID, nullptr) != 0)
        return -1;
    shmdt(s_p_mem);
    s_p_mem = nullptr;
    s_mem_id = -1;
    return 0;
}

int process_is_running(int pid)
{
    if (pid <= 0)
        return -1;
    if (kill(pid, 0) != 0 && errno != EPERM)
        return -1;
    // A dead process nobody has reaped yet is not running.
    return is_zombie(pid) ? -1 : 0;
}

int process_main_check(int pid)
{
    return process_is_running(pid);
}

int process_is_daemon(int pid)
{
    if (process_is_running(pid) != 0)
        return -1;
    char path[64], buf[4096];
    snprintf(path, sizeof(path), "/proc/%d/exe", pid);
    ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    if (n > 0) {
        buf[n] = '\0';
        const char *deleted = " (deleted)";
        size_t dl = strlen(deleted);
        if (static_cast<size_t>(n) > dl && strcmp(buf + n - dl, deleted) == 0)
            buf[n - dl] = '\0';
        const char *base = strrchr(buf, '/');
        return daemon_name(base ? base + 1 : buf) ? 0 : -1;
    }
    // Any user may name a process "raz" (prctl): the name counts only when
    // the program file cannot be told.
    snprintf(path, sizeof(path), "/proc/%d/comm", pid);
    if (read_small_file(path, buf, sizeof(buf))) {
        buf[strcspn(buf, "\n")] = '\0';
        if (daemon_name(buf))
            return 0;
    }
    return -1;
}

} // extern "C"

/*
 * Keeps four named POSIX semaphores, one per group of shared files, indexed by the enum.
 * dev_sys_create_lock opens them and publishes the handles in s_handles and the system record; the
 * take and give pairs wait and post on them; release closes and unlinks them. While a handle is
 * null, take and give return at once.
 */
#include "dev_lock.h"

#include "dev_log.h"
#include "dev_path.h"
#include "dev_sys.h"

#include <fcntl.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum { LOCK_DEVICE, LOCK_SERVER, LOCK_RESTART, LOCK_RULE, LOCK_COUNT };

// Indexed by the enum, so its order must match the enum and record_slot.
const char *const k_names[LOCK_COUNT] = {DEV_SEM_DEVICE, DEV_SEM_SERVER, DEV_SEM_RESTART, DEV_SEM_RULE};
std::atomic<sem_t *> s_handles[LOCK_COUNT];
char s_names[LOCK_COUNT][64];

// The default installation uses the plain names; another root (a test
// tree, a second installation) gets locks of its own.
void make_name(int which, char *out, size_t size)
{
    const char *root = dev_sys_get_ini_path();
    if (strcmp(root, DEV_DEFAULT_ROOT) == 0) {
        snprintf(out, size, "%s", k_names[which]);
        return;
    }
    // A 32-bit FNV-1a hash of the root path is appended as eight hex digits, e.g. DEV_SEM_DEVICE
    // followed by "-" and the hash.
    uint32_t h = 2166136261u; // FNV-1a
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(root); *p; ++p)
        h = (h ^ *p) * 16777619u;
    snprintf(out, size, "%s-%08x", k_names[which], h);
}

sem_t **record_slot(s_dev_sys_info *record, int which)
{
    switch (which) {
    case LOCK_DEVICE: return &record->sem_device;
    case LOCK_SERVER: return &record->sem_server;
    case LOCK_RESTART: return &record->sem_restart;
    // Any index other than the first three maps to the rule lock.
    default: return &record->sem_rule;
    }
}

void take(int which)
{
    sem_t *s = s_handles[which].load();
    if (!s)
        return;
    while (sem_wait(s) != 0) {
        // Any other wait error is logged and take returns without holding the semaphore.
        if (errno != EINTR) {
            dev_log_err(LOG_CODE_ERROR, "sem_wait");
            return;
        }
    }
}

void give(int which)
{
    sem_t *s = s_handles[which].load();
    if (s && sem_post(s) != 0)
        dev_log_err(LOG_CODE_ERROR, "sem_post");
}

} // namespace

extern "C" {

int dev_sys_create_lock(struct s_dev_sys_info *record)
{
    if (!record)
        return -1;
    for (int i = 0; i < LOCK_COUNT; ++i) {
        // A daemon killed while holding a lock leaves its semaphore at 0:
        // start from fresh ones, and let no other user pre-create them.
        make_name(i, s_names[i], sizeof(s_names[i]));
        sem_unlink(s_names[i]);
        // Because of O_EXCL, a semaphore of this name created by another process after the unlink
        // makes sem_open fail, and the process exits.
        sem_t *s = sem_open(s_names[i], O_CREAT | O_EXCL, 0600, 1);
        if (s == SEM_FAILED) {
            perror("sem_open");
            exit(1);
        }
        s_handles[i] = s;
        *record_slot(record, i) = s;
    }
    return 0;
}

void dev_sys_release_lock(struct s_dev_sys_info *record)
{
    for (int i = 0; i < LOCK_COUNT; ++i) {
        if (record)
            *record_slot(record, i) = nullptr;
        // exchange hands each handle to exactly one caller, so a repeated or concurrent release
        // closes it once; the name is unlinked only after a successful close.
        sem_t *s = s_handles[i].exchange(nullptr);
        if (!s)
            continue;
        if (sem_close(s) != 0)
            perror("sem_close");
        else if (sem_unlink(s_names[i]) != 0)
            perror("sem_unlink");
    }
}

void dev_sys_unlink_lock_names(void)
{
    for (int i = 0; i < LOCK_COUNT; ++i) {
        char name[64];
        // Names are rebuilt from the current root instead of read from s_names, so this also works
        // in a process that never created the locks.
        make_name(i, name, sizeof(name));
        sem_unlink(name);
    }
}

void dev_sys_device_ini_lock(void) { take(LOCK_DEVICE); }
void dev_sys_device_ini_unlock(void) { give(LOCK_DEVICE); }
void dev_sys_server_ini_lock(void) { take(LOCK_SERVER); }
void dev_sys_server_ini_unlock(void) { give(LOCK_SERVER); }
void dev_sys_restart_db_lock(void) { take(LOCK_RESTART); }
void dev_sys_restart_db_unlock(void) { give(LOCK_RESTART); }
void dev_sys_rule_ini_lock(void) { take(LOCK_RULE); }
void dev_sys_rule_ini_unlock(void) { give(LOCK_RULE); }

} // extern "C"

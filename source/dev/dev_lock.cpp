/*
 * Provides four cross-process locks as named POSIX semaphores, one each for the device INI, server
 * INI, restart database and rule INI. dev_sys_create_lock must run before the lock functions have
 * any effect: until then, and after dev_sys_release_lock, take and give find a null handle and
 * return without waiting. The record argument is only checked for null.
 */
#include "dev_lock.h"

#include "dev_log.h"

#include <fcntl.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

enum { LOCK_DEVICE, LOCK_SERVER, LOCK_RESTART, LOCK_RULE, LOCK_COUNT };

const char *const k_names[LOCK_COUNT] = {DEV_SEM_DEVICE, DEV_SEM_SERVER, DEV_SEM_RESTART, DEV_SEM_RULE};
// Atomic so that release, which swaps handles to null, and lock calls on other threads each see a
// whole pointer.
std::atomic<sem_t *> s_handles[LOCK_COUNT];

void take(int which)
{
    sem_t *s = s_handles[which].load();
    if (!s)
        return;
    // A wait interrupted by a signal is retried; any other error is logged, and take then returns
    // without holding the lock.
    while (sem_wait(s) != 0) {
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
        sem_unlink(k_names[i]);
        // An initial value of 1 lets one holder in at a time; mode 0600 limits access to the
        // owner's user.
        sem_t *s = sem_open(k_names[i], O_CREAT | O_EXCL, 0600, 1);
        if (s == SEM_FAILED) {
            perror("sem_open");
            exit(1);
        }
        s_handles[i] = s;
    }
    return 0;
}

void dev_sys_release_lock(struct s_dev_sys_info *record)
{
    (void)record;
    for (int i = 0; i < LOCK_COUNT; ++i) {
        // Swapping to null means a second release, or a lock call after it, finds no handle and
        // does nothing.
        sem_t *s = s_handles[i].exchange(nullptr);
        if (!s)
            continue;
        if (sem_close(s) != 0)
            perror("sem_close");
        else if (sem_unlink(k_names[i]) != 0)
            perror("sem_unlink");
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

// The four named semaphores that serialise the shared files across the
// threads and processes of the daemon.
#ifndef VR_DEV_LOCK_H
#define VR_DEV_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_SEM_DEVICE "/voderivDevice"
#define DEV_SEM_SERVER "/voderivServer"
#define DEV_SEM_RESTART "/voderivRestart"
#define DEV_SEM_RULE "/voderivRuleIni"

struct s_dev_sys_info;

// Removes stale names and creates the four semaphores exclusively (mode
// 0600, value 1) and stores them in the record too. Under a root other than
// the default the names get a suffix made from the root, so separate trees
// (tests) never share locks. A semaphore that cannot be created ends the process with
// status 1 after perror("sem_open"). 0, or -1 for a null record.
int dev_sys_create_lock(struct s_dev_sys_info *record);
void dev_sys_release_lock(struct s_dev_sys_info *record);
// Removes the four names of this installation's locks (handles that are
// open stay usable). For the daemon's clean-up and --quit; safe to call
// from any thread and when the names do not exist.
void dev_sys_unlink_lock_names(void);

// Take and give; they do nothing in a process that never created the locks
// (the pre-install initialiser). An interrupted wait is retried.
void dev_sys_device_ini_lock(void);
void dev_sys_device_ini_unlock(void);
void dev_sys_server_ini_lock(void);
void dev_sys_server_ini_unlock(void);
void dev_sys_restart_db_lock(void);
void dev_sys_restart_db_unlock(void);
void dev_sys_rule_ini_lock(void);
void dev_sys_rule_ini_unlock(void);

#ifdef __cplusplus
}

// Holds one of the four file locks for a scope: DevFileLock hold(
// dev_sys_rule_ini_lock, dev_sys_rule_ini_unlock). With take false it
// holds nothing (for a caller that already holds the lock).
class DevFileLock {
public:
    DevFileLock(void (*lock)(void), void (*unlock)(void), bool take = true) : unlock_(take ? unlock : nullptr)
    {
        if (unlock_)
            lock();
    }
    ~DevFileLock()
    {
        if (unlock_)
            unlock_();
    }
    DevFileLock(const DevFileLock &) = delete;
    DevFileLock &operator=(const DevFileLock &) = delete;

private:
    void (*unlock_)(void);
};
#endif

#endif

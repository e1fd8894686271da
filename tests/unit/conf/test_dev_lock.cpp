/*
 * Checks the four named POSIX semaphores that dev_sys_create_lock opens for the current INI root.
 * Each one must get a name of its own for that root and mode 0600, start at 1, drop to 0 under its
 * take function and return to 1 under its give function, and vanish when dev_sys_release_lock
 * runs. The k_locks table ties each semaphore field of st_dev_sys_info to its take/give pair and
 * name prefix, so every test loops over all four in the same order. Names are recovered from the
 * process's mappings and /dev/shm rather than rebuilt. The fixture makes a temporary root per test
 * and releases locks and unlinks any names in stale_ on tear-down.
 */
#include "dev_lock.h"
#include "dev_path.h"
#include "dev_sys.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// One row per lock. what labels failure messages. slot picks the semaphore field out of any
// record. take and give act on the process's current locks without a record argument. base_name is
// the prefix every name of that lock must start with.
struct Lock {
    const char *what;
    sem_t *st_dev_sys_info::*slot;
    void (*take)();
    void (*give)();
    const char *base_name;
};

// Order matters: names() returns names in this order, and the tests pair k_locks[i] with the i-th
// name by index.
const Lock k_locks[] = {
    {"device", &st_dev_sys_info::sem_device, dev_sys_device_ini_lock, dev_sys_device_ini_unlock, DEV_SEM_DEVICE},
    {"server", &st_dev_sys_info::sem_server, dev_sys_server_ini_lock, dev_sys_server_ini_unlock, DEV_SEM_SERVER},
    {"restart", &st_dev_sys_info::sem_restart, dev_sys_restart_db_lock, dev_sys_restart_db_unlock, DEV_SEM_RESTART},
    {"rule", &st_dev_sys_info::sem_rule, dev_sys_rule_ini_lock, dev_sys_rule_ini_unlock, DEV_SEM_RULE},
};

// glibc keeps a named semaphore "/x" as the file "/dev/shm/sem.x"; shm_file_of and sem_name
// convert between the two forms with this prefix.
const std::string k_shm_prefix = "/dev/shm/sem.";

// The name under /dev/shm of a mapped semaphore. The names depend on the
// root; the test finds them through the mapping's inode rather than
// repeating how they are made (a new semaphore is mapped under a
// temporary name before it gets its own).
std::string shm_file_of(const void *addr)
{
    // The mapping that contains addr gives the inode, and /dev/shm is then searched for a "sem."
    // file with that inode. The result is "" when the address is not in any mapping or no such
    // file is left, for example after the name was unlinked.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    auto a = reinterpret_cast<uintptr_t>(addr);
    unsigned long ino = 0;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        // The format skips the permissions, offset and device columns, so 3 conversions means the
        // inode column was read as well.
        if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %lu", &lo, &hi, &ino) == 3 && a >= lo && a < hi)
            break;
        // Reset on every non-matching line, so ino is still 0 if the loop runs to the end without
        // a hit.
        ino = 0;
    }
    if (ino == 0)
        return "";
    // Only entries with the semaphore prefix are compared, so another shared-memory object with a
    // colliding inode number in a different form is not returned.
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm")) {
        std::string path = e.path().string();
        struct stat st{};
        // lstat does not follow a symbolic link, so a link in /dev/shm cannot match through its
        // target's inode.
        if (path.compare(0, k_shm_prefix.size(), k_shm_prefix) == 0 && lstat(path.c_str(), &st) == 0 &&
            st.st_ino == ino)
            return path;
    }
    return "";
}

// "/dev/shm/sem.voderivDevice-…" -> "/voderivDevice-…"
std::string sem_name(const std::string &file)
{
    // The reverse of the glibc mapping: "/dev/shm/sem.x" gives "/x". Any other path, including the
    // "" of an unfound file, gives "".
    return file.compare(0, k_shm_prefix.size(), k_shm_prefix) == 0 ? "/" + file.substr(k_shm_prefix.size()) : "";
}

int value_of(sem_t *s)
{
    int v = -1;
    // -1 stands for "could not read". These semaphores only hold 0, 1 or 2, so -1 cannot be
    // confused with a real value.
    return sem_getvalue(s, &v) == 0 ? v : -1;
}

int value_of(const std::string &name)
{
    // oflag 0 opens an existing name only. A -1 result is how the tests show that a name no longer
    // exists.
    sem_t *s = sem_open(name.c_str(), 0);
    if (s == SEM_FAILED)
        return -1;
    int v = value_of(s);
    sem_close(s);
    return v;
}

class DevLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-lock", &root_, false));
        // Kept on the heap and released in TearDown, so a test that stops early at an ASSERT still
        // gives back its semaphores.
        rec_ = std::make_unique<st_dev_sys_info>();
    }
    void TearDown() override
    {
        dev_sys_release_lock(rec_.get());
        for (const auto &n : stale_)
            sem_unlink(n.c_str());
        vrtest::remove_temp_root(root_);
        dev_sys_set_ini_root_path("");
    }
    // Names of the four locks of the current root, in table order.
    std::vector<std::string> names()
    {
        // Creates the locks in a scratch record only to read their names, then releases them
        // again. The release removes the names, as the first test checks, so the returned names no
        // longer exist. The result is empty if creation fails.
        st_dev_sys_info probe{};
        std::vector<std::string> out;
        if (dev_sys_create_lock(&probe) != 0)
            return out;
        for (const auto &l : k_locks)
            out.push_back(sem_name(shm_file_of(probe.*l.slot)));
        dev_sys_release_lock(&probe);
        return out;
    }
    std::string root_;
    std::unique_ptr<st_dev_sys_info> rec_;
    std::vector<std::string> stale_; // names the test leaves behind itself
};

TEST_F(DevLock, NamesOfTheRootArePrivateAndFresh)
{
    // A null record is refused with -1 before anything is created.
    ASSERT_EQ(dev_sys_create_lock(nullptr), -1);
    ASSERT_EQ(dev_sys_create_lock(rec_.get()), 0);
    std::vector<std::string> mine;
    for (const auto &l : k_locks) {
        sem_t *s = rec_.get()->*l.slot;
        ASSERT_NE(s, nullptr) << l.what;
        std::string file = shm_file_of(s);
        mine.push_back(sem_name(file));
        // A test root gets its own names, never the installation's.
        EXPECT_EQ(mine.back().rfind(std::string(l.base_name) + "-", 0), 0u) << l.what << ": " << file;
        struct stat st{};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        // The 07777 mask keeps only the permission and special bits of st_mode, dropping the
        // file-type bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << l.what;
        // 1 means free. Take lowers it to 0 and give raises it back to 1, and both are seen on the
        // semaphore in rec_. This shows the record-less functions act on the locks just created.
        EXPECT_EQ(value_of(s), 1) << l.what;
        l.take();
        EXPECT_EQ(value_of(s), 0) << l.what;
        l.give();
        EXPECT_EQ(value_of(s), 1) << l.what;
    }
    dev_sys_release_lock(rec_.get());
    for (size_t i = 0; i < mine.size(); ++i) {
        // Release must both clear the record's fields and unlink each name. value_of by name
        // returns -1 only when sem_open finds nothing.
        EXPECT_EQ(rec_.get()->*k_locks[i].slot, nullptr) << k_locks[i].what;
        EXPECT_EQ(value_of(mine[i]), -1) << k_locks[i].what << ": name left after release";
    }

    // Another root, other names.
    std::string other;
    ASSERT_TRUE(vrtest::make_temp_root("vr-lock", &other, false));
    // names() runs while the other root is current. root_ is made current again afterwards, and
    // each lock's name must then differ between the two roots.
    std::vector<std::string> theirs = names();
    vrtest::remove_temp_root(other);
    ASSERT_EQ(dev_sys_set_ini_root_path(root_.c_str()), 0);
    ASSERT_EQ(theirs.size(), mine.size());
    for (size_t i = 0; i < mine.size(); ++i)
        EXPECT_NE(theirs[i], mine[i]) << k_locks[i].what;
}

// A holder that died with the locks taken, or names made beforehand by
// someone else, leave semaphores at 0: the next creation must not inherit
// them.
TEST_F(DevLock, StaleSemaphoresAreReplaced)
{
    // This root's names, already unlinked by names(). Each case below recreates them in a stale
    // state.
    std::vector<std::string> n = names();
    ASSERT_EQ(n.size(), 4u);
    for (const auto &name : n)
        ASSERT_FALSE(name.empty()); // else a dead holder's names would stay behind
    // Listed for TearDown, which unlinks whatever the last case left under these names.
    stale_ = n;
    struct Case {
        const char *what;
        bool (*leave)(const std::vector<std::string> &);
    } cases[] = {
        {"holder killed while holding",
         [](const std::vector<std::string> &) {
             // The child writes to this pipe only after taking all four locks. The parent waits
             // for that before killing it, so every semaphore really is at 0.
             int ready[2];
             if (pipe(ready) != 0)
                 return false;
             pid_t child = fork();
             if (child == 0) {
                 st_dev_sys_info rec{};
                 dev_sys_create_lock(&rec);
                 for (const auto &l : k_locks)
                     l.take();
                 if (write(ready[1], "x", 1) != 1)
                     _exit(1);
                 // The child holds the locks until SIGKILL and never runs a give.
                 for (;;)
                     pause();
             }
             close(ready[1]);
             char c;
             // ok is false if fork failed or the child ended before signalling. In that case the
             // semaphores need not be at 0.
             bool ok = child > 0 && read(ready[0], &c, 1) == 1;
             close(ready[0]);
             if (child > 0) {
                 kill(child, SIGKILL);
                 // Reaps the killed child, so its exit cannot race with the checks that follow.
                 waitpid(child, nullptr, 0);
             }
             return ok;
         }},
        {"made beforehand, open to all, at 0",
         [](const std::vector<std::string> &names) {
             for (const auto &name : names) {
                 // Unlinking first lets O_EXCL create a fresh semaphore with value 0 instead of
                 // failing on a leftover name.
                 sem_unlink(name.c_str());
                 sem_t *s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0644, 0);
                 if (s == SEM_FAILED)
                     return false;
                 sem_close(s);
                 // The umask may have narrowed 0644 at creation, so the file under /dev/shm is set
                 // to 0644 explicitly.
                 if (chmod((k_shm_prefix + name.substr(1)).c_str(), 0644) != 0)
                     return false;
             }
             return true;
         }},
    };
    for (const auto &c : cases) {
        // Each case must really leave all four names at 0. Otherwise the case would not test what
        // it claims.
        ASSERT_TRUE(c.leave(n)) << c.what;
        for (const auto &name : n)
            ASSERT_EQ(value_of(name), 0) << c.what << ": " << name;
        ASSERT_EQ(dev_sys_create_lock(rec_.get()), 0) << c.what;
        for (size_t i = 0; i < n.size(); ++i) {
            const Lock &l = k_locks[i];
            sem_t *s = rec_.get()->*l.slot;
            // Creation must reuse the same name and replace the semaphore behind it, rather than
            // move to some other name.
            EXPECT_EQ(sem_name(shm_file_of(s)), n[i]) << c.what;
            // Checked before the take, which would otherwise never return.
            ASSERT_EQ(value_of(s), 1) << c.what << ", " << l.what;
            struct stat st{};
            ASSERT_EQ(stat((k_shm_prefix + n[i].substr(1)).c_str(), &st), 0);
            // The mode must be 0600 again even where the leftover file was 0644.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what << ", " << l.what;
            l.take();
            l.give();
        }
        // Released before the next case so the names exist only as that case recreates them.
        dev_sys_release_lock(rec_.get());
    }
}

// Take and give in a process that never created the locks, or has
// released them, touch no semaphore, even when one of the names exists.
TEST_F(DevLock, WithoutLocksTakeAndGiveDoNothing)
{
    // go tells the child that the parent has created its locks. done tells the parent that the
    // child has finished its takes and gives.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork(); // before this process creates anything
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        close(done[0]);
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(1);
        // The child never created locks. If its take and gives reached the parent's semaphores,
        // the value would go 1 to 0, then 1, then 2, and the check on each lock in the parent
        // would read 2 instead of 1.
        for (const auto &l : k_locks) {
            l.take();
            l.give();
            l.give();
        }
        // The exit status reports whether the child could signal done. The parent checks for a
        // normal exit with status 0.
        _exit(write(done[1], "x", 1) == 1 ? 0 : 1);
    }
    close(go[0]);
    close(done[1]);
    ASSERT_EQ(dev_sys_create_lock(rec_.get()), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    char c;
    EXPECT_EQ(read(done[0], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(go[1]);
    close(done[0]);
    for (const auto &l : k_locks)
        EXPECT_EQ(value_of(rec_.get()->*l.slot), 1) << l.what << " in the child";

    // The names are read while the semaphores are still mapped. After release shm_file_of could no
    // longer find them.
    std::vector<std::string> n;
    for (const auto &l : k_locks)
        n.push_back(sem_name(shm_file_of(rec_.get()->*l.slot)));
    dev_sys_release_lock(rec_.get());
    stale_ = n;
    for (size_t i = 0; i < n.size(); ++i) {
        // O_EXCL succeeds only because release unlinked the name. The recreated semaphore starts
        // at 1 and is not known to the library.
        sem_t *s = sem_open(n[i].c_str(), O_CREAT | O_EXCL, 0600, 1);
        ASSERT_NE(s, SEM_FAILED) << n[i];
        // After release, take, give and give must ignore the recreated name. If they used it, the
        // value would end at 2.
        k_locks[i].take();
        k_locks[i].give();
        k_locks[i].give();
        EXPECT_EQ(value_of(s), 1) << k_locks[i].what << " after release";
        sem_close(s);
    }
}

} // namespace

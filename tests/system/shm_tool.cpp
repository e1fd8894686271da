// Helper of the system tests: reads, forges and removes the daemon's
// process block of the host it runs in.
//   vr_shm_tool show KEYDIR                         prints "kind main check"
//   vr_shm_tool stat KEYDIR                         prints "owner creator mode size"
//   vr_shm_tool forge KEYDIR MODE CREATOR OWNER [SIZE]
//                                                   creates the block as uid
//                                                   CREATOR, mode MODE (octal),
//                                                   SIZE bytes (default the
//                                                   block's), then hands it to
//                                                   uid OWNER
//   vr_shm_tool remove KEYDIR
//   vr_shm_tool set KEYDIR main|check PID           writes a process id into the
//                                                   block (made as the daemon
//                                                   makes it when missing)
#include "supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

int usage()
{
    fputs("usage: vr_shm_tool show|stat|remove KEYDIR | forge KEYDIR MODE CREATOR_UID OWNER_UID [SIZE] |\n"
          "       set KEYDIR main|check PID\n",
          stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    key_t key = ftok(argv[2], PROCESS_SHM_PROJ_ID);
    if (key == -1) {
        perror("ftok");
        return 1;
    }
    if (strcmp(argv[1], "show") == 0) {
        int id = shmget(key, 0, 0);
        if (id < 0) {
            perror("shmget");
            return 1;
        }
        auto *mem = static_cast<process_mem_t *>(shmat(id, nullptr, SHM_RDONLY));
        if (mem == reinterpret_cast<void *>(-1)) {
            perror("shmat");
            return 1;
        }
        printf("%d %d %d\n", mem->kind, mem->main_pid, mem->check_pid);
        return 0;
    }
    if (strcmp(argv[1], "stat") == 0) {
        struct shmid_ds ds;
        int id = shmget(key, 0, 0);
        if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
            perror("shm");
            return 1;
        }
        printf("%u %u %03o %zu\n", static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid),
               static_cast<unsigned>(ds.shm_perm.mode & 0777), static_cast<size_t>(ds.shm_segsz));
        return 0;
    }
    if (strcmp(argv[1], "remove") == 0) {
        int id = shmget(key, 0, 0);
        return id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : 1;
    }
    if (strcmp(argv[1], "set") == 0 && argc == 5) {
        bool main_field = strcmp(argv[3], "main") == 0;
        if (!main_field && strcmp(argv[3], "check") != 0)
            return usage();
        int id = shmget(key, sizeof(process_mem_t), IPC_CREAT | 0644);
        if (id < 0) {
            perror("shmget");
            return 1;
        }
        auto *mem = static_cast<process_mem_t *>(shmat(id, nullptr, 0));
        if (mem == reinterpret_cast<void *>(-1)) {
            perror("shmat");
            return 1;
        }
        int32_t *field = main_field ? &mem->main_pid : &mem->check_pid;
        __atomic_store_n(field, static_cast<int32_t>(atoi(argv[4])), __ATOMIC_SEQ_CST);
        shmdt(mem);
        return 0;
    }
    if (strcmp(argv[1], "forge") == 0 && (argc == 6 || argc == 7)) {
        size_t size = argc == 7 ? static_cast<size_t>(atol(argv[6])) : sizeof(process_mem_t);
        int mode = static_cast<int>(strtol(argv[3], nullptr, 8));
        uid_t creator = static_cast<uid_t>(atoi(argv[4]));
        uid_t owner = static_cast<uid_t>(atoi(argv[5]));
        if (creator != 0 && setresuid(creator, creator, 0) != 0) {
            perror("setresuid");
            return 1;
        }
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
        if (id < 0) {
            perror("shmget");
            return 1;
        }
        if (creator != 0 && setresuid(0, 0, 0) != 0) {
            perror("setresuid");
            return 1;
        }
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            perror("shmctl");
            return 1;
        }
        ds.shm_perm.uid = owner;
        if (shmctl(id, IPC_SET, &ds) != 0) {
            perror("shmctl");
            return 1;
        }
        return 0;
    }
    return usage();
}

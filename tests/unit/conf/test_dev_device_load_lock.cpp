// The device list is copied into the process-wide list under the device
// lock: this test replaces the library's copy step with one that records
// whether the lock is held while it runs.
#include "device_fixture.h"

#include <semaphore.h>

using namespace devtest;

namespace {

int g_copies = 0;
int g_copies_unlocked = 0;

} // namespace

// Takes the place of the library's copy step (same effect).
extern "C" void int_cp_tmp_cli_buf(st_srv_client_list *list, const st_srv_client_list *image)
{
    if (!list || !image || !list->clients || !image->clients)
        return;
    ++g_copies;
    int value = -1;
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec || !rec->sem_device || sem_getvalue(rec->sem_device, &value) != 0 || value != 0)
        ++g_copies_unlocked;
    list->count = image->count;
    memcpy(list->clients, image->clients, DEV_SRV_MAX_CLIENTS * sizeof(st_srv_client_rec));
}

namespace {

using DeviceLoadLock = DeviceTree;

TEST_F(DeviceLoadLock, ProcessListCopiedUnderTheDeviceLock)
{
    write_file(list_path(), "[dev-1]\nid=1\nname=pc\n");
    Image target;
    for (st_srv_client_list *dst : {static_cast<st_srv_client_list *>(nullptr), &target.list}) {
        g_copies = g_copies_unlocked = 0;
        int line = 0;
        ASSERT_EQ(dev_srv_load_client_from_db(&line, dst), 0) << line;
        EXPECT_EQ(g_copies, 1);
        EXPECT_EQ(g_copies_unlocked, 0) << (dst ? "into a given list" : "into the process-wide list");
    }
    EXPECT_STREQ(target[1].name, "pc");
    EXPECT_STREQ(dev_srv_get_client_buf()->clients[1].name, "pc");
}

} // namespace

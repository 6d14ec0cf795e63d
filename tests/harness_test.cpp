// The harness itself: a test process whose /storage stops being its own
// private tmpfs ends before it can write there.
#include "harness.h"

#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>

namespace {

// In a death-test child, with a mount namespace of its own so that the
// parent's /storage stays as it is.
void take_storage_away(bool remount)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        std::exit(2);
    if (umount2("/storage", MNT_DETACH) != 0)
        std::exit(2);
    if (remount && mount("tmpfs", "/storage", "tmpfs", 0, "size=1m") != 0)
        std::exit(2);
    t::spawn({"true"});
    std::exit(0);
}

TEST(Harness, StopsWhenStorageIsNoLongerItsOwn)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    for (bool remount : {false, true})
        EXPECT_EXIT(take_storage_away(remount), testing::ExitedWithCode(1),
                    "/storage is not this test process's private tmpfs")
            << (remount ? "another tmpfs on /storage" : "/storage unmounted");
}

}  // namespace

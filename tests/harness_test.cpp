// The harness itself: a test process whose /storage stops being its own
// private tmpfs ends before it can write there.
#include "harness.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fixture {
std::string rich(const std::string &name);
}

namespace {

std::string storage_listing()
{
    std::string l;
    for (const auto &e : std::filesystem::recursive_directory_iterator("/storage"))
        l += e.path().string() + "\n";
    return l;
}

// In a death-test child, with a mount namespace of its own so that the
// parent's /storage stays as it is. The write runs in a child of its own, so
// that a guard that stops it only after it wrote is caught too.
void take_storage_away(bool remount, void (*write)())
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        std::exit(2);
    if (umount2("/storage", MNT_DETACH) != 0)
        std::exit(2);
    if (remount && mount("tmpfs", "/storage", "tmpfs", 0, "size=1m") != 0)
        std::exit(2);
    const std::string before = storage_listing();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        std::exit(2);
    if (pid == 0) {
        write();
        _exit(0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (storage_listing() != before) {
        std::fprintf(stderr, "written under /storage:\n%s", storage_listing().c_str());
        std::exit(3);
    }
    std::exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

TEST(Harness, StopsWhenStorageIsNoLongerItsOwn)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        const char *what;
        void (*write)();
    } writes[] = {
        {"a shell", [] { t::sh("mkdir /storage/x"); }},
        {"test_dir()", [] { t::test_dir(); }},
        {"a fixture copy", [] { fixture::rich("rich.img"); }},
    };
    for (const auto &w : writes)
        for (bool remount : {false, true})
            EXPECT_EXIT(take_storage_away(remount, w.write), testing::ExitedWithCode(1),
                        "/storage is not this test process's private tmpfs")
                << w.what << (remount ? ", another tmpfs on /storage" : ", /storage unmounted");
}

}  // namespace

// The harness itself: a test process whose /storage stops being its own
// private tmpfs ends before it can write there, and one killed while it holds
// or attaches a loop device leaves none attached.
#include "harness.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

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

// The loop devices attached to `file`, from sysfs: opening a device to ask
// could be the last close that detaches it.
std::vector<std::string> loops_on(const std::string &file)
{
    std::vector<std::string> r;
    for (const auto &e : std::filesystem::directory_iterator("/sys/block")) {
        std::ifstream f(e.path() / "loop" / "backing_file");
        std::string l;
        if (std::getline(f, l) && l == file)
            r.push_back("/dev/" + e.path().filename().string());
    }
    return r;
}

// Kills and reaps the child even when an assertion ends the test early.
struct Child {
    pid_t pid;
    int kill_and_wait()
    {
        int st = 0;
        if (pid > 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
        pid = 0;
        return st;
    }
    ~Child() { kill_and_wait(); }
};

// The child holds one device and attaches and lets go of more until it is
// killed, a little later each round, so that some kills land mid-attach.
TEST(Harness, KilledLoopHolderLeavesNothingAttached)
{
    for (bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        // Named after this process, so that another run's devices never count.
        const std::string file = t::data_file(
            std::string(read_only ? "ro-" : "rw-") + std::to_string(getpid()) + ".img", 1 << 20);
        for (int round = 0; round < 6; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            const pid_t parent = getpid();
            Child child{fork()};
            ASSERT_GE(child.pid, 0);
            if (child.pid == 0) {
                // Outliving a test process killed early, it would churn for good.
                if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                    _exit(1);
                close(p[0]);
                t::Loop held(file, read_only);
                std::string msg = (held.dev.empty() ? "!" + held.why : held.dev) + "\n";
                if (write(p[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()) ||
                    held.dev.empty())
                    _exit(1);
                for (;;)
                    t::Loop churn(file, read_only);
            }
            close(p[1]);
            std::string msg;
            char c;
            while (read(p[0], &c, 1) == 1 && c != '\n')
                msg += c;
            close(p[0]);
            ASSERT_FALSE(msg.empty()) << "the child ended before it reported";
            if (msg[0] == '!')
                GTEST_SKIP() << "no loop device on this machine: " << msg.substr(1);

            const std::string dev = msg;
            std::vector<std::string> attached = loops_on(file);
            ASSERT_NE(std::find(attached.begin(), attached.end(), dev), attached.end())
                << dev << " is not attached to " << file;
            int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << dev << ": " << std::strerror(errno);
            int ro = -1;
            EXPECT_EQ(ioctl(fd, BLKROGET, &ro), 0);
            close(fd);
            EXPECT_EQ(ro, read_only ? 1 : 0) << dev;

            usleep(static_cast<useconds_t>(round) * 2000);
            int st = child.kill_and_wait();
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!(attached = loops_on(file)).empty() &&
                   std::chrono::steady_clock::now() < deadline)
                usleep(20000);
            for (const auto &d : attached) {
                ADD_FAILURE() << d << " is still attached to " << file << " after the kill";
                int lfd = open(d.c_str(), O_RDONLY | O_CLOEXEC);
                if (lfd >= 0) {
                    ioctl(lfd, LOOP_CLR_FD);
                    close(lfd);
                }
            }
        }
    }
}

}  // namespace

// Memory: no error or leak on the success road, and a peak that does not
// grow with the number of inodes or directory entries. Both need the plain
// build; the sanitizer build skips them, saying why.

#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

namespace fixture {
std::string rich(const std::string &name);
}

namespace {

using t::q;

TEST(Memory, ValgrindFindsNothingOnTheRichImage)
{
    SKIP_IF_SANITIZED("valgrind and a sanitizer do not mix");
    if (t::spawn({"valgrind", "--version"}).status != 0)
        GTEST_SKIP() << "valgrind is not installed (scripts/setup installs it)";
    std::string img = fixture::rich("rich.img");
    t::Result plain = t::run1(img);
    ASSERT_EQ(plain.status, 0) << plain.err;
    t::Result r = t::spawn({"valgrind", "-q", "--error-exitcode=97", "--leak-check=full",
                            "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
                            t::tool(), img});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, plain.out);
}

std::uint64_t number_after(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no " << pattern << " in:\n" << text;
        return 0;
    }
    return std::stoull(m[1].str());
}

// The tool's peak resident set in KiB, with address randomisation off so
// that two runs lay out the same pages. wait4's ru_maxrss cannot give it: a
// forked child starts with the forking test process's resident pages and
// keeps that high-water mark across exec. So the child is traced and its own
// VmHWM read at the exit stop, while its memory is still whole.
long peak_kib(const std::string &img)
{
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        personality(ADDR_NO_RANDOMIZE);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        std::string tool = t::tool();
        execl(tool.c_str(), tool.c_str(), img.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    long hwm = -1;
    waitpid(pid, &st, 0);  // stopped right after exec
    if (!WIFSTOPPED(st)) {
        ADD_FAILURE() << "the tool did not start";
        return -1;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    while (waitpid(pid, &st, 0) == pid && WIFSTOPPED(st)) {
        int sig = WSTOPSIG(st);
        if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string text((std::istreambuf_iterator<char>(status)),
                             std::istreambuf_iterator<char>());
            hwm = static_cast<long>(number_after(text, "VmHWM:\\s+(\\d+) kB"));
            sig = 0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, sig);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
    EXPECT_GT(hwm, 0);
    return hwm;
}

constexpr long page_kib = 4;

long pages_kib(std::uint64_t bytes)
{
    return static_cast<long>((bytes + 4095) / 4096) * page_kib;
}

// An image made with mke2fs -d from a tree of `dirs` directories of `names`
// long names each: empty files of their own, or hard links to one file.
std::string tree_image(const std::string &name, const std::string &opts, unsigned dirs,
                       unsigned names, bool hard_links)
{
    std::string tree = t::test_dir() + "/" + name + ".tree";
    t::sh("rm -rf " + q(tree) + " && mkdir -p " + q(tree) + " && : > " + q(tree + "/f"));
    for (unsigned d = 0; d < dirs; d++) {
        std::string dir = tree + "/d" + std::to_string(d);
        t::require_private_storage();
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        for (unsigned i = 0; i < names; i++) {
            std::string p = dir + "/entry-with-a-rather-long-name-number-" + std::to_string(i);
            t::require_private_storage();
            int rc = hard_links ? link((tree + "/f").c_str(), p.c_str())
                                : close(open(p.c_str(), O_WRONLY | O_CREAT, 0644));
            EXPECT_EQ(rc, 0) << p;
        }
    }
    return t::image(name, opts + " -d " + q(tree), "16M");
}

std::uint64_t dir_blocks(const std::string &img, unsigned dirs)
{
    std::uint64_t blocks = 0;
    for (unsigned d = 0; d < dirs; d++)
        blocks += number_after(t::debugfs_ro(img, "stat /d" + std::to_string(d)),
                               "Size: (\\d+)") / 1024;
    return blocks;
}

// Counts the lines of the inventory and the entries of directory d0.
std::pair<std::size_t, std::size_t> lines_and_entries(const std::string &img)
{
    std::string out = t::run1(img).out;
    std::string list = t::field(t::inode_line(out, t::inode_of(img, "/d0")), "entries");
    const auto entries = std::count(list.begin(), list.end(), '[') - 1;
    return {t::lines(out).size(), static_cast<std::size_t>(entries)};
}

// The bounds below count what libext2fs may need more for the bigger image,
// from its geometry; the tool itself streams every line through stdio's
// fixed buffer and reads one inode and one directory block at a time. Each
// bound is rounded up to whole pages, plus one page where an allocation
// straddles a page boundary.
constexpr std::uint64_t rb_node = 48;  // one run of a red-black-tree bitmap, as malloc hands it out

TEST(Memory, PeakIsFlatWithTenTimesTheInodes)
{
    SKIP_IF_SANITIZED("a sanitizer's shadow memory swamps the peak");
    // Ten times the inodes, and ten times as many of them in use.
    std::string one = tree_image("one.img", "-t ext4 -b 1024 -N 1024", 1, 300, false);
    std::string ten = tree_image("ten.img", "-t ext4 -b 1024 -N 10240", 10, 300, false);
    const std::string s1 = t::debugfs_ro(one, "stats"), s10 = t::debugfs_ro(ten, "stats");
    const std::uint64_t inodes1 = number_after(s1, "Inode count: +(\\d+)");
    const std::uint64_t inodes10 = number_after(s10, "Inode count: +(\\d+)");
    ASSERT_EQ(inodes10, 10 * inodes1);
    ASSERT_EQ(number_after(s1, "Block count: +(\\d+)"), number_after(s10, "Block count: +(\\d+)"));
    auto [lines1, entries1] = lines_and_entries(one);
    auto [lines10, entries10] = lines_and_entries(ten);
    ASSERT_EQ(entries1, 302u);
    ASSERT_EQ(entries10, 302u);
    ASSERT_EQ(lines10 - lines1, 9u * 300 + 9);  // nine more directories of 300 files

    // The inode bitmap: one bit per inode even in the flat bit-array form.
    // The block bitmap: one run per block of the nine extra directories, were
    // each a run of its own. Group descriptors and the bitmap read buffer are
    // the same for both images.
    const std::uint64_t extra_blocks = dir_blocks(ten, 10) - dir_blocks(one, 1);
    const long bound = pages_kib(inodes10 / 8 + extra_blocks * rb_node) + page_kib;
    const long p1 = peak_kib(one), p10 = peak_kib(ten);
    EXPECT_LE(p10 - p1, bound) << "peak " << p1 << " KiB with " << inodes1 << " inodes, " << p10
                               << " KiB with " << inodes10;
}

TEST(Memory, PeakIsFlatWithTenTimesTheEntries)
{
    SKIP_IF_SANITIZED("a sanitizer's shadow memory swamps the peak");
    // Hard links: more entries, no more inodes.
    std::string one = tree_image("one.img", "-t ext4 -b 1024", 1, 300, true);
    std::string ten = tree_image("ten.img", "-t ext4 -b 1024", 1, 3000, true);
    ASSERT_EQ(lines_and_entries(one).second, 302u);
    ASSERT_EQ(lines_and_entries(ten).second, 3002u);

    // One block-bitmap run per extra directory block, were each a run of its
    // own, and one more block buffer should the extent tree have grown a
    // level.
    const std::uint64_t extra_blocks = dir_blocks(ten, 1) - dir_blocks(one, 1);
    ASSERT_GT(extra_blocks, 0u);
    const long bound = pages_kib(extra_blocks * rb_node + 1024) + page_kib;
    const long p1 = peak_kib(one), p10 = peak_kib(ten);
    EXPECT_LE(p10 - p1, bound) << "peak " << p1 << " KiB with 300 entries, " << p10
                               << " KiB with 3000 (" << extra_blocks << " more blocks)";
}

}  // namespace

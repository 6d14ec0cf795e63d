// Read-only, seen from outside: what the kernel is asked to do with the input
// (under strace), and the input's bytes before and after.

#include "harness.h"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fixture {
std::string rich(const std::string &name);
}

namespace {

using t::q;

bool have_strace()
{
    return t::spawn({"strace", "-V"}).status == 0;
}

#define REQUIRE_STRACE()                                                          \
    do {                                                                          \
        if (!have_strace())                                                       \
            GTEST_SKIP() << "strace is not installed (scripts/setup installs it)"; \
    } while (0)

struct Traced {
    t::Result r;
    std::vector<std::string> calls;  // one system call per line, as strace -y writes it
};

// Runs the tool on `arg` under strace, every call on a descriptor decorated
// with the descriptor's path.
Traced traced(const std::string &arg)
{
    const std::string log = t::test_dir() + "/strace.log";
    // LeakSanitizer cannot work under ptrace; every other check stays on.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_opts = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    Traced tr;
    tr.r = t::spawn({"env", asan_opts, "strace", "-f", "-y", "-qq", "-e", "trace=%file,%desc", "-o",
                     log, t::tool(), arg});
    std::ifstream f(log);
    for (std::string l; std::getline(f, l);)
        tr.calls.push_back(l);
    EXPECT_FALSE(tr.calls.empty()) << "no strace log";
    return tr;
}

std::string syscall_name(const std::string &call)
{
    static const std::regex name("^\\d+ +([a-z0-9_]+)\\(");
    std::smatch m;
    return std::regex_search(call, m, name) ? m[1].str() : "";
}

// The input, known to the kernel as `kernel_path`, was opened once, read-only,
// and nothing but reading, status queries and closing was done with it.
void expect_read_only(const Traced &tr, const std::string &arg, const std::string &kernel_path)
{
    const std::string tag = "<" + kernel_path + ">";
    static const std::set<std::string> opens = {"open", "openat", "openat2", "creat",
                                                "open_by_handle_at", "name_to_handle_at"};
    // fsync: libext2fs' unix I/O flushes the descriptor when it sets up its
    // channel; that writes nothing that was not already written.
    static const std::set<std::string> reading = {
        "read",  "pread64", "readv",     "preadv",    "preadv2", "lseek",     "fstat", "newfstatat",
        "statx", "fstatfs", "fadvise64", "readahead", "fsync",   "fdatasync", "close"};
    static const std::set<std::string> by_name = {
        "execve" /* its arguments */, "stat",       "lstat",    "newfstatat", "statx",
        "access",     "faccessat", "faccessat2", "readlink",   "readlinkat", "getxattr",
        "lgetxattr",  "listxattr", "llistxattr"};
    static const std::set<std::string> read_only_ioctls = {
        "BLKROGET", "BLKDISCARDZEROES", "BLKGETSIZE64", "BLKGETSIZE", "BLKSSZGET", "BLKPBSZGET",
        "BLKBSZGET", "BLKIOMIN", "BLKIOOPT", "BLKALIGNOFF", "BLKRAGET", "FIGETBSZ", "TCGETS"};

    int opened = 0;
    for (const auto &call : tr.calls) {
        const std::string name = syscall_name(call);
        if (opens.count(name)) {
            std::size_t paren = call.find('(');
            bool names_input = call.find("\"" + arg + "\"", paren) != std::string::npos ||
                               call.find(tag, call.rfind(") = ")) != std::string::npos;
            if (!names_input)
                continue;
            opened++;
            static const std::regex flags(", ([A-Z_|]+)\\) = (\\d+)<");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(call, m, flags)) << call;
            std::set<std::string> got;
            std::istringstream in(m[1].str());
            for (std::string f; std::getline(in, f, '|');)
                got.insert(f);
            EXPECT_EQ(got, (std::set<std::string>{"O_RDONLY", "O_NONBLOCK", "O_NOCTTY"})) << call;
            continue;
        }
        // Calls that name the input by its path, such as truncate or
        // utimensat, may only look at it.
        if (call.find("\"" + arg + "\"") != std::string::npos && !by_name.count(name))
            ADD_FAILURE() << "a call on the input's name: " << call;
        if (call.find(tag) == std::string::npos)
            continue;
        if (reading.count(name))
            continue;
        if (name == "fcntl" && (call.find("F_GETFD)") != std::string::npos ||
                                call.find("F_GETFL)") != std::string::npos))
            continue;
        if (name == "ioctl") {
            static const std::regex req("^\\d+ +ioctl\\([^,]+, ([A-Z0-9_]+)");
            std::smatch m;
            if (std::regex_search(call, m, req) && read_only_ioctls.count(m[1].str()))
                continue;
        }
        if (name == "mmap" && (call.find("MAP_SHARED") == std::string::npos ||
                               call.find("PROT_WRITE") == std::string::npos))
            continue;
        ADD_FAILURE() << "a call that may change the input: " << call;
    }
    EXPECT_EQ(opened, 1) << "opens of " << arg;
}

TEST(ReadOnly, ImageFileIsOpenedOnceAndOnlyRead)
{
    REQUIRE_STRACE();
    std::string img = fixture::rich("rich.img");
    std::string before = t::sha256(img);
    Traced tr = traced(img);
    EXPECT_EQ(tr.r.status, 0) << tr.r.err;
    expect_read_only(tr, img, img);
    EXPECT_EQ(t::sha256(img), before);
    // The trace is of a whole run: every inode of the image was written out.
    EXPECT_EQ(tr.r.out, t::run1(img).out);
}

TEST(ReadOnly, ReadOnlyLoopDeviceStaysUntouched)
{
    REQUIRE_STRACE();
    std::string img = fixture::rich("rich.img");
    t::Loop loop(img, true);
    REQUIRE_LOOP(loop);
    std::string file_before = t::sha256(img), dev_before = t::sha256(loop.dev);
    EXPECT_EQ(file_before, dev_before);
    Traced tr = traced(loop.dev);
    EXPECT_EQ(tr.r.status, 0) << tr.r.err;
    expect_read_only(tr, loop.dev, loop.dev);
    bool asked = false;
    for (const auto &call : tr.calls)
        asked |= call.find("ioctl(") != std::string::npos &&
                 call.find("BLKROGET, [1]) = 0") != std::string::npos;
    EXPECT_TRUE(asked) << "the device's read-only state was never asked";
    EXPECT_EQ(t::sha256(img), file_before);
    EXPECT_EQ(t::sha256(loop.dev), dev_before);
}

bool needs_recovery(const std::string &img)
{
    return t::sh("dumpe2fs -h " + q(img) + " 2>/dev/null | grep '^Filesystem features:'")
               .find(" needs_recovery") != std::string::npos;
}

// An image whose journal holds a committed transaction that, replayed, would
// write a root directory block naming "ghost"; `unjournaled` is its
// inventory from before the transaction.
void journal_needing_recovery(std::string *img, std::string *unjournaled)
{
    std::string small = t::data_file("small.data", 300);
    *img = t::image("journal.img", "-t ext4 -b 1024", "4M", "write " + small + " f");
    *unjournaled = t::run_ok(*img).out;
    const unsigned root_block = std::stoul(t::debugfs_ro(*img, "bmap / 0"));

    // The root block as it would be with the extra name, made on a copy.
    std::string other = t::test_dir() + "/other.img";
    t::sh("cp " + q(*img) + " " + q(other));
    t::debugfs(other, "ln f ghost");
    std::string block(1024, '\0');
    {
        std::ifstream f(other, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(root_block) * 1024);
        f.read(block.data(), 1024);
        ASSERT_TRUE(f);
    }
    std::string block_file = t::write_bytes("root.block", block);

    t::debugfs(*img, "jo\njw -b " + std::to_string(root_block) + " " + block_file + "\njc");
    ASSERT_TRUE(needs_recovery(*img));
    const std::string logged = "FS block " + std::to_string(root_block) + " logged";
    ASSERT_NE(t::debugfs_ro(*img, "logdump -a").find(logged), std::string::npos);
}

// The tool must show the filesystem as it stands, unreplayed, and leave the
// recovery pending.
TEST(ReadOnly, JournalNeedingRecoveryIsNotReplayed)
{
    std::string img, unjournaled;
    ASSERT_NO_FATAL_FAILURE(journal_needing_recovery(&img, &unjournaled));

    // Replayed (on a copy), the journal does bring the name in.
    std::string replayed = t::test_dir() + "/replayed.img";
    t::sh("cp " + q(img) + " " + q(replayed) + " && { e2fsck -fy " + q(replayed) +
          " >/dev/null 2>&1; [ $? -le 1 ]; }");
    ASSERT_NE(t::debugfs_ro(replayed, "ls /").find("ghost"), std::string::npos);
    ASSERT_NE(t::run1(replayed).out.find(t::hexs("ghost")), std::string::npos);

    const std::string before = t::sha256(img);
    t::Result r = t::run_ok(img);
    EXPECT_EQ(r.out.find(t::hexs("ghost")), std::string::npos);
    // Byte for byte the inventory of the image before the transaction, but
    // for the recovery flag (0x4) in the incompatible features.
    std::vector<std::string> want = t::lines(unjournaled), got = t::lines(r.out);
    ASSERT_FALSE(want.empty());
    ASSERT_FALSE(got.empty());
    static const std::regex features("\"features\":\\[(\\d+),(\\d+),(\\d+)\\]");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(want[0], m, features));
    std::string flagged = "\"features\":[" + m[1].str() + "," +
                          std::to_string(std::stoul(m[2].str()) | 0x4) + "," + m[3].str() + "]";
    want[0] = std::regex_replace(want[0], features, flagged);
    EXPECT_EQ(got, want);
    EXPECT_EQ(t::sha256(img), before);
    EXPECT_TRUE(needs_recovery(img));
}

// The same run seen from the kernel: nothing is written on the way either.
TEST(ReadOnly, JournalNeedingRecoveryIsOnlyRead)
{
    REQUIRE_STRACE();
    std::string img, unjournaled;
    ASSERT_NO_FATAL_FAILURE(journal_needing_recovery(&img, &unjournaled));
    const std::string before = t::sha256(img);
    Traced tr = traced(img);
    EXPECT_EQ(tr.r.status, 0) << tr.r.err;
    expect_read_only(tr, img, img);
    EXPECT_EQ(t::sha256(img), before);
    EXPECT_TRUE(needs_recovery(img));
    // The trace is of a whole run.
    EXPECT_EQ(tr.r.out, t::run_ok(img).out);
}

}  // namespace

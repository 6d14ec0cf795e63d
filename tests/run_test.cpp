// The road of one run: opening, bitmaps, the inode walk's reads, and how a
// run ends when the library or the output fails.

#include "harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace {

using t::q;

struct OpenCase {
    const char *name;
    const char *make;  // shell making the file $I
    const char *err;
};

const OpenCase open_cases[] = {
    {"NoMagic", "head -c 65536 /dev/zero > $I", "open: Bad magic number in super-block\n"},
    {"ShorterThan2048Bytes", "head -c 2047 /dev/zero > $I",
     "open: Attempt to read block from filesystem resulted in short read\n"},
    {"EmptyFile", ": > $I", "open: Attempt to read block from filesystem resulted in short read\n"},
    {"UnsupportedIncompatFeature",
     "mke2fs -q -F -t ext4 -b 1024 $I 4M && debugfs -w -R 'ssv feature_incompat 0x800002c2' $I 2>/dev/null",
     "open: Filesystem has unsupported feature(s)\n"},
    {"LogBlockSize7", "mke2fs -q -F -t ext4 -b 1024 $I 4M && debugfs -w -R 'ssv log_block_size 7' $I 2>/dev/null",
     "open: The ext2 superblock is corrupt\n"},
};

class Open : public testing::TestWithParam<OpenCase> {};

void PrintTo(const OpenCase &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(Open, FailsBeforeAnyOutput)
{
    std::string img = t::test_dir() + "/x.img";
    t::sh("I=" + q(img) + "; " + GetParam().make);
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Images, Open, testing::ValuesIn(open_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A block number from debugfs "stats" for group 0, e.g. "block bitmap".
unsigned long group0(const std::string &img, const std::string &what)
{
    std::smatch m;
    std::string stats = t::debugfs_ro(img, "stats");
    EXPECT_TRUE(std::regex_search(stats, m, std::regex("Group  0: .*" + what + " at ([0-9]+)")));
    return m.empty() ? 0 : std::stoul(m[1]);
}

TEST(Bitmaps, ChecksumMismatchEndsTheRunBeforeOutput)
{
    const std::pair<const char *, const char *> cases[] = {
        {"block bitmap", "bitmaps: Block bitmap checksum does not match bitmap\n"},
        {"inode bitmap", "bitmaps: Inode bitmap checksum does not match bitmap\n"},
    };
    for (const auto &[what, err] : cases) {
        SCOPED_TRACE(what);
        std::string img = t::image("x.img", "-t ext4 -b 1024", "4M");
        t::debugfs(img, "zap_block -p 0x5a " + std::to_string(group0(img, what)));
        t::Result r = t::run1(img);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
}

// The superblock geometry that overran the default bitmap backend's buffer.
TEST(Bitmaps, ShiftedFirstDataBlockStaysInBounds)
{
    std::string img = t::image("x.img", "-t ext4", "16M", "ssv first_data_block 100");
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "blocks: Illegal indirect block found\n");
    EXPECT_EQ(r.out.rfind("{\"super\":", 0), 0u);
}

// A group whose bitmaps are not initialized but whose inode table lies out of
// range makes the library warn through com_err while it reads the bitmaps;
// none of that may reach standard error.
TEST(Bitmaps, LibraryWarningsStayOffStderr)
{
    const struct {
        const char *damage;
        const char *err;
        std::size_t lines;
    } cases[] = {
        {"set_bg 0 inode_bitmap 2001\nset_bg 0 inode_table 2002\nset_bg 0 flags 3",
         "bitmaps: Corrupt group descriptor: bad block for inode bitmap\n", 0},
        {"set_bg 0 inode_table 2002\nset_bg 0 flags 3",
         "inode: Corrupt group descriptor: bad block for inode table\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        std::string img = t::image("x.img", "-t ext2 -b 1024", "1024", c.damage);
        t::Result r = t::run1(img);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(t::lines(r.out).size(), c.lines) << r.out;
    }
}

// The library reads a group whose inode bitmap lies nowhere as a group with
// no inode in use; only a group flagged so under a sound descriptor checksum
// is empty by right. Every other such group fails the run before any output.
TEST(Bitmaps, MisplacedInodeBitmapFailsUnlessTheGroupIsEmptyByRight)
{
    const struct {
        const char *what;
        const char *mke2fs;
        const char *damage;
        const char *group;  // how dumpe2fs must then head the group (a regex)
        const char *at;     // and where it must place its inode bitmap
        bool fails;
    } cases[] = {
        {"location 0 without descriptor checksums", "-t ext2 -b 1024",
         "set_bg 1 inode_bitmap 0", R"(Group 1: \(Blocks 8193-16383\))", "0", true},
        {"location past the end", "-t ext4 -b 1024",
         "set_bg 0 inode_bitmap 99999999\nset_bg 0 checksum calc",
         R"(Group 0: \(Blocks 1-8192\) csum 0x[0-9a-f]+)", "99999999", true},
        {"uninitialized under a wrong descriptor checksum", "-t ext4 -b 1024",
         "set_bg 1 inode_bitmap 0\nset_bg 1 checksum 0x1234",
         R"(Group 1: .* csum 0x1234 \(EXPECTED 0x[0-9a-f]+\) \[INODE_UNINIT\])", "0", true},
        {"uninitialized under a sound descriptor checksum", "-t ext4 -b 1024",
         "set_bg 1 inode_bitmap 0\nset_bg 1 checksum calc",
         R"(Group 1: .* csum 0x[0-9a-f]+ \[INODE_UNINIT\])", "0", false},
        // Descriptor checksums are the library's to check, and it does not.
        {"in place under a wrong descriptor checksum", "-t ext4 -b 1024",
         "set_bg 0 checksum 0x1234",
         R"(Group 0: .* csum 0x1234 \(EXPECTED 0x[0-9a-f]+\))", "[1-9][0-9]*", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = t::image("x.img", c.mke2fs, "16M", "mkdir d\nmknod d/p p");
        std::string good = t::run_ok(img).out;
        t::debugfs(img, c.damage);
        std::string groups = t::sh("dumpe2fs " + q(img) + " 2>/dev/null");
        const std::regex shown(std::string(c.group) + R"(\n(  .*\n)*  Inode bitmap at )" + c.at +
                               "[ \n]");
        ASSERT_TRUE(std::regex_search(groups, shown)) << groups;

        t::Result r = t::run1(img);
        if (c.fails) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "bitmaps: Corrupt group descriptor: bad block for inode bitmap\n");
            EXPECT_EQ(r.out, "");
        } else {
            t::expect_clean(r);
            EXPECT_EQ(r.out, good);
        }
    }
}

TEST(InodeRead, ChecksumMismatchKeepsOnlyTheLinesBefore)
{
    std::string data = t::data_file("data", 3000);
    std::string img = t::image("x.img", "-t ext4 -b 1024", "4M",
                               "write " + data + " a\nwrite " + data + " b\nwrite " + data + " c");
    unsigned ino = t::inode_of(img, "/b");
    std::string good = t::run_ok(img).out;
    ASSERT_NE(t::inode_line(good, ino), "") << good;
    std::smatch m;
    std::string where = t::debugfs_ro(img, "imap <" + std::to_string(ino) + ">");
    ASSERT_TRUE(std::regex_search(where, m, std::regex("block ([0-9]+), offset (0x[0-9a-f]+)")));
    // One byte of i_generation, which nothing else checks.
    unsigned long off = std::stoul(m[2], nullptr, 16) + 0x64;
    t::debugfs(img, "zap_block -o " + std::to_string(off) + " -l 1 -p 0xa5 " + std::string(m[1]));

    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "inode: Inode checksum does not match inode\n");
    std::string cut = good.substr(0, good.find("{\"inode\":" + std::to_string(ino) + ","));
    EXPECT_EQ(r.out, cut);
    EXPECT_NE(t::inode_line(r.out, ino - 1), "");
}

// An inventory that did not reach its destination is not a success.
TEST(Output, FailedWriteEndsWithStatus1)
{
    std::string img = t::image("x.img", "-t ext4 -b 1024 -N 2048", "8M");
    std::string many;
    for (int i = 0; i < 400; i++)
        many += "mknod n" + std::to_string(i) + " p\n";
    t::debugfs(img, many);
    ASSERT_GT(t::run1(img).out.size(), 65536u) << "output must overflow one stdout buffer";

    std::string small = t::image("small.img", "-t ext4 -b 1024", "4M");
    for (const auto &i : {small, img}) {
        SCOPED_TRACE(i);
        t::Result r = t::run1(i, {"", "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "write: No space left on device\n");
    }
}

TEST(Output, ClosedPipeKillsWithSigpipe)
{
    std::string img = t::image("x.img", "-t ext4 -b 1024", "4M");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(p[1], 1);
        execl(t::tool().c_str(), t::tool().c_str(), img.c_str(), nullptr);
        _exit(127);
    }
    close(p[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << WEXITSTATUS(st);
    EXPECT_EQ(WTERMSIG(st), SIGPIPE);
}

}  // namespace

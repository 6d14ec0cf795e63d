// The inode line: header and tail fields, lists that start afresh on every
// line, and which inodes get a line at all (what each file type fills is
// in types_test.cpp).

#include "harness.h"

#include <cstdint>
#include <regex>

namespace {

using t::replace_all;
using t::run_ok;
using t::bmap;

// Each inode field gets a value that no other field shares, and the run must print exactly this
// line. The 32-bit uid 0x12345678 splits into uid 0x5678 (low 16 bits) and uid_hi 0x1234. The size
// words size_hi 6 and size_lo 7 join as (6 << 32) + 7 = 25769803783.
TEST(InodeLine, EveryFieldFromItsOwnOffset)
{
    // 1000 bytes fit one 1024-byte block, so the file has a single block run and a single extent,
    // both starting at logical block 0.
    std::string data = t::data_file("d", 1000);
    // Every value distinct, so a field read from a neighbour's offset shows.
    // The extra words carry epoch bits, which must not be split off.
    std::string img = t::image("x.img", "-t ext4 -b 1024", "2M",
                               "write " + data + " f\n"
                               "sif f mode 0100751\n"
                               "sif f uid 0x12345678\n"
                               "sif f gid 0x9abcdef0\n"
                               "sif f links_count 5\n"
                               "sif f flags 0x84041\n"
                               "sif f size_hi 6\n"
                               "sif f size_lo 7\n"
                               "sif f generation 8\n"
                               "sif f atime_lo 1000000011\n"
                               "sif f ctime_lo 1000000012\n"
                               "sif f mtime_lo 1000000013\n"
                               "sif f crtime_lo 1000000014\n"
                               "sif f projid 15\n"
                               "sif f atime_extra 4003\n"
                               "sif f ctime_extra 4001\n"
                               "sif f mtime_extra 4002\n"
                               "sif f crtime_extra 4005\n"
                               "ea_set f user.a b");
    // The inode number and the physical block come from debugfs, not from constants, so the
    // expected line does not depend on where mke2fs allocates them.
    unsigned ino = t::inode_of(img, "/f");
    std::string p = std::to_string(bmap(img, "/f"));
    // Attribute names and values appear as hex strings. A regular file has no fast symlink target,
    // so that field is null and the entries list is empty.
    std::string expected =
        "{\"inode\":" + std::to_string(ino) +
        ",\"mode\":" + std::to_string(0100751) + ",\"uid\":" + std::to_string(0x5678) +
        ",\"gid\":" + std::to_string(0xdef0) + ",\"uid_hi\":" + std::to_string(0x1234) +
        ",\"gid_hi\":" + std::to_string(0x9abc) + ",\"links\":5,\"flags\":" + std::to_string(0x84041) +
        ",\"size\":" + std::to_string((6ull << 32) + 7) +
        ",\"generation\":8,\"atime\":1000000011,\"ctime\":1000000012,\"mtime\":1000000013"
        ",\"crtime\":1000000014,\"attrs\":[[\"" + t::hexs("user.a") + "\",\"" + t::hexs("b") +
        "\"]],\"blocks\":[[0," + p + ",1]],\"entries\":[],\"fast_symlink\":null"
        ",\"project_id\":15,\"atime_extra\":4003,\"ctime_extra\":4001,\"mtime_extra\":4002"
        ",\"crtime_extra\":4005,\"extents\":[[0," + p + ",1,0]]}\n";
    t::Result r = run_ok(img);
    // The expected text starts and ends with a newline, so only a whole line of the output
    // matches, never the tail of a longer line.
    EXPECT_NE(r.out.find("\n" + expected), std::string::npos) << r.out;
}

// Every field is set to all ones, to check that none is printed as a negative number or cut to a
// narrower width.
TEST(InodeLine, AllOnesAreWrittenUnsigned)
{
    // Type 0xF000 is none of the known types, so no list is walked and the
    // whole line follows from the recipe.
    std::string cmds = "mknod p p\nsif p mode 0xffff\nsif p flags 0xffffffff\n"
                       "sif p size 0xffffffffffffffff\nsif p uid 0xffffffff\n"
                       "sif p gid 0xffffffff\nsif p links_count 0xffff\n";
    // These are the 32-bit fields. The 16-bit ones above print as 65535, and these print as
    // 4294967295.
    for (const char *f : {"generation", "atime_lo", "ctime_lo", "mtime_lo", "crtime_lo", "projid",
                          "atime_extra", "ctime_extra", "mtime_extra", "crtime_extra"})
        cmds += std::string("sif p ") + f + " 0xffffffff\n";
    std::string img = t::image("x.img", "-t ext4 -b 1024", "1M", cmds);
    const std::string u16 = "65535", u32 = "4294967295";
    // A size of 0xffffffffffffffff has to come out as 18446744073709551615, the full unsigned
    // 64-bit value.
    std::string expected =
        "{\"inode\":" + std::to_string(t::inode_of(img, "/p")) + ",\"mode\":" + u16 +
        ",\"uid\":" + u16 + ",\"gid\":" + u16 + ",\"uid_hi\":" + u16 + ",\"gid_hi\":" + u16 +
        ",\"links\":" + u16 + ",\"flags\":" + u32 + ",\"size\":18446744073709551615" +
        ",\"generation\":" + u32 + ",\"atime\":" + u32 + ",\"ctime\":" + u32 + ",\"mtime\":" + u32 +
        ",\"crtime\":" + u32 +
        ",\"attrs\":[],\"blocks\":[],\"entries\":[],\"fast_symlink\":null,\"project_id\":" + u32 +
        ",\"atime_extra\":" + u32 + ",\"ctime_extra\":" + u32 + ",\"mtime_extra\":" + u32 +
        ",\"crtime_extra\":" + u32 + ",\"extents\":[]}\n";
    t::Result r = run_ok(img);
    EXPECT_NE(r.out.find("\n" + expected), std::string::npos) << r.out;
}

TEST(InodeLine, FieldsPastTheFirst128Bytes)
{
    std::string data = t::data_file("d", 3000);
    // With 128-byte inodes the next inode follows at once: a reader going
    // past 128 bytes would pick up g's mode, size and times.
    {
        SCOPED_TRACE("128-byte inodes");
        // In a 128-byte-inode image there is no room for the extra fields, so the tool must not
        // read past the end of f's inode.
        std::string img = t::image("small.img", "-t ext2 -I 128 -b 1024", "1M",
                                   "write " + data + " f\nwrite " + data + " g");
        unsigned f = t::inode_of(img, "/f");
        // g must follow f directly, so that g's bytes are exactly what an over-long read of f
        // would pick up.
        ASSERT_EQ(t::inode_of(img, "/g"), f + 1);
        std::string line = t::inode_line(run_ok(img).out, f);
        // atime lies inside the first 128 bytes, so it is still printed from f's own inode.
        EXPECT_EQ(t::field(line, "atime"), "1700000000");
        // Every field past the first 128 bytes must be 0 here, not a value taken from g.
        for (const char *k : {"crtime", "project_id", "atime_extra", "ctime_extra", "mtime_extra",
                              "crtime_extra"})
            EXPECT_EQ(t::field(line, k), "0") << k;
    }
    {
        SCOPED_TRACE("256-byte inode claiming no extra fields");
        // extra_isize is set to 0 last, after the extra fields have been given distinct values.
        std::string img = t::image("big.img", "-t ext4 -b 1024", "1M",
                                   "write " + data + " f\n"
                                   "sif f crtime_lo 21\nsif f projid 22\nsif f atime_extra 23\n"
                                   "sif f ctime_extra 24\nsif f mtime_extra 25\n"
                                   "sif f crtime_extra 26\nsif f extra_isize 0");
        std::string line = t::inode_line(run_ok(img).out, t::inode_of(img, "/f"));
        // Even with extra_isize 0, the expected values show that the extra fields are read from
        // the 256-byte inode.
        EXPECT_EQ(t::field(line, "crtime"), "21");
        EXPECT_EQ(t::field(line, "project_id"), "22");
        EXPECT_EQ(t::field(line, "atime_extra"), "23");
        EXPECT_EQ(t::field(line, "ctime_extra"), "24");
        EXPECT_EQ(t::field(line, "mtime_extra"), "25");
        EXPECT_EQ(t::field(line, "crtime_extra"), "26");
    }
}

TEST(InodeLine, SizeJoinsTheHighWordForEveryType)
{
    struct Case {
        const char *make;
        std::uint32_t hi, lo;
    };
    // The three cases are a directory, a regular file and a FIFO, so no file type may skip the
    // high word.
    const Case cases[] = {
        {"mkdir x", 3, 1024},
        {"write $D x", 0xffffffff, 5},
        {"mknod x p", 1, 0},
    };
    std::string data = t::data_file("d", 1000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.make);
        // replace_all puts the data file's path into the write command. The other commands contain
        // no $D and pass through unchanged.
        std::string img = t::image("x.img", "-t ext4 -b 1024", "1M",
                                   replace_all(c.make, "$D", data) + "\nsif x size_hi " +
                                       std::to_string(c.hi) + "\nsif x size_lo " +
                                       std::to_string(c.lo));
        std::string line = t::inode_line(run_ok(img).out, t::inode_of(img, "/x"));
        // For example, hi 3 and lo 1024 give 3 * 4294967296 + 1024 = 12884902912.
        EXPECT_EQ(t::field(line, "size"),
                  std::to_string((static_cast<std::uint64_t>(c.hi) << 32) | c.lo));
    }
}

TEST(InodeLine, ListsStartAfreshOnEveryLine)
{
    // f fills every list it can with two or more elements; g, right after
    // it, has one of each; h has none.
    std::string data = t::data_file("d", 3 * 1024);
    // Punching logical block 1 of f's three blocks leaves two block runs. Punching blocks 1 and 2
    // of g leaves only block 0.
    std::string img = t::image("x.img", "-t ext4 -b 1024", "2M",
                               "write " + data + " f\npunch f 1 1\n"
                               "ea_set f user.a 1\nea_set f user.b 2\n"
                               "write " + data + " g\npunch g 1 2\nea_set g user.c 3\n"
                               "mknod h p");
    unsigned f = t::inode_of(img, "/f"), g = t::inode_of(img, "/g"), h = t::inode_of(img, "/h");
    // The three inodes have consecutive numbers, so their lines come one right after another. A
    // list not cleared between lines would carry f's elements into g's line, and g's into h's.
    ASSERT_EQ(g, f + 1);
    ASSERT_EQ(h, g + 1);
    t::Result r = run_ok(img);
    t::expect_sound_lines(r.out);
    std::string p = std::to_string(bmap(img, "/f")), pg = std::to_string(bmap(img, "/g"));
    std::string fl = t::inode_line(r.out, f), gl = t::inode_line(r.out, g),
                hl = t::inode_line(r.out, h);
    // The values "1" and "2" appear as their hex bytes, 31 and 32.
    EXPECT_EQ(t::field(fl, "attrs"), "[[\"" + t::hexs("user.a") + "\",\"31\"],[\"" +
                                         t::hexs("user.b") + "\",\"32\"]]");
    // Each run is [logical block, physical block, count]. Block 2 starts a new run because block 1
    // was punched out.
    EXPECT_EQ(t::field(fl, "blocks"),
              "[[0," + p + ",1],[2," + std::to_string(bmap(img, "/f", 2)) + ",1]]");
    EXPECT_EQ(t::field(gl, "attrs"), "[[\"" + t::hexs("user.c") + "\",\"33\"]]");
    EXPECT_EQ(t::field(gl, "blocks"), "[[0," + pg + ",1]]");
    EXPECT_EQ(t::field(gl, "extents"), "[[0," + pg + ",1,0]]");
    // h is a FIFO, so every list it can show must be empty, even though it follows two inodes
    // whose lists were filled.
    for (const char *k : {"attrs", "blocks", "entries", "extents"})
        EXPECT_EQ(t::field(hl, k), "[]") << k;
}

TEST(InodeWalk, InUseInodeWithModeZeroHasNoLine)
{
    std::string data = t::data_file("d", 1000);
    std::string img = t::image("x.img", "-t ext4 -b 1024", "1M",
                               "write " + data + " f\nwrite " + data + " g\nwrite " + data +
                                   " h\nsif g mode 0");
    unsigned g = t::inode_of(img, "/g");
    // This checks that debugfs still marks g in use, so a missing line can only come from its mode
    // of 0, not from the inode bitmap.
    ASSERT_NE(t::debugfs_ro(img, "testi <" + std::to_string(g) + ">").find("marked in use"),
              std::string::npos);
    t::Result r = run_ok(img);
    t::expect_sound_lines(r.out);
    // The neighbours on both sides still get their lines, so only g is left out.
    EXPECT_NE(t::inode_line(r.out, g - 1), "");
    EXPECT_EQ(t::inode_line(r.out, g), "");
    EXPECT_NE(t::inode_line(r.out, g + 1), "");
}

TEST(InodeWalk, FreeInodeIsNeverRead)
{
    // g keeps its mode when freed; then its bytes are damaged, which breaks
    // its checksum. Read, it would fail the run, as the in-use control shows.
    std::string data = t::data_file("d", 1000);
    for (bool freed : {true, false}) {
        SCOPED_TRACE(freed ? "freed" : "in use");
        std::string img = t::image("x.img", "-t ext4 -b 1024", "1M",
                                   "write " + data + " f\nwrite " + data + " g\nwrite " + data +
                                       " h");
        unsigned g = t::inode_of(img, "/g");
        // imap reports the block that holds g's inode and g's byte offset within that block.
        std::string where = t::debugfs_ro(img, "imap <" + std::to_string(g) + ">");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(where, m, std::regex("block (\\d+), offset 0x([0-9a-f]+)")))
            << where;
        unsigned long off = std::stoul(m[2].str(), nullptr, 16);
        // Four bytes of 0x55 are written at bytes 8 to 11 of g's inode, after freeing g in the
        // freed case. This breaks the inode's checksum without changing its mode.
        t::debugfs(img, std::string(freed ? "freei <" + std::to_string(g) + ">\n" : "") +
                            "zap_block -o " + std::to_string(off + 8) + " -l 4 -p 0x55 " +
                            m[1].str());
        // run1 is used instead of run_ok because the in-use case is expected to fail.
        t::Result r = t::run1(img);
        if (freed) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            t::expect_sound_lines(r.out);
            EXPECT_NE(t::inode_line(r.out, g - 1), "");
            EXPECT_EQ(t::inode_line(r.out, g), "");
            EXPECT_NE(t::inode_line(r.out, g + 1), "");
        } else {
            EXPECT_EQ(r.status, 1);
            // An in-use inode whose checksum fails ends the run with status 1 and this one line on
            // stderr.
            EXPECT_EQ(r.err, "inode: Inode checksum does not match inode\n");
        }
    }
}

TEST(InodeWalk, LinesFollowInodeNumbersNotDirectoryOrder)
{
    // b's number is freed and given to d, whose entry comes last in the
    // directory.
    std::string data = t::data_file("d", 1000);
    std::string img = t::image("x.img", "-t ext4 -b 1024", "1M",
                               "write " + data + " a\nwrite " + data + " b\nwrite " + data +
                                   " c\nrm b\nwrite " + data + " d");
    unsigned a = t::inode_of(img, "/a"), c = t::inode_of(img, "/c"), d = t::inode_of(img, "/d");
    // This confirms that the number was reused. Without that, the order check below would prove
    // nothing.
    ASSERT_LT(d, c);
    t::Result r = run_ok(img);
    t::expect_sound_lines(r.out);
    std::vector<unsigned> seen;
    for (const auto &l : t::lines(r.out))
        if (l.rfind("{\"inode\":", 0) == 0) {
            // Nine characters skip the {"inode": prefix, leaving the number at the front for
            // stoul.
            unsigned n = static_cast<unsigned>(std::stoul(l.substr(9)));
            if (n == a || n == c || n == d)
                seen.push_back(n);
        }
    // Lines follow inode number order: d, holding b's old number, comes before c even though the
    // directory lists d last.
    EXPECT_EQ(seen, (std::vector<unsigned>{a, d, c}));
}

}  // namespace

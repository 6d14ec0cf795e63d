// What each file type fills: every kind of inode, the symbolic links on
// either side of the fast/slow line among them, with every list checked.

#include "harness.h"

#include <cstdint>
#include <regex>

namespace {

using t::replace_all;
using t::target;

std::string quoted_hex(const std::string &bytes)
{
    std::string s = "\"";
    s += t::hexs(bytes);
    s += "\"";
    return s;
}

struct TypeCase {
    const char *name;  // also the file's name
    const char *fs;    // mke2fs -t
    std::string make;  // debugfs commands making "@"; $D is a one-block data file
    unsigned type;     // the mode's type bits
    // What debugfs stat of "@" must show: proof that the recipe made what
    // the row claims, where the expected lists alone could not tell.
    const char *shows;
    bool mapped;  // block 0 is mapped, so an empty list is the type's doing
    // The lists; {P}: block 0 as debugfs maps it, {I}: the inode, {Pn}: the
    // first n bytes of an i_block holding just P.
    std::string blocks, entries, fast, extents;
};

const std::string slow64 = "/a/target/long/enough/not/to/fit/in/the/sixty/bytes/of/i_block";
const std::string y59(59, 'y');

// Each type other than a regular file or a symbolic link gets data and an
// extent tree of its own under its changed mode, so a walk would find them.
const TypeCase type_cases[] = {
    {"reg", "ext4", "write $D @", 0x8000, "", true, "[[0,{P},1]]", "[]", "null", "[[0,{P},1,0]]"},
    {"dir", "ext4", "mkdir @", 0x4000, "Type: directory", true, "[]",
     "[[{I},2,\"2e\"],[2,2,\"2e2e\"]]", "null", "[]"},
    {"chardev", "ext4", "write $D @\nsif @ mode 020644", 0x2000, "Type: character", true,
     "[]", "[]", "null", "[]"},
    {"blockdev", "ext4", "write $D @\nsif @ mode 060644", 0x6000, "Type: block", true, "[]",
     "[]", "null", "[]"},
    {"fifo", "ext4", "write $D @\nsif @ mode 010644", 0x1000, "Type: FIFO", true, "[]", "[]", "null",
     "[]"},
    {"socket", "ext4", "write $D @\nsif @ mode 0140644", 0xC000, "Type: socket", true, "[]", "[]",
     "null", "[]"},
    // Types no file can have; 9 and B are a regular file and a symbolic link
    // with one more bit.
    {"type_9", "ext4", "write $D @\nsif @ mode 0110644", 0x9000, "Type: bad type", true, "[]", "[]",
     "null", "[]"},
    {"type_b", "ext4", "write $D @\nsif @ mode 0130644", 0xB000, "Type: bad type", true, "[]", "[]",
     "null", "[]"},
    {"type_e", "ext4", "write $D @\nsif @ mode 0160644", 0xE000, "Type: bad type", true, "[]", "[]",
     "null", "[]"},
    {"type_f", "ext4", "write $D @\nsif @ mode 0170644", 0xF000, "Type: bad type", true, "[]", "[]",
     "null", "[]"},
    {"fast", "ext4", "symlink @ target", 0xA000, "", false, "[]", "[]", quoted_hex("target"), "[]"},
    {"fast_1", "ext4", "symlink @ x", 0xA000, "", false, "[]", "[]", quoted_hex("x"), "[]"},
    // The byte after the 59th is set: it must not be written.
    {"fast_59", "ext4", "symlink @ " + y59 + "\nsif @ block[TIND] 0x7a797979", 0xA000, "", false, "[]",
     "[]", quoted_hex(y59), "[]"},
    {"zero_byte_inside", "ext4", "symlink @ abcdefgh\nsif @ block[1] 0x68006665", 0xA000, "", false,
     "[]", "[]", quoted_hex(std::string("abcdef\0h", 8)), "[]"},
    {"slow", "ext4", "symlink @ " + slow64, 0xA000, "", true, "[[0,{P},1]]", "[]", "null",
     "[[0,{P},1,0]]"},
    {"slow_60", "ext4", "symlink @ " + std::string(60, 'z'), 0xA000, "", true, "[[0,{P},1]]", "[]",
     "null", "[[0,{P},1,0]]"},

    // Block-mapped: never an extent list.
    {"reg", "ext2", "write $D @", 0x8000, "", true, "[[0,{P},1]]", "[]", "null", "[]"},
    // Made by mknod, with a block pointer in place that a walk would follow.
    {"chardev", "ext2", "mknod @ c 1 2\nsif @ block[0] 600", 0x2000, "Type: character", true, "[]",
     "[]", "null", "[]"},
    {"blockdev", "ext2", "mknod @ b 7 0\nsif @ block[0] 600", 0x6000, "Type: block", true, "[]", "[]",
     "null", "[]"},
    {"fifo", "ext2", "mknod @ p\nsif @ block[0] 600", 0x1000, "Type: FIFO", true, "[]", "[]", "null",
     "[]"},
    {"socket", "ext2", "mknod @ p\nsif @ mode 0140644\nsif @ block[0] 600", 0xC000, "Type: socket",
     true, "[]", "[]", "null", "[]"},
    {"slow", "ext2", "symlink @ " + target(200), 0xA000, "", true, "[[0,{P},1]]", "[]", "null", "[]"},
    // The size alone makes a link fast or slow, whatever its block map: a
    // slow link cut down is fast, and its target the block pointer it holds.
    {"size_0", "ext2", "symlink @ " + target(80) + "\nsif @ size 0", 0xA000, "Size: 0\nFile ACL:", true,
     "[[0,{P},1]]", "[]", "null", "[]"},
    {"cut_to_59", "ext2", "symlink @ " + target(80) + "\nsif @ size 59", 0xA000, "Fast link dest:",
     true, "[]", "[]", "{P59}", "[]"},
    {"cut_to_20", "ext2", "symlink @ " + slow64 + "\nsif @ size 20", 0xA000, "Fast link dest:", true,
     "[]", "[]", "{P20}", "[]"},
    // Eight bytes in the low word, but the 64-bit size is what counts: the
    // target words are then taken as block pointers.
    {"high_size_word", "ext2", "symlink @ abcdefgh\nsif @ size_hi 1", 0xA000,
     "(0):1684234849, (1):1751606885\n", false, "[[0,1684234849,1],[1,1751606885,1]]", "[]", "null",
     "[]"},
};

class FileTypes : public testing::TestWithParam<const char *> {};

// All of one filesystem's cases live in one image, each with an attribute
// of its own, so that a list leaking into the next line would show as well.
TEST_P(FileTypes, FillTheirListsAndNoOthers)
{
    const std::string fs = GetParam();
    std::string data = t::data_file("d", 1000);
    std::string cmds;
    for (const TypeCase &c : type_cases)
        if (c.fs == fs)
            cmds += replace_all(replace_all(c.make, "@", c.name), "$D", data) + "\nea_set " +
                    c.name + " user.t " + c.name + "\n";
    std::string img = t::image("x.img", "-t " + fs + " -b 1024", "2M", cmds);
    t::Result r = t::run_ok(img);
    t::expect_sound_lines(r.out);
    for (const TypeCase &c : type_cases) {
        if (c.fs != fs)
            continue;
        SCOPED_TRACE(c.name);
        if (*c.shows) {
            std::string stat = t::debugfs_ro(img, std::string("stat ") + c.name);
            EXPECT_NE(stat.find(c.shows), std::string::npos) << stat;
        }
        unsigned ino = t::inode_of(img, c.name);
        std::uint64_t p = c.mapped ? t::bmap(img, c.name) : 0;
        if (c.mapped) {
            EXPECT_NE(p, 0u);
        }
        auto fill = [&](std::string s) {
            std::smatch m;
            if (std::regex_match(s, m, std::regex("\\{P(\\d+)\\}")))
                return quoted_hex(t::le32(static_cast<std::uint32_t>(p)) +
                                  std::string(std::stoul(m[1].str()) - 4, '\0'));
            return replace_all(replace_all(s, "{I}", std::to_string(ino)), "{P}", std::to_string(p));
        };
        std::string line = t::inode_line(r.out, ino);
        ASSERT_NE(line, "");
        EXPECT_EQ(std::stoul(t::field(line, "mode")) & 0xF000, c.type);
        std::string attr = "[[";
        attr += quoted_hex("user.t");
        attr += ",";
        attr += quoted_hex(c.name);
        attr += "]]";
        EXPECT_EQ(t::field(line, "attrs"), attr);
        EXPECT_EQ(t::field(line, "blocks"), fill(c.blocks));
        EXPECT_EQ(t::field(line, "entries"), fill(c.entries));
        EXPECT_EQ(t::field(line, "fast_symlink"), fill(c.fast));
        EXPECT_EQ(t::field(line, "extents"), fill(c.extents));
    }
}

INSTANTIATE_TEST_SUITE_P(Images, FileTypes, testing::Values("ext2", "ext4"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace

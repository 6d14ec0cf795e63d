// The "attrs" list: every extended attribute of an inode, in-inode ones
// first, each as its complete name and its raw value.

#include "harness.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

using t::expect_clean;
using t::write_bytes;

struct Attr {
    std::string name;
    std::string value;
};

// The "attrs" text e2inventory should print: each element is a quoted t::hexs of the name and of
// the value. An empty vector gives "[]".
std::string attrs_list(const std::vector<Attr> &attrs)
{
    std::string s = "[";
    for (const auto &a : attrs) {
        if (s.size() > 1)
            s += ",";
        s += "[\"" + t::hexs(a.name) + "\",\"" + t::hexs(a.value) + "\"]";
    }
    return s + "]";
}

// Name prefixes by name index, as ext4 stores them.
std::string prefix(int index)
{
    // Indexes missing from the table get no prefix, so the stored name stands alone, as the test
    // with patched indexes 5 and 11 expects.
    static const std::map<int, std::string> table = {
        {1, "user."},           {2, "system.posix_acl_access"},
        {3, "system.posix_acl_default"},
        {4, "trusted."},        {6, "security."},
        {7, "system."},         {8, "system.richacl"},
        {10, "gnu."},
    };
    auto it = table.find(index);
    return it == table.end() ? "" : it->second;
}

struct Stored {
    int index;
    std::string name;  // the stored name, without prefix
    unsigned offset;   // of the entry in its block (block dumps only)
};

// The entries of an attribute area as debugfs dumps them, in stored order.
std::vector<Stored> stored(const std::string &dump)
{
    // Each entry of the dump starts with a line giving its offset and name_index, followed by its
    // name line. A name line before any entry line is ignored.
    static const std::regex head(R"(^offset = (\d+) .*name_len = \d+, name_index = (\d+))");
    static const std::regex name(R"(^name = (.*)$)");
    std::vector<Stored> r;
    std::istringstream in(dump);
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
        if (std::regex_search(l, m, head))
            r.push_back({std::stoi(m[2]), "", static_cast<unsigned>(std::stoul(m[1]))});
        else if (std::regex_search(l, m, name) && !r.empty())
            r.back().name = m[1];
    }
    return r;
}

std::vector<Stored> in_inode(const std::string &img, const std::string &path)
{
    return stored(t::debugfs_ro(img, "inode_dump -x " + path));
}

// The number after "File ACL: " in debugfs stat output; stoul stops at the first non-digit.
// Without that label, an expectation fails and 0 is returned.
unsigned file_acl(const std::string &img, const std::string &path)
{
    std::string out = t::debugfs_ro(img, "stat " + path);
    auto p = out.find("File ACL: ");
    EXPECT_NE(p, std::string::npos) << out;
    return p == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(out.substr(p + 10)));
}

std::vector<Stored> in_block(const std::string &img, const std::string &path)
{
    unsigned blk = file_acl(img, path);
    // An inode without an attribute block has no block entries.
    if (blk == 0)
        return {};
    return stored(t::debugfs_ro(img, "block_dump -x " + std::to_string(blk)));
}

// In-inode entries, then block entries, each with the value the recipe gave
// its complete name.
std::vector<Attr> expected(const std::string &img, const std::string &path,
                           const std::map<std::string, std::string> &values)
{
    // In-inode entries go first, then block entries, each in dump order, which is the order
    // e2inventory must follow. A stored name the recipe never set fails an expectation and gets an
    // empty value.
    std::vector<Attr> r;
    auto all = in_inode(img, path);
    auto blk = in_block(img, path);
    all.insert(all.end(), blk.begin(), blk.end());
    for (const auto &s : all) {
        std::string name = prefix(s.index) + s.name;
        auto it = values.find(name);
        EXPECT_NE(it, values.end()) << "unexpected stored attribute " << name;
        r.push_back({name, it == values.end() ? "" : it->second});
    }
    return r;
}

std::string attrs_of(const t::Result &r, unsigned ino)
{
    return t::field(t::inode_line(r.out, ino), "attrs");
}

TEST(Attrs, InInodeFirstThenBlockInStoredOrder)
{
    // The length is given explicitly because the literal holds a zero byte; without it the string
    // would stop at the first byte.
    const std::string binary("\0\xff\x00" "a\x80", 5);
    const std::string longv(122, 'x');
    std::string bin = write_bytes("bin", binary);
    std::string img = t::image("x.img", "-t ext4 -b 1024", "2M",
                               "write /dev/null f\n"
                               "ea_set f user.b 22\n"
                               "ea_set f user.a 1\n"
                               "ea_set f trusted.t tt\n"
                               "ea_set -f " + bin + " f user.bin\n"
                               "ea_set f security.s ss\n"
                               "ea_set f user.long " + longv + "\n"
                               "ea_set f user.c 333\n"
                               "ea_set f user.e \"\"\n"
                               "write /dev/null plain\n"
                               "write /dev/null g\n"
                               "ea_set g user.only 1");
    // The values include an empty one and a binary one, so the hex output is checked for both.
    const std::map<std::string, std::string> values = {
        {"user.b", "22"},       {"user.a", "1"},   {"trusted.t", "tt"},
        {"user.bin", binary},   {"security.s", "ss"}, {"user.long", longv},
        {"user.c", "333"},      {"user.e", ""},
    };
    // The recipe must spread over both places for the order to mean anything.
    ASSERT_FALSE(in_inode(img, "f").empty());
    ASSERT_FALSE(in_block(img, "f").empty());
    std::vector<Attr> want = expected(img, "f", values);
    // Equal sizes mean each attribute of the recipe is stored exactly once across the two places.
    ASSERT_EQ(want.size(), values.size());

    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "f")), attrs_list(want));
    // A list without attributes after one with them, and a new list after
    // an empty one.
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "plain")), "[]");
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "g")), attrs_list({{"user.only", "1"}}));
    // Inode 2, the root directory, was given no attributes.
    EXPECT_EQ(attrs_of(r, 2), "[]");
}

TEST(Attrs, PrefixTableAndAclsAsStored)
{
    // A POSIX ACL as user space hands it over: version 2, then (tag, perm, id)
    // for the owner, user 1234, the group, the mask and others.
    const std::string posix("\x02\0\0\0"
                            "\x01\0\x06\0\xff\xff\xff\xff"
                            "\x02\0\x05\0\xd2\x04\0\0"
                            "\x04\0\x04\0\xff\xff\xff\xff"
                            "\x10\0\x07\0\xff\xff\xff\xff"
                            "\x20\0\x04\0\xff\xff\xff\xff",
                            44);
    // debugfs stores it in ext4's own encoding: version 1, and the id only
    // for named users and groups.
    const std::string ext4_acl("\x01\0\0\0"
                               "\x01\0\x06\0"
                               "\x02\0\x05\0\xd2\x04\0\0"
                               "\x04\0\x04\0"
                               "\x10\0\x07\0"
                               "\x20\0\x04\0",
                               28);
    std::string acl = write_bytes("acl", posix);
    std::string img = t::image("x.img", "-t ext4 -b 1024", "2M",
                               "write /dev/null f\n"
                               "ea_set -f " + acl + " f system.posix_acl_access\n"
                               "mkdir d\n"
                               "ea_set -f " + acl + " d system.posix_acl_default\n"
                               "write /dev/null g\n"
                               "ea_set g gnu.g 1\n"
                               "ea_set g system.richacl 2\n"
                               "ea_set g system.foo 3\n"
                               "ea_set g security.selinux 4\n"
                               "ea_set g trusted.t 5");
    // The ACLs are stored with an empty name under their own indexes.
    auto f = in_inode(img, "f");
    // The single in-inode entry shows the ACL stored under index 2 with an empty name, not as the
    // full name.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].index, 2);
    EXPECT_EQ(f[0].name, "");

    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "f")),
              attrs_list({{"system.posix_acl_access", ext4_acl}}));
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "d")),
              attrs_list({{"system.posix_acl_default", ext4_acl}}));
    const std::map<std::string, std::string> values = {
        {"gnu.g", "1"}, {"system.richacl", "2"}, {"system.foo", "3"},
        {"security.selinux", "4"}, {"trusted.t", "5"},
    };
    std::vector<Attr> want = expected(img, "g", values);
    ASSERT_EQ(want.size(), values.size());
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "g")), attrs_list(want));
}

// One zap_block command per byte.
std::string patch(unsigned blk, unsigned off, const std::string &bytes)
{
    // For example, patch(100, 40, "ab") gives two commands, at offsets 40 and 41 of block 100,
    // with patterns 97 and 98.
    std::string cmds;
    for (std::size_t i = 0; i < bytes.size(); i++)
        cmds += "zap_block -o " + std::to_string(off + i) + " -l 1 -p " +
                std::to_string(static_cast<unsigned char>(bytes[i])) + " " +
                std::to_string(blk) + "\n";
    return cmds;
}

TEST(Attrs, NameInBothPlacesAndIndexesOutsideTheTable)
{
    // Without metadata_csum only the entry hashes guard the names, and a zero
    // hash is not checked.
    const std::string big(60, 'v');
    std::string img = t::image("x.img", "-t ext4 -O ^metadata_csum -b 1024", "2M",
                               "write /dev/null f\n"
                               "ea_set f user.b " + big + "\n"
                               "ea_set f user.c 333\n"
                               "ea_set f user.x x1\n"
                               "ea_set f user.y y22\n"
                               "ea_set f user.zq z4");
    auto inside = in_inode(img, "f");
    ASSERT_EQ(inside.size(), 1u);
    ASSERT_EQ(inside[0].name, "b");
    auto blk = in_block(img, "f");
    // One 60-byte value fills the inode's space, so the other four entries go to the block.
    ASSERT_EQ(blk.size(), 4u);
    std::map<std::string, unsigned> at;
    for (const auto &s : blk)
        at[s.name] = s.offset;
    ASSERT_EQ(at.size(), 4u);
    const std::string zero_hash(4, '\0');
    unsigned acl = file_acl(img, "f");
    // Entry layout: name length, name index, value offset (2), value inode
    // (4), value size (4), hash (4), name.
    t::debugfs(img, patch(acl, at["c"] + 16, "b") + patch(acl, at["c"] + 12, zero_hash) +
                        patch(acl, at["x"] + 1, "\x05") + patch(acl, at["x"] + 12, zero_hash) +
                        patch(acl, at["y"] + 1, "\x0b") + patch(acl, at["y"] + 12, zero_hash) +
                        patch(acl, at["zq"] + 17, std::string(1, '\0')) +
                        patch(acl, at["zq"] + 12, zero_hash));
    // Stored name, its value, the complete name after the patch.
    const std::map<std::string, std::pair<std::string, std::string>> patched = {
        {"c", {"333", "user.b"}},
        {"x", {"x1", "x"}},
        {"y", {"y22", "y"}},
        {"zq", {"z4", "user.z"}},  // cut at the zero byte
    };
    auto now = in_block(img, "f");
    ASSERT_EQ(now.size(), blk.size());
    // The inode entry comes first, then the block entries in their stored order from before the
    // patch, each under its expected new name.
    std::vector<Attr> want = {{"user.b", big}};
    for (std::size_t i = 0; i < blk.size(); i++) {
        const auto &[value, name] = patched.at(blk[i].name);
        if (blk[i].name != "zq") {
            EXPECT_EQ(prefix(now[i].index) + now[i].name, name) << "patch did not land";
        }
        want.push_back({name, value});
    }

    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "f")), attrs_list(want));
}

TEST(Attrs, ValueInodeIsWrittenWhole)
{
    // 64 KiB blocks let debugfs read a value of 65536 bytes, which no block
    // can hold: it goes to a value inode.
    std::string value(65536, '\0');
    // Each byte is i * 7 % 251, so a misplaced stretch of the value would not compare equal.
    for (std::size_t i = 0; i < value.size(); i++)
        value[i] = static_cast<char>(i * 7 % 251);
    std::string v = write_bytes("v", value);
    std::string img = t::image("x.img", "-t ext4 -O ea_inode,^has_journal -b 65536", "16M",
                               "write /dev/null f\n"
                               "ea_set -f " + v + " f user.big");
    std::string dump = t::debugfs_ro(img, "inode_dump -x f");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(value_inum = (\d+), value_size = 65536)")))
        << dump;
    // A nonzero value_inum proves the value is in a value inode and not in a block.
    ASSERT_NE(m[1], "0");

    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "f")), attrs_list({{"user.big", value}}));
}

TEST(Attrs, SmallInodesHaveOnlyBlockAttributes)
{
    // 128-byte inodes leave no room for in-inode entries, so the expected order is the block's
    // stored order alone.
    std::string img = t::image("x.img", "-t ext2 -I 128 -b 1024", "2M",
                               "write /dev/null f\n"
                               "ea_set f user.z 1\n"
                               "ea_set f user.a 22\n"
                               "ea_set f trusted.m 333");
    const std::map<std::string, std::string> values = {
        {"user.z", "1"}, {"user.a", "22"}, {"trusted.m", "333"}};
    std::vector<Attr> want;
    for (const auto &s : in_block(img, "f"))
        want.push_back({prefix(s.index) + s.name, values.at(prefix(s.index) + s.name)});
    ASSERT_EQ(want.size(), values.size());

    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(attrs_of(r, t::inode_of(img, "f")), attrs_list(want));
}

TEST(Attrs, InlineDataWithoutExtAttrIsEnough)
{
    // inline_data without ext_attr is enough to open attributes; the root still has none.
    std::string img = t::image("x.img", "-t ext4 -O ^ext_attr,inline_data -b 1024", "2M");
    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(attrs_of(r, 2), "[]");
}

TEST(AttrFailures, NeitherExtAttrNorInlineData)
{
    std::string img = t::image("x.img", "-t ext2 -O ^ext_attr -b 1024", "1M");
    t::Result r = t::run1(img);
    // attr_open fails on the first inode before its line starts, so only the superblock line is
    // written.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "attr_open: Filesystem is missing ext_attr or inline_data feature\n");
    // The superblock line alone.
    auto ls = t::lines(r.out);
    ASSERT_EQ(ls.size(), 1u) << r.out;
    EXPECT_EQ(ls[0].rfind("{\"super\":", 0), 0u);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "}}\n");
}

struct DamageCase {
    const char *name;
    const char *opts;
    // Only the first $B is replaced.
    const char *damage;  // debugfs commands, $B standing for the attribute block
    const char *message;
};

// Header damage with and without checksums, one changed byte near the end of a 1 KiB block with
// the header intact, and a block number past the 2048 blocks of a 2M image.
const DamageCase damage_cases[] = {
    {"BadMagic", "-t ext4 -O ^metadata_csum -b 1024", "zap_block -o 0 -l 4 -p 0 $B",
     "Extended attribute block has a bad header"},
    {"BadMagicUnderChecksums", "-t ext4 -b 1024", "zap_block -o 0 -l 1 -p 0x55 $B",
     "Extended attribute block has a bad header"},
    {"BadChecksum", "-t ext4 -b 1024", "zap_block -o 1020 -l 1 -p 0x55 $B",
     "Extended attribute block checksum does not match block"},
    {"BlockBeyondTheFilesystem", "-t ext4 -b 1024", "sif f file_acl 99999",
     "Illegal extended attribute block number"},
};

// Lets googletest show the case name in failure messages instead of raw bytes.
void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.name;
}

class AttrDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(AttrDamage, EndsBeforeTheInodeLine)
{
    const DamageCase &c = GetParam();
    // Values too big for the inode put the attributes in a block.
    std::string img = t::image("x.img", c.opts, "2M",
                               "write /dev/null f\n"
                               "ea_set f user.a " + std::string(100, 'a') + "\n"
                               "ea_set f user.b bb");
    unsigned blk = file_acl(img, "f");
    ASSERT_NE(blk, 0u);
    unsigned ino = t::inode_of(img, "f");
    // With f at inode 12, the last complete line must be inode 11's.
    ASSERT_EQ(ino, 12u);  // right after lost+found
    std::string cmd = c.damage;
    if (auto p = cmd.find("$B"); p != std::string::npos)
        cmd.replace(p, 2, std::to_string(blk));
    t::debugfs(img, cmd);

    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("attrs: ") + c.message + "\n");
    auto ls = t::lines(r.out);
    ASSERT_GE(ls.size(), 2u);
    // Attributes are read before an inode line is started, so f leaves no partial line and the
    // output ends with inode 11's "]}\n".
    EXPECT_EQ(ls.back().rfind("{\"inode\":11,", 0), 0u) << ls.back();
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "]}\n");
}

// Names each instance after its case, as in Blocks/AttrDamage.EndsBeforeTheInodeLine/BadMagic.
INSTANTIATE_TEST_SUITE_P(Blocks, AttrDamage, testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

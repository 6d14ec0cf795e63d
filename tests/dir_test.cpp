// The "entries" list: the entries of a directory in storage order, each as
// its inode number, file-type byte and name bytes.

#include "harness.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

namespace {

using t::expect_clean;
using t::write_bytes;
using t::q;

// Checks the "entries" list that the tool run by t::run1 prints for each directory inode. Each
// test builds a 1 KiB-block ext2 or ext4 image with debugfs and sometimes patches directory bytes,
// holes or inline data. It derives the expected list itself by parsing the directory's dumped
// bytes with parse and compares it through entries_list. The DirFailures and DirCorrupt tests
// damage one block or record and expect the output to stop mid-line, after the entries that come
// before the damage.
constexpr unsigned bs = 1024;  // block size of every fixture here

// Only ino, type and name go into entries_list, so block and offset are used to pick records,
// never compared.
struct Entry {
    std::uint32_t ino;
    unsigned type;
    std::string name;
    unsigned block = 0;   // logical block and offset of the record, when
    unsigned offset = 0;  // parsed from the directory's bytes
};

std::string entries_list(const std::vector<Entry> &es)
{
    std::string s = "[";
    for (const auto &e : es) {
        // A size above 1 means an entry follows the opening bracket already, so every entry but
        // the first is preceded by a comma.
        if (s.size() > 1)
            s += ",";
        s += "[";
        s += std::to_string(e.ino) + "," + std::to_string(e.type) + ",\"" + t::hexs(e.name) +
             "\"]";
    }
    return s + "]";
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(f), {}};
}

// The directory's content as debugfs reads it, holes as zero blocks.
std::string dump(const std::string &img, const std::string &dir)
{
    // Every call writes the same output file, so each dump is read back before the next one
    // overwrites it.
    std::string out = t::test_dir() + "/dump";
    t::debugfs_ro(img, "dump " + dir + " " + out);
    std::string data = read_file(out);
    // Directory content is made of whole blocks, so any other size means the dump is not usable
    // for parse.
    EXPECT_EQ(data.size() % bs, 0u) << dir;
    return data;
}

// Little-endian read of n bytes, built from the highest byte down: bytes 0x10 0x04 with n = 2 give
// 0x0410 = 1040. The caller keeps at + n within d.
unsigned le(const std::string &d, std::size_t at, int n)
{
    unsigned v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | static_cast<unsigned char>(d[at + i]);
    return v;
}

// The live records of blocks [first, last) of a directory's bytes, walked by
// record length; a record length that cannot step (a zero block) ends the
// block.
std::vector<Entry> parse(const std::string &d, unsigned first = 0, unsigned last = ~0u)
{
    std::vector<Entry> r;
    // Only whole blocks are walked; the default last of ~0u leaves the data length as the only
    // bound.
    for (unsigned b = first; b < last && (b + 1) * bs <= d.size(); b++) {
        // The 8-byte record header must fit in the rest of the block.
        for (unsigned off = 0; off + 8 <= bs;) {
            std::size_t at = b * bs + off;
            unsigned rec = le(d, at + 4, 2);
            // A length below 8, such as 0 in a zeroed hole, could not move past the header, so the
            // rest of the block is skipped.
            if (rec < 8)
                break;
            // A record with inode 0 is free space: it is not listed, but its length still steps to
            // the next record.
            if (std::uint32_t ino = le(d, at, 4))
                r.push_back({ino, static_cast<unsigned char>(d[at + 7]),
                             d.substr(at + 8, static_cast<unsigned char>(d[at + 6])), b, off});
            // A length that runs past the block end ends the block through the loop condition.
            off += rec;
        }
    }
    return r;
}

std::string entries_of(const t::Result &r, unsigned ino)
{
    return t::field(t::inode_line(r.out, ino), "entries");
}

TEST(Dirs, DotEntriesFirstThenStorageOrder)
{
    // 255 is the largest value the one-byte name length can hold.
    const std::string long_name(255, 'n');
    std::string img = t::image("x.img", "-t ext4 -b 1024", "2M",
                               "mkdir d\n"
                               "write /dev/null d/zz\n"
                               "mkdir d/sub\n"
                               "symlink d/ln /target\n"
                               "cd d\n"
                               "mknod fifo p\n"
                               "cd /\n"
                               "write /dev/null d/aa\n"
                               "write /dev/null d/" + long_name + "\n"
                               "unlink d/zz");
    auto ino = [&](const std::string &p) { return t::inode_of(img, p); };
    const unsigned d = ino("d");
    // Type bytes are the ext2 file-type codes: 1 regular, 2 directory, 5 FIFO, 7 symlink. zz was
    // unlinked, so its record is free and not listed.
    const std::vector<Entry> want = {
        {d, 2, "."},
        {2, 2, ".."},
        {ino("d/sub"), 2, "sub"},
        {ino("d/ln"), 7, "ln"},
        {ino("d/fifo"), 5, "fifo"},
        {ino("d/aa"), 1, "aa"},
        {ino("d/" + long_name), 1, long_name},
    };

    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(entries_of(r, d), entries_list(want));
    std::string root = entries_of(r, 2);
    // The root's list must start with "." and ".." both naming inode 2; the rest is checked
    // against the root's own bytes.
    EXPECT_EQ(root.rfind("[[2,2,\"2e\"],[2,2,\"2e2e\"],", 0), 0u) << root;
    EXPECT_EQ(root, entries_list(parse(dump(img, "/"))));
    EXPECT_EQ(entries_of(r, ino("d/sub")),
              entries_list({{ino("d/sub"), 2, "."}, {d, 2, ".."}}));
    // Nothing but directories is walked.
    for (const char *p : {"d/ln", "d/fifo", "d/aa"})
        EXPECT_EQ(entries_of(r, ino(p)), "[]") << p;
    EXPECT_EQ(entries_of(r, 7), "[]");
}

TEST(Dirs, HtreeLeavesInStorageOrder)
{
    std::string cmds = "mkdir d\n";
    std::vector<std::string> names;
    auto add = [&](int from, int to) {
        std::string c;
        for (int i = from; i < to; i++) {
            // 7919 and 1000 share no factor, so i * 7919 % 1000 is distinct for each i below 1000,
            // and the 400 names are unique but not in sorted order (i = 1 gives 919, i = 2 gives
            // 838).
            names.push_back("entry-" + std::to_string(i * 7919 % 1000));
            c += "write /dev/null d/" + names.back() + "\n";
        }
        return c;
    };
    std::string img = t::image("x.img", "-t ext4 -b 1024", "4M", cmds + add(0, 80));
    // debugfs does not index a directory itself, but it keeps an index up
    // once there is one; the later entries split leaves, so that hash order
    // and block order part.
    int st = t::sh_status("e2fsck -fyD " + q(img) + " >/dev/null");
    // An exit status of 1 means e2fsck corrected something; anything higher means it failed.
    ASSERT_LE(st, 1);
    t::debugfs(img, add(80, 400));
    std::string htree = t::debugfs_ro(img, "htree d");
    ASSERT_NE(htree.find("Root node dump"), std::string::npos) << htree;
    // The root's index entries, before the leaf dumps repeat them one by one.
    std::vector<unsigned> leaf_order;
    static const std::regex index_entry(R"(^Entry #(\d+): Hash 0x[0-9a-f]+, block (\d+)$)");
    std::istringstream in(htree);
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
        if (!std::regex_search(l, m, index_entry))
            continue;
        // Entry numbers restart at 0 in each node dump, so the first break in sequence ends the
        // root's list.
        if (std::stoul(m[1]) != leaf_order.size())
            break;
        leaf_order.push_back(static_cast<unsigned>(std::stoul(m[2])));
    }
    ASSERT_GT(leaf_order.size(), 2u) << htree;
    // Unsorted leaf blocks show that hash order and block order differ, so the storage-order check
    // below can tell them apart.
    ASSERT_FALSE(std::is_sorted(leaf_order.begin(), leaf_order.end())) << htree;

    // Unlinking the first record of a leaf leaves a free record there.
    std::string gone;
    // The name to unlink is the record at the start of logical block 2.
    for (const auto &e : parse(dump(img, "d")))
        if (e.block == 2 && e.offset == 0)
            gone = e.name;
    ASSERT_NE(gone, "");
    t::debugfs(img, "unlink d/" + gone);
    std::string bytes = dump(img, "d");
    // The unlinked first record keeps its place with inode 0, so parse skips it rather than
    // finding it merged into another record.
    ASSERT_EQ(le(bytes, 2 * bs, 4), 0u);
    auto it = std::find(names.begin(), names.end(), gone);
    ASSERT_NE(it, names.end());
    names.erase(it);

    std::vector<Entry> want = parse(bytes);
    // The two extra records are "." and "..".
    ASSERT_EQ(want.size(), names.size() + 2);
    std::set<std::string> got_names, made(names.begin(), names.end());
    for (std::size_t i = 2; i < want.size(); i++)
        got_names.insert(want[i].name);
    ASSERT_EQ(got_names, made);
    const unsigned d = t::inode_of(img, "d");
    ASSERT_EQ(entries_list({want[0], want[1]}), entries_list({{d, 2, "."}, {2, 2, ".."}}));

    t::Result r = t::run1(img);
    expect_clean(r);
    // The expected list is the storage order of the records that are still live, unlinked record
    // excluded.
    EXPECT_EQ(entries_of(r, d), entries_list(want));
}

// One zap_block command per byte, in logical block `lblk` of `dir`.
std::string patch(const std::string &dir, unsigned lblk, unsigned off, const std::string &bytes)
{
    // patch("d", 0, 10, "\x00\xff") gives two commands: offset 10 with pattern 0 and offset 11
    // with pattern 255, both in block 0.
    std::string cmds;
    for (std::size_t i = 0; i < bytes.size(); i++)
        cmds += "zap_block -f " + dir + " -o " + std::to_string(off + i) + " -l 1 -p " +
                std::to_string(static_cast<unsigned char>(bytes[i])) + " " +
                std::to_string(lblk) + "\n";
    return cmds;
}

TEST(Dirs, NameAndTypeBytesAsStored)
{
    // No directory block checksums to keep right after the patches.
    std::string img = t::image("x.img", "-t ext4 -O ^metadata_csum -b 1024", "2M",
                               "mkdir d\n"
                               "write /dev/null d/a\n"
                               "write /dev/null d/bb\n"
                               "write /dev/null d/ccc\n"
                               "write /dev/null d/dddd\n"
                               "write /dev/null d/eeeee");
    std::vector<Entry> before = parse(dump(img, "d"));
    // ".", ".." and the five files.
    ASSERT_EQ(before.size(), 7u);
    // Offset of the named record in block 0; a missing name fails the test and returns 0.
    auto at = [&](const std::string &name) {
        for (const auto &e : before)
            if (e.name == name)
                return e.offset;
        ADD_FAILURE() << "no entry " << name;
        return 0u;
    };
    auto ino = [&](const std::string &p) { return t::inode_of(img, p); };
    const unsigned d = ino("d");
    // What each patch makes of its record: a's name length 0 leaves an empty name, bb's name
    // becomes NUL and 0xff, ccc's type becomes 200, and dddd's inode bytes f0 ff ff ff read
    // little-endian as 0xfffffff0 = 4294967280.
    const std::vector<Entry> want = {
        {d, 2, "."},
        {2, 2, ".."},
        {ino("d/a"), 1, ""},
        {ino("d/bb"), 1, std::string("\0\xff", 2)},
        {ino("d/ccc"), 200, "ccc"},
        {4294967280u, 1, "dddd"},
        {ino("d/eeeee"), 1, "eeeee"},
    };
    // Record layout: inode (4), record length (2), name length (1), file
    // type (1), name.
    t::debugfs(img, patch("d", 0, at("a") + 6, std::string(1, '\0')) +
                        patch("d", 0, at("bb") + 8, std::string("\0\xff", 2)) +
                        patch("d", 0, at("ccc") + 7, "\xc8") +
                        patch("d", 0, at("dddd"), "\xf0\xff\xff\xff"));
    // Confirms through the independent parser that the patches landed before the tool is run.
    ASSERT_EQ(entries_list(parse(dump(img, "d"))), entries_list(want)) << "patch did not land";

    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(entries_of(r, d), entries_list(want));
}

// Enough entries of 40-byte names for `blocks` directory blocks of 1 KiB.
std::string fill(const std::string &dir, int blocks)
{
    std::string c;
    // A record with a 40-byte name takes 8 + 40 = 48 bytes, so 21 fit in 1024; two fewer leave
    // room for "." and "..". For 3 blocks this is 61 names.
    for (int i = 0; i < 21 * blocks - 2; i++) {
        std::string n = std::to_string(i);
        // With i below 61, n is one or two digits, so 40 - n.size() is always positive.
        c += "write /dev/null " + dir + "/" + n + std::string(40 - n.size(), 'f') + "\n";
    }
    return c;
}

struct HoleCase {
    const char *name;
    const char *opts;
    const char *hole;
};

// Block 1 of d becomes a hole either by punching the extent tree or by zeroing the block-map slot.
const HoleCase hole_cases[] = {
    {"Extents", "-t ext4 -b 1024", "punch d 1 1"},
    {"BlockMap", "-t ext2 -b 1024", "sif d block[1] 0"},
};

// Gives gtest the case's name instead of its bytes.
void PrintTo(const HoleCase &c, std::ostream *os)
{
    *os << c.name;
}

class DirHole : public testing::TestWithParam<HoleCase> {};

TEST_P(DirHole, OtherBlocksListed)
{
    const HoleCase &c = GetParam();
    std::string img = t::image("x.img", c.opts, "2M", "mkdir d\n" + fill("d", 3));
    std::string full = dump(img, "d");
    ASSERT_EQ(full.size(), 3 * bs);
    t::debugfs(img, c.hole);
    // bmap printing 0 confirms that block 1 is a hole, while block 2 stays mapped.
    ASSERT_EQ(t::debugfs_ro(img, "bmap d 1"), "0\n");
    ASSERT_NE(t::debugfs_ro(img, "bmap d 2"), "0\n");
    // Expected: blocks 0 and 2 of the dump taken before the hole, with nothing from block 1.
    std::vector<Entry> want = parse(full, 0, 1);
    std::vector<Entry> third = parse(full, 2, 3);
    ASSERT_FALSE(third.empty());
    want.insert(want.end(), third.begin(), third.end());

    t::Result r = t::run1(img);
    expect_clean(r);
    EXPECT_EQ(entries_of(r, t::inode_of(img, "d")), entries_list(want));
}

INSTANTIATE_TEST_SUITE_P(Maps, DirHole, testing::ValuesIn(hole_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Lays out one record in little-endian order and pads it with zeros to rec_len. record(5, 12, 5,
// "c") gives 4 inode bytes, 0c 00, 01, 05, 'c' and three zeros. rec_len must be at least 8 plus
// the name length.
std::string record(std::uint32_t ino, unsigned rec_len, unsigned type, const std::string &name)
{
    std::string r;
    for (int i = 0; i < 4; i++)
        r += static_cast<char>(ino >> (8 * i));
    r += static_cast<char>(rec_len);
    r += static_cast<char>(rec_len >> 8);
    r += static_cast<char>(name.size());
    r += static_cast<char>(type);
    r += name;
    r.resize(r.size() + (rec_len - 8 - name.size()), '\0');
    return r;
}

TEST(Dirs, InlineData)
{
    // FIFOs, since a regular file here would hold inline data, which the
    // block walk refuses.
    std::string img = t::image("x.img", "-t ext4 -O inline_data -b 1024", "2M",
                               "mkdir d\n"
                               "cd d\n"
                               "mknod a p\n"
                               "mknod bb p\n"
                               "cd /\n"
                               "mknod c p\n"
                               "mknod dd p\n"
                               "mkdir orphan\n"
                               "sif orphan block[0] 0");
    auto ino = [&](const std::string &p) { return t::inode_of(img, p); };
    const unsigned d = ino("d"), orphan = ino("orphan");
    // The entries that do not fit in the 56 bytes behind the parent number go
    // to system.data.
    const std::string more = record(ino("c"), 12, 5, "c") + record(ino("dd"), 12, 5, "dd");
    t::debugfs(img, "ea_set -f " + write_bytes("more", more) + " d system.data\n"
                    "sif d size " + std::to_string(60 + more.size()));
    std::string stat = t::debugfs_ro(img, "stat d");
    ASSERT_NE(stat.find("Flags: 0x10000000"), std::string::npos) << stat;
    ASSERT_NE(stat.find("Size of inline data: 84"), std::string::npos) << stat;

    t::Result r = t::run1(img);
    expect_clean(r);
    std::string line = t::inode_line(r.out, d);
    // "." and ".." are expected with type 0, followed by the two records stored inline and then
    // the two from system.data.
    EXPECT_EQ(t::field(line, "entries"),
              entries_list({{d, 0, "."},
                            {2, 0, ".."},
                            {ino("d/a"), 5, "a"},
                            {ino("d/bb"), 5, "bb"},
                            {ino("c"), 5, "c"},
                            {ino("dd"), 5, "dd"}}));
    EXPECT_EQ(t::field(line, "attrs"),
              "[[\"" + t::hexs("system.data") + "\",\"" + t::hexs(more) + "\"]]");
    // A parent number of 0 drops "..".
    line = t::inode_line(r.out, orphan);
    EXPECT_EQ(t::field(line, "entries"), entries_list({{orphan, 0, "."}}));
    // The orphan has a system.data attribute with an empty value.
    EXPECT_EQ(t::field(line, "attrs"), "[[\"" + t::hexs("system.data") + "\",\"\"]]");
}

// The unfinished last line of a run that ended inside directory `dir`'s list:
// it must end with the list so far.
void expect_cut_after(const t::Result &r, unsigned dir, const std::vector<Entry> &listed)
{
    // The run must have produced output, and it must not end with a newline.
    ASSERT_FALSE(r.out.empty());
    EXPECT_NE(r.out.back(), '\n');
    std::string last = t::lines(r.out).back();
    EXPECT_EQ(last.rfind("{\"inode\":" + std::to_string(dir) + ",", 0), 0u) << last;
    std::string tail = entries_list(listed);
    // The closing bracket is dropped, since the list was cut off; an empty listed gives
    // "\"entries\":[".
    tail = "\"entries\":" + tail.substr(0, tail.size() - 1);
    ASSERT_GE(last.size(), tail.size());
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail);
}

TEST(DirFailures, BadChecksumInThirdBlock)
{
    std::string img = t::image("x.img", "-t ext4 -b 1024", "2M", "mkdir d\n" + fill("d", 3));
    std::string before = dump(img, "d");
    ASSERT_EQ(before.size(), 3 * bs);
    std::vector<Entry> third = parse(before, 2, 3);
    ASSERT_FALSE(third.empty());
    // The first name byte of the block's first record, a digit, becomes 'z'.
    ASSERT_EQ(third[0].offset, 0u);
    t::debugfs(img, "zap_block -f d -o 8 -l 1 -p 0x7a 2");

    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "directory: Directory block checksum does not match directory block\n");
    // Only blocks 0 and 1, the blocks before the damaged one, are expected to be listed.
    expect_cut_after(r, t::inode_of(img, "d"), parse(before, 0, 2));
}

struct CorruptCase {
    const char *name;
    unsigned at;        // byte of the record
    const char *bytes;  // its new value
};

// The chosen record has length 16 (0x0010). Byte 5 set to 4 makes the length 0x0410 = 1040, past
// the block end. Byte 4 set to 4 makes it 4, shorter than the 8-byte head. A name length of 0x20 =
// 32 exceeds the 16 - 8 = 8 bytes the record holds.
const CorruptCase corrupt_cases[] = {
    {"RecordPastBlockEnd", 5, "\x04"},
    {"RecordShorterThanHead", 4, "\x04"},
    {"NameLongerThanRecord", 6, "\x20"},
};

void PrintTo(const CorruptCase &c, std::ostream *os)
{
    *os << c.name;
}

class DirCorrupt : public testing::TestWithParam<CorruptCase> {};

TEST_P(DirCorrupt, EntriesBeforeTheBadRecordListed)
{
    const CorruptCase &c = GetParam();
    std::string cmds = "mkdir d\n";
    for (int i = 0; i < 100; i++)
        cmds += "write /dev/null d/n" + std::to_string(1000 + i) + "\n";
    std::string img = t::image("x.img", "-t ext4 -O ^metadata_csum -b 1024", "2M", cmds);
    std::string before = dump(img, "d");
    ASSERT_GE(before.size(), 2 * bs);
    std::vector<Entry> all = parse(before);
    // A record of 16 bytes in the middle of the second block.
    std::vector<Entry> listed;
    // Index 0 is "." in block 0, so a bad index still 0 after the loop means no record was found
    // in the second half of block 1.
    std::size_t bad = 0;
    for (std::size_t i = 0; i < all.size(); i++)
        if (all[i].block == 1 && all[i].offset >= bs / 2) {
            bad = i;
            break;
        }
    ASSERT_NE(bad, 0u);
    // The next record starting 16 bytes later confirms the length of 16 that the case bytes rely
    // on.
    ASSERT_EQ(all[bad + 1].offset - all[bad].offset, 16u);
    // Every record before the damaged one is expected, in storage order.
    listed.assign(all.begin(), all.begin() + static_cast<long>(bad));
    t::debugfs(img, patch("d", 1, all[bad].offset + c.at, c.bytes));

    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "directory: EXT2 directory corrupted\n");
    expect_cut_after(r, t::inode_of(img, "d"), listed);
}

INSTANTIATE_TEST_SUITE_P(Records, DirCorrupt, testing::ValuesIn(corrupt_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

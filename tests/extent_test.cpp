// The "extents" list: the leaf entries of trees of every depth, unwritten
// marks, and the runs that end inside the walk (which inodes get the walk is
// in types_test.cpp).

#include "harness.h"

#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace {

using t::replace_all;
using t::run_ok;
using t::bmap;
using t::le32;

// "[l,p,n,mark]" for each (logical, physical, length, mark).
std::string extents(const std::vector<std::array<std::uint64_t, 4>> &es)
{
    std::string s = "[";
    for (const auto &e : es)
        s += (s.size() > 1 ? ",[" : "[") + std::to_string(e[0]) + "," + std::to_string(e[1]) + "," +
             std::to_string(e[2]) + "," + std::to_string(e[3]) + "]";
    return s + "]";
}

// Physical start of every leaf extent, by logical start, from debugfs'
// own dump of the tree.
std::map<std::uint64_t, std::uint64_t> leaf_starts(const std::string &img, const std::string &path)
{
    std::istringstream in(t::debugfs_ro(img, "ex " + path));
    const std::regex leaf("^\\s*(\\d+)/\\s*(\\d+)\\s+\\d+/\\s*\\d+\\s+(\\d+)\\s+-\\s+\\d+\\s+(\\d+)\\s+-\\s+\\d+\\s");
    std::map<std::uint64_t, std::uint64_t> r;
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_search(l, m, leaf) && m[1] == m[2])
            r[std::stoull(m[3].str())] = std::stoull(m[4].str());
    return r;
}

// One-block extents at the even logical blocks of a file whose odd blocks
// were punched out.
std::string even_blocks(const std::string &img, const std::string &path, unsigned count)
{
    auto starts = leaf_starts(img, path);
    EXPECT_EQ(starts.size(), count / 2);
    std::vector<std::array<std::uint64_t, 4>> es;
    for (unsigned l = 0; l < count; l += 2)
        es.push_back({l, starts[l], 1, 0});
    return extents(es);
}

std::string punch_odd(const std::string &file, unsigned count)
{
    std::string cmds;
    for (unsigned l = 1; l < count; l += 2)
        cmds += "punch " + file + " " + std::to_string(l) + " " + std::to_string(l) + "\n";
    return cmds;
}

// Depth of the file's extent tree, from debugfs' own dump.
int tree_depth(const std::string &img, const std::string &path)
{
    std::string ex = t::debugfs_ro(img, "ex " + path);
    std::smatch m;
    if (!std::regex_search(ex, m, std::regex("\\n\\s*0/\\s*(\\d+)\\s")))
        return -1;
    return std::stoi(m[1].str());
}

// Block of the first lower node below the root, from debugfs' dump.
std::uint64_t first_lower_node(const std::string &img, const std::string &path)
{
    std::string ex = t::debugfs_ro(img, "ex " + path);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(ex, m, std::regex("\\n\\s*0/\\s*\\d+\\s+1/\\s*\\d+\\s+\\d+\\s+-\\s+\\d+\\s+(\\d+)")))
        << ex;
    return m.empty() ? 0 : std::stoull(m[1].str());
}

std::string sif_words(const std::string &file, const std::vector<std::uint32_t> &words)
{
    static const char *const names[] = {"IND", "DIND", "TIND"};
    std::string cmds;
    for (std::size_t i = 0; i < words.size(); i++)
        cmds += "sif " + file + " block[" + (i < 12 ? std::to_string(i) : names[i - 12]) + "] " +
                std::to_string(words[i]) + "\n";
    return cmds;
}

// The first words of an extent root: magic and entry count, max entries 4
// and depth, generation.
std::vector<std::uint32_t> root_header(unsigned entries, unsigned depth)
{
    return {0xF30Au | (entries << 16), 4u | (depth << 16), 0};
}

struct LeafCase {
    const char *name;
    std::string make;  // debugfs commands making f; $D<n>: a data file of n blocks (1, 8, 20, 700)
    // Commands to run once f exists, given its block 0.
    std::function<std::string(std::uint64_t p)> patch;
    std::function<std::string(std::uint64_t p, const std::string &img)> expected;
    int depth;  // of f's tree as debugfs sees it, or -1 not to check
    // What debugfs stat of f shows once patched, where the expected list is
    // the one f had before: proof that the patch landed.
    const char *shows;
};

void PrintTo(const LeafCase &c, std::ostream *os)
{
    *os << c.name;
}

// Replaces $D<n> in a recipe by a data file of n blocks, made on demand.
std::string with_data(std::string cmds)
{
    for (unsigned n : {700u, 20u, 8u, 1u}) {
        std::string key = "$D" + std::to_string(n);
        if (cmds.find(key) != std::string::npos)
            cmds = replace_all(cmds, key, t::data_file("d" + std::to_string(n), n * 1024));
    }
    return cmds;
}

class ExtentLeaves : public testing::TestWithParam<LeafCase> {};

TEST_P(ExtentLeaves, ListedOnceEachInTreeOrder)
{
    const LeafCase &c = GetParam();
    std::string img = t::image("x.img", "-t ext4 -b 1024", "2M",
                               with_data(c.make + "\nwrite $D1 next"));
    std::uint64_t p = bmap(img, "/f");
    if (c.patch)
        t::debugfs(img, c.patch(p));
    if (c.depth >= 0) {
        EXPECT_EQ(tree_depth(img, "/f"), c.depth);
    }
    if (*c.shows) {
        std::string stat = t::debugfs_ro(img, "stat /f");
        EXPECT_NE(stat.find(c.shows), std::string::npos) << stat;
    }
    t::Result r = run_ok(img);
    EXPECT_EQ(t::field(t::inode_line(r.out, t::inode_of(img, "/f")), "extents"), c.expected(p, img));
    // The run goes on past f.
    EXPECT_EQ(t::field(t::inode_line(r.out, t::inode_of(img, "/next")), "extents"),
              extents({{0, bmap(img, "/next"), 1, 0}}));
}

std::string none(std::uint64_t, const std::string &)
{
    return "[]";
}

const std::string slow_target = "/a/target/long/enough/not/to/fit/in/the/sixty/bytes/of/i_block";

const LeafCase leaf_cases[] = {
    {"EmptyFile", "write /dev/null f", nullptr, none, -1, ""},
    {"ZeroedRoot", "write $D8 f",
     [](std::uint64_t) { return sif_words("f", std::vector<std::uint32_t>(15, 0)); }, none, -1, ""},
    {"DepthZero", "write $D8 f\npunch f 2 2\npunch f 5 5", nullptr,
     [](std::uint64_t p, const std::string &img) {
         return extents({{0, p, 2, 0}, {3, bmap(img, "/f", 3), 2, 0}, {6, bmap(img, "/f", 6), 2, 0}});
     },
     0, ""},
    {"DepthOne", "write $D20 f\n" + punch_odd("f", 20), nullptr,
     [](std::uint64_t, const std::string &img) { return even_blocks(img, "/f", 20); }, 1, ""},
    // Several leaves under several index nodes.
    {"DepthTwo", "write $D700 f\n" + punch_odd("f", 700), nullptr,
     [](std::uint64_t, const std::string &img) { return even_blocks(img, "/f", 700); }, 2, ""},
    {"Unwritten", "write /dev/null f\nfallocate f 0 9", nullptr,
     [](std::uint64_t p, const std::string &) { return extents({{0, p, 10, 2}}); }, 0, ""},
    {"WrittenThenUnwritten", "write $D8 f\npunch f 2\nfallocate f 2 4", nullptr,
     [](std::uint64_t p, const std::string &img) {
         return extents({{0, p, 2, 0}, {2, bmap(img, "/f", 2), 3, 2}});
     },
     0, ""},
    // The unwritten mark lives in the stored length: above 32768 it is
    // unwritten with length - 32768, and 32768 itself is a written length.
    {"StoredLength32768", "write $D8 f\npunch f 1",
     [](std::uint64_t) { return std::string("sif f block[4] 32768"); },
     [](std::uint64_t p, const std::string &) { return extents({{0, p, 32768, 0}}); }, 0, ""},
    {"StoredLength32769", "write $D8 f\npunch f 1",
     [](std::uint64_t) { return std::string("sif f block[4] 32769"); },
     [](std::uint64_t p, const std::string &) { return extents({{0, p, 1, 2}}); }, 0, ""},
    {"StoredLength65535", "write $D8 f\npunch f 1",
     [](std::uint64_t) { return std::string("sif f block[4] 65535"); },
     [](std::uint64_t p, const std::string &) { return extents({{0, p, 32767, 2}}); }, 0, ""},
    // A slow link cut down to a fast one: its i_block still holds a valid
    // root, and the walk lists it, fast or not.
    {"FastSymlinkWithValidRoot", "symlink f " + slow_target,
     [](std::uint64_t) { return std::string("sif f size 20"); },
     [](std::uint64_t p, const std::string &) { return extents({{0, p, 1, 0}}); }, 0,
     "Fast link dest:"},
    {"FastSymlinkWithZeroedRoot", "symlink f abc",
     [](std::uint64_t) { return std::string("sif f flags 0x80000\nsif f block[0] 0"); }, none, -1,
     "Flags: 0x80000"},
};

INSTANTIATE_TEST_SUITE_P(Extents, ExtentLeaves, testing::ValuesIn(leaf_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ExtentWalk, AdjacentExtentsStayApartWhileBlocksJoin)
{
    // A root rewritten by hand: blocks 600 to 605 as two touching extents.
    auto w = root_header(2, 0);
    for (std::uint32_t v : {0u, 4u, 600u, 4u, 2u, 604u})
        w.push_back(v);
    std::string img = t::image("x.img", "-t ext4 -b 1024", "1M",
                               with_data("write $D1 f\n" + sif_words("f", w)));
    std::string line = t::inode_line(run_ok(img).out, t::inode_of(img, "/f"));
    EXPECT_EQ(t::field(line, "blocks"), "[[0,600,6]]");
    EXPECT_EQ(t::field(line, "extents"), "[[0,600,4,0],[4,604,2,0]]");
}

struct FailCase {
    const char *name;
    const char *fs;
    std::string make;  // debugfs commands making f, with $D<n> as above
    // Commands that damage f, given the image.
    std::function<std::string(const std::string &img)> damage;
    // How f's partial line ends, given the image.
    std::function<std::string(const std::string &img)> tail;
    const char *err;
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class ExtentFailures : public testing::TestWithParam<FailCase> {};

TEST_P(ExtentFailures, EndTheRunInsideTheLine)
{
    const FailCase &c = GetParam();
    std::string img = t::image("x.img", std::string(c.fs) + " -b 1024", "1M",
                               with_data(c.make + "\nwrite $D8 next"));
    t::debugfs(img, c.damage(img));
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    ASSERT_FALSE(r.out.empty());
    EXPECT_NE(r.out.back(), '\n');
    std::string last = t::lines(r.out).back();
    EXPECT_EQ(last.rfind("{\"inode\":" + std::to_string(t::inode_of(img, "/f")) + ",", 0), 0u)
        << last;
    std::string tail = c.tail(img);
    ASSERT_GE(last.size(), tail.size()) << last;
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail);
}

const std::string tail_fields_zero =
    ",\"project_id\":0,\"atime_extra\":0,\"ctime_extra\":0,\"mtime_extra\":0,\"crtime_extra\":0,"
    "\"extents\":[";

// A fast link's root indexing g's one leaf and, if asked, block 1000,
// zeroed, after it. No block walk reads it first, so the extent walk meets
// the damage itself.
std::vector<std::uint32_t> root_over_g(const std::string &img, bool zeroed_too)
{
    auto w = root_header(zeroed_too ? 2 : 1, 1);
    for (std::uint32_t v : {0u, static_cast<std::uint32_t>(first_lower_node(img, "/g")), 0u})
        w.push_back(v);
    if (zeroed_too)
        for (std::uint32_t v : {1000u, 1000u, 0u})
            w.push_back(v);
    w.resize(10, 0);  // all 40 bytes of the link's target
    return w;
}

std::string tail_over_g(const std::string &img, bool zeroed_too, const std::string &elements)
{
    std::string target;
    for (std::uint32_t v : root_over_g(img, zeroed_too))
        target += le32(v);
    return "\"fast_symlink\":\"" + t::hexs(target) + "\"" + tail_fields_zero +
           elements;
}

const FailCase fail_cases[] = {
    {"FastSymlinkWithTheFlag", "-t ext4", "symlink f abcdef",
     [](const std::string &) { return std::string("sif f flags 0x80000"); },
     [](const std::string &) {
         return "\"blocks\":[],\"entries\":[],\"fast_symlink\":\"" + t::hexs("abcdef") + "\"" +
                tail_fields_zero;
     },
     "extent_open: Corrupt extent header\n"},
    {"RootWithoutMagic", "-t ext4", "write $D8 f",
     [](const std::string &) { return std::string("sif f block[0] 0x0001f30b"); },
     [](const std::string &) {
         return "\"blocks\":[],\"entries\":[],\"fast_symlink\":null" + tail_fields_zero;
     },
     "extent_open: Corrupt extent header\n"},
    {"RootWithMoreEntriesThanRoom", "-t ext4", "write $D8 f",
     [](const std::string &) { return std::string("sif f block[0] 0x0005f30a"); },
     [](const std::string &) {
         return "\"blocks\":[],\"entries\":[],\"fast_symlink\":null" + tail_fields_zero;
     },
     "extent_open: Corrupt extent header\n"},
    // The block walk gives up on such a root without an error, so the
    // blocks list stays empty and it is the extent walk that ends the run.
    {"RejectedRootGivesEmptyBlockList", "-t ext4", "write $D8 f",
     [](const std::string &) { return std::string("sif f block[0] 0"); },
     [](const std::string &) {
         return "\"blocks\":[],\"entries\":[],\"fast_symlink\":null" + tail_fields_zero;
     },
     "extent_open: Corrupt extent header\n"},
    // The block walk goes down the same tree first and stops there.
    {"ZeroedLowerNode", "-t ext4", "write $D20 f\n" + punch_odd("f", 20),
     [](const std::string &img) { return "zap_block " + std::to_string(first_lower_node(img, "/f")); },
     [](const std::string &) { return std::string("],\"blocks\":["); },
     "blocks: Corrupt extent header\n"},
    // Lower nodes carry no checksum here, so g's leaf reads well under f.
    {"ZeroedLowerNodeUnderFastSymlink", "-t ext4 -O ^metadata_csum",
     "symlink f " + std::string(40, 's') + "\nwrite $D20 g\n" + punch_odd("g", 20),
     [](const std::string &img) {
         EXPECT_NE(t::debugfs_ro(img, "testb 1000").find("not in use"), std::string::npos);
         return "zap_block 1000\nsif f flags 0x80000\n" + sif_words("f", root_over_g(img, true));
     },
     [](const std::string &img) {
         std::string leaf = even_blocks(img, "/g", 20);
         return tail_over_g(img, true, leaf.substr(1, leaf.size() - 2));
     },
     "extents: Corrupt extent header\n"},
    // Here g's leaf is checksummed for g, so under f it does not match.
    {"LowerNodeOfAnotherInode", "-t ext4",
     "symlink f " + std::string(40, 's') + "\nwrite $D20 g\n" + punch_odd("g", 20),
     [](const std::string &img) {
         return "sif f flags 0x80000\n" + sif_words("f", root_over_g(img, false));
     },
     [](const std::string &img) { return tail_over_g(img, false, ""); },
     "extents: Extent block checksum does not match extent block\n"},
};

INSTANTIATE_TEST_SUITE_P(Extents, ExtentFailures, testing::ValuesIn(fail_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The "blocks" list: runs of the data blocks of regular files and slow
// symlinks, never of metadata blocks, holes or other file types.

#include "harness.h"

#include <cstdio>
#include <sstream>

namespace {

using t::bmap;

std::string blocks_of(const std::string &out, unsigned ino)
{
    return t::field(t::inode_line(out, ino), "blocks");
}

std::string run_str(unsigned long long l, unsigned long long p, unsigned long long n)
{
    return "[" + std::to_string(l) + "," + std::to_string(p) + "," + std::to_string(n) + "]";
}

struct Extent {
    unsigned long long lblk, pblk, len;
};

// The leaf extents that debugfs' "ex" reports, in its order.
std::vector<Extent> leaf_extents(const std::string &img, const std::string &path)
{
    std::vector<Extent> r;
    for (const auto &l : t::lines(t::debugfs_ro(img, "ex " + path))) {
        unsigned level, depth, i, n;
        unsigned long long lb, le, pb, pe, len;
        if (std::sscanf(l.c_str(), " %u/ %u %u/ %u %llu - %llu %llu - %llu %llu", &level, &depth,
                        &i, &n, &lb, &le, &pb, &pe, &len) == 9 &&
            level == depth)
            r.push_back({lb, pb, len});
    }
    return r;
}

// The runs that a list of extents makes: neighbours join when both the
// logical and the physical numbers continue.
std::string runs_of(const std::vector<Extent> &ext)
{
    std::vector<Extent> runs;
    for (const auto &e : ext) {
        if (!runs.empty() && runs.back().lblk + runs.back().len == e.lblk &&
            runs.back().pblk + runs.back().len == e.pblk)
            runs.back().len += e.len;
        else
            runs.push_back(e);
    }
    std::string s = "[";
    for (const auto &r : runs)
        s += (s.size() > 1 ? "," : "") + run_str(r.lblk, r.pblk, r.len);
    return s + "]";
}

// "/" and n - 1 letters: from 60 bytes on, a target no longer fits the inode.
std::string target(std::size_t n)
{
    return "/" + std::string(n - 1, 'a');
}

// Expands a case's recipe into debugfs commands: "@" stands for the case's
// file, "symlink @ N" makes a link whose target has N bytes, and "ptr B I V"
// stores V as the 32-bit little-endian entry I of block B.
std::string recipe(const std::string &file, const std::string &text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        unsigned long b, i, v;
        char end;
        if (std::sscanf(l.c_str(), "ptr %lu %lu %lu", &b, &i, &v) == 3) {
            for (int k = 0; k < 4; k++)
                out += "zap_block -o " + std::to_string(4 * i + k) + " -l 1 -p " +
                       std::to_string((v >> (8 * k)) & 0xff) + " " + std::to_string(b) + "\n";
            continue;
        }
        if (std::sscanf(l.c_str(), "symlink @ %lu%c", &v, &end) == 1)
            l = "symlink @ " + target(v);
        for (std::size_t p; (p = l.find('@')) != std::string::npos;)
            l.replace(p, 1, file);
        out += l + "\n";
    }
    return out;
}

TEST(Blocks, IndirectBlockBetweenDirectAndLaterBlocks)
{
    std::string data = t::data_file("f", 14 * 1024);
    std::string img = t::image("x.img", "-t ext2 -b 1024", "1M", "write " + data + " f");
    unsigned long long p = bmap(img, "f", 0);
    auto n = [p](unsigned long long k) { return std::to_string(p + k); };
    // The layout that debugfs gives such a file: the indirect block right
    // after the direct ones.
    ASSERT_NE(t::debugfs_ro(img, "stat f")
                  .find("(0-11):" + n(0) + "-" + n(11) + ", (IND):" + n(12) + ", (12-13):" + n(13) +
                        "-" + n(14) + "\n"),
              std::string::npos);
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "f")),
              "[" + run_str(0, p, 12) + "," + run_str(12, p + 13, 2) + "]");
}

TEST(Blocks, DoublyIndirectFileOnExt2)
{
    std::string data = t::data_file("f", 300 * 1024);
    std::string img = t::image("x.img", "-t ext2 -b 1024", "1M", "write " + data + " f");
    unsigned long long a = bmap(img, "f", 0);
    auto n = [a](unsigned long long k) { return std::to_string(a + k); };
    ASSERT_NE(t::debugfs_ro(img, "stat f")
                  .find("(0-11):" + n(0) + "-" + n(11) + ", (IND):" + n(12) + ", (12-267):" + n(13) +
                        "-" + n(268) + ", (DIND):" + n(269) + ", (IND):" + n(270) +
                        ", (268-299):" + n(271) + "-" + n(302) + "\n"),
              std::string::npos);
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "f")),
              "[" + run_str(0, a, 12) + "," + run_str(12, a + 13, 256) + "," +
                  run_str(268, a + 271, 32) + "]");
}

struct MapCase {
    const char *name;    // also the file's name
    const char *recipe;  // debugfs commands after "write /dev/null @"
    const char *blocks;  // the expected list
};

// Block-mapped files with every pointer placed by hand on a 4096-block ext2
// image whose blocks from 290 on are free. All live in one image, on
// consecutive inodes, so each list also starts after the one before it.
const MapCase map_cases[] = {
    {"empty", "", "[]"},
    {"contiguous", "sif @ block[0] 1000\nsif @ block[1] 1001\nsif @ block[2] 1002\nsif @ block[3] 1003",
     "[[0,1000,4]]"},
    {"sparse", "sif @ block[0] 600\nsif @ block[1] 601\nsif @ block[5] 602\nsif @ size 6144",
     "[[0,600,2],[5,602,1]]"},
    {"backwards", "sif @ block[0] 900\nsif @ block[1] 100", "[[0,900,1],[1,100,1]]"},
    {"three_runs", "sif @ block[0] 700\nsif @ block[1] 701\nsif @ block[2] 800\nsif @ block[3] 650",
     "[[0,700,2],[2,800,1],[3,650,1]]"},
    {"ind_in_between",
     "sif @ block[0] 500\nsif @ block[1] 501\nsif @ block[2] 502\nsif @ block[3] 503\n"
     "sif @ block[4] 504\nsif @ block[5] 505\nsif @ block[6] 506\nsif @ block[7] 507\n"
     "sif @ block[8] 508\nsif @ block[9] 509\nsif @ block[10] 510\nsif @ block[11] 511\n"
     "sif @ block[IND] 512\nptr 512 0 513\nptr 512 1 514",
     "[[0,500,12],[12,513,2]]"},
    // The indirect block comes between blocks 11 and 12 of the walk, but not
    // between them on disk: it must not break the run.
    {"ind_elsewhere",
     "sif @ block[0] 3000\nsif @ block[1] 3001\nsif @ block[2] 3002\nsif @ block[3] 3003\n"
     "sif @ block[4] 3004\nsif @ block[5] 3005\nsif @ block[6] 3006\nsif @ block[7] 3007\n"
     "sif @ block[8] 3008\nsif @ block[9] 3009\nsif @ block[10] 3010\nsif @ block[11] 3011\n"
     "sif @ block[IND] 3500\nptr 3500 0 3012\nptr 3500 1 3013",
     "[[0,3000,14]]"},
    {"ind_zeros_after_direct", "sif @ block[0] 3100\nsif @ block[1] 3101\nsif @ block[IND] 3600",
     "[[0,3100,2]]"},
    {"ind_zeros_only", "sif @ block[IND] 3601", "[]"},
    {"ind_on_last_block", "sif @ block[IND] 4095", "[]"},
    {"ind_with_holes", "sif @ block[IND] 3602\nptr 3602 0 3200\nptr 3602 2 3202\nptr 3602 255 3203",
     "[[12,3200,1],[14,3202,1],[267,3203,1]]"},
    {"dind",
     "sif @ block[DIND] 3603\nptr 3603 0 3604\nptr 3604 0 3300\nptr 3604 1 3301\n"
     "ptr 3603 1 3605\nptr 3605 0 3302",
     "[[268,3300,2],[524,3302,1]]"},
    {"tind", "sif @ block[TIND] 3606\nptr 3606 0 3607\nptr 3607 0 3608\nptr 3608 0 3400",
     "[[65804,3400,1]]"},
    // Data block numbers are listed as the library reports them, in range or not.
    {"data_past_end", "sif @ block[0] 5000\nsif @ block[1] 4294967295",
     "[[0,5000,1],[1,4294967295,1]]"},
};

TEST(Blocks, BlockMappedFiles)
{
    std::string cmds;
    for (const auto &c : map_cases)
        cmds += recipe(c.name, std::string("write /dev/null @\n") + c.recipe);
    std::string img = t::image("x.img", "-t ext2 -b 1024", "4M", cmds);
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto &c : map_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blocks_of(r.out, t::inode_of(img, c.name)), c.blocks);
    }
}

// Extent-mapped files whose extents are placed by hand with debugfs' extent
// editor, on blocks kept out of the allocator's way.
const MapCase extent_cases[] = {
    {"empty", "", "[]"},
    {"adjacent", "eo @\ninsert_node 0 4 3000\ninsert_node --after 4 2 3004\nec", "[[0,3000,6]]"},
    {"unwritten_joins_written",
     "eo @\ninsert_node 0 4 3010\ninsert_node --after --uninit 4 2 3014\nec", "[[0,3010,6]]"},
    {"unwritten_only", "eo @\ninsert_node --uninit 0 3 3020\nec", "[[0,3020,3]]"},
    {"physical_gap", "eo @\ninsert_node 0 4 3030\ninsert_node --after 4 2 3040\nec",
     "[[0,3030,4],[4,3040,2]]"},
    {"logical_gap", "eo @\ninsert_node 0 4 3050\ninsert_node --after 6 2 3054\nec",
     "[[0,3050,4],[6,3054,2]]"},
    {"backwards", "eo @\ninsert_node 0 1 3900\ninsert_node --after 1 1 3100\nec",
     "[[0,3900,1],[1,3100,1]]"},
    // Two leaves: the second leaf's tree block is reported between blocks 3
    // and 4, and must not break the run.
    {"across_leaves",
     "eo @\ninsert_node 0 4 3060\ninsert_node --after 4 2 3064\nroot_node\nsplit_node\n"
     "next_sibling\nsplit_node\nec",
     "[[0,3060,6]]"},
    {"past_32_bits", "eo @\ninsert_node 0 2 5000000000\nec", "[[0,5000000000,2]]"},
    {"high_logical", "eo @\ninsert_node 4000000000 2 3070\nec", "[[4000000000,3070,2]]"},
};

TEST(Blocks, ExtentMappedFiles)
{
    std::string cmds = "setb 3000 1000\n";
    for (const auto &c : extent_cases)
        cmds += recipe(c.name, std::string("write /dev/null @\n") + c.recipe);
    // Unwritten extents from fallocate, one after written blocks.
    std::string data = t::data_file("d", 6 * 1024);
    cmds += "write " + data + " fw\nfallocate fw 6 7\nwrite /dev/null fu\nfallocate fu 0 3\n";
    cmds += "symlink slow " + target(200) + "\n";
    std::string img = t::image("x.img", "-t ext4 -b 1024", "8M", cmds);

    // The case's premise: two leaves below the root.
    std::string stat = t::debugfs_ro(img, "stat across_leaves");
    EXPECT_NE(stat.find("(ETB0):"), stat.rfind("(ETB0):")) << stat;

    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto &c : extent_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blocks_of(r.out, t::inode_of(img, c.name)), c.blocks);
    }

    auto fw = leaf_extents(img, "fw");
    ASSERT_EQ(fw.size(), 2u);
    ASSERT_EQ(fw[1].pblk, fw[0].pblk + 6) << "fallocate did not place the blocks next to the data";
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "fw")), "[" + run_str(0, fw[0].pblk, 8) + "]");
    auto fu = leaf_extents(img, "fu");
    ASSERT_EQ(fu.size(), 1u);
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "fu")), "[" + run_str(0, fu[0].pblk, 4) + "]");
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "slow")),
              "[" + run_str(0, bmap(img, "slow", 0), 1) + "]");
}

TEST(Blocks, ContiguousExtentFile)
{
    std::string data = t::data_file("f", 1000 * 1024);
    std::string img = t::image("x.img", "-t ext4 -b 1024", "4M", "write " + data + " f");
    auto ext = leaf_extents(img, "f");
    ASSERT_EQ(ext.size(), 1u);
    ASSERT_EQ(ext[0].len, 1000u);
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "f")), "[" + run_str(0, ext[0].pblk, 1000) + "]");
}

// The journal, the resize inode and the directories that mke2fs makes.
TEST(Blocks, InodesThatMke2fsMakes)
{
    std::string img = t::image("x.img", "-t ext4 -b 1024", "8M");
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(blocks_of(r.out, 8), runs_of(leaf_extents(img, "<8>")));
    EXPECT_NE(blocks_of(r.out, 8), "[]");
    // The resize inode holds nothing but indirect blocks.
    std::string stat7 = t::debugfs_ro(img, "stat <7>");
    auto from = stat7.find("BLOCKS:\n(DIND):");
    ASSERT_NE(from, std::string::npos) << stat7;
    std::string map = stat7.substr(from, stat7.find("\nTOTAL") - from);
    for (std::size_t p = map.find('('); p != std::string::npos; p = map.find('(', p + 1))
        EXPECT_TRUE(map.compare(p, 5, "(IND)") == 0 || map.compare(p, 6, "(DIND)") == 0) << map;
    EXPECT_EQ(blocks_of(r.out, 7), "[]");
    EXPECT_EQ(blocks_of(r.out, 2), "[]");
    EXPECT_EQ(blocks_of(r.out, 11), "[]");
}

struct TypeCase {
    const char *name;
    const char *recipe;  // debugfs commands making "@"
    bool walked;         // if so, its list is [[0,P,1]] with P its block 0
};

const TypeCase type_cases[] = {
    {"dir", "mkdir @", false},
    {"chardev", "mknod @ c 1 2\nsif @ block[0] 600", false},
    {"blockdev", "mknod @ b 7 0\nsif @ block[0] 600", false},
    {"fifo", "mknod @ p\nsif @ block[0] 600", false},
    {"socket", "mknod @ p\nsif @ mode 0140644\nsif @ block[0] 600", false},
    {"no_such_type", "mknod @ p\nsif @ mode 0170644\nsif @ block[0] 600", false},
    {"fast_1", "symlink @ 1", false},
    {"fast_59", "symlink @ 59", false},
    {"slow_60", "symlink @ 60", true},
    {"slow_200", "symlink @ 200", true},
    // The size alone makes a link fast or slow, whatever its block map.
    {"slow_cut_to_59", "symlink @ 80\nsif @ size 59", false},
    {"slow_cut_to_0", "symlink @ 80\nsif @ size 0", true},
};

TEST(Blocks, FileTypes)
{
    std::string cmds;
    for (const auto &c : type_cases)
        cmds += recipe(c.name, c.recipe);
    // A fast link made slow by the high word of its size: its target "abc"
    // is then read as the block number 0x00636261.
    cmds += "symlink high abc\nsif high size_hi 1\n";
    std::string img = t::image("x.img", "-t ext2 -b 1024", "4M", cmds);
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto &c : type_cases) {
        SCOPED_TRACE(c.name);
        std::string want = c.walked ? "[" + run_str(0, bmap(img, c.name, 0), 1) + "]" : "[]";
        EXPECT_EQ(blocks_of(r.out, t::inode_of(img, c.name)), want);
    }
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "high")), "[[0,6513249,1]]");
    // The directory does have a block to walk.
    EXPECT_NE(bmap(img, "dir", 0), 0u);
}

// A run that ends inside the "blocks" list: stdout stops right after what
// the list holds so far, with no newline.
void expect_ended_in_list(const t::Result &r, unsigned ino, const std::string &written,
                          const std::string &message)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "blocks: " + message + "\n");
    auto ls = t::lines(r.out);
    ASSERT_FALSE(ls.empty());
    EXPECT_NE(r.out.back(), '\n');
    const std::string &last = ls.back();
    EXPECT_EQ(last.rfind("{\"inode\":" + std::to_string(ino) + ",", 0), 0u) << last;
    std::string tail = "\"blocks\":[" + written;
    ASSERT_GE(last.size(), tail.size());
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail) << last;
}

struct FailCase {
    const char *name;
    const char *recipe;   // after "write /dev/null @"
    const char *written;  // the list's elements before the failure
    const char *message;
};

// On a 4096-block ext2 image. No later indirect read follows the bad one,
// so its error stays the walk's result.
const FailCase fail_cases[] = {
    {"ind_past_end", "sif @ block[0] 3000\nsif @ block[IND] 5000", "", "Illegal indirect block found"},
    {"ind_at_block_count", "sif @ block[IND] 4096", "", "Illegal indirect block found"},
    {"ind_after_a_run", "sif @ block[0] 3000\nsif @ block[1] 3100\nsif @ block[IND] 5000",
     "[0,3000,1]", "Illegal indirect block found"},
    {"dind_past_end", "sif @ block[0] 3000\nsif @ block[1] 3001\nsif @ block[DIND] 5000", "",
     "Illegal doubly indirect block found"},
    {"tind_past_end", "sif @ block[TIND] 5000", "", "Illegal triply indirect block found"},
    {"ind_in_dind_past_end", "sif @ block[DIND] 3500\nptr 3500 0 5000", "",
     "Illegal indirect block found"},
    {"dind_in_tind_past_end", "sif @ block[TIND] 3500\nptr 3500 0 5000", "",
     "Illegal doubly indirect block found"},
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class BlocksFail : public testing::TestWithParam<FailCase> {};

TEST_P(BlocksFail, EndsTheRun)
{
    const FailCase &c = GetParam();
    std::string img = t::image("x.img", "-t ext2 -b 1024", "4M",
                               recipe("f", std::string("write /dev/null @\n") + c.recipe));
    expect_ended_in_list(t::run1(img), t::inode_of(img, "f"), c.written, c.message);
}

INSTANTIATE_TEST_SUITE_P(IllegalIndirect, BlocksFail, testing::ValuesIn(fail_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// On a Hurd filesystem the walk also reports the translator block, with a
// count of its own.
TEST(Blocks, HurdTranslatorBlockIsNotListed)
{
    std::string img = t::image("x.img", "-o hurd -t ext2 -b 1024", "4M",
                               "write /dev/null f\nsif f block[0] 3000\nsif f block[1] 3001\n"
                               "sif f translator 3500");
    ASSERT_EQ(t::debugfs_ro(img, "blocks f"), "3500 3000 3001 \n");
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "f")), "[[0,3000,2]]");
}

// libext2fs lets a later good indirect read clear the error of a bad one,
// and does not count the bad block's 256 entries: the walk succeeds and the
// doubly indirect data comes as logical 12.
TEST(Blocks, BadIndirectThenGoodDoublyIndirect)
{
    std::string img = t::image("x.img", "-t ext2 -b 1024", "4M",
                               recipe("f", "write /dev/null @\nsif @ block[0] 3000\n"
                                           "sif @ block[IND] 5000\nsif @ block[DIND] 3500\n"
                                           "ptr 3500 0 3501\nptr 3501 0 3700"));
    ASSERT_NE(t::debugfs_ro(img, "stat f")
                  .find("(0):3000, (IND):5000, (DIND):3500, (IND):3501, (12):3700\n"),
              std::string::npos);
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "f")), "[[0,3000,1],[12,3700,1]]");
}

// A leaf below the root whose header is broken, after a leaf that gave two
// runs: the first run stays written, the pending one is not.
TEST(Blocks, BrokenExtentLeafEndsTheRun)
{
    std::string img = t::image("x.img", "-t ext4 -b 1024", "4M",
                               "write /dev/null f\nsetb 3000 100\neo f\ninsert_node 0 1 3060\n"
                               "insert_node --after 1 1 3070\ninsert_node --after 4 2 3080\n"
                               "root_node\nsplit_node\nnext_sibling\nnext_sibling\nsplit_node\nec");
    // The second leaf is the one below the root's second index entry.
    std::vector<unsigned long long> index;
    for (const auto &l : t::lines(t::debugfs_ro(img, "ex f"))) {
        unsigned long long lb, le, pb;
        if (std::sscanf(l.c_str(), " 0/ 1 %*u/ %*u %llu - %llu %llu", &lb, &le, &pb) == 3)
            index.push_back(pb);
    }
    ASSERT_EQ(index.size(), 2u);
    auto leaves = leaf_extents(img, "f");
    ASSERT_EQ(leaves.size(), 3u);
    ASSERT_EQ(leaves[2].lblk, 4u);  // alone in the second leaf
    t::debugfs(img, "zap_block -o 0 -l 2 -p 0 " + std::to_string(index[1]));
    expect_ended_in_list(t::run1(img), t::inode_of(img, "f"), "[0,3060,1]", "Corrupt extent header");
}

class BlocksInline : public testing::TestWithParam<bool> {};

// After an inline directory, a regular file whose data debugfs stores inline,
// or a slow link that carries the inline-data flag.
TEST_P(BlocksInline, EndsTheRunRightAfterTheOpening)
{
    std::string cmds = "mkdir d\n";
    if (GetParam())
        cmds += "symlink f " + target(80) + "\nsif f flags 0x10080000";
    else
        cmds += "write " + t::data_file("data", 100) + " f";
    std::string img = t::image("x.img", "-t ext4 -O inline_data -b 1024", "4M", cmds);
    std::string stat = t::debugfs_ro(img, "stat f");
    ASSERT_NE(stat.find("Flags: 0x10"), std::string::npos) << stat;
    t::Result r = t::run1(img);
    // The directory gets no walk and a complete line.
    std::string dir = t::inode_line(r.out, t::inode_of(img, "d"));
    ASSERT_GE(dir.size(), 2u) << r.out;
    EXPECT_EQ(t::field(dir, "blocks"), "[]");
    EXPECT_EQ(dir.substr(dir.size() - 2), "]}");
    expect_ended_in_list(r, t::inode_of(img, "f"), "",
                         "Cannot iterate data blocks of an inode containing inline data");
}

INSTANTIATE_TEST_SUITE_P(InlineData, BlocksInline, testing::Bool(),
                         [](const auto &info) { return info.param ? "SlowSymlink" : "RegularFile"; });

// The walk finds no block behind a rejected extent root and reports no
// error; the run goes on past the list.
TEST(Blocks, RejectedExtentRootGivesEmptyList)
{
    std::string data = t::data_file("data", 3 * 1024);
    std::string img =
        t::image("x.img", "-t ext4 -b 1024", "4M", "write " + data + " f\nsif f block[0] 0");
    t::Result r = t::run1(img);
    std::string line = t::inode_line(r.out, t::inode_of(img, "f"));
    EXPECT_EQ(t::field(line, "blocks"), "[]") << line;
    EXPECT_EQ(t::field(line, "entries"), "[]") << line;
    EXPECT_NE(r.err.rfind("blocks:", 0), 0u) << r.err;
}

}  // namespace

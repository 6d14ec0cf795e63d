// The "blocks" list: runs of the data blocks of regular files and slow
// symlinks, never of metadata blocks or holes (which file types get the walk
// is in types_test.cpp).

#include "harness.h"

#include <cstdio>
#include <sstream>

namespace {

using t::bmap;
using t::target;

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

// Expands a case's recipe into debugfs commands: "@" stands for the case's
// file, and "ptr B I V" stores V as the 32-bit little-endian entry I of
// block B.
std::string recipe(const std::string &file, const std::string &text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        unsigned long b, i, v;
        if (std::sscanf(l.c_str(), "ptr %lu %lu %lu", &b, &i, &v) == 3) {
            for (int k = 0; k < 4; k++)
                out += "zap_block -o " + std::to_string(4 * i + k) + " -l 1 -p " +
                       std::to_string((v >> (8 * k)) & 0xff) + " " + std::to_string(b) + "\n";
            continue;
        }
        for (std::size_t p; (p = l.find('@')) != std::string::npos;)
            l.replace(p, 1, file);
        out += l + "\n";
    }
    return out;
}

struct WrittenCase {
    const char *name;
    std::size_t kib;     // the size of the file that debugfs writes
    const char *layout;  // its map as debugfs stat shows it; {N}: its block 0 plus N
    const char *blocks;  // the expected list, likewise
};

void PrintTo(const WrittenCase &c, std::ostream *os)
{
    *os << c.name;
}

// Files as debugfs lays them out on ext2, each indirect block right before
// the data blocks it maps: the runs must leave it out.
const WrittenCase written_cases[] = {
    {"IndirectBlockBetweenDirectAndLaterBlocks", 14, "(0-11):{0}-{11}, (IND):{12}, (12-13):{13}-{14}",
     "[[0,{0},12],[12,{13},2]]"},
    {"DoublyIndirectFileOnExt2", 300,
     "(0-11):{0}-{11}, (IND):{12}, (12-267):{13}-{268}, (DIND):{269}, (IND):{270}, "
     "(268-299):{271}-{302}",
     "[[0,{0},12],[12,{13},256],[268,{271},32]]"},
};

class BlocksWritten : public testing::TestWithParam<WrittenCase> {};

TEST_P(BlocksWritten, RunsStepOverTheMapBlocks)
{
    const WrittenCase &c = GetParam();
    std::string data = t::data_file("f", c.kib * 1024);
    std::string img = t::image("x.img", "-t ext2 -b 1024", "1M", "write " + data + " f");
    const unsigned long long p = bmap(img, "f", 0);
    auto fill = [p](const std::string &s) {
        std::string r;
        for (std::size_t i = 0; i < s.size(); i++) {
            if (s[i] != '{') {
                r += s[i];
                continue;
            }
            std::size_t end = s.find('}', i);
            r += std::to_string(p + std::stoull(s.substr(i + 1, end - i - 1)));
            i = end;
        }
        return r;
    };
    std::string stat = t::debugfs_ro(img, "stat f");
    ASSERT_NE(stat.find("BLOCKS:\n" + fill(c.layout) + "\n"), std::string::npos) << stat;
    t::Result r = t::run_ok(img);
    EXPECT_EQ(blocks_of(r.out, t::inode_of(img, "f")), fill(c.blocks));
}

INSTANTIATE_TEST_SUITE_P(Written, BlocksWritten, testing::ValuesIn(written_cases),
                         [](const auto &info) { return std::string(info.param.name); });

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
    // The journal in three extents, none of them touching the next.
    std::string stat8 = t::debugfs_ro(img, "stat <8>");
    ASSERT_NE(stat8.find("EXTENTS:\n(0-1):80-81, (2-16):83-97, (17-1023):611-1617\n"),
              std::string::npos)
        << stat8;
    EXPECT_EQ(blocks_of(r.out, 8), "[[0,80,2],[2,83,15],[17,611,1007]]");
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

}  // namespace

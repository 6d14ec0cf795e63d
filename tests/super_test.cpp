// The superblock line: the first line of every inventory.

#include "harness.h"

#include <ext2fs/ext2_fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

using t::q;

// The compat word expected on the superblock line of the ext4 images these cases make with mke2fs.
constexpr std::uint32_t ext4_compat = EXT3_FEATURE_COMPAT_HAS_JOURNAL | EXT2_FEATURE_COMPAT_EXT_ATTR |
                                      EXT2_FEATURE_COMPAT_RESIZE_INODE | EXT2_FEATURE_COMPAT_DIR_INDEX;
constexpr std::uint32_t ext4_incompat = EXT2_FEATURE_INCOMPAT_FILETYPE | EXT3_FEATURE_INCOMPAT_EXTENTS |
                                        EXT4_FEATURE_INCOMPAT_64BIT | EXT4_FEATURE_INCOMPAT_FLEX_BG;
// The ro_compat word expected for the same ext4 images; metadata_csum among them is what turns on
// the checksum checks in the other tests.
constexpr std::uint32_t ext4_ro_compat =
    EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE | EXT4_FEATURE_RO_COMPAT_HUGE_FILE |
    EXT4_FEATURE_RO_COMPAT_DIR_NLINK | EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE | EXT4_FEATURE_RO_COMPAT_METADATA_CSUM;
// The ext2 cases carry no journal, so HAS_JOURNAL is absent here and their journal inode is
// expected as 0.
constexpr std::uint32_t ext2_compat =
    EXT2_FEATURE_COMPAT_EXT_ATTR | EXT2_FEATURE_COMPAT_RESIZE_INODE | EXT2_FEATURE_COMPAT_DIR_INDEX;

// The fields the test expects on the superblock line; features holds compat, incompat and
// ro_compat in that order.
struct Super {
    std::uint64_t block_size, block_count;
    const char *uuid;
    std::uint32_t first_inode, quota[3], journal, features[3], encoding, encoding_flags;
};

// Builds the exact expected text, with every number in decimal and the uuid as 32 hex digits, so
// that any change of field order, spacing or key breaks the comparison.
std::string super_line(const Super &s)
{
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    return "{\"super\":{\"block_size\":" + n(s.block_size) + ",\"block_count\":" + n(s.block_count) +
           ",\"uuid\":\"" + s.uuid + "\",\"first_inode\":" + n(s.first_inode) + ",\"quota_inodes\":[" +
           n(s.quota[0]) + "," + n(s.quota[1]) + "," + n(s.quota[2]) + "],\"journal_inode\":" + n(s.journal) +
           ",\"features\":[" + n(s.features[0]) + "," + n(s.features[1]) + "," + n(s.features[2]) +
           "],\"encoding\":" + n(s.encoding) + ",\"encoding_flags\":" + n(s.encoding_flags) + "}}";
}

struct SuperCase {
    const char *name;
    const char *mke2fs;  // options
    const char *size;
    // A 32-bit word set after mke2fs, at this offset in the primary
    // superblock (0: none), to this value.
    std::size_t patch_at;
    std::uint32_t patch;
    Super expect;
};

// In the Revision0 case all three feature words are 0 because a revision 0 superblock carries no
// feature words, and first_inode is the patched 42.
const SuperCase super_cases[] = {
    {"Ext4HighUuidBytes", "-t ext4 -b 1024 -U ff80907f-0a1b-2c3d-4e5f-a0b0c0d0e0f0", "4M", 0, 0,
     {1024, 4096, "ff80907f0a1b2c3d4e5fa0b0c0d0e0f0", 11, {0, 0, 0}, 8,
      {ext4_compat, ext4_incompat, ext4_ro_compat}, 0, 0}},
    {"AllZeroUuid", "-t ext4 -b 1024 -U clear", "4M", 0, 0,
     {1024, 4096, "00000000000000000000000000000000", 11, {0, 0, 0}, 8,
      {ext4_compat, ext4_incompat, ext4_ro_compat}, 0, 0}},
    {"QuotaProjectCasefold", "-t ext4 -b 4096 -O quota,project,casefold -E encoding_flags=strict", "8M",
     0, 0,
     {4096, 2048, "6b3f8e2a1c4d4e5f9a0b7c8d9e0f1a2b", 11, {3, 4, 12}, 8,
      {ext4_compat, ext4_incompat | EXT4_FEATURE_INCOMPAT_CASEFOLD,
       ext4_ro_compat | EXT4_FEATURE_RO_COMPAT_QUOTA | EXT4_FEATURE_RO_COMPAT_PROJECT},
      EXT4_ENC_UTF8_12_1, EXT4_ENC_STRICT_MODE_FL}},
    // Without the 64bit feature the high word of the block count is ignored.
    {"HighBlockCountWordWithout64bit", "-t ext2 -b 1024", "4M",
     offsetof(ext2_super_block, s_blocks_count_hi), 1,
     {1024, 4096, "6b3f8e2a1c4d4e5f9a0b7c8d9e0f1a2b", 11, {0, 0, 0}, 0,
      {ext2_compat, EXT2_FEATURE_INCOMPAT_FILETYPE,
       EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE},
      0, 0}},
    // Revision 0 keeps whatever the field holds; the library's own rule (11) is not applied.
    {"Revision0FirstInodeAsStored", "-t ext2 -r 0 -b 2048", "4M", offsetof(ext2_super_block, s_first_ino),
     42, {2048, 2048, "6b3f8e2a1c4d4e5f9a0b7c8d9e0f1a2b", 42, {0, 0, 0}, 0, {0, 0, 0}, 0, 0}},
};

class SuperLine : public testing::TestWithParam<SuperCase> {};

void PrintTo(const SuperCase &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(SuperLine, MatchesTheStoredFields)
{
    const SuperCase &c = GetParam();
    std::string img = t::image("x.img", c.mke2fs, c.size);
    // A patch_at of 0 means the image is used exactly as mke2fs left it.
    if (c.patch_at) {
        // The primary superblock starts at byte 1024 of the image, so the field offset is added to
        // that; s_first_ino at offset 84 gives seek 1108.
        const std::string seek = std::to_string(1024 + c.patch_at);
        std::string bytes, od;
        // t::le32 gives the word's bytes in little-endian order; patch 42 becomes bytes 42,0,0,0,
        // written as "\052\000\000\000" for printf and expected back from od as " 2a 00 00 00".
        for (unsigned char b : t::le32(c.patch)) {
            char esc[8], hex[8];
            std::snprintf(esc, sizeof esc, "\\%03o", b);
            std::snprintf(hex, sizeof hex, " %02x", b);
            bytes += esc;
            od += hex;
        }
        // With bs=1 and conv=notrunc, dd overwrites exactly those four bytes and keeps the rest of
        // the image and its length.
        t::sh("printf '" + bytes + "' | dd of=" + q(img) + " bs=1 seek=" + seek +
              " conv=notrunc status=none");
        // Read back, as an ignored high word leaves the line the unpatched
        // image gives.
        ASSERT_EQ(t::sh("od -An -tx1 -j " + seek + " -N 4 " + q(img)), od + "\n");
    }
    t::Result r = t::run1(img);
    auto ls = t::lines(r.out);
    ASSERT_FALSE(ls.empty()) << r.err;
    EXPECT_EQ(ls[0], super_line(c.expect));
    // The line must also end in a newline in the raw output, which the split into lines would not
    // show.
    EXPECT_EQ(r.out.substr(0, ls[0].size() + 1), ls[0] + "\n");
}

INSTANTIATE_TEST_SUITE_P(Images, SuperLine, testing::ValuesIn(super_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// More than 2^32 blocks: 64 KiB blocks keep the geometry small enough for a
// sparse file on tmpfs.
TEST(SuperLineBig, BlockCountAbove32BitsAnd64KiBBlocks)
{
    std::string img = t::test_dir() + "/big.img";
    // 2^32 + 65536 blocks is 4295032832, so the count needs the high word; at 65536 bytes per
    // block the file is about 256 TiB and exists only as a sparse file made by truncate.
    const std::uint64_t blocks = (1ull << 32) + 65536;
    // No journal, no resize inode, 16 inodes, lazy inode tables, no backup superblocks and packed
    // metadata keep mke2fs from writing more than a little of the huge sparse file.
    t::sh("truncate -s " + std::to_string(blocks * 65536) + " " + q(img) +
          " && mke2fs -q -F -T default -t ext4 -b 65536 -N 16 -O ^has_journal,^resize_inode,sparse_super2"
          " -E lazy_itable_init=1,nodiscard,num_backup_sb=0,packed_meta_blocks=1 " + q(img) + " 2>/dev/null");
    t::Result r = t::run1(img);
    EXPECT_EQ(r.status, 0) << r.err;
    auto ls = t::lines(r.out);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(t::field(ls[0], "block_size"), "65536");
    EXPECT_EQ(t::field(ls[0], "block_count"), std::to_string(blocks));
}

}  // namespace

/* AFL++ custom mutator for ext2/3/4 images.
 *
 * afl_custom_post_process recomputes the metadata checksums of every input
 * before it runs: the superblock's, the group descriptors' (crc32c, or crc16
 * with gdt_csum), both bitmaps', each non-zero inode's, and those of the
 * extent tree blocks, directory blocks (leaf tails and hashed-tree nodes) and
 * attribute blocks that the inodes reach. Without it nearly every mutation of
 * a metadata_csum image stops at the first checksum test inside libext2fs,
 * which AFL++ cannot see, the library not being instrumented.
 *
 * afl_custom_fuzz mutates inside the metadata that the same walk finds
 * (superblock, group descriptors, inodes in use, tree, indirect, directory and
 * attribute blocks) instead of anywhere in the image, most of which is data
 * or zeros.
 *
 * Built with -DCSUMFIX_MAIN it is a command that repairs the checksums of the
 * images named, in place, the same way: for damage made by hand on a
 * metadata_csum image that should reach past the checksum tests.
 */
#include <ext2fs/ext2fs.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Exported by libext2fs, but its header (crc16.h) is not installed. */
extern __u16 ext2fs_crc16(__u16 crc, const void *buffer, unsigned int len);

/* Once this many regions are recorded, add_region drops the rest. parse adds the superblock and
   the descriptor table first, so they are always among the targets. */
#define MAX_REGIONS 4096

/* A byte range of the image buffer that holds metadata, where afl_custom_fuzz may mutate. */
struct region {
    size_t off, len;
};

/* The geometry of one image buffer as parse reads it, plus the regions the walk collects. gdt is
   the byte offset of descriptor 0, seed is the crc32c start value for metadata checksums, and fix
   decides whether the walk only records regions or also rewrites checksums. */
struct img {
    uint8_t *b;
    size_t len;
    unsigned bs, isize, dsize, ipg, cpg, groups;
    uint32_t incompat, ro, seed;
    uint64_t first, gdt;
    int csum, fix; /* metadata_csum; whether the walk repairs checksums */
    struct region regions[MAX_REGIONS];
    unsigned nregions;
};

static uint16_t u16(const struct img *m, size_t o)
{
    /* Little-endian read that yields 0 rather than touch bytes past len, so offsets taken from
       mutated image bytes never read outside b. */
    return o + 2 <= m->len ? (uint16_t)(m->b[o] | m->b[o + 1] << 8) : 0;
}

static uint32_t u32(const struct img *m, size_t o)
{
    /* Checks the full four bytes itself: with only u16's checks, a read at len-2 would combine a
       real low half with a zero high half. */
    return o + 4 <= m->len ? (uint32_t)u16(m, o) | (uint32_t)u16(m, o + 2) << 16 : 0;
}

/* Writes that would cross len are dropped silently, like the reads. */
static void put16(struct img *m, size_t o, uint16_t v)
{
    if (o + 2 <= m->len) {
        m->b[o] = (uint8_t)v;
        m->b[o + 1] = (uint8_t)(v >> 8);
    }
}

/* As two put16 calls, a write at len-2 stores the low half and drops the high half. */
static void put32(struct img *m, size_t o, uint32_t v)
{
    put16(m, o, (uint16_t)v);
    put16(m, o + 2, (uint16_t)(v >> 16));
}

static uint32_t crc32c(uint32_t crc, const void *p, size_t n)
{
    return ext2fs_crc32c_le(crc, (const unsigned char *)p, n);
}

static void add_region(struct img *m, size_t off, size_t len)
{
    /* Empty and out-of-buffer ranges are refused, as is every range once MAX_REGIONS are stored. */
    if (m->nregions < MAX_REGIONS && len > 0 && off + len <= m->len)
        m->regions[m->nregions++] = (struct region){off, len};
}

/* Offset of block n, or 0 when it is not wholly inside the buffer. */
static size_t blk(const struct img *m, uint64_t n)
{
    /* Block 0 means "no block" in these pointers. Testing n against len / bs before multiplying
       keeps n * bs from overflowing. With len 2 MiB and bs 1024, block 2048 passes this test but
       ends at 2098176 > len, so the next line returns 0. */
    if (n == 0 || n > m->len / m->bs)
        return 0;
    size_t off = (size_t)n * m->bs;
    return off + m->bs <= m->len ? off : 0;
}

static int parse(struct img *m, uint8_t *b, size_t len)
{
    memset(m, 0, offsetof(struct img, regions));
    m->b = b;
    m->len = len;
    /* The superblock occupies bytes 1024 to 2047, so a shorter buffer is refused before any field
       is read. */
    if (len < 2048 || u16(m, 1024 + 0x38) != 0xEF53)
        return 0;
    uint32_t log = u32(m, 1024 + 0x18);
    /* Limiting log to 6 caps bs at 64 KiB. Together with the isize <= bs test below, this keeps
       fix_inode's copy inside its EXT2_MAX_BLOCK_SIZE buffer. */
    if (log > 6)
        return 0;
    m->bs = 1024u << log;
    m->first = u32(m, 1024 + 0x14);
    m->incompat = u32(m, 1024 + 0x60);
    m->ro = u32(m, 1024 + 0x64);
    uint32_t bpg = u32(m, 1024 + 0x20);
    m->cpg = u32(m, 1024 + 0x24);
    m->ipg = u32(m, 1024 + 0x28);
    uint64_t count = u32(m, 1024 + 0x04);
    int wide = (m->incompat & EXT4_FEATURE_INCOMPAT_64BIT) != 0;
    if (wide)
        count |= (uint64_t)u32(m, 1024 + 0x150) << 32;
    /* A zero at 0x4C fixes the inode size at 128; otherwise it is read from 0x58. */
    m->isize = u32(m, 1024 + 0x4C) == 0 ? 128 : u16(m, 1024 + 0x58);
    m->dsize = wide ? u16(m, 1024 + 0xFE) : 32;
    /* A zero bpg would divide by zero in the group count. The size bounds keep one inode or one
       descriptor inside a block. */
    if (bpg == 0 || m->ipg == 0 || m->isize < 128 || m->isize > m->bs || m->dsize < 32 ||
        m->dsize > m->bs)
        return 0;
    m->csum = (m->ro & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) != 0;
    /* The seed is either stored in the superblock or computed as crc32c with ~0 over the 16 bytes
       at 0x68, so both cases give one value that every later checksum starts from. */
    if (m->incompat & EXT4_FEATURE_INCOMPAT_CSUM_SEED)
        m->seed = u32(m, 1024 + 0x270);
    else
        m->seed = crc32c(~0u, b + 1024 + 0x68, 16);
    /* Rounds up. For example, count 8193, first 1 and bpg 8192 give (8192 + 8191) / 8192 = 1
       group. */
    uint64_t groups = count > m->first ? (count - m->first + bpg - 1) / bpg : 0;
    /* A 1 KiB-block filesystem whose first block is 0 (bigalloc) still keeps
     * its superblock in block 1. */
    m->gdt = (m->first + 1 + (m->first == 0 && m->bs == 1024)) * m->bs;
    uint64_t fit = m->gdt < len ? (len - m->gdt) / m->dsize : 0;
    if (groups > fit)
        groups = fit;
    m->groups = groups > 4096 ? 4096 : (unsigned)groups;
    add_region(m, 1024, 1024);
    add_region(m, m->gdt, (size_t)m->groups * m->dsize);
    return 1;
}

static size_t desc(const struct img *m, unsigned g)
{
    return m->gdt + (size_t)g * m->dsize;
}

/* With 32-byte descriptors there is no high word, and the value is the low 32 bits alone. */
static uint64_t desc_field(const struct img *m, unsigned g, size_t lo, size_t hi)
{
    uint64_t v = u32(m, desc(m, g) + lo);
    if (m->dsize >= 64)
        v |= (uint64_t)u32(m, desc(m, g) + hi) << 32;
    return v;
}

/* The per-inode seed shared by the inode, extent-block and directory-block checksums: the
   filesystem seed, then the inode number as four little-endian bytes, then the four bytes at 0x64
   of the inode. */
static uint32_t inode_seed(const struct img *m, uint32_t ino, size_t ioff)
{
    uint8_t le[4] = {(uint8_t)ino, (uint8_t)(ino >> 8), (uint8_t)(ino >> 16), (uint8_t)(ino >> 24)};
    uint32_t crc = crc32c(m->seed, le, 4);
    return crc32c(crc, m->b + ioff + 0x64, 4);
}

static void fix_inode(struct img *m, uint32_t ino, size_t ioff)
{
    /* The high checksum half exists only in an inode larger than 128 bytes whose 16-bit value at
       0x80 is at least 4. For a crc of 0x12345678, 0x5678 goes to 0x7C and 0x1234 to 0x82. */
    int has_hi = m->isize > 128 && u16(m, ioff + 0x80) >= 4;
    uint8_t raw[EXT2_MAX_BLOCK_SIZE];
    /* Works on a copy, so the checksum bytes can count as zero without writing to the image before
       the new value is known. */
    memcpy(raw, m->b + ioff, m->isize);
    raw[0x7C] = raw[0x7D] = 0;
    if (has_hi)
        raw[0x82] = raw[0x83] = 0;
    uint32_t crc = crc32c(inode_seed(m, ino, ioff), raw, m->isize);
    put16(m, ioff + 0x7C, (uint16_t)crc);
    if (has_hi)
        put16(m, ioff + 0x82, (uint16_t)(crc >> 16));
}

static void fix_extent_block(struct img *m, uint32_t ino, size_t ioff, size_t boff)
{
    /* The checksum sits right after the slot count taken from offset 4. With bs 1024 and 84 slots,
       tail = 12 + 1008 = 1020, and the crc covers bytes 0 to 1019 and is stored at 1020. */
    size_t tail = 12 + 12 * (size_t)u16(m, boff + 4);
    if (u16(m, boff) != 0xF30A || tail + 4 > m->bs)
        return;
    put32(m, boff + tail, crc32c(inode_seed(m, ino, ioff), m->b + boff, tail));
}

static void fix_dir_block(struct img *m, uint32_t ino, size_t ioff, size_t boff)
{
    uint32_t seed = inode_seed(m, ino, ioff);
    size_t t = boff + m->bs - 12;
    /* A leaf block ending in a 12-byte record with inode 0, length 12 and the 0xDE00 marker: the
       crc covers everything before that record and goes in its last four bytes. */
    if (u32(m, t) == 0 && u16(m, t + 4) == 12 && u16(m, t + 6) == 0xDE00) {
        put32(m, t + 8, crc32c(seed, m->b + boff, m->bs - 12));
        return;
    }
    size_t co;
    uint16_t rec = u16(m, boff + 4);
    /* If the block is not a leaf with a tail, it is checked for a hashed-tree node. co is the
       offset of its limit and count pair, and any other layout is left as it is. */
    if (rec == m->bs && m->b[boff + 6] == 0)
        co = 8; /* hashed-tree interior node */
    else if (rec == 12 && u16(m, boff + 16) == m->bs - 12 && m->b[boff + 18] == 2 &&
             u32(m, boff + 24) == 0 && m->b[boff + 29] == 8)
        co = 32; /* hashed-tree root */
    else
        return;
    unsigned limit = u16(m, boff + co), count = u16(m, boff + co + 2);
    unsigned sane = (m->bs - co) / 8;
    size_t tail = co + 8 * (size_t)limit;
    /* The limit and count must fit in the block, as must the 8-byte tail after limit entries. With
       bs 4096 and co 8, sane = 511; a limit of 508 puts the tail at 4072 and the checksum at 4076. */
    if (limit > sane || count > sane || tail + 8 > m->bs)
        return;
    uint8_t t8[8];
    /* The tail's first word enters the crc as it stands and its checksum word as zero. The crc
       covers only the header and count entries, not the unused slots. */
    memcpy(t8, m->b + boff + tail, 4);
    memset(t8 + 4, 0, 4);
    uint32_t crc = crc32c(seed, m->b + boff, co + 8 * (size_t)count);
    put32(m, boff + tail + 4, crc32c(crc, t8, 8));
}

static void fix_xattr_block(struct img *m, uint64_t n, size_t boff)
{
    if (u32(m, boff) != 0xEA020000)
        return;
    uint8_t le[8];
    for (int i = 0; i < 8; i++)
        le[i] = (uint8_t)(n >> 8 * i);
    /* The checksum field at 16 is zeroed first because the crc covers the whole block. The crc
       starts from the filesystem seed and the block number as eight little-endian bytes. */
    put32(m, boff + 16, 0);
    put32(m, boff + 16, crc32c(crc32c(m->seed, le, 8), m->b + boff, m->bs));
}

/* The inode being walked: its number, its byte offset, whether it is a directory, and counters
   that bound the walk for that inode. */
struct owner {
    uint32_t ino;
    size_t ioff;
    int dir;
    unsigned dir_blocks, visited;
};

static void data_block(struct img *m, struct owner *o, uint64_t n)
{
    size_t off = blk(m, n);
    /* Only directory blocks carry checksums here, and at most 64 are taken per inode, so a large
       or looping directory stays bounded. */
    if (!off || !o->dir || o->dir_blocks >= 64)
        return;
    o->dir_blocks++;
    add_region(m, off, m->bs);
    if (m->fix)
        fix_dir_block(m, o->ino, o->ioff, off);
}

static void indirect(struct img *m, struct owner *o, uint64_t n, int depth)
{
    size_t off = blk(m, n);
    /* visited counts indirect blocks and extent nodes together, and stops after 257 of them per
       inode. depth 1, 2 and 3 are single, double and triple indirection. */
    if (!off || o->visited++ > 256)
        return;
    add_region(m, off, m->bs);
    for (size_t k = 0; k < m->bs / 4; k++) {
        uint32_t c = u32(m, off + 4 * k);
        if (!c)
            continue;
        if (depth > 1)
            indirect(m, o, c, depth - 1);
        else
            data_block(m, o, c);
    }
}

static void extent_node(struct img *m, struct owner *o, size_t off, size_t size, int level)
{
    /* The node is size bytes long: 60 for the root inside the inode, bs for a block. Recursion
       stops past level 5 or at the shared visited limit. */
    if (u16(m, off) != 0xF30A || level > 5 || o->visited++ > 256)
        return;
    size_t entries = u16(m, off + 2), depth = u16(m, off + 6);
    /* Clamped to what fits in the node: the 60-byte root holds (60 - 12) / 12 = 4 entries. */
    if (entries > (size - 12) / 12)
        entries = (size - 12) / 12;
    for (size_t k = 0; k < entries; k++) {
        size_t e = off + 12 + 12 * k;
        if (depth == 0) {
            unsigned len = u16(m, e + 4);
            /* Lengths above 32768 mark an uninitialized extent, so 32768 is taken off to get the
               block count; only the first 64 blocks of each extent are followed. */
            if (len > 32768)
                len -= 32768;
            uint64_t start = u32(m, e + 8) | (uint64_t)u16(m, e + 6) << 32;
            for (unsigned i = 0; i < len && i < 64; i++)
                data_block(m, o, start + i);
        } else {
            /* The child block number is 48 bits: 32 low bits at +4 and 16 high bits at +8. */
            uint64_t n = u32(m, e + 4) | (uint64_t)u16(m, e + 8) << 32;
            size_t child = blk(m, n);
            if (!child)
                continue;
            add_region(m, child, m->bs);
            extent_node(m, o, child, m->bs, level + 1);
            if (m->fix && m->csum)
                fix_extent_block(m, o->ino, o->ioff, child);
        }
    }
}

/* Walks every non-zero inode slot of every group's table. */
static void walk(struct img *m)
{
    for (unsigned g = 0; g < m->groups; g++) {
        uint64_t table = desc_field(m, g, 0x08, 0x28);
        /* A table at block 0 or beyond the buffer is skipped for the whole group. */
        if (table == 0 || table > m->len / m->bs)
            continue;
        for (unsigned i = 0; i < m->ipg; i++) {
            size_t off = (size_t)table * m->bs + (size_t)i * m->isize;
            if (off + m->isize > m->len)
                break;
            size_t z = 0;
            /* An all-zero slot counts as unused: it is neither a region nor checksummed. */
            while (z < m->isize && m->b[off + z] == 0)
                z++;
            if (z == m->isize)
                continue;
            /* Inode numbers start at 1, so with ipg 2048, slot 0 of group 1 is inode 2049. */
            struct owner o = {g * m->ipg + i + 1, off, (u16(m, off) & 0xF000) == 0x4000, 0, 0};
            add_region(m, off, m->isize);
            /* The attribute block number is 48 bits: 32 low bits at 0x68 and 16 high bits at 0x76. */
            uint64_t acl = u32(m, off + 0x68) | (uint64_t)u16(m, off + 0x76) << 32;
            size_t acl_off = blk(m, acl);
            if (acl_off) {
                add_region(m, acl_off, m->bs);
                if (m->fix)
                    fix_xattr_block(m, acl, acl_off);
            }
            uint32_t flags = u32(m, off + 0x20);
            /* With inline data, the block area holds no block numbers to follow. */
            if (flags & EXT4_INLINE_DATA_FL) {
            } else if (flags & EXT4_EXTENTS_FL) {
                extent_node(m, &o, off + 0x28, 60, 0);
            } else {
                /* Twelve direct pointers, then three pointers walked with depths 1 to 3. */
                for (int k = 0; k < 12; k++)
                    data_block(m, &o, u32(m, off + 0x28 + 4 * k));
                for (int k = 12; k < 15; k++)
                    indirect(m, &o, u32(m, off + 0x28 + 4 * k), k - 11);
            }
            if (m->fix)
                fix_inode(m, o.ino, off);
        }
    }
}

static void fix(uint8_t *b, size_t len)
{
    /* static because the region array makes the struct about 64 KiB. */
    static struct img m;
    if (!parse(&m, b, len))
        return;
    /* gdt_csum is used only when metadata_csum is off; with neither feature set, there is nothing
       to recompute. */
    int gdt_csum = (m.ro & EXT4_FEATURE_RO_COMPAT_GDT_CSUM) && !m.csum;
    if (!m.csum && !gdt_csum)
        return;
    if (m.csum) {
        m.fix = 1;
        walk(&m);
    }
    /* With meta_bg, the descriptors are not all at gdt, so none of them is rewritten. */
    if (m.incompat & EXT2_FEATURE_INCOMPAT_META_BG)
        m.groups = 0; /* descriptors elsewhere: left as they are */
    for (unsigned g = 0; g < m.groups; g++) {
        size_t d = desc(&m, g);
        uint8_t le[4] = {(uint8_t)g, (uint8_t)(g >> 8), (uint8_t)(g >> 16), (uint8_t)(g >> 24)};
        uint16_t crc;
        if (m.csum) {
            /* For each bitmap, the location field (low, high) and the checksum field (low, high):
               first the block bitmap of cpg / 8 bytes, then the inode bitmap of ipg / 8 bytes. */
            static const struct { size_t lo_at, hi_at, lo, hi; } bm[2] = {
                {0x18, 0x38, 0x00, 0x20}, {0x1A, 0x3A, 0x04, 0x24}};
            for (int k = 0; k < 2; k++) {
                size_t size = (k ? m.ipg : m.cpg) / 8;
                size_t off = blk(&m, desc_field(&m, g, bm[k].lo, bm[k].hi));
                if (!off || size > m.bs)
                    continue;
                uint32_t c = crc32c(m.seed, b + off, size);
                put16(&m, d + bm[k].lo_at, (uint16_t)c);
                /* The high halves exist only in descriptors of at least 0x3A + 2 bytes. */
                if (m.dsize >= bm[k].hi_at + 2)
                    put16(&m, d + bm[k].hi_at, (uint16_t)(c >> 16));
            }
            /* The bitmap checksums are stored before this point because the descriptor crc covers
               them; its own field counts as zero. */
            put16(&m, d + 0x1E, 0);
            crc = (uint16_t)crc32c(crc32c(m.seed, le, 4), b + d, m.dsize);
        } else {
            crc = ext2fs_crc16(~0, b + 1024 + 0x68, 16);
            crc = ext2fs_crc16(crc, le, 4);
            /* crc16 skips the two checksum bytes at 0x1E. With 32-byte descriptors, it covers 0x00
               to 0x1D; with 64-byte ones, also 0x20 to 0x3F. */
            crc = ext2fs_crc16(crc, b + d, 0x1E);
            if (m.dsize > 0x20)
                crc = ext2fs_crc16(crc, b + d + 0x20, m.dsize - 0x20);
        }
        put16(&m, d + 0x1E, crc);
    }
    /* The superblock crc comes last and covers its first 0x3FC bytes. */
    if (m.csum)
        put32(&m, 1024 + 0x3FC, crc32c(~0u, b + 1024, 0x3FC));
}

#ifdef CSUMFIX_MAIN

int main(int argc, char **argv)
{
    int status = 0;
    /* Each file is read whole, repaired and written back from offset 0 at the same length. A
       failure sets status 1 and the next file is still handled. */
    for (int i = 1; i < argc; i++) {
        FILE *f = fopen(argv[i], "r+b");
        if (!f) {
            perror(argv[i]);
            status = 1;
            continue;
        }
        fseek(f, 0, SEEK_END);
        long n = ftell(f);
        /* At least one byte, so an empty file still gets a buffer. */
        uint8_t *b = malloc(n > 0 ? (size_t)n : 1);
        rewind(f);
        if (!b || fread(b, 1, (size_t)n, f) != (size_t)n) {
            perror(argv[i]);
            status = 1;
        } else {
            fix(b, (size_t)n);
            rewind(f);
            if (fwrite(b, 1, (size_t)n, f) != (size_t)n)
                status = 1;
        }
        free(b);
        if (fclose(f) != 0)
            status = 1;
    }
    return status;
}

#else

/* Grown on demand by room and never shrunk, so it is reused across calls. */
struct buffer {
    uint8_t *p;
    size_t cap;
};

struct state {
    uint64_t rng;
    struct buffer mutated, fixed; /* apart: AFL++ hands the first to the second */
    struct img m;
};

static uint64_t next(struct state *s)
{
    /* xorshift64 with shifts 13, 7 and 17. A zero state would stay zero, which init's | 1
       prevents. */
    s->rng ^= s->rng << 13;
    s->rng ^= s->rng >> 7;
    s->rng ^= s->rng << 17;
    return s->rng;
}

static uint8_t *room(struct buffer *b, size_t n)
{
    /* Grows to exactly n. On failure, the old buffer and capacity stay and NULL is returned. */
    if (n > b->cap) {
        uint8_t *p = realloc(b->p, n);
        if (!p)
            return NULL;
        b->p = p;
        b->cap = n;
    }
    return b->p;
}

void *afl_custom_init(void *afl, unsigned int seed)
{
    (void)afl;
    struct state *s = calloc(1, sizeof *s);
    if (s)
        s->rng = seed * 0x9E3779B97F4A7C15ull | 1;
    return s;
}

size_t afl_custom_fuzz(void *data, uint8_t *buf, size_t buf_size, uint8_t **out_buf,
                       uint8_t *add_buf, size_t add_buf_size, size_t max_size)
{
    (void)add_buf;
    (void)add_buf_size;
    struct state *s = data;
    size_t n = buf_size < max_size ? buf_size : max_size;
    /* If allocation fails, the input goes out unchanged. */
    uint8_t *o = room(&s->mutated, n ? n : 1);
    if (!o) {
        *out_buf = buf;
        return buf_size;
    }
    memcpy(o, buf, n);
    *out_buf = o;
    /* An input parse rejects passes through as an unmutated copy. */
    if (!parse(&s->m, o, n))
        return n;
    /* parse cleared fix, so this walk only collects regions. */
    walk(&s->m);
    if (s->m.nregions == 0)
        return n;
    static const uint32_t interesting[] = {0,      1,      2,          0x7F,       0x80,
                                           0xFF,   0x100,  0x7FFF,     0x8000,     0xFFFF,
                                           0x10000, 12,    60,         1024,       4096,
                                           0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    int times = 1 + (int)(next(s) % 4);
    for (int t = 0; t < times; t++) {
        struct region r = s->m.regions[next(s) % s->m.nregions];
        /* The width is 1, 2 or 4 bytes, aligned from the region start. With off 1024, len 1024 and
           width 4, at falls between 1024 and 2044. */
        unsigned width = 1u << (next(s) % 3);
        if (r.len < width)
            continue;
        size_t at = r.off + (next(s) % (r.len - width + 1)) / width * width;
        uint32_t old = 0, v;
        for (unsigned i = 0; i < width; i++)
            old |= (uint32_t)o[at + i] << 8 * i;
        /* Out of 20 choices: 8 pick a value from the table, 6 add between -16 and 16, 3 flip one
           bit within the width, and 3 use a random value. Each value is cut to width bytes when
           stored. */
        unsigned how = next(s) % 20;
        if (how < 8)
            v = interesting[next(s) % (sizeof interesting / sizeof *interesting)];
        else if (how < 14)
            v = old + (uint32_t)((int)(next(s) % 33) - 16);
        else if (how < 17)
            v = old ^ 1u << next(s) % (8 * width);
        else
            v = (uint32_t)next(s);
        for (unsigned i = 0; i < width; i++)
            o[at + i] = (uint8_t)(v >> 8 * i);
    }
    return n;
}

size_t afl_custom_post_process(void *data, uint8_t *buf, size_t buf_size, uint8_t **out_buf)
{
    struct state *s = data;
    /* Works on a copy of the same size, so the length AFL++ gets back never changes. */
    uint8_t *o = room(&s->fixed, buf_size ? buf_size : 1);
    if (!o) {
        *out_buf = buf;
        return buf_size;
    }
    memcpy(o, buf, buf_size);
    fix(o, buf_size);
    *out_buf = o;
    return buf_size;
}

void afl_custom_deinit(void *data)
{
    struct state *s = data;
    free(s->mutated.p);
    free(s->fixed.p);
    free(s);
}

#endif

// e2inventory: a JSON-lines inventory of one ext2/ext3/ext4 filesystem,
// read through libext2fs and never written.

#include <ext2fs/ext2_fs.h>
#include <ext2fs/ext2fs.h>
#include <et/com_err.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <concepts>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr char staging_dir[] = "/storage/tavrel-emmc-staging/";

ext2_filsys fs;                // the filesystem, open read-only for the whole run
ext2_ino_t ino;                // the inode being written
ext2_inode_large inode_buf;    // that inode's first 160 bytes, zero-filled before each read
std::uint64_t logical;         // pending block run: first logical block,
std::uint64_t physical;        // its first physical block,
std::uint64_t length;          // and its length; 0 when no run is pending
int first_block;               // nonzero until the "blocks" list has an element
int first_attr;                // likewise for "attrs"
int first_entry;               // likewise for "entries"

static_assert(sizeof inode_buf == 160);

// --- output: straight into stdout's own buffer, no formatting machinery ---

// Appends to stdout's own buffer while it has room, as putc_unlocked does for
// one byte: an fwrite call per string took two fifths of the run (measured on
// glibc, whose FILE fields these are; other C libraries get plain stdio). A
// full stream, and a line-buffered one, whose room is never positive, go
// through fwrite.
[[gnu::always_inline]] inline void put(std::string_view s)
{
    FILE *f = stdout;
#ifdef __GLIBC__
    if (f->_IO_write_end - f->_IO_write_ptr >= static_cast<std::ptrdiff_t>(s.size())) {
        memcpy(f->_IO_write_ptr, s.data(), s.size());
        f->_IO_write_ptr += s.size();
    } else
#endif
    {
        fwrite_unlocked(s.data(), 1, s.size(), f);
    }
}

void put(std::unsigned_integral auto v)
{
    char buf[20];
    char *p = buf + sizeof buf;
    std::uint64_t n = v;
    do
        *--p = static_cast<char>('0' + n % 10);
    while (n /= 10);
    put(std::string_view(p, buf + sizeof buf - p));
}

template <typename... Ts>
void emit(Ts... pieces)
{
    (put(pieces), ...);
}

// Separator in front of a list element; clears the list's first-element flag.
std::string_view sep(int &first)
{
    std::string_view s = first ? "" : ",";
    first = 0;
    return s;
}

constexpr auto hex_pairs = [] {
    std::array<char, 512> t{};
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; i++) {
        t[2 * i] = digits[i >> 4];
        t[2 * i + 1] = digits[i & 15];
    }
    return t;
}();

void hex(const void *data, std::uint64_t count)
{
    const auto *p = static_cast<const unsigned char *>(data);
    char buf[1024];
    putc_unlocked('"', stdout);
    while (count) {
        std::size_t n = count < sizeof buf / 2 ? count : sizeof buf / 2;
        for (std::size_t i = 0; i < n; i++) {
            buf[2 * i] = hex_pairs[2 * p[i]];
            buf[2 * i + 1] = hex_pairs[2 * p[i] + 1];
        }
        put(std::string_view(buf, 2 * n));
        p += n;
        count -= n;
    }
    putc_unlocked('"', stdout);
}

[[noreturn, gnu::cold]] void fail(errcode_t err, const char *label)
{
    fprintf(stderr, "%s: %s\n", label, error_message(err));
    exit(1);
}

void ck(errcode_t err, const char *label)
{
    if (err)
        fail(err, label);
}

// The library's own warnings (a bad block number marked in a bitmap, say) go
// through com_err; standard error is reserved for the one line of ck.
void quiet_cb(const char *, long, const char *, va_list) {}

// --- input gate ---

bool in_staging(int fd)
{
    char stage[PATH_MAX];
    if (!realpath(staging_dir, stage))
        return false;
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    ssize_t n = readlink(link, path, sizeof path);
    if (n < 0 || n >= static_cast<ssize_t>(sizeof path))
        return false;
    std::size_t len = strlen(stage);
    return static_cast<std::size_t>(n) > len && memcmp(path, stage, len) == 0 &&
           path[len] == '/';
}

// The descriptor of an acceptable input, or -1. A refused descriptor is left
// to process exit.
int gate(const char *arg)
{
    int fd = open(arg, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    switch (st.st_mode & S_IFMT) {
    case S_IFBLK: {
        int ro = 0;
        if (ioctl(fd, BLKROGET, &ro) != 0 || ro != 1)
            return -1;
        return fd;
    }
    case S_IFREG:
        return in_staging(fd) ? fd : -1;
    default:
        return -1;
    }
}

// The library reads a group whose inode bitmap lies nowhere in the filesystem
// as a group with no inode in use, which would drop its inodes from an
// inventory that still ends with status 0. Only a group that is empty by
// right, flagged so under a descriptor checksum that holds, may read so.
void check_inode_bitmaps()
{
    const blk64_t end = ext2fs_blocks_count(fs->super);
    const bool csum = ext2fs_has_group_desc_csum(fs);
    for (dgrp_t g = 0; g < fs->group_desc_count; g++) {
        const blk64_t loc = ext2fs_inode_bitmap_loc(fs, g);
        if (loc != 0 && loc < end)
            continue;
        if (csum && ext2fs_bg_flags_test(fs, g, EXT2_BG_INODE_UNINIT) &&
            ext2fs_group_desc_csum_verify(fs, g))
            continue;
        fail(EXT2_ET_GDESC_BAD_INODE_MAP, "bitmaps");
    }
}

// --- superblock line ---

void write_super()
{
    const ext2_super_block &sb = *fs->super;
    emit("{\"super\":{\"block_size\":", fs->blocksize,
         ",\"block_count\":", ext2fs_blocks_count(fs->super),
         ",\"uuid\":");
    hex(sb.s_uuid, sizeof sb.s_uuid);
    emit(",\"first_inode\":", sb.s_first_ino,
         ",\"quota_inodes\":[", sb.s_usr_quota_inum,
         ",", sb.s_grp_quota_inum,
         ",", sb.s_prj_quota_inum,
         "],\"journal_inode\":", sb.s_journal_inum,
         ",\"features\":[", sb.s_feature_compat,
         ",", sb.s_feature_incompat,
         ",", sb.s_feature_ro_compat,
         "],\"encoding\":", sb.s_encoding,
         ",\"encoding_flags\":", sb.s_encoding_flags,
         "}}\n");
}

// --- list callbacks ---

int attr_cb(char *name, char *value, std::size_t value_len, void *)
{
    emit(sep(first_attr), "[");
    hex(name, strlen(name));
    put(",");
    hex(value, value_len);
    put("]");
    return 0;
}

void flush_block()
{
    if (!length)
        return;
    emit(sep(first_block), "[", logical, ",", physical, ",", length, "]");
    length = 0;
}

int block_cb(ext2_filsys, blk64_t *blocknr, e2_blkcnt_t blockcnt, blk64_t, int, void *)
{
    if (blockcnt < 0 || *blocknr == 0)
        return 0;
    std::uint64_t lblk = static_cast<std::uint64_t>(blockcnt);
    if (length && logical + length == lblk && physical + length == *blocknr) {
        length++;
        return 0;
    }
    flush_block();
    length = 1;
    physical = *blocknr;
    logical = lblk;
    return 0;
}

int dir_cb(ext2_ino_t, int, ext2_dir_entry *dirent, int, int, char *, void *)
{
    if (dirent->inode == 0)
        return 0;
    emit(sep(first_entry), "[", dirent->inode,
         ",", static_cast<unsigned>(ext2fs_dirent_file_type(dirent)), ",");
    hex(dirent->name, static_cast<unsigned>(ext2fs_dirent_name_len(dirent)));
    put("]");
    return 0;
}

void write_extents()
{
    ext2_extent_handle_t handle;
    ck(ext2fs_extent_open(fs, ino, &handle), "extent_open");
    ext2fs_extent extent;
    errcode_t err = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
    int first_extent = 1;
    for (; !err; err = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &extent)) {
        if ((extent.e_flags & (EXT2_EXTENT_FLAGS_LEAF | EXT2_EXTENT_FLAGS_SECOND_VISIT)) !=
            EXT2_EXTENT_FLAGS_LEAF)
            continue;
        emit(sep(first_extent), "[", extent.e_lblk,
             ",", extent.e_pblk,
             ",", extent.e_len,
             ",", extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT, "]");
    }
    if (err != EXT2_ET_EXTENT_NO_NEXT && err != EXT2_ET_NO_CURRENT_NODE)
        fail(err, "extents");
    ext2fs_extent_free(handle);
}

// --- inode line ---

// Writes the line of the inode in inode_buf; false when the run must end
// with status 3.
bool write_inode()
{
    const ext2_inode_large &in = inode_buf;
    const unsigned type = in.i_mode & 0xF000;
    const bool fast = type == LINUX_S_IFLNK &&
                      ext2fs_is_fast_symlink(reinterpret_cast<ext2_inode *>(&inode_buf));

    ext2_xattr_handle *attrs;
    ck(ext2fs_xattrs_open(fs, ino, &attrs), "attr_open");
    ck(ext2fs_xattrs_read(attrs), "attrs");

    emit("{\"inode\":", ino,
         ",\"mode\":", in.i_mode,
         ",\"uid\":", in.i_uid,
         ",\"gid\":", in.i_gid,
         ",\"uid_hi\":", in.osd2.linux2.l_i_uid_high,
         ",\"gid_hi\":", in.osd2.linux2.l_i_gid_high,
         ",\"links\":", in.i_links_count,
         ",\"flags\":", in.i_flags,
         ",\"size\":", EXT2_I_SIZE(&in),
         ",\"generation\":", in.i_generation,
         ",\"atime\":", in.i_atime,
         ",\"ctime\":", in.i_ctime,
         ",\"mtime\":", in.i_mtime,
         ",\"crtime\":", in.i_crtime,
         ",\"attrs\":[");
    first_attr = 1;
    ck(ext2fs_xattrs_iterate(attrs, attr_cb, nullptr), "attriterate");
    ext2fs_xattrs_close(&attrs);

    put("],\"blocks\":[");
    length = 0;
    first_block = 1;
    if (type == LINUX_S_IFREG || (type == LINUX_S_IFLNK && !fast))
        ck(ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, nullptr, block_cb, nullptr),
           "blocks");
    flush_block();

    put("],\"entries\":[");
    first_entry = 1;
    if (type == LINUX_S_IFDIR)
        ck(ext2fs_dir_iterate2(fs, ino, 0, nullptr, dir_cb, nullptr), "directory");

    put("],\"fast_symlink\":");
    if (!fast) {
        put("null");
    } else {
        if (in.i_size > 60) {
            fwrite("Fast symlink too long\n", 1, 22, stderr);
            return false;
        }
        hex(in.i_block, in.i_size);
    }

    emit(",\"project_id\":", in.i_projid,
         ",\"atime_extra\":", in.i_atime_extra,
         ",\"ctime_extra\":", in.i_ctime_extra,
         ",\"mtime_extra\":", in.i_mtime_extra,
         ",\"crtime_extra\":", in.i_crtime_extra,
         ",\"extents\":[");
    if ((in.i_flags & EXT4_EXTENTS_FL) && (in.i_mode & 0xD000) == 0x8000)
        write_extents();
    put("]}\n");
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const int fd = gate(argv[1]);
    if (fd < 0)
        return 2;

    // A bigger buffer than stdio's default when the inventory goes to a file
    // or pipe; a terminal keeps its line buffering.
    if (!isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

    initialize_ext2_error_table();
    set_com_err_hook(quiet_cb);

    // Read-only, every checksum error fatal, no threads; the library reads the
    // very descriptor the gate examined. The red-black-tree bitmaps stay in
    // bounds on superblocks whose geometry the default backend overruns.
    char name[16];
    snprintf(name, sizeof name, "%d", fd);
    ck(ext2fs_open(name, EXT2_FLAG_64BITS, 0, 0, unixfd_io_manager, &fs), "open");
    fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    ck(ext2fs_read_bitmaps(fs), "bitmaps");
    check_inode_bitmaps();

    write_super();

    const ext2_ino_t last = fs->super->s_inodes_count;
    for (ino = 1; ino != 0 && ino <= last; ino++) {
        if (!ext2fs_test_inode_bitmap2(fs->inode_map, ino))
            continue;
        memset(&inode_buf, 0, sizeof inode_buf);
        ck(ext2fs_read_inode_full(fs, ino, reinterpret_cast<ext2_inode *>(&inode_buf),
                                  sizeof inode_buf),
           "inode");
        if (inode_buf.i_mode == 0)
            continue;
        if (!write_inode())
            return 3;
    }

    ck(ext2fs_close(fs), "close");
    close(fd);  // ext2fs_close of libext2fs 1.47.0 has already closed it

    // The inventory only counts as written if it reached its destination.
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "write: %s\n", strerror(errno ? errno : EIO));
        return 1;
    }
    return 0;
}

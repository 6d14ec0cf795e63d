// Damaged images: whatever debugfs breaks, the tool ends with one of its own
// statuses and messages, writes well-formed lines only, and leaves the image
// as it found it.

#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

// Failures so far in the running test, so that one damage's failure does not
// stop the next damage of its area.
int failures()
{
    // Counts the failed parts of the running test. A caller takes the count before a step and
    // compares it after, so it can tell whether that step alone failed, even when the test had
    // already failed for an earlier damage.
    const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    // Each part adds at most one, because `failed()` is a bool; passing parts add nothing.
    for (int i = 0; i < r->total_part_count(); i++)
        n += r->GetTestPartResult(i).failed();
    return n;
}

}  // namespace

namespace fixture {

namespace {

using t::replace_all;

// Indexes `kind_names` and keys the per-process maps in `cached`, so its order must match that
// array's order.
enum Kind { Csum1k, Plain4k, Ext3, Bare16M };
// These names appear in failure messages and begin each cached image's file name; `cached` also
// uses the name plus "-" as the prefix that finds stale copies of the same kind.
const char *const kind_names[] = {"Csum1k", "Plain4k", "Ext3", "Bare16M"};

// The recipes name UUID and hash seed themselves, so that the cache key sees
// them and the harness's defaults do not shape a fixture.
const std::string ids = "-U 6b3f8e2a-1c4d-4e5f-9a0b-7c8d9e0f1a2b "
                        "-E hash_seed=6b3f8e2a-1c4d-4e5f-9a0b-7c8d9e0f1a2b ";

using t::write_file;

// Deterministic bytes: the same size always gives the same string. The file contents enter the
// cache key, so this keeps one build's key stable from run to run. The `i / 4096` term shifts the
// letter sequence once per 4096 bytes. For example, byte 0 is 'a' and byte 1 is 'h'. Byte 4096 is
// 'v' ((28672 + 1) % 26 = 21), where it would be 'u' without that term.
std::string pattern(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; i++)
        data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return data;
}

// Everything that builds one fixture. Every field goes into the cache key that `cached` hashes, so
// changing any of them names a new image.
struct Recipe {
    std::string mke2fs_opts, size;
    // "@/" stays literal here and in the cache key. Only `build` replaces it, so the key does not
    // depend on the test's directory.
    std::string cmds;  // debugfs commands; "@/" names the data files' directory
    // Maps a file name to its bytes. `build` writes each one into the test directory before
    // debugfs runs the commands that read it.
    std::map<std::string, std::string> files;
    // When false, `build` skips e2fsck, and the image is exactly what mke2fs and the commands
    // left.
    bool fsck = true;
};

// Contents shared by the rich fixtures: a small file with an in-inode
// attribute, a 40-block file punched into 20 extents (more than the inode's
// root holds, so a depth-1 tree on extent-mapped images), a directory whose
// attribute is too big for the inode, a directory of `links` long names that
// e2fsck -D turns into an htree, a fast symbolic link and devices.
Recipe common(const std::string &opts, const std::string &size, unsigned block_size,
              unsigned links)
{
    // The fixed UUID and hash seed come first, so later options in `opts` cannot drop them. The
    // commands string starts empty and is filled below.
    Recipe r{ids + opts, size, "", {}};
    r.files["small"] = pattern(300);
    // Makes the file exactly 40 blocks of this fixture's block size, whatever that size is.
    r.files["frag"] = pattern(40 * block_size);
    r.files["value"] = pattern(700);
    std::ostringstream c;
    // The files are written before `ea_set` names them, and `small` exists before the `ln` lines
    // below link to it.
    c << "write @/small small\nwrite @/frag frag\nmkdir d\nmkdir h\nsymlink fast target\n"
         "mknod cdev c 1 3\nmknod bdev b 8 0\nmknod fifo p\n"
         "ea_set small user.a hello\nea_set -f @/value d user.big\n";
    // Punches the nineteen even blocks 2 to 38. What remains is blocks 0–1 as one extent and the
    // odd blocks 3 to 39 as nineteen one-block extents: twenty extents, which is the count the
    // `/frag` shape checks.
    for (unsigned b = 2; b < 40; b += 2)
        c << "punch frag " << b << " " << b << "\n";
    // ln does not grow a full directory by itself.
    for (unsigned i = 0; i <= links / (block_size / 48); i++)
        c << "expand_dir h\n";
    // Each entry takes about 48 bytes: an 8-byte header plus a name of up to 40 characters. For
    // example, a 1024-byte block holds 21 of them, so 120 links needed the six `expand_dir` calls
    // of the loop above (i from 0 to 120/21 = 5).
    for (unsigned i = 1; i <= links; i++)
        c << "ln small h/entry-with-a-rather-long-name-number-" << i << "\n";
    // The loops wrote into a stream, and only its final text becomes the recipe's commands.
    r.cmds = c.str();
    return r;
}

// The target is 91 characters, more than the 60 bytes that fit in the inode's block map, so
// debugfs gives the link a data block of its own.
const std::string slow_link = "symlink slow /" + std::string(90, 's') + "\n";

Recipe recipe(Kind kind)
{
    switch (kind) {
    case Csum1k: {
        // Plain ext4 options with 1 KiB blocks. The shapes later require that mke2fs's defaults
        // give this image metadata_csum and a journal.
        Recipe r = common("-t ext4 -b 1024", "4M", 1024, 120);
        r.cmds += slow_link;
        return r;
    }
    case Plain4k: {
        // "il" is an inline directory with one entry in i_block and one, to
        // inode 12 ("small"), in system.data: debugfs itself never puts
        // entries there. A regular file or slow link stored inline would end
        // every run, so there is none.
        Recipe r = common("-t ext4 -O ^metadata_csum,^has_journal,inline_data -b 4096", "8M",
                          4096, 150);
        // Written as a file so that `ea_set -f` below can store these 20 bytes as the value of
        // `system.data`.
        r.files["il"] = std::string("\x0c\0\0\0\x14\0\x0c\x01second-entry", 20);
        // With inline_data on, `mkdir il` makes an inline directory, and `mknod p` puts its entry
        // into i_block. Setting the size to 80 covers the 60 bytes of i_block plus the 20-byte
        // value.
        r.cmds += "mkdir il\ncd il\nmknod p p\ncd /\n"
                  "ea_set -f @/il il system.data\nsif il size 80\n";
        return r;
    }
    case Ext3: {
        // 128-byte inodes: every attribute lives in a block. "big" reaches
        // past the indirect block into the doubly indirect one.
        Recipe r = common("-t ext3 -b 1024 -I 128", "4M", 1024, 120);
        // 300 KiB in 1 KiB blocks is 300 blocks. Twelve are direct and 256 come through the
        // indirect block, which leaves 32 for the doubly indirect one.
        r.files["big"] = pattern(300 * 1024);
        r.cmds += slow_link + "write @/big big\n";
        return r;
    }
    // ext4 defaults on 16M with no files or commands. `fsck` is false, so the image is never
    // touched after mke2fs.
    case Bare16M:
        return {ids + "-t ext4", "16M", "", {}, false};
    }
    // Reached only for a value outside the enum; it returns an empty recipe.
    return {};
}

// Builds the fixture as `name` in the test directory. The caller detects a failed build by its own
// failure count, not by a return value.
void build(const Recipe &r, const std::string &name)
{
    const std::string dir = t::test_dir();
    // The data files go into the test directory, which is also where the "@/" prefix of the
    // commands is made to point.
    for (const auto &[file, bytes] : r.files) {
        write_file(dir + "/" + file, bytes);
        // debugfs write copies the mode, which would follow the umask.
        t::require_private_storage();
        chmod((dir + "/" + file).c_str(), 0644);
    }
    // The replacement happens here and not in the recipe, so the cache key keeps the literal "@/".
    std::string img = t::image(name, r.mke2fs_opts, r.size, replace_all(r.cmds, "@/", dir + "/"));
    if (r.fsck) {
        // e2fsck -D indexes the multi-block directories and fixes the link
        // counts that ln leaves alone; 1 means that it changed something.
        // It stamps the superblock with its own clock, not the library's.
        const char *now = std::getenv("E2FSPROGS_FAKE_TIME");
        // The clock comes from E2FSPROGS_FAKE_TIME when it is set and from a fixed number
        // otherwise, so the stamp e2fsck writes does not follow the wall clock.
        t::Result f = t::spawn({"env", std::string("E2FSCK_TIME=") + (now ? now : "1700000000"),
                                "e2fsck", "-fyD", img});
        // 0 means nothing was changed and 1 means something was fixed. Anything higher fails the
        // build, and `cached` then marks the kind broken.
        EXPECT_LE(f.status, 1) << "e2fsck on " << img << ":\n" << f.out << f.err;
    }
}

// debugfs' answers to read-only requests, from one process: it echoes each
// request before its answer.
std::map<std::string, std::string> ask(const std::string &img,
                                       const std::vector<std::string> &requests)
{
    // Duplicates are dropped because answers are keyed by request text. A repeated request would
    // append its answer twice to the same entry.
    std::string joined;
    std::set<std::string> asked;
    for (const auto &r : requests)
        if (asked.insert(r).second)
            joined += r + "\n";
    // The request list is kept in a file beside the image, for debugfs's `-f`.
    std::string file = img + ".requests";
    t::write_file(file, joined);
    // No `-w`, so debugfs opens the image read-only and these requests cannot change it.
    t::Result r = t::spawn({"debugfs", "-f", file, img});
    EXPECT_EQ(r.status, 0);
    // Any complaint fails the test and shows the whole request list; the answers are still
    // collected.
    EXPECT_EQ(t::debugfs_complaints(r, joined), "") << "debugfs requests on " << img << ":\n"
                                                    << joined;
    std::map<std::string, std::string> answer;
    // Stays null until the first echo, so any output before that line is dropped rather than filed
    // under a request.
    std::string *current = nullptr;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        // "debugfs: " is nine characters long, so the rest of the line is the request exactly as
        // it was asked, which is the map key that callers use.
        if (l.rfind("debugfs: ", 0) == 0)
            current = &answer[l.substr(9)];
        else if (current)
            *current += l + "\n";
    }
    return answer;
}

// What a fixture promises its damages: without it a damage would hit
// something else, or nothing, and still pass.
struct Shape {
    // Named in the failure message when the fixture lacks this shape.
    const char *what;
    const char *request;  // to debugfs
    const char *pattern;  // that its answer must match
    // For example, `/h` with 0x1000: the pattern catches "0x…" in group 1, and that number must
    // have all of these bits set, not just match the text.
    std::uint64_t bits;   // if not 0, set in the number the pattern's group catches
};

// The checks that every fixture of this kind must pass. The common file checks apply to every kind
// except Bare16M, which has no files.
std::vector<Shape> shapes(Kind kind)
{
    // Group 1 catches the hex flags, which `bits` is then tested against.
    const char *flags = R"(Flags: (0x[0-9a-f]+))";
    std::vector<Shape> s;
    if (kind != Bare16M)
        s = {
            {"/small holds user.a", "stat /small", R"(user\.a \(5\) = "hello")", 0},
            {"/d keeps user.big in an attribute block", "stat /d",
             R"(File ACL: [1-9][\s\S]*user\.big \(700\))", 0},
            {"/h is an indexed directory", "stat /h", flags, 0x1000},
            {"/h has a second block", "bmap /h 1", "^[1-9]", 0},
            {"/fast is a fast link", "stat /fast", R"(Fast link dest: "target")", 0},
            {"/cdev is a character device", "stat /cdev", "Type: character ", 0},
            {"/bdev is a block device", "stat /bdev", "Type: block ", 0},
            {"/fifo is a FIFO", "stat /fifo", "Type: FIFO", 0},
        };
    // Only these two kinds are extent-mapped, so the depth-1 tree of `/frag` and the extent flag
    // of `/small` are checked only for them.
    if (kind == Csum1k || kind == Plain4k)
        s.insert(s.end(), {
            {"/frag has a depth-1 extent tree of 20 leaves", "ex /frag",
             R"(\n *0/ *1 +1/ *1 [\s\S]*\n *1/ *1 +20/ *20 )", 0},
            {"/small is extent-mapped", "stat /small", flags, 0x80000},
        });
    switch (kind) {
    case Csum1k:
        s.insert(s.end(), {
            {"1k blocks", "stats", "Block size: +1024\n", 0},
            {"metadata_csum and a journal", "stats",
             R"(features:(?=.* has_journal\b).* metadata_csum\b)", 0},
            {"/slow is a slow link with a block", "stat /slow",
             R"(Type: symlink[\s\S]*EXTENTS:\n\(0\):[1-9])", 0},
            {"the resize inode has a doubly indirect block", "stat <7>", R"(\(DIND\):[1-9])", 0},
        });
        break;
    case Plain4k:
        s.insert(s.end(), {
            {"4k blocks", "stats", "Block size: +4096\n", 0},
            {"256-byte inodes", "stats", R"(Inode size:\s+256\n)", 0},
            {"inline_data, without metadata_csum or a journal", "stats",
             R"(features:(?!.*metadata_csum)(?!.*has_journal).* inline_data\b)", 0},
            {"/small keeps user.a in the inode, after 32 extra bytes", "stat /small",
             R"(File ACL: 0\n[\s\S]*Size of extra inode fields: 32\n[\s\S]*user\.a)", 0},
            {"/il is an inline directory", "stat /il", flags, 0x10000000},
            {"/il is 80 bytes, i_block and system.data", "stat /il", R"(Size: 80\n)", 0},
            {"/il lists p, then /small as second-entry", "ls /il",
             R"(\(\d+\) p +12 +\(\d+\) second-entry)", 0},
        });
        break;
    case Ext3:
        s.insert(s.end(), {
            {"1k blocks", "stats", "Block size: +1024\n", 0},
            {"128-byte inodes", "stats", R"(Inode size:\s+128\n)", 0},
            {"block maps and a journal", "stats", R"(features:(?!.*\bextent\b).* has_journal\b)",
             0},
            {"/small keeps user.a in a block", "stat /small", "File ACL: [1-9]", 0},
            {"/big reaches its doubly indirect block", "stat /big",
             R"(\(IND\):[1-9][\s\S]*\(DIND\):[1-9])", 0},
            {"/slow is a slow link with a block", "stat /slow",
             R"(Type: symlink[\s\S]*BLOCKS:\n\(0\):[1-9])", 0},
        });
        break;
    case Bare16M:
        // Assigned rather than appended; `s` is still empty here, because Bare16M skipped the
        // common checks.
        s = {
            {"1k blocks", "stats", "Block size: +1024\n", 0},
            {"a first data block of 1", "stats", "First block: +1\n", 0},
            {"extents and metadata_csum", "stats", R"(features:.* extent\b.* metadata_csum\b)", 0},
        };
        break;
    }
    return s;
}

// Fails the test, without stopping it, for each missing shape and for any fault that e2fsck finds.
// `cached` then refuses to keep the image.
void expect_shape(Kind kind, const std::string &img)
{
    const std::vector<Shape> want = shapes(kind);
    std::vector<std::string> requests;
    for (const Shape &s : want)
        requests.push_back(s.request);
    // A single debugfs process answers every request of every shape.
    std::map<std::string, std::string> answer = ask(img, requests);
    for (const Shape &s : want) {
        // `operator[]` gives empty text for a request that got no answer, so its pattern fails and
        // the message shows nothing under it.
        const std::string &text = answer[s.request];
        std::smatch m;
        bool has = std::regex_search(text, m, std::regex(s.pattern));
        if (has && s.bits)
            has = (std::stoull(m[1].str(), nullptr, 0) & s.bits) == s.bits;
        EXPECT_TRUE(has) << "fixture " << kind_names[kind] << " lacks its shape: " << s.what
                         << "\n" << s.request << ":\n" << text;
    }
    // The damages are to be the only faults.
    t::Result f = t::spawn({"e2fsck", "-fn", img});
    EXPECT_EQ(f.status, 0) << "fixture " << kind_names[kind] << " is not sound:\n"
                           << f.out << f.err;
}

// A missing or unreadable file gives an empty string, which `makers` counts as content like any
// other.
std::string file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// What shapes an image besides its recipe, the same for a whole process: the
// code that runs the recipes (this binary, and so one build), the mke2fs,
// debugfs and e2fsck that PATH finds and their library's version, the
// environment they read, and their configuration files.
const std::string &makers()
{
    // Computed on first use and kept for the rest of the process, so the PATH search, the hashing
    // and the `mke2fs -V` run happen once.
    static const std::string text = [] {
        // The size and modification time of this binary stand for its build. A rebuild that
        // changes either gives new keys and so new fixtures.
        struct stat self {};
        stat("/proc/self/exe", &self);
        std::string k = "|" + std::to_string(self.st_size) + "." +
                        std::to_string(self.st_mtim.tv_sec) + "." +
                        std::to_string(self.st_mtim.tv_nsec);
        const char *env_path = std::getenv("PATH");
        // Looks the tool up the way a shell would: the first executable regular file along PATH.
        // If PATH is unset, the search falls back to /bin and /usr/bin.
        for (const char *prog : {"mke2fs", "debugfs", "e2fsck"}) {
            std::string found = "none";
            std::istringstream dirs(env_path ? env_path : "/bin:/usr/bin");
            for (std::string d; std::getline(dirs, d, ':');) {
                // An empty PATH entry means the current directory, as POSIX lookup treats it.
                std::string p = (d.empty() ? "." : d) + "/" + prog;
                if (access(p.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(p)) {
                    std::string bytes = file_bytes(p);
                    // The resolved path, the size and a hash of the bytes, so that replacing a
                    // tool or its symlink target changes the key.
                    found = std::filesystem::canonical(p).string() + " " +
                            std::to_string(bytes.size()) + " " +
                            std::to_string(std::hash<std::string>{}(bytes));
                    break;
                }
            }
            // "none" when no tool was found, so that a missing tool also shapes the key.
            k += std::string("|") + prog + "=" + found;
        }
        // The output of `-V` is added whether it went to stdout or stderr.
        t::Result v = t::spawn({"mke2fs", "-V"});
        k += "|" + v.out + v.err;
        std::vector<std::string> env;
        // Only variables with these prefixes count. Sorting them makes the key independent of the
        // order of the environment.
        for (char **e = environ; *e; e++)
            for (const char *prefix :
                 {"MKE2FS_", "E2FSCK", "E2FSPROGS_", "DEBUGFS_", "EXT2FS_", "TEST_IO_", "UNIX_IO_"})
                if (std::strncmp(*e, prefix, std::strlen(prefix)) == 0)
                    env.push_back(*e);
        std::sort(env.begin(), env.end());
        for (const auto &e : env)
            k += "|" + e;
        // A missing configuration file adds an empty text after its variable name, which still
        // differs from a present one.
        for (auto [var, fallback] : {std::pair{"MKE2FS_CONFIG", "/etc/mke2fs.conf"},
                                     std::pair{"E2FSCK_CONFIG", "/etc/e2fsck.conf"}}) {
            const char *conf = std::getenv(var);
            k += std::string("|") + var + ":" + file_bytes(conf ? conf : fallback);
        }
        return k;
    }();
    return text;
}

// Where a fixture is kept once made, so that the processes of one build make
// each of them once: beside the binary, named by a hash of all that shapes it.
// Empty, after a failure, when it cannot be made.
std::string cached(Kind kind)
{
    // Per-process memory: `paths` saves recomputing each kind's key. `broken` makes later tests
    // fail at once instead of building a fixture that already failed.
    static std::map<Kind, std::string> paths;
    static std::set<Kind> broken;
    if (broken.count(kind)) {
        ADD_FAILURE() << "fixture " << kind_names[kind] << " could not be made: see above";
        return "";
    }
    // A reference into the map, so the assignment below stores the path for later calls.
    std::string &path = paths[kind];
    // The recipe is made on every call because a build below may need it even when the path was
    // already known.
    const Recipe r = recipe(kind);
    if (path.empty()) {
        // Every input of the recipe goes in, and `makers` adds everything outside it. Equal keys
        // then mean interchangeable images.
        std::string key = r.mke2fs_opts + "|" + r.size + "|" + r.cmds + (r.fsck ? "|fsck" : "");
        for (const auto &[file, bytes] : r.files)
            key += "|" + file + "=" + bytes;
        key += makers();
        std::string bin = t::tool();
        char name[64];
        // The kind name plus the key's hash as 16 hex digits, for example "/Csum1k-<16 hex>.img".
        std::snprintf(name, sizeof name, "/%s-%016zx.img", kind_names[kind],
                      std::hash<std::string>{}(key));
        // The cache sits in a "fixture-cache" directory beside the tool binary, so each build
        // directory has its own.
        path = bin.substr(0, bin.rfind('/')) + "/fixture-cache" + name;
    }
    // Another process of the same build may already have made it, and then it is reused as is.
    if (std::filesystem::exists(path))
        return path;
    // Any failure during the build or the shape check stops the image from being cached.
    const int failed = failures();
    build(r, "fixture.img");
    const std::string img = t::test_dir() + "/fixture.img";
    // Shapes are checked only after a clean build, so a failed build does not also report every
    // shape it lacks.
    if (failures() == failed)
        expect_shape(kind, img);
    if (failures() != failed) {
        broken.insert(kind);
        return "";
    }
    // The copy gets a name ending in this process's id and is then renamed. A rename within one
    // directory replaces the target in one step, so another process never copies a half-written
    // fixture.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string tmp = path + "." + std::to_string(getpid());
    std::filesystem::copy_file(img, tmp, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(tmp, path);
    t::require_private_storage();
    // The fixture now lives in the cache, so the built copy in the test directory is no longer
    // needed.
    std::filesystem::remove(img);
    // Every new build makes new fixtures; the old ones would pile up. A name
    // with a second dot is another process's copy in the making.
    const std::filesystem::path made(path);
    const std::string stem = kind_names[kind] + std::string("-");
    std::error_code ec;
    // The `error_code` overloads keep an unreadable directory or a file that another process
    // already removed from throwing.
    for (const auto &e : std::filesystem::directory_iterator(made.parent_path(), ec)) {
        const std::string n = e.path().filename().string();
        // The condition removes only names of this kind, other than the new one, that have at most
        // one dot. For example, "Csum1k-<hash>.img" from an older build goes, while
        // "Csum1k-<hash>.img.4242" stays.
        if (n.rfind(stem, 0) == 0 && n != made.filename() && n.find('.') == n.rfind('.'))
            std::filesystem::remove(e.path(), ec);
    }
    return path;
}

// A fresh copy of a fixture image in the test's directory.
std::string make(Kind kind, const std::string &name)
{
    // The staging directory is new for every test, so any directory in it
    // is this test's own; made here, it costs no process.
    const std::string dir = t::staging + "/fixtures";
    // Called for every fixture, so the directory may already exist when this runs.
    t::make_dir(dir);
    std::string img = dir + "/" + name, from = cached(kind);
    // An empty path means that `cached` has already added the failure, and the caller checks its
    // failure count.
    if (from.empty())
        return "";
    t::require_private_storage();
    // Overwrites, so that a name reused within one test still gets a fresh, undamaged copy.
    std::filesystem::copy_file(from, img, std::filesystem::copy_options::overwrite_existing);
    return img;
}

}  // namespace

// The richest of them, for the read-only and memory tests.
std::string rich(const std::string &name)
{
    // Always a copy, so the caller may change it without touching the cache.
    return make(Csum1k, name);
}

}  // namespace fixture

namespace {

// --- strict checker of the output lines ---

struct Eof {
    // The key is `Line::key_` as it was when the text ran out, which `expect_sound` compares with
    // the list that the error's label names.
    std::string key;  // the key whose value the line stopped in
};
struct Bad {
    // The reason, already with column and key attached by `Line::fail`.
    std::string why;
};

// A cursor over one output line that accepts only the exact text the tool writes: fixed key order,
// no spaces, no signs. Each call consumes what it expects. Running out of text throws `Eof` and
// any mismatch throws `Bad`. The line is held by reference, so it must outlive this object.
class Line {
public:
    explicit Line(const std::string &s) : s_(s) {}

    // The end of the text is tested before each character comparison, so a line that was cut short
    // is always reported as cut and never as bad.
    void lit(const char *l)
    {
        for (const char *p = l; *p; p++, i_++) {
            if (i_ == s_.size())
                throw Eof{key_};
            if (s_[i_] != *p)
                fail(std::string("expected ") + l);
        }
    }
    // `key_` changes only after the whole key has matched. Text that ends inside a key therefore
    // names the key before it.
    void key(const char *k, bool first = false)
    {
        lit(first ? "" : ",");
        lit("\"");
        lit(k);
        lit("\":");
        key_ = k;
    }
    // Reads decimal digits only, so "-1" fails as "expected a number". The bound test is v*10+d ≤
    // max rearranged so it cannot overflow. For max 65535 and "65536": at v=6553 and d=6,
    // (65535−6)/10 = 6552, so the number is refused.
    std::uint64_t num(std::uint64_t max)
    {
        std::size_t start = i_;
        std::uint64_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            unsigned d = static_cast<unsigned>(s_[i_] - '0');
            if (v > (max - d) / 10)
                fail("number above " + std::to_string(max));
            v = v * 10 + d;
            i_++;
        }
        // A number that reaches the end of the line counts as cut, even when its digits are
        // complete, because every caller needs a character after it.
        if (i_ == s_.size())
            throw Eof{key_};
        if (i_ == start)
            fail("expected a number");
        // A lone "0" passes, but "033188" does not.
        if (s_[start] == '0' && i_ - start > 1)
            fail("leading zero");
        return v;
    }
    // Returns the decoded bytes.
    std::string hex(std::size_t min_bytes, std::size_t max_bytes)
    {
        lit("\"");
        std::string bytes;
        for (;;) {
            if (i_ == s_.size())
                throw Eof{key_};
            char c = s_[i_];
            if (c == '"')
                break;
            // The first digit of a pair is the last character of the text, so the line was cut
            // inside the string.
            if (i_ + 1 == s_.size())
                throw Eof{key_};
            char d = s_[i_ + 1];
            auto val = [&](char x) -> int {
                if (x >= '0' && x <= '9')
                    return x - '0';
                if (x >= 'a' && x <= 'f')
                    return x - 'a' + 10;
                // A quote in the second digit's place means an odd number of digits. `fail`
                // throws, so the `return` after the calls is never reached.
                if (x == '"')
                    fail("odd count of hex digits");
                fail("not a lower-case hex digit");
                return 0;
            };
            // The high digit comes first: the pair "6f" gives 6*16+15.
            bytes += static_cast<char>(val(c) * 16 + val(d));
            i_ += 2;
        }
        // Steps over the closing quote that ended the loop.
        i_++;
        if (bytes.size() < min_bytes || bytes.size() > max_bytes)
            fail("hex string of " + std::to_string(bytes.size()) + " bytes");
        return bytes;
    }
    // Only looks at the current character, but a line ending here still counts as cut.
    bool peek(char c)
    {
        if (i_ == s_.size())
            throw Eof{key_};
        return s_[i_] == c;
    }
    // A bracketed list whose elements `elem` reads.
    template <typename F>
    std::size_t list(F elem)
    {
        lit("[");
        std::size_t n = 0;
        while (!peek(']')) {
            if (n)
                lit(",");
            elem();
            n++;
        }
        lit("]");
        return n;
    }
    // Everything must be consumed. `"]]},"` fails here with a column, not as a cut line.
    void end()
    {
        if (i_ != s_.size())
            fail("text after the object");
    }
    // Adds the column and the last key, so a failure shows where in a long line the text went
    // wrong.
    [[noreturn]] void fail(const std::string &why)
    {
        throw Bad{why + " at column " + std::to_string(i_) + " (key " + key_ + ")"};
    }

private:
    // A reference to the caller's string; no copy is made.
    const std::string &s_;
    std::size_t i_ = 0;
    std::string key_;
};

// The largest value each field width allows, passed to `num` as its bound.
constexpr std::uint64_t u8 = 0xff, u16 = 0xffff, u32 = 0xffffffff, u64 = ~std::uint64_t{0};

// The first line of every output: a fixed order of keys ending in "}}" and nothing after it.
void super_line(Line &l)
{
    l.lit("{\"super\":{");
    l.key("block_size", true);
    std::uint64_t bs = l.num(u32);
    // `bs & (bs - 1)` is zero only for powers of two. For example, 1000 & 999 is 992, so 1000 is
    // refused, while 1024 & 1023 is 0.
    if (bs < 1024 || bs > 65536 || (bs & (bs - 1)))
        l.fail("block size " + std::to_string(bs));
    l.key("block_count");
    l.num(u64);
    l.key("uuid");
    // Exactly 16 bytes, which is 32 hex digits; a shorter UUID is bad.
    l.hex(16, 16);
    l.key("first_inode");
    l.num(u32);
    l.key("quota_inodes");
    // Exactly three entries, so "[0,0]" fails at the missing comma.
    l.lit("[");
    l.num(u32);
    l.lit(",");
    l.num(u32);
    l.lit(",");
    l.num(u32);
    l.lit("]");
    l.key("journal_inode");
    l.num(u32);
    l.key("features");
    l.lit("[");
    l.num(u32);
    l.lit(",");
    l.num(u32);
    l.lit(",");
    l.num(u32);
    l.lit("]");
    l.key("encoding");
    l.num(u16);
    l.key("encoding_flags");
    l.num(u16);
    l.lit("}}");
    l.end();
}

// Returns the inode number.
std::uint64_t inode_line(Line &l)
{
    // One inode object. Besides the syntax, it checks that the lists fit the type that the mode
    // gives.
    l.lit("{");
    l.key("inode", true);
    std::uint64_t ino = l.num(u32);
    if (ino == 0)
        l.fail("inode 0");
    l.key("mode");
    // The file-type bits of the mode: 0x8000 is regular, 0x4000 a directory and 0xA000 a symlink.
    // For example, 33188 is 0x81A4, a regular file.
    std::uint64_t type = l.num(u16) & 0xF000;
    const bool reg = type == 0x8000, dir = type == 0x4000, lnk = type == 0xA000;
    for (const char *k : {"uid", "gid", "uid_hi", "gid_hi", "links"}) {
        l.key(k);
        l.num(u16);
    }
    l.key("flags");
    std::uint64_t flags = l.num(u32);
    l.key("size");
    l.num(u64);
    for (const char *k : {"generation", "atime", "ctime", "mtime", "crtime"}) {
        l.key(k);
        l.num(u32);
    }
    l.key("attrs");
    // Each attribute is a [name, value] pair of hex strings. A name may not hold a zero byte.
    l.list([&] {
        l.lit("[");
        if (l.hex(0, 4096).find('\0') != std::string::npos)
            l.fail("attribute name with a zero byte");
        l.lit(",");
        l.hex(0, 65536);
        l.lit("]");
    });
    l.key("blocks");
    // Runs of [logical, physical, count], where the count is at least one.
    std::size_t runs = l.list([&] {
        l.lit("[");
        l.num(u64);
        l.lit(",");
        l.num(u64);
        l.lit(",");
        if (l.num(u64) == 0)
            l.fail("empty block run");
        l.lit("]");
    });
    // Only regular files and links may have runs, the types that get a block walk.
    if (runs && !reg && !lnk)
        l.fail("block runs on a file type without a block walk");
    l.key("entries");
    // Entries of [inode, type, name], where the inode is nonzero and the name is at most 255
    // bytes.
    std::size_t entries = l.list([&] {
        l.lit("[");
        if (l.num(u32) == 0)
            l.fail("entry of inode 0");
        l.lit(",");
        l.num(u8);
        l.lit(",");
        l.hex(0, 255);
        l.lit("]");
    });
    if (entries && !dir)
        l.fail("entries outside a directory");
    l.key("fast_symlink");
    // The value is either null or 1 to 60 bytes. Only a link may have it, and then without block
    // runs.
    if (l.peek('n')) {
        l.lit("null");
    } else {
        l.hex(1, 60);
        if (!lnk)
            l.fail("fast_symlink on a file that is no link");
        if (runs)
            l.fail("a fast link with block runs");
    }
    for (const char *k :
         {"project_id", "atime_extra", "ctime_extra", "mtime_extra", "crtime_extra"}) {
        l.key(k);
        l.num(u32);
    }
    l.key("extents");
    // Extents of [logical, physical, length, mark], where the mark is 0 or 2.
    std::size_t extents = l.list([&] {
        l.lit("[");
        l.num(u64);
        l.lit(",");
        l.num(u64);
        l.lit(",");
        l.num(u32);
        l.lit(",");
        std::uint64_t mark = l.num(u32);
        if (mark != 0 && mark != 2)
            l.fail("unwritten mark " + std::to_string(mark));
        l.lit("]");
    });
    // Extents are allowed only when flag 0x80000 is set on a regular file or link.
    if (extents && !((flags & 0x80000) && (reg || lnk)))
        l.fail("extents without an extent walk");
    l.lit("}");
    l.end();
    // Returned so that `expect_sound` can check that inode numbers rise from line to line.
    return ino;
}

// The checker itself, on lines made by hand: it must refuse what the tool
// must never write.
const char *const good_super =
    "{\"super\":{\"block_size\":1024,\"block_count\":4096,\"uuid\":"
    "\"6b3f8e2a1c4d4e5f9a0b7c8d9e0f1a2b\",\"first_inode\":11,\"quota_inodes\":[0,0,0],"
    "\"journal_inode\":8,\"features\":[60,706,1131],\"encoding\":0,\"encoding_flags\":0}}";
// Consistent with itself: flags 524288 is 0x80000 and the mode is a regular file, so both the runs
// and the extents are allowed. Each case below breaks exactly one thing.
const char *const good_file =
    "{\"inode\":12,\"mode\":33188,\"uid\":0,\"gid\":0,\"uid_hi\":0,\"gid_hi\":0,"
    "\"links\":1,\"flags\":524288,\"size\":300,\"generation\":0,\"atime\":1700000000,"
    "\"ctime\":1700000000,\"mtime\":1700000000,\"crtime\":1700000000,"
    "\"attrs\":[[\"757365722e61\",\"68656c6c6f\"]],\"blocks\":[[0,1331,1]],\"entries\":[],"
    "\"fast_symlink\":null,\"project_id\":0,\"atime_extra\":0,\"ctime_extra\":0,"
    "\"mtime_extra\":0,\"crtime_extra\":0,\"extents\":[[0,1331,1,0]]}";

// "ok", "bad", or "cut in <key>", so a test can tell a refusal from a truncation.
std::string verdict(const std::string &line, bool super)
{
    Line l(line);
    try {
        // The cast makes both branches of the conditional void.
        super ? super_line(l) : static_cast<void>(inode_line(l));
        return "ok";
    } catch (const Bad &) {
        return "bad";
    } catch (const Eof &e) {
        return "cut in " + e.key;
    }
}

// An edit whose source text is missing fails the test and returns the line unchanged, which then
// shows up as an unexpected "ok".
std::string edited(const std::string &line, const std::string &from, const std::string &to)
{
    std::size_t p = line.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return p == std::string::npos ? line : line.substr(0, p) + to + line.substr(p + from.size());
}

TEST(OutputLineChecker, RefusesWhatTheToolMustNotWrite)
{
    EXPECT_EQ(verdict(good_super, true), "ok");
    EXPECT_EQ(verdict(good_file, false), "ok");
    // Examples: 65536 is above the 16-bit mode, the space and the swapped keys break the fixed
    // form, and nine digits make an odd hex count. An "00" pair puts a zero byte in a name, and
    // mark 1 is neither 0 nor 2. Entries on a regular file and an empty link text are refused. The
    // cut case ends the line inside a number of "blocks".
    const struct {
        const char *from, *to, *want;
        bool super;
    } cases[] = {
        {"\"mode\":33188", "\"mode\":033188", "bad", false},
        {"\"mode\":33188", "\"mode\":65536", "bad", false},
        {"\"mode\":33188", "\"mode\": 33188", "bad", false},
        {"\"uid\":0,\"gid\":0", "\"gid\":0,\"uid\":0", "bad", false},
        {"757365722e61", "757365722E61", "bad", false},
        {"68656c6c6f", "68656c6c6", "bad", false},
        {"757365722e61", "7573650072", "bad", false},
        {"[0,1331,1,0]", "[0,1331,1,1]", "bad", false},
        {"\"entries\":[]", "\"entries\":[[2,2,\"2e\"]]", "bad", false},
        {"\"fast_symlink\":null", "\"fast_symlink\":\"\"", "bad", false},
        {"]]}", "]]},", "bad", false},
        {"\"blocks\":[[0,1331,1]]", "\"blocks\":[[0,1331,0]]", "bad", false},
        {"\"blocks\":[[0,1331,1]],\"entries\":[],\"fast_symlink\":null,\"project_id\":0,"
         "\"atime_extra\":0,\"ctime_extra\":0,\"mtime_extra\":0,\"crtime_extra\":0,"
         "\"extents\":[[0,1331,1,0]]}",
         "\"blocks\":[[0,13", "cut in blocks", false},
        {"\"6b3f8e2a1c4d4e5f9a0b7c8d9e0f1a2b\"", "\"6b3f8e2a\"", "bad", true},
        {"\"block_size\":1024", "\"block_size\":1000", "bad", true},
        {"[0,0,0]", "[0,0]", "bad", true},
        {"\"encoding\":0", "\"encoding\":-1", "bad", true},
    };
    // The source text shows in the message of any case that fails.
    for (const auto &c : cases)
        EXPECT_EQ(verdict(edited(c.super ? good_super : good_file, c.from, c.to), c.super), c.want)
            << c.from << " -> " << c.to;
}

// The recipes' guard, on debugfs 1.47 itself: some requests complain on
// stdout, and the normal answers of others must not count as complaints.
TEST(DebugfsComplaints, CaughtOnEitherStream)
{
    // One file with an attribute, so the `ea_*` requests have something to find.
    const std::string data = t::write_bytes("data", "some bytes");
    const std::string img = t::image("c.img", "-t ext4 -b 1024", "4M",
                                     "write " + data + " small\nea_set small user.a hello");
    // `complains` is the expected verdict; the trailing comments mark cases whose complaint
    // appears on stdout.
    const struct {
        std::string request;
        bool complains;
    } cases[] = {
        {"write " + data + " other", false},
        {"ea_set small user.b hi", false},
        {"ea_list small", false},
        {"ea_get small user.a", false},
        {"feature", false},
        {"stat small", false},
        {"ls -l /", false},
        {"bmap small 0", false},
        {"ea_set small user.c", true},         // stdout
        {"ea_set -f " + data + " small", true},  // stdout
        {"ea_rm small", true},                 // stdout
        {"ea_get small", true},                // stdout
        {"ea_list", true},                     // stdout
        {"sif small nosuchfield 1", true},
        {"zap_block -o 99999 1", true},
        {"no_such_request", true},
    };
    const std::string file = img + ".debugfs";
    for (const auto &c : cases) {
        t::write_file(file, c.request + "\n");
        // `-w`, so the write requests run instead of being refused by a read-only open.
        t::Result r = t::spawn({"debugfs", "-w", "-f", file, img});
        // A complaint is expected exactly when the case says so; either wrong answer shows both
        // streams.
        EXPECT_EQ(t::debugfs_complaints(r, c.request).empty(), !c.complains)
            << c.request << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
    }
}

// Labels whose failure leaves a partial line, with the list it stops in.
const std::map<std::string, std::string> partial_labels = {
    {"attriterate", "attrs"}, {"blocks", "blocks"}, {"directory", "entries"},
    {"extent_open", "extents"}, {"extents", "extents"}};
// Labels whose failure still leaves the last line complete.
const std::set<std::string> whole_line_labels = {"inode", "attr_open", "attrs", "close", "write"};

// The one property every run must have, whatever the image holds.
void expect_sound(const t::Result &r)
{
    // Only these three statuses may end a run. Any other status stops the check at once, since the
    // rest would not apply.
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 3)
        << "status " << r.status << "\nstderr: " << r.err;

    std::string label;
    if (r.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(r.out.empty());
    } else if (r.status == 1) {
        // Status 1 must print exactly one line, "label: message".
        static const std::regex one_line("([a-z_]+): ([^\n]+)\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.err, m, one_line)) << "stderr: " << r.err;
        label = m[1];
        // "open" and "bitmaps" are accepted besides the two label sets.
        EXPECT_TRUE(label == "open" || label == "bitmaps" || partial_labels.count(label) ||
                    whole_line_labels.count(label))
            << "label " << label;
        // The message must be real text and not one starting "Unknown code".
        EXPECT_NE(m[2].str().rfind("Unknown code", 0), 0u) << r.err;
    } else {
        // Status 3 allows only this exact stderr.
        EXPECT_EQ(r.err, "Fast symlink too long\n");
    }

    // These labels fail before any line is written, so stdout must be empty.
    if (label == "open" || label == "bitmaps") {
        EXPECT_EQ(r.out, "") << label;
        return;
    }
    // The last line must be unfinished, with no final newline, exactly for status 3 or a label
    // that leaves a partial line. Every other run ends in a newline.
    const bool partial_expected = r.status == 3 || partial_labels.count(label);
    const bool ends_in_newline = !r.out.empty() && r.out.back() == '\n';
    EXPECT_NE(ends_in_newline, partial_expected) << "stderr " << r.err << "stdout:\n" << r.out;

    std::vector<std::string> lines = t::lines(r.out);
    ASSERT_FALSE(lines.empty()) << "no superblock line";
    std::uint64_t last_ino = 0;
    for (std::size_t n = 0; n < lines.size(); n++) {
        // Only the last line may be unfinished, and only when no newline ended it.
        const bool last_partial = n + 1 == lines.size() && !ends_in_newline;
        Line l(lines[n]);
        try {
            if (n == 0) {
                super_line(l);
            } else {
                std::uint64_t ino = inode_line(l);
                // Strictly rising numbers, so a repeated or out-of-order inode fails.
                EXPECT_GT(ino, last_ino) << "line " << n << " out of inode order";
                last_ino = ino;
            }
            // A line that parsed as a whole object cannot be the unfinished one.
            EXPECT_FALSE(last_partial) << "the unfinished last line is a whole object";
        } catch (const Bad &b) {
            ADD_FAILURE() << "line " << n << ": " << b.why << "\n" << lines[n].substr(0, 2000);
        } catch (const Eof &e) {
            // Text that ran out on any line but an unfinished last one, or on the superblock line,
            // is a failure.
            if (!last_partial || n == 0) {
                ADD_FAILURE() << "line " << n << " is cut short\n" << lines[n].substr(0, 2000);
            } else if (r.status == 3) {
                EXPECT_TRUE(lines[n].size() >= 16 &&
                            lines[n].compare(lines[n].size() - 16, 16, "\"fast_symlink\":") == 0)
                    << lines[n];
            } else {
                // For example, the "directory" label must leave a line whose text runs out in
                // "entries".
                EXPECT_EQ(e.key, partial_labels.at(label)) << "the line stops in the wrong list";
            }
        }
    }
}

// --- damage recipes ---

// One number in debugfs' answer to a request on the undamaged image.
std::uint64_t number_after(const std::string &text, const std::string &pattern,
                           const std::string &what)
{
    // Read from the undamaged image. A missing match gives 0 plus a failure, which `resolve` uses
    // to avoid reporting twice.
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no " << what << " in:\n" << text;
        return 0;
    }
    // Base 0 reads both decimal numbers and the "0x" offsets of imap.
    return std::stoull(m[1].str(), nullptr, 0);
}

// Replaces every {placeholder} of a recipe with what debugfs reports for the
// image:
//   {blk P N}    physical block of logical block N of P
//   {ind P} {dind P} {etb P}   first indirect, doubly indirect, extent-tree block of P
//   {acl P}      attribute block of P
//   {bb G} {ib G} {it G}       block bitmap, inode bitmap, inode table of group G
//   {gdt}        first block of the group descriptors
//   {itblk P}    inode table block that holds P's inode
//   {itoff P K}  byte K of P's inode, as an offset in that block
//   {sbblk}      block that holds the primary superblock
//   {sboff K}    byte K of the superblock, as an offset in that block
std::string resolve(const std::string &img, const std::string &recipe)
{
    // One placeholder: where its braces sit in the recipe, its words, and the debugfs request that
    // answers it.
    struct Slot {
        std::size_t open, close;
        std::string what, arg, arg2, request;
    };
    std::vector<Slot> slots;
    std::vector<std::string> requests;
    // `open++` resumes after each brace, so every placeholder is found in order.
    for (std::size_t open = 0; (open = recipe.find('{', open)) != std::string::npos; open++) {
        Slot s{open, recipe.find('}', open), "", "", "", ""};
        std::istringstream words(recipe.substr(open + 1, s.close - open - 1));
        // Missing words stay empty; `{sbblk}` has none, and `{itoff P}` without K means byte 0.
        words >> s.what >> s.arg >> s.arg2;
        // Every kind not named in these branches asks "stats", including bitmaps, tables, the
        // descriptors and the superblock.
        if (s.what == "blk")
            s.request = "bmap " + s.arg + " " + s.arg2;
        else if (s.what == "ind" || s.what == "dind" || s.what == "etb" || s.what == "acl")
            s.request = "stat " + s.arg;
        else if (s.what == "itblk" || s.what == "itoff")
            s.request = "imap " + s.arg;
        else
            s.request = "stats";
        // Keeps one request per distinct text, in first-seen order, for the single debugfs run.
        if (std::find(requests.begin(), requests.end(), s.request) == requests.end())
            requests.push_back(s.request);
        slots.push_back(s);
    }
    // Without placeholders no debugfs process is started.
    if (slots.empty())
        return recipe;

    std::map<std::string, std::string> answer = fixture::ask(img, requests);

    std::string out;
    std::size_t pos = 0;
    for (const Slot &s : slots) {
        const std::string &text = answer[s.request];
        // Taken before the parse, so the zero check below adds no second failure when the parse
        // has already failed.
        const int failed = failures();
        std::uint64_t v = 0;
        if (s.what == "blk") {
            v = number_after(text, "^(\\d+)", "block");
        } else if (s.what == "ind" || s.what == "dind" || s.what == "etb") {
            // "ETB0" is the tag `stat` puts on an extent-tree block at level 0.
            std::string tag = s.what == "ind" ? "IND" : s.what == "dind" ? "DIND" : "ETB0";
            v = number_after(text, "\\(" + tag + "\\):(\\d+)", tag);
        } else if (s.what == "acl") {
            v = number_after(text, "File ACL: (\\d+)", "File ACL");
        } else if (s.what == "bb" || s.what == "ib" || s.what == "it") {
            std::string field = s.what == "bb" ? "block bitmap" : s.what == "ib" ? "inode bitmap"
                                                                                  : "inode table";
            // Finds the line of group `arg` in the stats and takes the block of the named field
            // from it.
            v = number_after(text, "Group +" + s.arg + ": .*" + field + " at (\\d+)", field);
        } else if (s.what == "gdt") {
            // One past the first data block. For example, on 1 KiB blocks with first block 1, the
            // descriptors are at block 2.
            v = number_after(text, "First block: +(\\d+)", "first block") + 1;
        } else if (s.what == "itblk") {
            // Also answers `itoff`, whose offset comes from the same imap answer.
            v = number_after(text, "located at block (\\d+)", "inode block");
        } else if (s.what == "itoff") {
            // K is read with base 0, so "160" and "0x5c" both work. For example, an offset of
            // 0x100 with K = 40 gives 296.
            v = number_after(text, "offset (0x[0-9a-f]+)", "inode offset") +
                std::stoull(s.arg2.empty() ? "0" : s.arg2, nullptr, 0);
        } else if (s.what == "sbblk" || s.what == "sboff") {
            std::uint64_t bs = number_after(text, "Block size: +(\\d+)", "block size");
            // The primary superblock starts at byte 1024. On 1 KiB blocks it is block 1 at offset
            // 0+K; on 4 KiB blocks it is block 0 at offset 1024+K, so `{sboff 0x5c}` becomes 1116.
            v = s.what == "sbblk" ? 1024 / bs : 1024 % bs + std::stoull(s.arg, nullptr, 0);
        } else {
            ADD_FAILURE() << "unknown placeholder {" << s.what << "}";
        }
        // debugfs says 0 for a hole or no block, and a damage aimed there
        // lands on the superblock; only {sbblk} may mean it.
        if (v == 0 && failures() == failed && s.what != "sbblk" && s.what != "itoff" &&
            s.what != "sboff")
            ADD_FAILURE() << recipe.substr(s.open, s.close + 1 - s.open)
                          << " is block 0 (a hole, or no block) on " << img << ":\n" << text;
        // Copies the text before the placeholder, then the number in its place.
        out += recipe.substr(pos, s.open - pos) + std::to_string(v);
        pos = s.close + 1;
    }
    return out + recipe.substr(pos);
}

// Applies the damage; debugfs -n so that a later command of a recipe can
// still read what an earlier one broke.
void damage(const std::string &img, const std::string &cmds)
{
    t::debugfs(img, cmds, true);
}

// Compares two files byte for byte: stronger than a hash, and no process.
bool same_bytes(const std::string &a, const std::string &b)
{
    // Fails the test if either file cannot be opened, then still compares, and unequal reads
    // return false.
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    EXPECT_TRUE(fa && fb) << "cannot read " << a << " or " << b;
    // 64 KiB each, static so they stay off the stack; every call reuses them.
    static char ba[1 << 16], bb[1 << 16];
    for (;;) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        // The two files differ if one read came up shorter or the bytes disagree. Two empty files
        // match.
        const auto n = fa.gcount();
        if (n != fb.gcount() || std::memcmp(ba, bb, static_cast<std::size_t>(n)))
            return false;
        // A short read means the end of both files, because the counts were just found equal.
        if (fa.gcount() < static_cast<std::streamsize>(sizeof ba))
            return true;
    }
}

struct Damage {
    const char *name;
    fixture::Kind image;
    // Resolved by `resolve` and applied by `damage` to a fresh copy of the fixture.
    const char *recipe;  // debugfs commands with placeholders (see resolve)
};

// The damages by area: each area runs in one process, which saves a
// sanitized test binary's start and exit per damage.
struct Area {
    // The instantiated test is named after the area, and its damages run one after another in it.
    const char *name;
    std::vector<Damage> damages;
};

using fixture::Bare16M;
using fixture::Csum1k;
using fixture::Ext3;
using fixture::Plain4k;

// A damage's name also names its image file, so names must differ within an area for each damage
// to start from its own copy.
const Area areas[] = {
    {"Undamaged", {
        {"UndamagedCsum1k", Csum1k, ""},
        {"UndamagedPlain4k", Plain4k, ""},
        {"UndamagedExt3", Ext3, ""},
    }},
    {"SuperblockBytes", {
        {"SuperZeroedCsum", Csum1k, "zap_block -o {sboff 0} -l 1024 {sbblk}"},
        {"SuperCountsZappedPlain", Plain4k, "zap_block -o {sboff 0} -l 16 -p 0xff {sbblk}"},
        {"SuperFeaturesZappedExt3", Ext3, "zap_block -o {sboff 0x5c} -l 12 -p 0xff {sbblk}"},
        {"SuperFirstInoZapped", Plain4k, "zap_block -o {sboff 0x54} -l 4 -p 0xff {sbblk}"},
    }},
    // ssv keeps the checksum right, so that the open judges the values.
    {"SuperblockFields", {
        {"InodesCountZero", Csum1k, "ssv inodes_count 0"},
        {"InodesCountMax", Plain4k, "ssv inodes_count 4294967295"},
        {"BlocksCountSmall", Ext3, "ssv blocks_count 100"},
        {"BlocksCountHuge", Csum1k, "ssv blocks_count 0xffffffffffff"},
        {"BlocksCountHiWithout64bit", Ext3, "ssv blocks_count_hi 7"},
        {"FirstDataBlockZeroOn1k", Csum1k, "ssv first_data_block 0"},
        // Overflowed the heap in ext2fs_read_bitmaps with the default bitmaps.
        {"FirstDataBlock100", Bare16M, "ssv first_data_block 100"},
        {"FirstDataBlock100Plain", Plain4k, "ssv first_data_block 100"},
        {"LogBlockSizeTooBig", Csum1k, "ssv log_block_size 7"},
        {"InodesPerGroupZero", Csum1k, "ssv inodes_per_group 0"},
        {"FirstInoZero", Csum1k, "ssv first_ino 0"},
        {"FirstInoPastInodes", Ext3, "ssv first_ino 5000"},
        {"InodeSizeOdd", Csum1k, "ssv inode_size 129"},
        {"InodeSize128On256", Plain4k, "ssv inode_size 128"},
        {"InodeSizeBlock", Ext3, "ssv inode_size 1024"},
        {"RevLevelZero", Plain4k, "ssv rev_level 0"},
        {"RevLevelFuture", Ext3, "ssv rev_level 7"},
        {"DescSizeOdd", Csum1k, "ssv desc_size 48"},
        {"UnknownIncompat", Plain4k, "ssv feature_incompat 0xfffff"},
        {"UnknownRoCompat", Ext3, "ssv feature_ro_compat 0xffffffff"},
        {"InlineDataWithoutExtAttr", Plain4k, "feature -ext_attr"},
        {"NoExtAttrNoInline", Ext3, "feature -ext_attr"},
        {"ReservedGdtHuge", Ext3, "ssv reserved_gdt_blocks 60000"},
        {"Bigalloc", Plain4k, "feature bigalloc"},
    }},
    {"GroupDescriptors", {
        {"GdtZappedCsum", Csum1k, "zap_block -p 0xff {gdt}"},
        {"GdtZeroedExt3", Ext3, "zap_block {gdt}"},
        {"GdtBlockBitmapOutside", Ext3, "zap_block -o 0 -l 4 -p 0x7f {gdt}"},
        {"GdtInodeTableZero", Plain4k, "zap_block -o 8 -l 4 {gdt}"},
        {"InodeTableOnBitmap", Csum1k, "set_bg 0 inode_table {bb 0}"},
        {"InodeTablePastEnd", Csum1k, "set_bg 0 inode_table 4090"},
        {"InodeBitmapZero", Plain4k, "set_bg 0 inode_bitmap 0"},
        {"GroupFlagsUninit", Csum1k, "set_bg 0 flags 7"},
    }},
    {"Bitmaps", {
        {"InodeBitmapOnesCsum", Csum1k, "zap_block -p 0xff {ib 0}"},
        {"InodeBitmapOnesPlain", Plain4k, "zap_block -p 0xff {ib 0}"},
        {"InodeBitmapZeroExt3", Ext3, "zap_block {ib 0}"},
        {"InodeBitmapOnesOverGarbage", Plain4k,
         "zap_block -p 0xff {ib 0}\nzap_block -p 0x41 {itblk <20>}"},
        {"BlockBitmapOnes", Ext3, "zap_block -p 0xff {bb 0}"},
        {"BlockBitmapZeroCsum", Csum1k, "zap_block {bb 0}"},
    }},
    {"InodeTable", {
        {"InodeBlockOnesCsum", Csum1k, "zap_block -p 0xff {itblk /small}"},
        {"InodeBlockOnesPlain", Plain4k, "zap_block -p 0xff {itblk /small}"},
        {"InodeBlockPatternExt3", Ext3, "zap_block -p 0x41 {itblk /frag}"},
        {"RootInodeZeroed", Plain4k, "zap_block -o {itoff <2>} -l 256 {itblk <2>}"},
        {"FastLinkBlockMapOnes", Plain4k,
         "zap_block -o {itoff /fast 40} -l 60 -p 0xff {itblk /fast}"},
        {"InlineDirAreaOnes", Plain4k, "zap_block -o {itoff /il 40} -l 60 -p 0xff {itblk /il}"},
        {"InInodeAttrsOnes", Plain4k,
         "zap_block -o {itoff /small 160} -l 96 -p 0xff {itblk /small}"},
        {"InInodeAttrNameLen", Plain4k,
         "zap_block -o {itoff /small 164} -l 1 -p 0xff {itblk /small}"},
        {"InInodeAttrValueOffset", Plain4k,
         "zap_block -o {itoff /small 166} -l 2 -p 0xff {itblk /small}"},
        {"InInodeAttrValueSize", Plain4k,
         "zap_block -o {itoff /small 172} -l 4 -p 0x7f {itblk /small}"},
        {"InodeBitFlips", Ext3, "zap_block -b 7 {itblk /small}"},
    }},
    {"IndirectBlocks", {
        {"IndirectOnes", Ext3, "zap_block -p 0xff {ind /big}"},
        {"IndirectZero", Ext3, "zap_block {ind /big}"},
        {"DoublyIndirectOnes", Ext3, "zap_block -p 0xff {dind /big}"},
        {"IndirectPointerOutside", Ext3, "sif /big block[IND] 4000000"},
        {"DoublyIndirectOnSuper", Ext3, "sif /big block[DIND] 1"},
        {"TriplyIndirectOutside", Ext3, "sif /big block[TIND] 0xffffffff"},
        {"IndirectIsItself", Ext3, "sif /big block[DIND] {ind /big}"},
        {"ResizeInodeDindZapped", Csum1k, "zap_block -p 0x23 {dind <7>}"},
    }},
    {"ExtentTrees", {
        {"ExtentBlockZeroCsum", Csum1k, "zap_block {etb /frag}"},
        {"ExtentBlockZero", Plain4k, "zap_block {etb /frag}"},
        {"ExtentBlockNoEntries", Plain4k, "zap_block -o 2 -l 2 {etb /frag}"},
        {"ExtentBlockDepth", Plain4k, "zap_block -o 6 -l 1 -p 0x01 {etb /frag}"},
        {"ExtentBlockEntriesOnes", Plain4k, "zap_block -o 12 -l 240 -p 0xff {etb /frag}"},
        {"ExtentBlockStartsHigh", Plain4k, "zap_block -o 18 -l 2 -p 0x7f {etb /frag}"},
        {"ExtentBlockLengthZero", Plain4k, "zap_block -o 16 -l 2 {etb /frag}"},
        {"ExtentBlockOverlap", Plain4k, "zap_block -o 24 -l 4 {etb /frag}"},
        {"ExtentBlockFirstUnwritten", Plain4k, "zap_block -o 17 -l 1 -p 0x80 {etb /frag}"},
        {"ExtentRootDepthHuge", Plain4k, "sif /frag block[1] 0x00ff0004"},
        {"ExtentRootIndexOutside", Csum1k, "sif /frag block[4] 0xfffffff0"},
        {"ExtentRootIndexOnSuper", Plain4k, "sif /frag block[4] 0"},
        {"ExtentRootMagicGone", Csum1k, "sif /frag block[0] 0"},
        {"ExtentRootZeroed", Plain4k,
         "sif /small block[0] 0\nsif /small block[1] 0\nsif /small block[2] 0"},
    }},
    {"Directories", {
        {"DirBlockZeroCsum", Csum1k, "zap_block {blk /h 1}"},
        {"HtreeLeafZero", Plain4k, "zap_block {blk /h 1}"},
        {"HtreeRootIndexZapped", Ext3, "zap_block -o 24 -l 40 -p 0xff {blk /h 0}"},
        {"DirNameLenHuge", Ext3, "zap_block -o 6 -l 1 -p 0xff {blk /d 0}"},
        {"RootDirRecLenShort", Plain4k, "zap_block -o 16 -l 2 -p 0x03 {blk / 0}"},
        {"DirEntryInodeHuge", Ext3, "zap_block -o 24 -l 4 -p 0xff {blk / 0}"},
        {"DirBlockPointerOutside", Ext3, "sif /h block[1] 4000000"},
        {"DirSizeZero", Csum1k, "sif /h size 0"},
        {"DirSizeHuge", Plain4k, "sif /h size 0xffffffff\nsif /h size_hi 0xffffffff"},
        {"InlineDirParentOnes", Plain4k, "sif /il block[0] 0xffffffff"},
        {"InlineDirSizeHuge", Plain4k, "sif /il size 4096"},
        {"InlineDirFlagCleared", Plain4k, "sif /il flags 0"},
        {"InlineDirDataGone", Plain4k, "ea_rm /il system.data"},
        {"InlineDirDataGarbage", Plain4k, "ea_set /il system.data garbage-that-is-no-entry"},
    }},
    {"AttributeBlocks", {
        {"AttrBlockZeroCsum", Csum1k, "zap_block {acl /d}"},
        {"AttrBlockOnes", Ext3, "zap_block -p 0xff {acl /d}"},
        {"AttrBlockNameLenZero", Ext3, "zap_block -o 32 -l 1 {acl /small}"},
        {"AttrBlockNameIndexOdd", Ext3, "zap_block -o 33 -l 1 -p 0x05 {acl /small}"},
        {"AttrBlockValueOffsetHuge", Ext3, "zap_block -o 34 -l 2 -p 0xff {acl /small}"},
        {"AttrBlockValueSizeHuge", Plain4k, "zap_block -o 40 -l 4 -p 0x7f {acl /d}"},
        {"AttrBlockValueInode", Plain4k, "zap_block -o 36 -l 4 -p 0x0c {acl /d}"},
        {"AttrBlockHash", Ext3, "zap_block -o 44 -l 4 -p 0x5a {acl /small}"},
        {"AttrBlockRefcountZero", Ext3, "zap_block -o 4 -l 4 {acl /small}"},
        {"FileAclOutside", Csum1k, "sif /d file_acl 4000000"},
        {"FileAclOnSuper", Ext3, "sif /small file_acl 1"},
        {"FileAclOnInodeTable", Csum1k, "sif /fast file_acl {it 0}"},
    }},
    {"InodeFields", {
        {"SizeMax", Csum1k, "sif /small size 0xffffffff\nsif /small size_hi 0xffffffff"},
        {"FastLinkSize60", Csum1k, "sif /fast size 60"},
        {"FastLinkSizeMax", Plain4k, "sif /fast size 0xffffffff"},
        {"FastLinkSize59", Ext3, "sif /fast size 59"},
        {"FastLinkSizeZero", Plain4k, "sif /fast size 0"},
        {"FastLinkSizeHigh", Csum1k, "sif /fast size_hi 1"},
        {"FastLinkWithExtentFlag", Ext3, "sif /fast flags 0x80000"},
        {"SlowLinkInlineFlag", Csum1k, "sif /slow flags 0x10080000"},
        {"SlowLinkNoBlock", Ext3, "sif /slow block[0] 0"},
        {"InlineSlowLink", Plain4k,
         "symlink inl /ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss"},
        {"FlagsAllSet", Plain4k, "sif /small flags 0xffffffff"},
        {"ExtentFlagOnBlockMapped", Ext3, "sif /big flags 0x80000"},
        {"ExtentFlagOnDevice", Plain4k, "sif /cdev flags 0x80000"},
        {"ExtentFlagCleared", Plain4k, "sif /frag flags 0"},
        {"ExtraIsizeHuge", Csum1k, "sif /small extra_isize 0xffff"},
        {"ExtraIsizeOdd", Plain4k, "sif /small extra_isize 3"},
        {"ExtraIsizePastInode", Plain4k, "sif /small extra_isize 200"},
        {"LinksZero", Csum1k, "sif /small links_count 0"},
        {"ModeZero", Plain4k, "sif /small mode 0"},
        {"ModeAllBits", Plain4k, "sif /small mode 0xffff"},
        {"ModeRegularToDir", Csum1k, "sif /frag mode 040755"},
        {"ModeDirToRegular", Ext3, "sif /h mode 0100644"},
        {"ModeDirToLink", Plain4k, "sif /h mode 0120777"},
        {"ModeDeviceToDir", Ext3, "sif /cdev mode 040755"},
        {"ModeDeviceToRegular", Plain4k, "sif /bdev mode 0100644\nsif /bdev block[0] 0xffffffff"},
        {"BlockMapOnes", Ext3, "sif /small block[0] 0xffffffff\nsif /small block[11] 0xfffffffe"},
    }},
};

// Lets gtest print an area by its name rather than as raw bytes.
void PrintTo(const Area &a, std::ostream *os)
{
    *os << a.name;
}

// Damages a fresh copy of the fixture, runs the tool on it, and checks that the run ended soundly
// and left the image's bytes as they were.
void expect_damage_handled(const Damage &d)
{
    const int failed = failures();
    std::string img = fixture::make(d.image, std::string(d.name) + ".img");
    // An empty path from `make` has already added a failure; stop here instead of damaging a
    // missing file.
    ASSERT_EQ(failures(), failed) << "no fixture";
    // An empty recipe is an undamaged case, which is run as it is.
    if (*d.recipe) {
        std::string cmds = resolve(img, d.recipe);
        ASSERT_EQ(failures(), failed) << "the recipe does not resolve";
        damage(img, cmds);
        // Compared with the cached original: a damage that changed no byte would pass without
        // testing anything.
        ASSERT_FALSE(same_bytes(img, fixture::cached(d.image)))
            << "the damage changed nothing:\n" << cmds;
    }
    const std::string before = img + ".before";
    t::require_private_storage();
    // Without overwrite, this copy fails if an earlier copy of the same name is still there. The
    // loop in the test removes it after each damage.
    std::filesystem::copy_file(img, before);
    t::Result r = t::run1(img);
    // On damaged images any sound ending is accepted. Only undamaged ones must also succeed.
    expect_sound(r);
    if (!*d.recipe) {
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The tool must never write to the image, not even on a run that failed.
    EXPECT_TRUE(same_bytes(img, before)) << "the tool changed the image";
}

// Each parameter is a whole area, so one test process runs many damages.
class Damaged : public testing::TestWithParam<Area> {};

TEST_P(Damaged, EndSoundlyAndWriteNothing)
{
    // The trace names the damage in every failure of this loop.
    for (const Damage &d : GetParam().damages) {
        SCOPED_TRACE(d.name);
        expect_damage_handled(d);
        // The staging tmpfs holds a few images, not a whole area's.
        t::require_private_storage();
        // Removes the copy and its side files, so that the staging area never holds a whole area's
        // images at once.
        for (const char *suffix : {"", ".before", ".damage", ".requests"})
            std::filesystem::remove(t::staging + "/fixtures/" + d.name + ".img" + suffix);
    }
}

// Each instantiated test is named after its area, for example
// "Images/Damaged.EndSoundlyAndWriteNothing/Bitmaps".
INSTANTIATE_TEST_SUITE_P(Images, Damaged, testing::ValuesIn(areas),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

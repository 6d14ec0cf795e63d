// Test harness: every test process runs in a private mount namespace with a
// fresh tmpfs on /storage (see harness.cpp), builds its fixture images there
// with mke2fs and debugfs, and spawns the real binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace t {

inline const std::string staging = "/storage/tavrel-emmc-staging";

struct Result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal number
};

struct RunOpts {
    std::string cwd;          // working directory of the tool, if not empty
    std::string stdout_path;  // send the tool's stdout to this file instead of a pipe
};

// Ends the process unless /storage is still this process's private tmpfs;
// spawn(), write_file() and make_dir() call it before anything can write
// there, and so must every other write under /storage, right before it.
void require_private_storage();

// Makes a directory and its parents under /storage, in-process: a shell
// started after the check could write after /storage went.
void make_dir(const std::string &path);

// The binary under test.
std::string tool();

// Spawns any command (argv[0] is looked up in PATH) the way run() does.
Result spawn(const std::vector<std::string> &argv, const RunOpts &opts = {});

// Runs the tool with exactly these arguments (argv[0] is added).
Result run(const std::vector<std::string> &args, const RunOpts &opts = {});
inline Result run1(const std::string &path, const RunOpts &opts = {})
{
    return run({path}, opts);
}

// Runs a shell command; a nonzero status fails the test. Returns stdout.
std::string sh(const std::string &cmd);
// Same, but returns the status and leaves judging it to the caller.
int sh_status(const std::string &cmd, std::string *out = nullptr);

// Quotes a string for the shell.
std::string q(const std::string &s);

// A directory of the current test's own under the staging directory.
std::string test_dir();

// Makes an image with mke2fs: `opts` are mke2fs options (a fixed UUID and
// hash seed are added unless given), `size` its size argument (e.g. "4M").
// Then runs `debugfs_cmds` (one per line) with debugfs -w, if any.
// Returns the image path under test_dir().
std::string image(const std::string &name, const std::string &opts, const std::string &size,
                  const std::string &debugfs_cmds = "");

// Runs debugfs commands (one per line) on an image, writable; `catastrophic`
// (-n) opens it without checking its checksums, for damage on damage.
void debugfs(const std::string &img, const std::string &cmds, bool catastrophic = false);
// What a debugfs run of `cmds` said against them, one line each: all of
// stderr but the banner, and the usage lines that some requests print on
// stdout. Empty when every request went through.
std::string debugfs_complaints(const Result &r, const std::string &cmds);
// Runs one debugfs request read-only and returns its stdout.
std::string debugfs_ro(const std::string &img, const std::string &request);

// Writes `bytes` to a file.
void write_file(const std::string &path, const std::string &bytes);
// A file of these bytes in test_dir(), for debugfs write or ea_set -f.
std::string write_bytes(const std::string &name, const std::string &bytes);
// A file of `size` bytes filled with a repeating pattern, for debugfs write.
std::string data_file(const std::string &name, std::size_t size);

// Lines of the output (without the newlines); a last line without newline is
// included as it is.
std::vector<std::string> lines(const std::string &out);
// The line of inode `ino`, or "" if there is none.
std::string inode_line(const std::string &out, unsigned ino);
// The inode number of a path inside the image.
unsigned inode_of(const std::string &img, const std::string &path);
// The raw JSON text of `key`'s value in a line: a list with its brackets, a
// number, a string with its quotes, or null.
std::string field(const std::string &line, const std::string &key);
// Physical block of logical block `lblk` of `path`, as debugfs maps it.
std::uint64_t bmap(const std::string &img, const std::string &path, unsigned lblk = 0);
// Little-endian bytes of a 32-bit word, as i_block stores it.
std::string le32(std::uint32_t v);
// `s` with every `from` replaced by `to`.
std::string replace_all(std::string s, const std::string &from, const std::string &to);
// A run that ended with status 0 and nothing on stderr.
void expect_clean(const Result &r);
// Runs the tool on an image and expects a clean run.
Result run_ok(const std::string &img);
// Every inode line of a whole inventory is a closed object with no stray
// separator, and the inode numbers only go up.
void expect_sound_lines(const std::string &out);

// A symbolic link target of n bytes, "/" and letters: from 60 bytes on, it no
// longer fits the inode.
std::string target(std::size_t n);

// Lower-case hex of a byte string, without quotes.
std::string hexs(const std::string &bytes);

// sha256 of a file, for proving that it was not changed.
std::string sha256(const std::string &path);

// A loop device on a file, read-only or writable as asked, attached in one
// step with autoclear already set on a descriptor the object holds until it
// goes: the kernel detaches it at that last close, so a test killed at any
// moment, even while attaching, leaves nothing attached.
struct Loop {
    std::string dev;  // empty when no loop device could be attached
    std::string why;  // why not
    int fd = -1;
    Loop(const std::string &file, bool read_only);
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
};

}  // namespace t

// Skips a test that the sanitizer build cannot run, saying why.
#define SKIP_IF_SANITIZED(why)                                           \
    do {                                                                 \
        if (E2INVENTORY_SANITIZED)                                       \
            GTEST_SKIP() << "not in the sanitizer build: " << (why);     \
    } while (0)

// Skips the test loudly when no loop device can be attached.
#define REQUIRE_LOOP(loop)                                              \
    do {                                                                \
        if ((loop).dev.empty())                                         \
            GTEST_SKIP() << "no loop device on this machine: " << (loop).why; \
    } while (0)

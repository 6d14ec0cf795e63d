/*
 * Runs the tool and helper programs (mke2fs, debugfs, sh) as child processes with captured output
 * and a time limit, builds ext images from mke2fs options plus debugfs recipes, picks single
 * fields out of the tool's one-object-per-line output, and attaches loop devices. main puts the
 * whole test process in its own mount namespace with a tmpfs on /storage, and a listener empties
 * that tmpfs before each test. Every helper that writes under /storage first calls
 * require_private_storage: its first call records the tmpfs's device, and later calls stop the
 * process if the device differs. Files each test makes go in a directory named after the test,
 * inside the staging directory.
 */
#include "harness.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef E2INVENTORY_BIN
#error "E2INVENTORY_BIN must name the binary under test"
#endif
#ifndef TESTS_SOURCE_DIR
#error "TESTS_SOURCE_DIR must name the tests directory"
#endif

namespace t {

namespace {

// Passed to mke2fs as both the UUID and the directory hash seed unless the options give their own,
// so these values do not vary between runs.
constexpr const char *fixed_uuid = "6b3f8e2a-1c4d-4e5f-9a0b-7c8d9e0f1a2b";
constexpr int run_timeout_s = 120;

// Zero until the first successful check, so that first check accepts any tmpfs and later ones
// compare against it.
dev_t storage_dev;  // the device of this process's private tmpfs on /storage

}  // namespace

// /storage can vanish under a running test (a mount point removed on the host
// detaches it here too), and a write there would then land on the host's root
// filesystem: the process ends before anything is written.
void require_private_storage()
{
    struct statfs sfs;
    struct stat st;
    // Both tests are needed: a host path left under /storage fails the tmpfs type test, and
    // another tmpfs mounted in its place fails the device test.
    if (statfs("/storage", &sfs) != 0 || sfs.f_type != 0x01021994 /* TMPFS_MAGIC */ ||
        stat("/storage", &st) != 0 || (storage_dev && st.st_dev != storage_dev)) {
        std::fprintf(stderr, "/storage is not this test process's private tmpfs; stopping\n");
        std::fflush(stderr);
        // _exit skips destructors and atexit handlers, so nothing else runs that could write;
        // stderr was flushed by hand for that reason.
        _exit(1);
    }
    storage_dev = st.st_dev;
}

// Stdin comes from /dev/null; a child still running after run_timeout_s is
// killed and fails the test.
Result spawn(const std::vector<std::string> &argv, const RunOpts &opts)
{
    require_private_storage();
    int out[2], err[2];
    // O_CLOEXEC drops the child's copies of the original pipe ends at exec; the child keeps only
    // the dup2'd descriptors 1 and 2, so the parent sees end-of-file once the child and its
    // descendants close them.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        // With stdin on /dev/null, a child that reads input gets end-of-file at once instead of
        // waiting on the test's terminal.
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (!opts.stdout_path.empty()) {
            int fd = open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // 126 for a setup failure and 127 for a failed exec follow the shell's convention for
            // those cases.
            if (fd < 0)
                _exit(126);
            dup2(fd, 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(err[1], 2);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Result r{"", "", -1};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dst[2] = {&r.out, &r.err};
    // Both pipes are read in one poll loop until each reports end-of-file, so a child that fills
    // the stderr pipe while the parent waits on stdout cannot stall either side.
    int open_fds = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run_timeout_s);
    bool killed = false;
    char buf[65536];
    while (open_fds) {
        // Recomputed on each pass, so the total wait stays within run_timeout_s however many reads
        // happen.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            abort();
        for (int i = 0; i < 2; i++) {
            // POLLHUP and POLLERR are included so that the read below returns 0 or an error and
            // the descriptor is closed; without them a closed pipe that never becomes readable
            // would keep open_fds above zero.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A signal death maps to 128 plus the signal number, as a shell does: a child killed on
    // timeout reads 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Reported only after waitpid has reaped the killed child, as a non-fatal failure, so the
    // partial output is still returned.
    if (killed)
        ADD_FAILURE() << argv[0] << " did not end within " << run_timeout_s << " s";
    return r;
}

void write_file(const std::string &path, const std::string &data)
{
    require_private_storage();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f)
        ADD_FAILURE() << "cannot write " << path;
}

void make_dir(const std::string &path)
{
    require_private_storage();
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        ADD_FAILURE() << "cannot make " << path << ": " << ec.message();
}

std::string write_bytes(const std::string &name, const std::string &bytes)
{
    std::string path = test_dir() + "/" + name;
    write_file(path, bytes);
    return path;
}

std::string tool()
{
    return E2INVENTORY_BIN;
}

Result run(const std::vector<std::string> &args, const RunOpts &opts)
{
    // argv[0] is the compiled-in path; args follow it, so run({}) runs the tool with no arguments
    // at all.
    std::vector<std::string> argv{E2INVENTORY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, opts);
}

int sh_status(const std::string &cmd, std::string *out)
{
    // Stdout is handed back; stderr is only echoed to the test's stderr when the command failed.
    Result r = spawn({"/bin/sh", "-c", cmd}, {});
    if (out)
        *out = r.out;
    if (r.status != 0 && !r.err.empty())
        std::fprintf(stderr, "%s\n", r.err.c_str());
    return r.status;
}

std::string sh(const std::string &cmd)
{
    std::string out;
    int st = sh_status(cmd, &out);
    EXPECT_EQ(st, 0) << "command failed: " << cmd;
    return out;
}

std::string q(const std::string &s)
{
    // Single-quotes for a POSIX shell, each embedded quote becoming '\'' (close, escaped quote,
    // reopen): it's becomes 'it'\''s'.
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

std::string test_dir()
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized names contain '/', which would nest directories: Paths/Gate with
    // AcceptsOrRefuses/DirectlyInStaging becomes Paths_Gate.AcceptsOrRefuses_DirectlyInStaging.
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    std::string dir = staging + "/" + name;
    make_dir(dir);
    return dir;
}

std::string image(const std::string &name, const std::string &opts, const std::string &size,
                  const std::string &debugfs_cmds)
{
    std::string path = test_dir() + "/" + name;
    std::string cmd = "mke2fs -q -F";
    // Any option text containing -U or -E, as a substring, suppresses the fixed value for that
    // option.
    if (opts.find("-U") == std::string::npos)
        cmd += std::string(" -U ") + fixed_uuid;
    if (opts.find("-E") == std::string::npos)
        cmd += std::string(" -E hash_seed=") + fixed_uuid;
    cmd += " " + opts + " " + q(path) + " " + size;
    sh("rm -f " + q(path) + " && " + cmd);
    if (!debugfs_cmds.empty())
        debugfs(path, debugfs_cmds);
    return path;
}

// debugfs 1.47 ends 0 whatever a known command did. ea_set, ea_get, ea_rm,
// ea_list and journal_open complain on stdout, as "Usage: ..." or
// "<command>: ...", which no normal answer starts with.
std::string debugfs_complaints(const Result &r, const std::string &cmds)
{
    // Each recipe line's first word gets ": " appended, so the line "sif f flags 0x80000" yields
    // "sif: ", the prefix a complaint from that command would carry.
    std::vector<std::string> names;
    std::istringstream c(cmds);
    for (std::string l; std::getline(c, l);) {
        std::istringstream words(l);
        std::string name;
        if (words >> name)
            names.push_back(name + ": ");
    }
    std::string bad;
    std::istringstream err(r.err);
    for (std::string l; std::getline(err, l);)
        if (l.rfind("debugfs ", 0) != 0)
            bad += l + "\n";
    std::istringstream out(r.out);
    for (std::string l; std::getline(out, l);) {
        if (l.rfind("debugfs: ", 0) == 0)
            continue;  // the echo of a request
        bool named = false;
        for (const auto &n : names)
            named |= l.rfind(n, 0) == 0;
        if (named || l.rfind("Usage:", 0) == 0)
            bad += l + "\n";
    }
    return bad;
}

void debugfs(const std::string &img, const std::string &cmds, bool catastrophic)
{
    // The recipe goes to a file beside the image and is fed with -f; -w opens the image for
    // writing, and catastrophic adds -n, which makes debugfs skip checksum verification.
    std::string file = img + ".debugfs";
    write_file(file, cmds + "\n");
    std::vector<std::string> argv{"debugfs", "-w"};
    if (catastrophic)
        argv.push_back("-n");
    argv.insert(argv.end(), {"-f", file, img});
    Result r = spawn(argv, {});
    EXPECT_EQ(r.status, 0) << "debugfs recipe on " << img << ":\n" << cmds;
    EXPECT_EQ(debugfs_complaints(r, cmds), "") << "debugfs recipe on " << img << ":\n" << cmds;
    // Checked again because the unlink below writes to /storage.
    require_private_storage();
    unlink(file.c_str());
}

std::string debugfs_ro(const std::string &img, const std::string &request)
{
    // -R runs one request and, without -w, opens the image read-only.
    Result r = spawn({"debugfs", "-R", request, img}, {});
    EXPECT_EQ(r.status, 0) << request;
    return r.out;
}

std::string data_file(const std::string &name, std::size_t size)
{
    std::string data(size, '\0');
    // Byte i is the letter 'a' plus (7i + i/4096) mod 26: byte 0 is 'a', byte 1 is 'h', and byte
    // 4096 is 'v' since 28673 mod 26 is 21.
    for (std::size_t i = 0; i < size; i++)
        data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return write_bytes(name, data);
}

std::vector<std::string> lines(const std::string &out)
{
    std::vector<std::string> r;
    std::size_t start = 0;
    // A final line without a newline is kept and a trailing newline adds no empty line: "a\nb" and
    // "a\nb\n" both give {"a","b"}.
    while (start < out.size()) {
        std::size_t nl = out.find('\n', start);
        if (nl == std::string::npos) {
            r.push_back(out.substr(start));
            break;
        }
        r.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return r;
}

std::string inode_line(const std::string &out, unsigned ino)
{
    // The trailing comma keeps inode 1 from matching the line of inode 12; an empty string means
    // no such line.
    std::string prefix = "{\"inode\":" + std::to_string(ino) + ",";
    for (const auto &l : lines(out))
        if (l.rfind(prefix, 0) == 0)
            return l;
    return "";
}

unsigned inode_of(const std::string &img, const std::string &path)
{
    std::string out = debugfs_ro(img, "stat " + path);
    auto p = out.find("Inode: ");
    EXPECT_NE(p, std::string::npos) << "no inode for " << path;
    // stoul stops at the first non-digit after "Inode: "; 0 stands for a path debugfs did not
    // find.
    return p == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(out.substr(p + 7)));
}

std::string field(const std::string &line, const std::string &key)
{
    // The first occurrence of the key anywhere in the line is used, nested or not; a missing key
    // gives "<no key>", which no real value equals, so comparisons fail readably.
    std::string k = "\"" + key + "\":";
    auto p = line.find(k);
    if (p == std::string::npos)
        return "<no " + key + ">";
    p += k.size();
    std::size_t e = p;
    // An array ends at its matching bracket, a string at its next quote, anything else at the next
    // comma or brace: in {"a":[[1,2],[3]],"b":5}, "a" gives [[1,2],[3]] and "b" gives 5.
    if (line[p] == '[') {
        int depth = 0;
        for (; e < line.size(); e++) {
            if (line[e] == '[')
                depth++;
            else if (line[e] == ']' && --depth == 0)
                break;
        }
        e++;
    } else if (line[p] == '"') {
        e = line.find('"', p + 1) + 1;
    } else {
        e = line.find_first_of(",}", p);
    }
    return line.substr(p, e - p);
}

std::uint64_t bmap(const std::string &img, const std::string &path, unsigned lblk)
{
    // debugfs bmap prints the physical block for that logical block, which stoull parses.
    return std::stoull(debugfs_ro(img, "bmap " + path + " " + std::to_string(lblk)));
}

std::string le32(std::uint32_t v)
{
    // Least significant byte first: 0xF30A gives the bytes 0a f3 00 00.
    std::string s;
    for (int i = 0; i < 4; i++)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again.
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

void expect_clean(const Result &r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

Result run_ok(const std::string &img)
{
    Result r = run1(img);
    expect_clean(r);
    return r;
}

void expect_sound_lines(const std::string &out)
{
    auto ls = lines(out);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(out.back(), '\n');
    long long prev = 0;
    for (std::size_t i = 1; i < ls.size(); i++) {
        const std::string &l = ls[i];
        SCOPED_TRACE(l);
        ASSERT_EQ(l.rfind("{\"inode\":", 0), 0u);
        EXPECT_EQ(l.substr(l.size() - 2), "]}");
        EXPECT_EQ(l.find("[,"), std::string::npos);
        EXPECT_EQ(l.find(",]"), std::string::npos);
        EXPECT_EQ(l.find(",,"), std::string::npos);
        // Offset 9 is the length of {"inode": so stoll reads the number that follows it.
        long long n = std::stoll(l.substr(9));
        EXPECT_GT(n, prev);
        prev = n;
    }
}

std::string target(std::size_t n)
{
    std::string s = "/";
    // target(4) is "/aaa": n characters counting the slash.
    s.append(n - 1, 'a');
    return s;
}

std::string hexs(const std::string &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : bytes) {
        // Two lowercase digits per byte, high nibble first: "ab" becomes 6162.
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

std::string sha256(const std::string &path)
{
    std::string out = sh("sha256sum " + q(path));
    // The first 64 characters of sha256sum output are the hex digest; the file name follows them.
    return out.substr(0, 64);
}

// One LOOP_CONFIGURE attaches the file with autoclear already set, on a
// descriptor this object holds: no moment exists at which a killed test
// leaves behind a device that nothing holds. A device made by GET_FREE gets
// its node from devtmpfs, without udev; opening it by that name proves it is
// there.
Loop::Loop(const std::string &file, bool read_only)
{
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        why = std::string("/dev/loop-control: ") + std::strerror(errno);
        return;
    }
    const int mode = read_only ? O_RDONLY : O_RDWR;
    int backing = open(file.c_str(), mode | O_CLOEXEC);
    if (backing < 0) {
        why = file + ": " + std::strerror(errno);
        close(ctl);
        return;
    }
    loop_config cfg{};
    cfg.fd = static_cast<__u32>(backing);
    // Autoclear lets the device detach itself once its last descriptor closes.
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    // Parallel tests are handed the same free device: all but one then find
    // it bound, or its node not made yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dev.empty() && why.empty()) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            why = std::string("no free loop device: ") + std::strerror(errno);
            break;
        }
        std::string d = "/dev/loop" + std::to_string(n);
        // The kernel makes the device read-only unless this is writable too.
        int f = open(d.c_str(), mode | O_CLOEXEC);
        if (f >= 0 && ioctl(f, LOOP_CONFIGURE, &cfg) == 0) {
            fd = f;
            dev = d;
            break;
        }
        int err = errno;
        if (f >= 0)
            close(f);
        // A raced attempt is retried: with the node open, EBUSY means another test bound it first;
        // without it, ENOENT or ENXIO mean the node is not there yet.
        bool raced = f >= 0 ? err == EBUSY : err == ENOENT || err == ENXIO;
        if (f >= 0 && (err == EINVAL || err == ENOTTY))
            why = d + ": LOOP_CONFIGURE: " + std::strerror(err) + " (not before Linux 5.8)";
        else if (!raced || std::chrono::steady_clock::now() > deadline)
            why = d + (f >= 0 ? ": LOOP_CONFIGURE: " : ": ") + std::strerror(err);
        else
            usleep(f >= 0 ? 1000 : 10000);
    }
    close(backing);  // the device holds the file itself
    close(ctl);
}

Loop::~Loop()
{
    if (fd >= 0)
        close(fd);  // the last close detaches the device
}

}  // namespace t

namespace {

// A private mount namespace with its own tmpfs on /storage, so that no test
// sees or touches the host's staging directory, and tests can run in parallel.
void private_storage()
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "the tests need root (mount namespaces, loop devices)\n");
        exit(1);
    }
    struct stat st;
    if (stat("/storage", &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "/storage must exist as a mount point; run scripts/test\n");
        exit(1);
    }
    // / is made recursively private before the tmpfs mount, so the mount does not propagate back
    // to the host's namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/storage", "tmpfs", MS_NOSUID | MS_NODEV, "size=1g,mode=755") != 0) {
        std::perror("private /storage");
        exit(1);
    }
    // The first check records the new tmpfs's device for all later ones.
    t::require_private_storage();
}

// Every test starts from an empty /storage holding just the staging directory,
// also when several tests share one process.
class FreshStorage : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        t::require_private_storage();
        for (const auto &e : std::filesystem::directory_iterator("/storage")) {
            // Checked before each removal, since removal writes to /storage and the mount could
            // vanish mid-loop.
            t::require_private_storage();
            std::filesystem::remove_all(e.path());
        }
        // Recreated empty, because the loop above removed it along with everything else.
        t::make_dir(t::staging);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing tests needs neither root nor the private namespace, so both are skipped.
    if (!GTEST_FLAG_GET(list_tests)) {
        private_storage();
        testing::UnitTest::GetInstance()->listeners().Append(new FreshStorage);
        // These are inherited by every spawned mke2fs, debugfs and tool run; LC_ALL=C keeps the
        // messages that tests match on in one locale.
        setenv("MKE2FS_CONFIG", TESTS_SOURCE_DIR "/mke2fs.conf", 1);
        setenv("E2FSPROGS_FAKE_TIME", "1700000000", 1);
        setenv("LC_ALL", "C", 1);
        // A sanitizer report must never pass for one of the tool's statuses.
        setenv("ASAN_OPTIONS", "exitcode=99:detect_leaks=1:abort_on_error=0", 0);
        setenv("UBSAN_OPTIONS", "exitcode=98:halt_on_error=1:print_stacktrace=1", 0);
    }
    return RUN_ALL_TESTS();
}

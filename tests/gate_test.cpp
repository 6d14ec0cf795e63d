// What the tool accepts as input and what it refuses before touching it.

#include "harness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace {

using t::q;

// A refusal is status 2 with both streams empty.
void expect_refused(const t::Result &r)
{
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Acceptance means status 0, an empty stderr, and stdout that begins with the super object
// reporting block size 1024, which every image here is made with (-b 1024); the rfind at position
// 0 is a prefix test.
void expect_accepted(const t::Result &r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("{\"super\":{\"block_size\":1024,", 0), 0u) << r.out;
}

// A small valid filesystem outside the staging directory, for the cases to
// place where they need it.
std::string base_image()
{
    // t::image builds inside the current test's staging directory, so the image is moved straight
    // to /storage, outside staging, where setups copy it, link to it or hard-link it.
    std::string img = t::image("base.img", "-t ext4 -b 1024", "1M");
    t::sh("mv " + q(img) + " /storage/base.img");
    return "/storage/base.img";
}

// Each case runs its setup in a shell, then runs the tool with the single argument arg from the
// directory cwd, and expects acceptance or refusal as given.
struct GateCase {
    const char *name;
    const char *setup;  // shell, with $S the staging directory and $B a valid image
    const char *arg;    // the argument, with $S expanded the same way
    const char *cwd;    // working directory, or ""
    bool accepted;
};

// The cases expect the tool to judge the path it finally opens and not the spelling given: an
// outside link to a staged file is accepted and a staged link to an outside file refused, while a
// hard link is judged by the name used; the sibling directories whose names merely begin with the
// staging name are refused.
const GateCase gate_cases[] = {
    {"DirectlyInStaging", "cp $B $S/x.img", "$S/x.img", "", true},
    {"DeepInStaging", "mkdir -p $S/a/b/c/d && cp $B $S/a/b/c/d/x.img", "$S/a/b/c/d/x.img", "", true},
    {"RelativeInsideStaging", "cp $B $S/x.img", "x.img", "$S", true},
    {"RelativeFromSubdirUp", "mkdir $S/sub && cp $B $S/x.img", "../x.img", "$S/sub", true},
    {"RelativeOutsideStaging", "cp $B /storage/x.img", "x.img", "/storage", false},
    {"DotDotLeavingStaging", "cp $B /storage/other.img", "$S/../other.img", "", false},
    {"DotDotStayingInside", "mkdir $S/sub && cp $B $S/x.img", "$S/sub/../x.img", "", true},
    {"RepeatedSlashesAndDots", "mkdir $S/sub && cp $B $S/sub/x.img",
     "/storage//tavrel-emmc-staging/./sub//./x.img", "", true},
    {"SymlinkInsidePointingOutside", "cp $B /storage/out.img && ln -s /storage/out.img $S/l.img",
     "$S/l.img", "", false},
    {"SymlinkOutsidePointingInside", "cp $B $S/x.img && ln -s $S/x.img /storage/l.img",
     "/storage/l.img", "", true},
    {"RelativeSymlinkInsideStaging", "mkdir $S/sub && cp $B $S/x.img && ln -s ../x.img $S/sub/l.img",
     "$S/sub/l.img", "", true},
    {"HardLinkThroughInsideName", "cp $B $S/x.img && ln $S/x.img /storage/x.img", "$S/x.img", "",
     true},
    {"HardLinkThroughOutsideName", "cp $B $S/x.img && ln $S/x.img /storage/x.img",
     "/storage/x.img", "", false},
    {"SiblingWithSuffix2", "mkdir /storage/tavrel-emmc-staging2 && cp $B /storage/tavrel-emmc-staging2/x.img",
     "/storage/tavrel-emmc-staging2/x.img", "", false},
    {"SiblingWithSuffixOld",
     "mkdir /storage/tavrel-emmc-staging-old && cp $B /storage/tavrel-emmc-staging-old/x.img",
     "/storage/tavrel-emmc-staging-old/x.img", "", false},
    {"StagingDirItself", "", "$S", "", false},
    {"StagingDirItselfWithSlash", "", "$S/", "", false},
    {"DirectoryInStaging", "mkdir $S/d", "$S/d", "", false},
    {"CharacterDevice", "", "/dev/null", "", false},
    {"FifoWithoutWriter", "mkfifo $S/fifo", "$S/fifo", "", false},
    {"EmptyArgument", "", "", "", false},
    {"MissingPath", "", "$S/missing.img", "", false},
    {"StagingMissing", "rm -rf $S && cp $B /storage/x.img", "/storage/x.img", "", false},
    {"StagingIsARegularFile", "rm -rf $S && cp $B $S", "$S", "", false},
    {"StagingIsASymlinkToADirectory",
     "rm -rf $S && mkdir /storage/real && cp $B /storage/real/x.img && ln -s /storage/real $S",
     "$S/x.img", "", true},
    {"StagingSymlinkTargetByItsOwnPath",
     "rm -rf $S && mkdir /storage/real && cp $B /storage/real/x.img && ln -s /storage/real $S",
     "/storage/real/x.img", "", true},
    {"StagingIsADanglingSymlink", "rm -rf $S && ln -s /storage/nowhere $S && cp $B /storage/x.img",
     "$S/x.img", "", false},
    {"QuestionMarkInName", "cp $B \"$S/x.img?unix_io_opts=bogus\"", "$S/x.img?unix_io_opts=bogus", "",
     true},
};

// Only $S is expanded here; $B appears only in setup strings, where the shell variable B set in
// the test supplies it.
std::string expand(std::string s)
{
    for (std::size_t p; (p = s.find("$S")) != std::string::npos;)
        s.replace(p, 2, t::staging);
    return s;
}

void PrintTo(const GateCase &c, std::ostream *os)
{
    *os << c.name;
}

class Gate : public testing::TestWithParam<GateCase> {};

TEST_P(Gate, AcceptsOrRefuses)
{
    const GateCase &c = GetParam();
    std::string base = base_image();
    // Setup runs in one shell in which S and B are shell variables, quoted by q, so $S and $B in
    // the setup text are expanded by the shell itself.
    t::sh(std::string("S=") + q(t::staging) + " B=" + q(base) + "; " + c.setup);
    // Only the tool run is timed, not base_image or the setup.
    auto start = std::chrono::steady_clock::now();
    // An empty cwd makes spawn skip the chdir, and the empty second member leaves stdout captured
    // in a pipe.
    t::Result r = t::run1(expand(c.arg), {expand(c.cwd), ""});
    auto took = std::chrono::steady_clock::now() - start;
    if (c.accepted)
        expect_accepted(r);
    else
        expect_refused(r);
    // A FIFO without a writer must not block the open.
    EXPECT_LT(took, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Paths, Gate, testing::ValuesIn(gate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Argument lists of zero, two and three entries, including an image followed by an empty string,
// must each be refused with nothing written.
TEST(GateArguments, WrongCountWritesNothing)
{
    std::string img = t::image("x.img", "-t ext4 -b 1024", "1M");
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {img, img}, {img, ""}, {"a", "b", "c"}})
        expect_refused(t::run(args));
}

TEST(Gate, UnixSocketIsRefused)
{
    std::string path = t::staging + "/sock";
    // A bound, listening socket is a name that exists under staging but is neither a regular file
    // nor a device.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    expect_refused(t::run1(path));
    close(s);
}

// unshare gives sh a private mount namespace in which /proc is lazily unmounted; the script then
// execs the tool, passed as $0, with the image, passed as $1.
TEST(Gate, NoProcMeansNoRegularFile)
{
    SKIP_IF_SANITIZED("the sanitizer runtime itself needs /proc");
    std::string img = t::image("x.img", "-t ext4 -b 1024", "1M");
    // The kernel's path of the open file comes from /proc; without it the
    // file cannot be placed, so it is refused.
    expect_refused(t::spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                             "umount -l /proc && exec \"$0\" \"$1\"", t::tool(), img}));
}

TEST(Gate, ReadOnlyLoopDeviceUnderAnyName)
{
    std::string img = t::image("x.img", "-t ext4 -b 1024", "1M");
    // true asks t::Loop for a read-only device over the image.
    t::Loop loop(img, true);
    REQUIRE_LOOP(loop);
    t::Result direct = t::run1(loop.dev);
    expect_accepted(direct);
    // The same bytes as the image file itself gives.
    EXPECT_EQ(direct.out, t::run1(img).out);

    // The basename of the device, such as loop3, is run as a relative path from /dev, then through
    // symlinks both outside and inside staging.
    std::string name = loop.dev.substr(loop.dev.rfind('/') + 1);
    t::sh("ln -s " + q(loop.dev) + " /storage/dev-link && ln -s " + q(loop.dev) + " " +
          q(t::staging + "/dev-link"));
    expect_accepted(t::run1(name, {"/dev", ""}));
    expect_accepted(t::run1("/storage/dev-link"));
    expect_accepted(t::run1(t::staging + "/dev-link"));
    // Block devices never consult the staging directory.
    t::sh("rm -rf " + q(t::staging));
    expect_accepted(t::run1(loop.dev));
}

// A loop device opened read-write is refused even though it holds the same valid filesystem the
// read-only test accepts.
TEST(Gate, WritableLoopDeviceIsRefused)
{
    std::string img = t::image("x.img", "-t ext4 -b 1024", "1M");
    t::Loop loop(img, false);
    REQUIRE_LOOP(loop);
    expect_refused(t::run1(loop.dev));
}

}  // namespace

#!/usr/bin/python3
"""Writes the benchmark's source tree: one copy of a /usr-like tree (copy1/;
bench/run mounts it a second time on copy2/) and a few special files.

Everything comes from one seeded generator, so the same scale gives the same
tree. The shape follows a measured Debian /usr (133,614 files, 16,507
directories, 5,887 symbolic links): file sizes by power of two, entries per
directory, name and link-target lengths. Files above 8 MiB are left out, to
keep the image small; the tool and e2fsck read no file data, only its map.
"""

import os
import random
import sys

# Files per size class in the measured /usr: class k holds sizes 2^k - 1 to
# 2^(k+1) - 2 bytes.
SIZE_CLASSES = [993, 115, 62, 140, 377, 868, 1050, 4806, 7884, 19051, 27855,
                22037, 15035, 12248, 9237, 5331, 3298, 1588, 735, 403, 177,
                131, 61]

FILES = 45000          # per copy, at scale 1
DIRS = 7800
SYMLINKS = 2900
SLOW_SYMLINKS = 30     # targets of 60 bytes and more: stored in a block
SMALL_XATTRS = 1500    # files with a small attribute, kept in the inode
BLOCK_XATTRS = 150     # files whose attributes need a block of their own
DIR_XATTRS = 60
BIG_DIRS = [12000, 2400, 1500, 1200, 900, 600]   # extra entries, at scale 1

SYLLABLES = ("lib gtk qt x11 py perl core util net http json xml ssl crypt "
             "font icon doc man share data conf lo gnu ext fs dev sys io "
             "mod plug base std kit ui app test cache img snd vid gl cl "
             "ar zip gz bz xz rs go cc hh js ts").split()
SUFFIXES = ["", "", "", ".so", ".so.1", ".so.6.0.3", ".h", ".py", ".pyc",
            ".gz", ".txt", ".conf", ".png", ".svg", ".mo", ".html", ".pm",
            ".a", ".json", ".xml"]

MTIME = 1690000000
DATA = b"\xa5" * (8 << 20)   # never zero: mke2fs -d makes holes of zero blocks


def name(rnd, taken):
    while True:
        parts = [rnd.choice(SYLLABLES) for _ in range(rnd.randint(1, 4))]
        sep = rnd.choice("-_.")
        n = sep.join(parts)
        if rnd.random() < 0.5:
            n += "%d" % rnd.randint(0, 999)
        n += rnd.choice(SUFFIXES)
        if n not in taken:
            taken.add(n)
            return n


def size(rnd):
    k = rnd.choices(range(len(SIZE_CLASSES)), weights=SIZE_CLASSES)[0]
    return rnd.randint((1 << k) - 1, (1 << (k + 1)) - 2)


def write(path, n, mode):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    view = memoryview(DATA)
    while n:
        n -= os.write(fd, view[:n])
    os.close(fd)


def make_copy(root, scale, rnd):
    def count(n):
        return max(1, round(n * scale))

    dirs = [root]
    names = {root: set()}
    for _ in range(count(DIRS)):
        # A parent drawn from all earlier directories gives a random
        # recursive tree, about as deep as /usr.
        parent = rnd.choice(dirs)
        d = os.path.join(parent, name(rnd, names[parent]))
        os.mkdir(d, 0o755)
        dirs.append(d)
        names[d] = set()

    # Entries per directory are heavy-tailed: most hold a few, some hundreds.
    weights = [rnd.paretovariate(1.2) for _ in dirs]
    files = []
    for _ in range(count(FILES)):
        d = rnd.choices(dirs, weights=weights)[0]
        files.append(os.path.join(d, name(rnd, names[d])))
    for i, n in enumerate(BIG_DIRS):
        d = dirs[1 + i * 7 % (len(dirs) - 1)]
        for _ in range(count(n)):
            files.append(os.path.join(d, name(rnd, names[d])))

    for f in files:
        exe = rnd.random() < 0.15
        write(f, size(rnd), 0o755 if exe else 0o644)
        if rnd.random() < 0.02:
            os.chown(f, rnd.choice([1000, 65534, 70000]), rnd.choice([0, 1000, 100000]))

    links = []
    for i in range(count(SYMLINKS)):
        d = rnd.choices(dirs, weights=weights)[0]
        if i < count(SLOW_SYMLINKS):
            length = rnd.randint(60, 120)
        else:
            length = min(59, max(1, int(rnd.lognormvariate(2.7, 0.6))))
        target = os.path.relpath(rnd.choice(files), d)
        target = (target * (length // len(target) + 1))[:length]
        links.append(os.path.join(d, name(rnd, names[d])))
        os.symlink(target, links[-1])

    for f in rnd.sample(files, count(SMALL_XATTRS)):
        os.setxattr(f, "user.mime_type", rnd.choice([b"text/plain", b"image/png",
                                                     b"application/x-sharedlib"]))
    for f in rnd.sample(files, count(BLOCK_XATTRS)):
        # Above the inode's free 92 bytes; 1.47.0's mke2fs -d fails on
        # values much past 500 bytes.
        os.setxattr(f, "user.comment", bytes(rnd.randrange(1, 256)
                                             for _ in range(rnd.randint(100, 480))))
        os.setxattr(f, "user.origin", b"bench")
    for d in rnd.sample(dirs[1:], count(DIR_XATTRS)):
        os.setxattr(d, "user.tag", b"d%d" % rnd.randint(0, 99))

    for p in files + links:
        t = MTIME + rnd.randint(0, 10**7)
        os.utime(p, (t, t), follow_symlinks=False)
    for d in reversed(dirs):
        os.utime(d, (MTIME, MTIME))


def make_special(root):
    os.mkdir(root)
    write(os.path.join(root, "linked"), 5000, 0o644)
    for i in range(3):
        os.link(os.path.join(root, "linked"), os.path.join(root, "link%d" % i))
    for i in range(4):
        os.mkfifo(os.path.join(root, "fifo%d" % i))
        os.mknod(os.path.join(root, "chr%d" % i), 0o20600, os.makedev(1, 3 + i))
    for p in sorted(os.listdir(root)):
        os.utime(os.path.join(root, p), (MTIME, MTIME), follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))


def main():
    out, scale = sys.argv[1], float(sys.argv[2])
    rnd = random.Random(20231114)
    os.umask(0)
    os.makedirs(os.path.join(out, "copy1"))
    os.mkdir(os.path.join(out, "copy2"))
    make_copy(os.path.join(out, "copy1"), scale, rnd)
    make_special(os.path.join(out, "special"))
    for d in ("copy1", "copy2", ""):
        os.utime(os.path.join(out, d), (MTIME, MTIME))


if __name__ == "__main__":
    main()

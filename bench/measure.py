#!/usr/bin/python3
"""Times e2inventory against `e2fsck -fn` on one image, or counts their
instructions with callgrind. Run by bench/run inside its mount namespace."""

import argparse
import collections
import hashlib
import os
import re
import statistics
import subprocess
import sys

SCRATCH = OUT = ERR = TIMEIT = None
SCRATCH_DEV = None
FSCK = "e2fsck -fn"
TARGETS = {"instructions": 1.5, "warm wall": 1.3, "cold wall": 1.5, "peak RSS": 1.0}
ratios = collections.defaultdict(dict)


def die(msg):
    sys.exit("measure.py: " + msg)


def say(msg):
    print(msg, file=sys.stderr, flush=True)


def check_scratch():
    """Stops plainly when the scratch tmpfs went away (its directory removed
    on the host detaches the mount here too) or turned read-only."""
    try:
        st = os.stat(SCRATCH)
    except OSError as e:
        die("scratch directory %s: %s" % (SCRATCH, e.strerror))
    if st.st_dev != SCRATCH_DEV:
        die("scratch directory %s is no longer the tmpfs it was" % SCRATCH)
    if not os.access(SCRATCH, os.W_OK):
        die("scratch directory %s cannot be written" % SCRATCH)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def run(argv):
    """One run with stdout to a file on the namespace's tmpfs, through the
    small timeit helper."""
    check_scratch()
    p = subprocess.run([TIMEIT, OUT, ERR] + argv, stdout=subprocess.PIPE, text=True)
    check_scratch()
    r = p.stdout.split()
    if p.returncode != 0 or len(r) != 5:
        die("%s failed (status %d) running %s" % (TIMEIT, p.returncode, argv[0]))
    if r[4] != "0":
        if os.statvfs(SCRATCH).f_bavail == 0:
            die("scratch directory %s is full" % SCRATCH)
        with open(ERR, errors="replace") as f:
            die("%s: status %s: %s" % (" ".join(argv), r[4], f.read()[:500]))
    return {"wall": float(r[0]), "user": float(r[1]), "sys": float(r[2]),
            "rss": int(r[3]), "out": os.stat(OUT).st_size}


def timing(tools, image, runs, cold):
    samples = {name: [] for name, _ in tools}
    if not cold:
        digests = {}
        for name, argv in tools:
            run(argv + [image])
            if name != FSCK:
                with open(OUT, "rb") as f:
                    digests.setdefault(hashlib.sha256(f.read()).hexdigest(), []).append(name)
        if len(digests) > 1:
            sys.exit("the tools' outputs differ: %s" % list(digests.values()))
    # Interleaved, so that a drift of the machine hits every tool alike.
    for _ in range(runs):
        for name, argv in tools:
            if cold:
                drop_caches()
            samples[name].append(run(argv + [image]))
    return {name: {k: statistics.median(s[k] for s in ss) for k in ss[0]}
            for name, ss in samples.items()}


def table(title, med, ref, what):
    print("\n%s (medians)" % title)
    print("  %-14s %8s %8s %8s %10s %12s %8s" %
          ("", "wall s", "user s", "sys s", "RSS KiB", "output B", "wall x"))
    for name, m in med.items():
        print("  %-14s %8.3f %8.3f %8.3f %10d %12d %8.2f" %
              (name, m["wall"], m["user"], m["sys"], m["rss"], m["out"],
               m["wall"] / med[ref]["wall"]))
    for name, m in med.items():
        if name != ref:
            ratios[name][what + " wall"] = m["wall"] / med[ref]["wall"]
            ratios[name]["peak RSS"] = m["rss"] / med[ref]["rss"]
            print("  %s / %s: wall %.2f, user %.2f, sys %.2f, RSS %.2f" %
                  (name, ref, m["wall"] / med[ref]["wall"],
                   m["user"] / max(med[ref]["user"], 1e-9),
                   m["sys"] / max(med[ref]["sys"], 1e-9), m["rss"] / med[ref]["rss"]))


# --- callgrind ---

def callgrind(argv, image, tag):
    path = os.path.join(SCRATCH, "callgrind.%s" % tag)
    run(["/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + path]
        + argv + [image])
    return path


def parse(path):
    """Self cost per (object, function), and the inclusive cost of each call
    (caller object, callee object, callee function)."""
    names = {}
    self_cost = collections.Counter()
    calls = collections.Counter()
    total = 0
    ob = fn = cob = cfn = None
    in_call = False

    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind, m.group(1)] = m.group(2)
        return names[kind, m.group(1)]

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line[0] == "#":
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                cost = int(line.split()[1]) if len(line.split()) > 1 else 0
                if in_call:
                    calls[ob, cob, cfn] += cost
                    in_call = False
                    cob = ob
                else:
                    self_cost[ob, fn] += cost
                continue
            key, _, val = line.partition("=")
            if key == "ob":
                ob = cob = name("ob", val)
            elif key == "fn":
                fn = name("fn", val)
            elif key == "cob":
                cob = name("ob", val)
            elif key == "cfn" or key == "cfi" or key == "cfl":
                if key == "cfn":
                    cfn = name("fn", val)
                else:
                    name("fl", val)
            elif key in ("fl", "fi", "fe"):
                name("fl", val)
            elif key == "calls":
                in_call = True
            elif line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
    return total, self_cost, calls


def instructions(tools, fsck, image):
    say("callgrind: e2fsck -fn on %s" % os.path.basename(image))
    f_total = parse(callgrind(fsck, image, "e2fsck"))[0]
    print("\nInstructions (callgrind, %s)" % os.path.basename(image))
    print("  %-14s %14d" % ("e2fsck -fn", f_total))
    for name, tool in tools:
        say("callgrind: %s on %s" % (name, os.path.basename(image)))
        t_total, t_self, t_calls = parse(callgrind(tool, image, "e2inventory"))
        exe = os.path.realpath(tool[0])
        own = sum(c for (ob, _), c in t_self.items() if ob == exe)
        into = collections.Counter()
        for (ob, cob, cfn), c in t_calls.items():
            if ob == exe and cob != exe and not cfn.startswith("__libc_start_main"):
                into[os.path.basename(cob), cfn] += c
        libc = sum(c for (lib, _), c in into.items() if lib.startswith("libc."))
        ratios[name]["instructions"] = t_total / f_total
        print("  %-14s %14d   %s / e2fsck: %.2f" % (name, t_total, name, t_total / f_total))
        print("    own code %.1f%%, stdio and other libc calls from it %.1f%%, together %.1f%%;"
              " libext2fs and the rest %.1f%%" % (
                  100 * own / t_total, 100 * libc / t_total, 100 * (own + libc) / t_total,
                  100 * (t_total - own - libc) / t_total))
        print("    calls made by its code (inclusive, so a walk includes its callbacks):")
        for (lib, fn), c in into.most_common(8):
            print("      %5.1f%%  %-26s %s" % (100 * c / t_total, fn, lib))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--image", required=True)
    p.add_argument("--small-image")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--cold", action="store_true")
    p.add_argument("--cold-only", action="store_true")
    p.add_argument("--instructions", action="store_true")
    p.add_argument("--instructions-only", action="store_true")
    p.add_argument("--tool", action="append", required=True, help="NAME=PATH")
    p.add_argument("--timeit", required=True)
    p.add_argument("--scratch", required=True,
                   help="a tmpfs directory for the runs' output and callgrind's")
    a = p.parse_args()
    global TIMEIT, SCRATCH, OUT, ERR, SCRATCH_DEV
    TIMEIT = a.timeit
    SCRATCH = a.scratch
    OUT = os.path.join(SCRATCH, "bench.out")
    ERR = os.path.join(SCRATCH, "bench.err")
    # The output must land in RAM, or the figures would include disk writes.
    fs = subprocess.run(["stat", "-f", "-c", "%T", SCRATCH], capture_output=True,
                        text=True).stdout.strip()
    if fs != "tmpfs":
        die("scratch directory %s is not a tmpfs (%s)" % (SCRATCH, fs or "missing"))
    SCRATCH_DEV = os.stat(SCRATCH).st_dev

    tools = [(t.partition("=")[0], [t.partition("=")[2]]) for t in a.tool]
    fsck = (FSCK, ["/usr/sbin/e2fsck", "-fn"])
    everything = tools + [fsck]

    print("image %s: %d MiB allocated, %d runs each; %d cores"
          % (a.image, os.stat(a.image).st_blocks // 2048, a.runs, os.cpu_count()))
    if not a.instructions_only:
        if not a.cold_only:
            say("warm cache: a check run and %d timed runs of each program" % a.runs)
            table("Warm cache", timing(everything, a.image, a.runs, False), FSCK, "warm")
        if a.cold or a.cold_only:
            say("cold cache: %d timed runs of each program" % a.runs)
            table("Cold cache, page cache dropped before each run (indicative)",
                  timing(everything, a.image, a.runs, True), FSCK, "cold")
    if a.instructions or a.instructions_only:
        instructions(tools, fsck[1], a.small_image)

    print("\nTargets, as ratios to %s" % FSCK)
    for name, r in ratios.items():
        print("  %-14s %s" % (name, ", ".join(
            "%s %.2f (<= %.1f %s)" % (k, r[k], v, "met" if r[k] <= v else "NOT MET")
            for k, v in TARGETS.items() if k in r)))


if __name__ == "__main__":
    try:
        main()
    except OSError as e:
        die("%s: %s" % (e.filename, e.strerror) if e.filename else e.strerror or str(e))
    except KeyboardInterrupt:
        sys.exit(130)

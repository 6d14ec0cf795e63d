"""Prints the figures of a fuzz/run output directory and sorts its findings.

Every saved crash is replayed on the same binary with symbolized sanitizer
output and grouped by the sanitizer's headline and its first frames; every
saved hang is replayed with a 10-second limit. An input of a d* fuzzer runs
on the UBSan-only build under libdislocator, as it was found. (afl-fuzz saves
an input as it ran, after the checksum repair of the c* and d* fuzzers.) Needs the staging directory, so
it runs inside the run's mount namespace, and refuses to run anywhere else."""
import glob
import os
import re
import shutil
import subprocess
import sys
import time

STAGE = "/storage/tavrel-emmc-staging"
HERE = os.path.dirname(os.path.abspath(__file__))
outdir = sys.argv[1]


def private_storage():
    """fuzz/run's test, as replays write into the staging directory: /storage
    is a tmpfs of a mount namespace other than the caller's."""
    caller = os.environ.get("E2INVENTORY_FUZZ_CALLER_NS")
    if not caller or os.readlink("/proc/self/ns/mnt") == caller or not os.path.ismount("/storage"):
        return False
    fs = subprocess.run(["stat", "-f", "-c", "%T", "/storage"], capture_output=True,
                        text=True).stdout.strip()
    return fs == "tmpfs" and os.path.isdir(STAGE)


if not private_storage():
    sys.exit("report.py: /storage is not the private tmpfs of a fuzz/run; nothing written there")


def stats(path):
    d = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.partition(":")
            d[k.strip()] = v.strip()
    return d


def replay(case, limit):
    """Runs a saved input the way its fuzzer ran it: (status or None on
    timeout, stderr, seconds)."""
    role = os.path.basename(os.path.dirname(os.path.dirname(case)))[0]
    target = os.path.join(STAGE, "replay.img")
    shutil.copyfile(case, target)
    env = dict(os.environ)
    binary = os.path.join(HERE, "build", "e2inventory")
    if role == "d":
        binary = os.path.join(HERE, "build-dislocator", "e2inventory")
        env["LD_PRELOAD"] = "/usr/lib/afl/libdislocator.so"
        env["AFL_LD_LIMIT_MB"] = "2048"
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "").replace("symbolize=0", "symbolize=1")
    env["UBSAN_OPTIONS"] = env.get("UBSAN_OPTIONS", "").replace("symbolize=0", "symbolize=1")
    start = time.monotonic()
    try:
        p = subprocess.run([binary, target], capture_output=True, env=env, timeout=limit)
        return p.returncode, p.stderr.decode(errors="replace"), time.monotonic() - start
    except subprocess.TimeoutExpired:
        return None, "", time.monotonic() - start


def backtrace(case):
    """Function names of the crashing stack, from gdb, for a signal that left
    no sanitizer report (a libdislocator guard page)."""
    if not shutil.which("gdb"):
        return []
    role = os.path.basename(os.path.dirname(os.path.dirname(case)))[0]
    target = os.path.join(STAGE, "replay.img")
    shutil.copyfile(case, target)
    build = "build-dislocator" if role == "d" else "build"
    cmd = ["gdb", "-batch", "-nx"]
    if role == "d":
        cmd += ["-ex", "set exec-wrapper env LD_PRELOAD=/usr/lib/afl/libdislocator.so"]
    cmd += ["-ex", "run", "-ex", "bt", "--args", os.path.join(HERE, build, "e2inventory"), target]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60).stdout
    return re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(", out, re.M)


def signature(status, err, case):
    head = next((l for l in err.splitlines()
                 if "ERROR: AddressSanitizer" in l or "runtime error:" in l
                 or "ERROR: LeakSanitizer" in l), None)
    if head is None:
        if status and status < 0:
            frames = [f for f in backtrace(case) if not f.startswith(("__", "raise", "abort"))]
            return "signal %d, no sanitizer report @ %s" % (-status, " < ".join(frames[:3]))
        return "status %s, no sanitizer report" % status
    head = re.sub(r"0x[0-9a-f]+", "ADDR", head.split("ERROR: ")[-1])
    head = re.sub(r"^.*?: runtime error:", "runtime error:", head)
    frames = re.findall(r"^\s+#\d+ 0xADDR in (\S+)", re.sub(r"0x[0-9a-f]+", "0xADDR", err), re.M)
    frames = [f for f in frames if not f.startswith(("__asan", "__interceptor", "__ubsan",
                                                     "__sanitizer"))]
    return head + " @ " + " < ".join(frames[:3])


total = {"execs": 0, "crashes": 0, "hangs": 0, "time": 0}
print("== fuzzers")
for st in sorted(glob.glob(os.path.join(outdir, "*", "fuzzer_stats"))):
    s = stats(st)
    name = os.path.basename(os.path.dirname(st))
    execs = int(s.get("execs_done", 0))
    crashes = int(s.get("saved_crashes", s.get("unique_crashes", 0)))
    hangs = int(s.get("saved_hangs", s.get("unique_hangs", 0)))
    secs = int(s.get("run_time", 0))
    total["execs"] += execs
    total["crashes"] += crashes
    total["hangs"] += hangs
    total["time"] = max(total["time"], secs)
    print("%-4s %10d execs %6d s %8s execs/s  corpus %5s  edges %s  crashes %d  hangs %d" % (
        name, execs, secs, s.get("execs_per_sec", "?"), s.get("corpus_count", "?"),
        s.get("edges_found", "?"), crashes, hangs))

groups = {}
for case in sorted(glob.glob(os.path.join(outdir, "*", "crashes", "id:*"))):
    status, err, _ = replay(case, 20)
    sig = "no longer crashes (status %s)" % status if status is not None and status >= 0 else \
        signature(status, err, case) if status is not None else "hang on replay"
    groups.setdefault(sig, []).append(case)
    if status is not None and status < 0:
        with open(case + ".asan", "w") as f:
            f.write(err)

slow = []
for case in sorted(glob.glob(os.path.join(outdir, "*", "hangs", "id:*"))):
    status, _, secs = replay(case, 10)
    slow.append((case, status, secs))

real = {k: v for k, v in groups.items() if not k.startswith(("no longer", "status "))}
still = [c for c in slow if c[1] is None or c[2] > 3]
print("== totals")
print("executions %d, wall time %d s, crashes saved %d (unique by stack %d), "
      "hangs saved %d (%d still over 3 s on replay)" % (
          total["execs"], total["time"], total["crashes"], len(real), total["hangs"], len(still)))
print("== crashes, grouped by sanitizer headline and first frames")
for sig, cases in sorted(groups.items()):
    print("%d x %s" % (len(cases), sig))
    for c in cases[:3]:
        print("     " + c)
print("== hangs replayed with a 10 s limit")
for case, status, secs in slow:
    print("%5.1f s  %s  %s" % (secs, "killed" if status is None else "status %d" % status, case))

#!/usr/bin/python3
"""Reads dumpe2fs output on stdin and prints a debugfs request per inode in
use past the reserved ones that sets its change time to a fixed value, so
that an image made by mke2fs -d is the same every time."""
import re
import sys

per_group = group = 0
for line in sys.stdin:
    m = re.match(r"Inodes per group:\s+(\d+)", line)
    if m:
        per_group = int(m.group(1))
    m = re.match(r"Group (\d+):", line)
    if m:
        group = int(m.group(1))
    m = re.match(r"\s+Free inodes:(.*)", line)
    if m:
        free = set()
        for r in filter(None, (r.strip() for r in m.group(1).split(","))):
            a, _, b = r.partition("-")
            free.update(range(int(a), int(b or a) + 1))
        for i in range(max(12, group * per_group + 1), (group + 1) * per_group + 1):
            if i not in free:
                print("sif <%d> ctime 1700000000" % i)

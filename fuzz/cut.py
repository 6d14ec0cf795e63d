"""Cuts an image off after its last allocated block that is not the journal's.

The blocks past that point are free or journal blocks, which the tool never
reads."""
import os
import re
import subprocess
import sys

img = sys.argv[1]
dump = subprocess.run(["dumpe2fs", img], capture_output=True, text=True, check=True).stdout
block_size = int(re.search(r"^Block size:\s+(\d+)", dump, re.M).group(1))
count = int(re.search(r"^Block count:\s+(\d+)", dump, re.M).group(1))
first = int(re.search(r"^First block:\s+(\d+)", dump, re.M).group(1))
cluster = re.search(r"^Cluster size:\s+(\d+)", dump, re.M)
ratio = int(cluster.group(1)) // block_size if cluster else 1

free = set()
for ranges in re.findall(r"^\s+Free blocks: (.*)$", dump, re.M):
    for r in filter(None, (s.strip() for s in ranges.split(","))):
        lo, _, hi = r.partition("-")
        # bigalloc reports a free cluster by its first block
        hi = (int(hi or lo) // ratio + 1) * ratio
        free.update(range(int(lo), hi))

journal = set()
if re.search(r"^Journal inode:\s+8$", dump, re.M):
    out = subprocess.run(["debugfs", "-R", "blocks <8>", img],
                         capture_output=True, text=True, check=True).stdout
    journal = {int(b) for b in out.split()}

used = [b for b in range(first, count) if b not in free and b not in journal]
last = max(used) if used else first
# Keep whole clusters so that a bigalloc image's last cluster stays readable.
end = (last // ratio + 1) * ratio
os.truncate(img, min(end, count) * block_size)

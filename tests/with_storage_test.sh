#!/usr/bin/env bash
# Overlapping runs of scripts/with-storage each keep their own tmpfs on
# /storage until they end, and a /storage that the runs made is gone after
# the last one; one that was there before them stays. Runs on the host, as
# root, outside any private namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

before=absent
[ -e /storage ] && before=present
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The first run leaves while the second is still in; the second checks after.
check='sleep "$1"; stat -f -c %T /storage/tavrel-emmc-staging'
scripts/with-storage sh -c "$check" sh 1 >"$tmp/first" 2>&1 &
first=$!
sleep 0.3
scripts/with-storage sh -c "$check" sh 2 >"$tmp/second" 2>&1 &
second=$!
fail=0
wait $first || fail=1
wait $second || fail=1

for run in first second; do
  got=$(cat "$tmp/$run")
  if [ "$got" != tmpfs ]; then
    echo "with-storage: the $run run saw '$got' on its staging directory, not its tmpfs" >&2
    fail=1
  fi
done
after=absent
[ -e /storage ] && after=present
if [ "$after" != "$before" ]; then
  echo "with-storage: /storage was $before before the runs and is $after after them" >&2
  fail=1
fi
[ $fail = 0 ] && echo "with-storage: overlapping runs kept their tmpfs; /storage $after afterwards"
exit $fail

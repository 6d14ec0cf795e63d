#!/usr/bin/env bash
# scripts/with-storage leaves the host's root as it found it, whatever its runs
# do or suffer, and each run keeps its own /storage for as long as any of its
# processes lives. The cases run on this host, then again on a stand-in host
# (a private root of its own, writable) without a /storage and then with one
# holding a user's file, where another program may make and remove /storage.
# Nothing here depends on other runs: they may overlap it. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
ws=scripts/with-storage
stage=/storage/tavrel-emmc-staging
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
where=host

bad() {
  echo "with-storage ($where): $*" >&2
  fail=1
}

# What the host shows of its root: the listing of /, and all of a /storage it
# has, with times and sizes.
host_view() {
  ls -A /
  if [ -e /storage ] || [ -L /storage ]; then
    echo "-- /storage"
    ls -lAR --time-style=full-iso /storage
  fi
}

expect_host_unchanged() {
  local now
  now=$(host_view)
  [ "$now" = "$expected" ] || bad "$1 changed the host's root:
$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$now") || true)"
}

# Waits up to 10 s for a file to be written.
await() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ -s "$1" ] && return
    sleep 0.1
  done
}

# Each run writes its own mark, outlives the other, and then sees its mark
# alone on its own tmpfs.
overlapping() {
  local check='echo "$1" >'$stage'/mark; sleep "$2"; stat -f -c %T '$stage'; ls '$stage'; cat '$stage'/mark'
  $ws sh -c "$check" sh first 0.5 >"$tmp/first" 2>&1 &
  local first=$!
  sleep 0.2
  $ws sh -c "$check" sh second 1 >"$tmp/second" 2>&1 &
  local second=$!
  wait $first || bad "the first overlapping run failed"
  wait $second || bad "the second overlapping run failed"
  for run in first second; do
    [ "$(cat "$tmp/$run")" = "tmpfs
mark
$run" ] || bad "the $run overlapping run saw: $(cat "$tmp/$run")"
  done
  expect_host_unchanged "two overlapping runs"
}

# SIGKILL to the whole run, while it builds its view and once its command runs.
killed() {
  local delay pid
  for delay in 0 0.01 0.03 0.06 0.1 mid-run; do
    rm -f "$tmp/started"
    setsid $ws sh -c "echo x >$stage/f; echo >$tmp/started; sleep 30" &
    pid=$!
    if [ $delay = mid-run ]; then
      await "$tmp/started"
      [ -s "$tmp/started" ] || bad "the run to be killed mid-run never started"
    else
      sleep $delay
    fi
    kill -KILL -- -$pid 2>/dev/null || kill -KILL $pid  # not yet its own group
    wait $pid 2>/dev/null || true
    expect_host_unchanged "a run killed at $delay"
  done
}

# The command's shell is gone long before its background child reads.
outlived() {
  rm -f "$tmp/child"
  $ws sh -c "echo kept >$stage/mark; (sleep 1; stat -f -c %T $stage; cat $stage/mark) >$tmp/child 2>&1 &" ||
    bad "the run with a background child failed"
  await "$tmp/child"
  sleep 0.2
  [ "$(cat "$tmp/child")" = "tmpfs
kept" ] || bad "a background child that outlived its shell saw: $(cat "$tmp/child")"
  expect_host_unchanged "a background child"
}

# Another program makes /storage on the host and removes it again mid-run.
host_meddles() {
  rm -f "$tmp/meddled"
  $ws sh -c "echo kept >$stage/mark; sleep 1; stat -f -c %T $stage; cat $stage/mark" >"$tmp/meddled" 2>&1 &
  local run=$!
  sleep 0.3
  mkdir /storage
  [ -z "$(ls -A /storage)" ] || bad "the host's new /storage holds: $(ls -A /storage)"
  rmdir /storage
  wait $run || bad "the run failed while the host made and removed /storage"
  [ "$(cat "$tmp/meddled")" = "tmpfs
kept" ] || bad "a run whose host made and removed /storage saw: $(cat "$tmp/meddled")"
  expect_host_unchanged "making and removing /storage on the host"
}

# A user's own /storage is neither seen nor touched.
users_storage() {
  [ "$($ws sh -c "ls -A /storage; ls -A $stage")" = tavrel-emmc-staging ] ||
    bad "a run saw the host's own /storage"
  $ws sh -c "echo run >$stage/user.img" || bad "a run could not write its staging directory"
  [ "$(cat /storage/tavrel-emmc-staging/user.img)" = user ] || bad "the user's image was changed"
  expect_host_unchanged "runs beside the user's /storage"
}

cases() {
  expected=$(host_view)
  overlapping
  killed
  outlived
}

if [ "${1:-}" = --stand-in ]; then
  # The stand-in host: this run's own root, made writable, first without a
  # /storage, then with a user's.
  where="stand-in host without /storage"
  mount -o remount,rw /
  umount /storage
  rmdir /storage
  cases
  host_meddles
  where="stand-in host with a user's /storage"
  mkdir -p /storage/tavrel-emmc-staging
  echo user >/storage/tavrel-emmc-staging/user.img
  cases
  users_storage
  exit $fail
fi

# A TERM ends a run at once.
start=$SECONDS
$ws sleep 30 &
pid=$!
sleep 0.5
kill -TERM $pid
wait $pid && bad "a TERMed run exited 0" || true
[ $((SECONDS - start)) -lt 5 ] || bad "a TERMed run went on for $((SECONDS - start)) s"

cases
$ws "$0" --stand-in || fail=1
expect_host_unchanged "the stand-in runs"
[ $fail = 0 ] && echo "with-storage: no run left a trace on the host's root; every run kept its own /storage"
exit $fail

#!/usr/bin/env bash
# scripts/with-storage leaves the host's root as it found it (its entries, the
# directories a view may be built over, its mounts), whatever its runs do or
# suffer; each run sees the host's root as it is, and keeps its own /storage
# for as long as any of its processes lives. A run is refused where it could
# not give a right view. The cases run on this host, then again on a stand-in
# host (a private root of its own, writable) without a /storage and then with
# one holding a user's file, where other programs may make and remove /storage
# and other entries of the root. Nothing here depends on other runs: they may
# overlap it. Needs root.
set -euo pipefail
self=$(readlink -f -- "$0")
repo=$(dirname "$(dirname "$self")")
cd "$repo"
ws=$repo/scripts/with-storage
stage=/storage/tavrel-emmc-staging
fail=0
where=host

bad() {
  echo "with-storage ($where): $*" >&2
  fail=1
}

same() {
  [ "$2" = "$3" ] || bad "$1:
$(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true)"
}

# The host's root as a run must see it: every entry but storage, as the same
# object, a symbolic link by its target.
objects() {
  find / -mindepth 1 -maxdepth 1 ! -name storage \
    \( -type l -printf '%P -> %l\n' -o -printf '%P %y %D:%i\n' \) | sort
}

# The modes that change the root they run on are for a with-storage run's own.
in_a_view() {
  [ "$(findmnt -n -o SOURCE /)" = e2inventory-root ] ||
    { echo "$0: $1 is only for the root of a with-storage run" >&2; exit 1; }
}

# Steps that run inside a run, or beside runs on the stand-in host.
case ${1:-} in
  --mark) # NAME SECONDS: its own mark, seen alone on its own tmpfs, and its view
    ls -A /storage
    ls -A "$stage"
    echo "$2" >"$stage/mark"
    sleep "$3"
    stat -f -c %T "$stage"
    ls "$stage"
    cat "$stage/mark"
    objects
    exit ;;
  --hold) # FILE: tells it has started, and its view, then waits to be killed
    echo x >"$stage/f"
    objects >"$2.part"
    mv "$2.part" "$2"
    exec sleep 30 ;;
  --outlive) # FILE: the command's shell is gone long before its child reads
    echo kept >"$stage/mark"
    (
      sleep 1
      { stat -f -c %T "$stage"; cat "$stage/mark"; objects; } >"$2.part" 2>&1
      mv "$2.part" "$2"
    ) &
    exit ;;
  --typed) # exec|child own|other|name WITH-STORAGE: --inside, typed in a run
    case $3 in
      own) exec {from}</proc/self/ns/mnt ;;
      other) exec {from}<"/proc/$PPID/ns/mnt" ;;
      name) from=$(readlink /proc/self/ns/mnt) ;;
    esac
    [ "$2" = child ] || exec "$4" --inside "$from" / echo ran
    "$4" --inside "$from" / echo ran
    exit ;;
  --hide) # WITH-STORAGE: a run's own root with no directory to build a view over
    in_a_view "$1"
    mount -o remount,rw /
    # The repository may be in one of them.
    cp "$2" "$stage/with-storage"
    for dir in /mnt /srv /opt /media /home /tmp; do
      while [ ! -L "$dir" ] && mountpoint -q "$dir"; do umount -l "$dir"; done
      if [ -d "$dir" ] && [ ! -L "$dir" ]; then rmdir "$dir"; else rm -f "$dir"; fi
    done
    : >/mnt
    : >/srv
    ln -s var/tmp /tmp
    cd /
    exec "$stage/with-storage" echo ran ;;
  --churn) # DIR PID: until DIR/stop appears or PID, the stand-in, is gone
    in_a_view "$1"
    : >/churn-flip
    while [ ! -e "$2/stop" ] && kill -0 "$3" 2>/dev/null; do
      mkdir /churn-dir
      : >/churn-file
      rm /churn-flip
      mkdir /churn-flip
      rmdir /churn-dir
      rm /churn-file
      rmdir /churn-flip
      : >/churn-flip
    done
    exit ;;
esac

# Scratch files never go into a host's own /storage, whatever TMPDIR says.
case $(realpath -m -- "${TMPDIR:-/tmp}") in
  /storage | /storage/*) export TMPDIR=/tmp ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# What the host shows: the listing of /, all of a /storage it has, with times
# and sizes, the directories a view may be built over up to the first one
# that is a directory of its own, and its mounts.
host_view() {
  local dir
  ls -A /
  if [ -e /storage ] || [ -L /storage ]; then
    echo "-- /storage"
    ls -lAR --time-style=full-iso /storage
  fi
  for dir in /mnt /srv /opt /media /home /tmp; do
    echo "-- $dir"
    if [ -e "$dir" ] || [ -L "$dir" ]; then
      ls -ld --time-style=full-iso "$dir"
    fi
    if [ -d "$dir" ] && [ ! -L "$dir" ]; then
      ls -A "$dir"
      break
    fi
  done
  echo "-- mounts"
  cut -d' ' -f3- /proc/self/mountinfo
}

expect_host_unchanged() {
  same "$1 changed the host" "$expected" "$(host_view)"
}

# What a --mark run prints.
marked() {
  printf 'tavrel-emmc-staging\ntmpfs\nmark\n%s\n%s' "$1" "$objects"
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
  local first second run
  "$ws" "$self" --mark first 0.5 >"$tmp/first" 2>&1 &
  first=$!
  sleep 0.2
  "$ws" "$self" --mark second 1 >"$tmp/second" 2>&1 &
  second=$!
  wait "$first" || bad "the first overlapping run failed"
  wait "$second" || bad "the second overlapping run failed"
  for run in first second; do
    same "the $run overlapping run saw" "$(marked "$run")" "$(cat "$tmp/$run")"
  done
  expect_host_unchanged "two overlapping runs"
}

# SIGKILL to the whole run, while it builds its view and once its command runs.
killed() {
  local delay pid
  for delay in 0 0.01 0.03 0.06 0.1 mid-run; do
    rm -f "$tmp/started" "$tmp/started.part"
    setsid "$ws" "$self" --hold "$tmp/started" &
    pid=$!
    if [ "$delay" = mid-run ]; then
      await "$tmp/started"
      same "the run to be killed mid-run saw" "$objects" "$(cat "$tmp/started" 2>&1)"
    else
      sleep "$delay"
    fi
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid"  # not yet its own group
    wait "$pid" 2>/dev/null || true
    expect_host_unchanged "a run killed at $delay"
  done
}

outlived() {
  rm -f "$tmp/child"
  "$ws" "$self" --outlive "$tmp/child" || bad "the run with a background child failed"
  await "$tmp/child"
  same "a background child that outlived its shell saw" \
    "$(printf 'tmpfs\nkept\n%s' "$objects")" "$(cat "$tmp/child" 2>&1)"
  expect_host_unchanged "a background child"
}

# Another program makes /storage on the host and removes it again mid-run.
host_meddles() {
  local run
  "$ws" "$self" --mark kept 1 >"$tmp/meddled" 2>&1 &
  run=$!
  sleep 0.3
  mkdir /storage
  [ -z "$(ls -A /storage)" ] || bad "the host's new /storage holds: $(ls -A /storage)"
  rmdir /storage
  wait "$run" || bad "the run failed while the host made and removed /storage"
  same "a run whose host made and removed /storage saw" "$(marked kept)" "$(cat "$tmp/meddled")"
  expect_host_unchanged "making and removing /storage on the host"
}

# Another program keeps making and removing a directory and a file on the
# root, and turning one name from a file into a directory and back, while
# runs build their views: each run sees the rest of the root as it is.
churning() {
  local runs=() i churner
  baseline
  "$self" --churn "$tmp" "$$" &
  churner=$!
  for ((i = 0; i < 20; i++)); do
    "$ws" "$self" --mark "churn$i" 0 >"$tmp/churn$i" 2>&1 &
    runs+=("$!")
  done
  for i in "${!runs[@]}"; do
    wait "${runs[$i]}" || bad "run $i failed beside a churning root"
    same "run $i beside a churning root saw" "$(marked "churn$i")" "$(grep -v '^churn-' "$tmp/churn$i")"
  done
  : >"$tmp/stop"
  wait "$churner"
  rm -rf /churn-dir /churn-file /churn-flip "$tmp/stop"
  expect_host_unchanged "a churning root"
}

# One line and status 1, and the command not run.
refused() {
  local what=$1 status=0
  shift
  "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  if [ "$status" != 1 ] || [ "$(wc -l <"$tmp/err")" != 1 ] || [ -s "$tmp/out" ]; then
    bad "$what: status $status, stdout '$(cat "$tmp/out")', stderr '$(cat "$tmp/err")'"
  fi
}

# A user's own /storage is neither seen nor touched.
users_storage() {
  "$ws" "$self" --mark user 0 >"$tmp/user" 2>&1 || bad "a run beside the user's /storage failed"
  same "a run beside the user's /storage saw" "$(marked user)" "$(cat "$tmp/user")"
  "$ws" cp "$self" "$stage/user.img" || bad "a run could not write its staging directory"
  [ "$(cat /storage/tavrel-emmc-staging/user.img)" = user ] || bad "the user's image was changed"
  expect_host_unchanged "runs beside the user's /storage"
}

# No run where it cannot give a right view: from a directory that its own
# /storage would replace, the user's or an outer run's; with nowhere to build
# the view over; nor the inside step where it would mount over the host's
# directories.
refusals() {
  refused "a run in the user's staging directory" env -C "$stage" "$ws" echo ran
  refused "a run in the user's /storage" env -C /storage "$ws" echo ran
  refused "a run in an outer run's staging directory" "$ws" env -C "$stage" "$ws" echo ran
  refused "a run with no directory to build its view over" "$ws" "$self" --hide "$ws"
  refused "--inside given the namespace it runs in" "$ws" "$self" --typed exec own "$ws"
  refused "--inside typed in a namespace, given another" "$ws" "$self" --typed child other "$ws"
  refused "--inside given a namespace by its name" "$ws" "$self" --typed exec name "$ws"
  expect_host_unchanged "refused runs"
}

# What the host is now, to be left as it is.
baseline() {
  expected=$(host_view)
  objects=$(objects)
}

cases() {
  overlapping
  killed
  outlived
}

if [ "${1:-}" = --stand-in ]; then
  # The stand-in host: this run's own root, made writable, first without a
  # /storage, then with a user's.
  in_a_view "$1"
  where="stand-in host without /storage"
  same "the stand-in run saw" "$(cat "$2")" "$(objects)"
  mount -o remount,rw /
  umount /storage
  rmdir /storage
  baseline
  cases
  host_meddles
  churning
  where="stand-in host with a user's /storage"
  mkdir -p /storage/tavrel-emmc-staging
  echo user >/storage/tavrel-emmc-staging/user.img
  baseline
  cases
  users_storage
  refusals
  exit $fail
fi

baseline
# A TERM ends a run at once.
start=$SECONDS
"$ws" sleep 30 &
pid=$!
sleep 0.5
kill -TERM "$pid"
if wait "$pid"; then bad "a TERMed run exited 0"; fi
[ $((SECONDS - start)) -lt 5 ] || bad "a TERMed run went on for $((SECONDS - start)) s"
expect_host_unchanged "a TERMed run"

cases
objects >"$tmp/objects"
"$ws" "$self" --stand-in "$tmp/objects" || fail=1
expect_host_unchanged "the stand-in runs"
[ $fail = 0 ] && echo "with-storage: every run saw the host's root and left it as it was; every run kept its own /storage"
exit $fail

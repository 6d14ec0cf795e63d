#!/usr/bin/env bash
# Every script answers a user's mistake plainly and at once: a usage line and
# status 2 for a wrong option or argument, one line and status 1 when not run
# as root, and both before it installs, builds or mounts anything. Here the
# programs that would do that work are stand-ins that note each call. Needs
# root, to run the scripts as another user too.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A copy that any user can read, whatever the permissions of the clone and
# the umask.
mkdir -p "$tmp/repo/bench" "$tmp/repo/fuzz" "$tmp/bin"
cp -r scripts "$tmp/repo/"
cp bench/run "$tmp/repo/bench/"
cp fuzz/run "$tmp/repo/fuzz/"
cp tests/stand-in "$tmp/bin/"
for prog in apt-get dpkg-query cmake ctest cc g++ make unshare mount afl-fuzz mke2fs debugfs losetup; do
  ln -s stand-in "$tmp/bin/$prog"
done
: >"$tmp/called"
chmod 666 "$tmp/called"
chmod -R a+rX "$tmp"

fail=0
# status, user (root or nobody), what the output must hold, then the command
# line: "usage" is a usage line on stderr and nothing on stdout, "help" the
# usage on stdout and nothing on stderr, "root" a line on stderr saying that
# root is needed, "line" one line on stderr and nothing on stdout.
while read -r want user says cmd; do
  run=(env PATH="$tmp/bin:$PATH")
  [ "$user" = root ] || run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
  status=0
  (cd "$tmp/repo" && eval "\"\${run[@]}\" $cmd" >"$tmp/out" 2>"$tmp/err") || status=$?
  out=$(cat "$tmp/out") err=$(cat "$tmp/err")
  case $says in
    usage) [[ $err = *"usage: "* ]] && [ -z "$out" ] ;;
    help) [[ $out = "usage: "* ]] && [ -z "$err" ] ;;
    root) [[ $err = *"needs root"* ]] && [ "$(wc -l <"$tmp/err")" = 1 ] && [ -z "$out" ] ;;
    line) [ "$(wc -l <"$tmp/err")" = 1 ] && [ -z "$out" ] ;;
  esac || { echo "scripts: $cmd ($user): expected $says, got stdout '$out', stderr '$err'" >&2; fail=1; }
  [ "$status" = "$want" ] || { echo "scripts: $cmd ($user): status $status, not $want" >&2; fail=1; }
  if [ -s "$tmp/called" ]; then
    echo "scripts: $cmd ($user) started work first: $(tr '\n' ' ' <"$tmp/called")" >&2
    fail=1
    : >"$tmp/called"
  fi
done <<'CASES'
2 root usage   scripts/setup --bogus
2 root usage   scripts/setup --tool --asan
0 root help    scripts/setup --help
2 root usage   scripts/install
2 root usage   scripts/test --bogus
0 root help    scripts/test --help
2 root usage   scripts/demo extra
0 root help    scripts/demo --help
2 root usage   scripts/demo --inside
2 root usage   scripts/with-storage
2 root usage   scripts/with-storage --bogus
0 root help    scripts/with-storage --help
2 root usage   bench/run --runs
2 root usage   bench/run --runs 0
2 root usage   bench/run --runs many
2 root usage   bench/run --tool
2 root usage   bench/run --tool nameonly
2 root usage   bench/run --bogus
0 root help    bench/run --help
2 root line    bench/run --tree-inside python3 1 x.img u s 1M
2 root line    bench/run --measure-inside /tmp /tmp true
2 root usage   fuzz/run
2 root usage   fuzz/run 0
2 root usage   fuzz/run 10 20
2 root usage   fuzz/run --bogus
0 root help    fuzz/run --help
1 nobody root  scripts/test
1 nobody root  scripts/demo
1 nobody root  scripts/with-storage true
1 nobody root  bench/run
1 nobody root  fuzz/run 10
CASES
[ $fail = 0 ] && echo "scripts: every mistake got a plain answer before any work"
exit $fail

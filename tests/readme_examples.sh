#!/usr/bin/env bash
# Every example line of the README's Output section must be a line the demo
# really prints, so the README cannot drift from the tool. Needs root, as the
# demo does.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The demo runs with a TMPDIR that has a blank and a newline in its name,
# beside a directory of someone else's that shares its first word; it must
# neither fail on it nor remove or leave anything there.
odd="$tmp/v tmp
dir"
mkdir -p "$tmp/v/keep" "$odd"
echo precious >"$tmp/v/keep/file"
around=$(ls -lAR --time-style=full-iso "$tmp/v" "$odd")
if ! TMPDIR=$odd scripts/demo >"$tmp/out" 2>"$tmp/err"; then
  cat "$tmp/err" >&2
  echo "readme examples: scripts/demo failed" >&2
  exit 1
fi
if [ "$(ls -lAR --time-style=full-iso "$tmp/v" "$odd")" != "$around" ]; then
  echo "readme examples: scripts/demo changed what its TMPDIR holds or stands beside:" >&2
  ls -lAR "$tmp/v" "$odd" >&2
  exit 1
fi

# Lines starting with { inside ``` blocks, from "## Output" to the next section.
awk '/^## / { output = ($0 == "## Output") }
     output && /^```/ { block = !block; next }
     output && block && /^\{/' README.md >"$tmp/examples"

count=0
missing=0
while IFS= read -r line; do
  count=$((count + 1))
  if ! grep -qxF -- "$line" "$tmp/out"; then
    echo "readme examples: not in the demo's output: $line" >&2
    missing=$((missing + 1))
  fi
done <"$tmp/examples"

if [ "$count" = 0 ]; then
  echo "readme examples: no example lines found in README.md's Output section" >&2
  exit 1
fi
if [ "$missing" != 0 ]; then
  echo "readme examples: $missing of $count lines missing from the demo's output" >&2
  exit 1
fi
echo "readme examples: $count lines found in the demo's output"

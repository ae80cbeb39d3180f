#!/bin/sh
# Runs every benchmark program of a bench build, writes their standard output (the
# machine lines and one line per figure) to a dated file under bench/results/, and
# regenerates the figures table of bench/README.md from that file.
#   run.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
stamp=$(date -u +%Y-%m-%d-%H%M)
out="$here/results/$stamp.txt"
mkdir -p "$here/results"
{
  echo "run: $(date -u '+%Y-%m-%d %H:%M') UTC"
  for b in "$build"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" || echo "exit status $?"
  done
} | tee "$out"
sh "$here/update_readme.sh" "$out" "$here/README.md"
echo "figures written to bench/results/$stamp.txt and bench/README.md"

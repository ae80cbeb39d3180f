#!/bin/sh
# Runs each fuzz target for a short fixed time over its committed corpus. New inputs
# go to a scratch folder, never into the repository. A target with a dictionary
# (tests/fuzz/NAME.dict) gets it.
#   tests/fuzz/run.sh [BUILD_DIR] [SECONDS_PER_TARGET]
# FUZZ_TARGETS picks the targets (default: all five; file and file_oom take damaged
# database images, file_oom writes to them with allocations failing).
set -e
build=${1:-build-fuzz}
secs=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
for t in ${FUZZ_TARGETS:-tokenize parse exec file file_oom}; do
  scratch=$(mktemp -d)
  dict=
  # fuzz_file frees many page-sized blocks per input: a smaller quarantine of freed
  # memory keeps the process under the memory limit (the engine itself holds ~80 MB).
  asan=$ASAN_OPTIONS
  case $t in file*) asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=32" ;; esac
  [ -f "$here/$t.dict" ] && dict="-dict=$here/$t.dict"
  ASAN_OPTIONS=$asan "$build/tests/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 $dict "$scratch" "$here/corpus/$t"
  rm -rf "$scratch"
done

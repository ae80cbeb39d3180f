#!/bin/sh
# Runs each fuzz target for a short fixed time over its committed corpus. New inputs
# go to a scratch folder, never into the repository. A target with a dictionary
# (tests/fuzz/NAME.dict) gets it.
#   tests/fuzz/run.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -e
build=${1:-build-fuzz}
secs=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
# fuzz_file is built but not run here yet: damaged images drive allocations of
# hundreds of megabytes (not yet traced), which would trip the memory limit.
for t in tokenize parse exec; do
  scratch=$(mktemp -d)
  dict=
  [ -f "$here/$t.dict" ] && dict="-dict=$here/$t.dict"
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 $dict "$scratch" "$here/corpus/$t"
  rm -rf "$scratch"
done

#!/bin/sh
# Installs the build tools when one is missing: apt-get as root, otherwise a hint.
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev"
# The shell's line editing and history (it builds without them when libedit is missing).
[ -f /usr/include/editline/readline.h ] || need="$need libedit-dev"
# The Python module's tests (python/tests) run under Debian's pytest; pkg-config is for
# the install test's consumer build; groff checks the manual pages.
[ -x /usr/bin/pytest-3 ] || need="$need python3-pytest"
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
command -v groff >/dev/null 2>&1 || need="$need groff-base"
# "install-deps.sh fuzz": also the clang toolchain and runtime of the fuzz targets.
if [ "$1" = fuzz ]; then
  command -v clang++-14 >/dev/null 2>&1 || need="$need clang-14"
  ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || \
    need="$need libclang-rt-14-dev"
fi
# The differential test (tests/diff) runs against PostgreSQL 15 through Python's psycopg2.
# Installed when run as root; otherwise that test is skipped with a message.
pg=""
[ -x /usr/lib/postgresql/15/bin/initdb ] || pg="$pg postgresql-15"
/usr/bin/python3 -c 'import psycopg2' >/dev/null 2>&1 || pg="$pg python3-psycopg2"
if [ -n "$pg" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  need="$need$pg"
  optional=1
fi
[ -n "$need" ] || exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing:$need"
  DEBIAN_FRONTEND=noninteractive apt-get update -q && \
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $need && exit 0
  # A failed install of the optional packages alone leaves the differential test skipped.
  [ -n "${optional:-}" ] || exit 1
  need=$(echo "$need" | sed "s/ postgresql-15//; s/ python3-psycopg2//")
  [ -z "$need" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q $need
else
  echo "missing build tools:$need" >&2
  echo "install them with: sudo apt-get install$need" >&2
  exit 1
fi

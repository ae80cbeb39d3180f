#!/bin/sh
# Installs the build into a temporary DESTDIR and builds a small program against the
# installed tree three ways (cc with pkg-config, cc with the paths written out, a
# CMake project with find_package(Ombrex)), then runs them and the installed ombrex.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS]
set -u
build=$1; src=$2; extra=${3:-}
here=$src/tests/install
work=$(mktemp -d /tmp/ombrex-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
dest=$work/dest; prefix=/opt/ombrex
fail() { echo "FAIL: $*"; exit 1; }

# Through the Makefile's wrapper, as a user runs it (the build is already up to date).
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" install BUILD="$build" \
  PREFIX="$prefix" DESTDIR="$dest" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "make install"; }
root=$dest$prefix
libdir=$(cd "$root" && ls -d lib*/libOMBREX28.so.2.8.15 | sed 's:/[^/]*$::')
[ -n "$libdir" ] || fail "no libOMBREX28.so.2.8.15 installed"
echo "installed tree:"; (cd "$root" && find . ! -type d | sort | sed 's/^/  /')

# The library chain and its soname.
[ "$(readlink "$root/$libdir/libOMBREX28.so")" = libOMBREX28.so.0 ] || fail "libOMBREX28.so is not a link to .so.0"
[ "$(readlink "$root/$libdir/libOMBREX28.so.0")" = libOMBREX28.so.2.8.15 ] || fail "libOMBREX28.so.0 is not a link to .so.2.8.15"
readelf -d "$root/$libdir/libOMBREX28.so.2.8.15" | grep -q 'soname: \[libOMBREX28.so.0\]' || fail "soname"
for f in include/ombrex.h "$libdir/pkgconfig/ombrex.pc" "$libdir/cmake/Ombrex/OmbrexConfig.cmake" \
         "$libdir/cmake/Ombrex/OmbrexConfigVersion.cmake" share/man/man1/ombrex.1 \
         share/man/man3/ombrex.3 bin/ombrex; do
  [ -s "$root/$f" ] || fail "missing $f"
done
# The installed program: no path into the build folder, and it runs from the tree.
if readelf -d "$root/bin/ombrex" | grep -E 'R(UN)?PATH' | grep -qF "$(cd "$build" && pwd)"; then
  fail "bin/ombrex keeps a build-folder RPATH"
fi
out=$(echo "SELECT ombrex_version(), 6*7;" | "$root/bin/ombrex") || fail "bin/ombrex did not run"
[ "$out" = "2.8.15|42" ] || fail "bin/ombrex printed: $out"

want="a=1 b=bound 'text' n=12
library 2.8.15, rc 0, changed 1, commits 2, progress yes, it''s"

# 1. cc with pkg-config (ombrex.pc finds its prefix from its own place).
flags=$(PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config --cflags --libs ombrex) ||
  fail "pkg-config ombrex"
echo "pkg-config --cflags --libs ombrex: $flags"
[ "$(PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config --modversion ombrex)" = 2.8.15 ] || fail "pc version"
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror $extra "$here/consumer/app.c" $flags -o "$work/app_pc" || fail "cc with pkg-config flags"
out=$(LD_LIBRARY_PATH=$root/$libdir "$work/app_pc") || fail "app (pkg-config) failed: $out"
[ "$out" = "$want" ] || fail "app (pkg-config) printed: $out"
echo "pkg-config build: ok"

# 2. Plain cc with the paths written out, the library found at run time by its RPATH.
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror $extra -I"$root/include" "$here/consumer/app.c" -L"$root/$libdir" -lOMBREX28 \
   -Wl,-rpath,"$root/$libdir" -o "$work/app_cc" || fail "plain cc"
out=$("$work/app_cc") || fail "app (plain cc) failed: $out"
[ "$out" = "$want" ] || fail "app (plain cc) printed: $out"
echo "plain cc build: ok"

# 3. A CMake project with find_package(Ombrex 2.8).
cmake -S "$here/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_C_FLAGS="$extra" \
      >"$work/cm.log" 2>&1 || { cat "$work/cm.log"; fail "configure of the find_package project"; }
cmake --build "$work/cm" >>"$work/cm.log" 2>&1 || { cat "$work/cm.log"; fail "build of the find_package project"; }
out=$("$work/cm/app") || fail "app (CMake) failed: $out"
[ "$out" = "$want" ] || fail "app (CMake) printed: $out"
echo "find_package build: ok"
# The version file refuses another major version.
mkdir -p "$work/v3"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(V LANGUAGES C)\nfind_package(Ombrex 3 REQUIRED)\n' \
  >"$work/v3/CMakeLists.txt"
if cmake -S "$work/v3" -B "$work/v3/b" -DCMAKE_PREFIX_PATH="$root" >"$work/v3.log" 2>&1; then
  fail "find_package(Ombrex 3) accepted version 2.8.15"
fi
grep -q 'version: 2.8.15' "$work/v3.log" || { cat "$work/v3.log"; fail "no version message"; }

# An install into a prefix that cannot be made fails with the tool's message.
touch "$work/file"
if DESTDIR= cmake --install "$build" --prefix "$work/file/sub" >"$work/bad.log" 2>&1; then
  fail "install under a regular file succeeded"
fi
grep -q 'cannot' "$work/bad.log" || { cat "$work/bad.log"; fail "no message for the unwritable prefix"; }
echo "install under a regular file refused:"; grep -A2 'CMake Error' "$work/bad.log" | sed "s:$work:\$TMP:g; s/^/  /"
echo "install checks passed"

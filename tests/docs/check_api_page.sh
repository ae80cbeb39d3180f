#!/bin/sh
# Every function and data word the library exports is described in ombrex.3, the page
# formats without warnings, and its EXAMPLE program compiles and runs.
# Usage: check_api_page.sh LIBRARY ombrex.3 INCLUDE_DIR [EXTRA_CFLAGS]
lib=$1; page=$2; include=$3; extra=${4:-}
status=0
for name in $(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_' | sort -u); do
  grep -Eq "^\.(B|BI|TP|TQ).*\b$name\b" "$page" || { echo "not described in $page: $name"; status=1; }
done
warnings=$(groff -t -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff warnings:"; echo "$warnings"; status=1; }
work=$(mktemp -d /tmp/ombrex-page.XXXXXX)
trap 'rm -rf "$work"' EXIT
awk '/^\.SH EXAMPLE/ { on = 1 } on && /^\.fi/ { exit } on && started { print } on && /^\.nf/ { started = 1 }' \
  "$page" | sed -e 's/\\e/\\/g' -e 's/\\-/-/g' > "$work/example.c"
libdir=$(cd "$(dirname "$lib")" && pwd)
# shellcheck disable=SC2086
if ! cc -std=c99 -Wall -Werror $extra -I"$include" "$work/example.c" -L"$libdir" -lOMBREX28 \
     -Wl,-rpath,"$libdir" -o "$work/example" 2>"$work/cc.log"; then
  echo "the EXAMPLE of $page does not compile:"; cat "$work/cc.log"; status=1
else
  # It lists the tables of app.db, a new and empty database here.
  out=$(cd "$work" && ./example 2>&1) || { echo "the EXAMPLE of $page failed: $out"; status=1; }
  [ -z "$out" ] || { echo "the EXAMPLE of $page printed: $out"; status=1; }
fi
exit $status

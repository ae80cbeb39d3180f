#!/bin/sh
# Every function and data word the library exports is described in ombrex.3, and the
# page formats without warnings.
# Usage: check_api_page.sh LIBRARY ombrex.3
lib=$1; page=$2
status=0
for name in $(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_' | sort -u); do
  grep -Eq "^\.(B|BI|TP|TQ).*\b$name\b" "$page" || { echo "not described in $page: $name"; status=1; }
done
warnings=$(groff -t -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff warnings:"; echo "$warnings"; status=1; }
exit $status

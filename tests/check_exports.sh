#!/bin/sh
# Fails when the library's dynamic symbols differ from the export table, or the table
# is not its 48 names: the 43 of the library's interface and the five calls added to it
# (ombrex_bind, ombrex_progress_handler, ombrex_commit_hook,
# ombrex_last_statement_changes, ombrex_snprintf).
lib=$1; map=$2
want=$(sed -n '/global:/,/local:/p' "$map" | tr ' ;' '\n\n' | grep -E '^ombrex' | sort)
count=$(printf '%s\n' "$want" | grep -c .)
[ "$count" = 48 ] || { echo "the export table has $count names, not 48"; exit 1; }
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_' | sort)
extra=$(comm -13 /dev/fd/3 /dev/fd/4 3<<A 4<<B
$want
A
$have
B
)
missing=$(comm -23 /dev/fd/3 /dev/fd/4 3<<A 4<<B
$want
A
$have
B
)
[ -z "$extra" ] || { echo "exported but not in the table:"; echo "$extra"; }
[ -z "$missing" ] || { echo "in the table but not exported:"; echo "$missing"; }
[ -z "$extra" ] && [ -z "$missing" ]

#!/bin/sh
# Fails when an engine module includes the header of a higher layer. Calls go
# downward only: library -> front end -> compiler -> program builder / virtual
# machine -> tree interface -> backends -> pager -> OS. Record headers shared by
# every layer (connection, parse tree, tokens, utilities) may be included anywhere.
dir=$1
level() {
  case "$1" in
    util|hash|printf|testhooks|ombrex|main|tokens) echo 0 ;;
    os|random) echo 1 ;;
    pager) echo 2 ;;
    btree|btree_rb) echo 3 ;;
    vdbe|vdbeaux|opcodes|func|date|vdbe_int) echo 4 ;;
    build|expr|select|where|insert|update|delete|trigger|auth|pragma|attach|copy|vacuum) echo 5 ;;
    tokenize|parse|parse_tables) echo 6 ;;
    table) echo 7 ;;
    *) echo 9 ;;
  esac
}
fail=0
for f in "$dir"/*/*.cpp "$dir"/*/*.h; do
  [ -f "$f" ] || continue
  mod=$(basename "$f"); mod=${mod%.*}
  from=$(level "$mod")
  [ "$mod" = main ] && from=8
  for inc in $(sed -n 's/^#include "\([a-z]*\/\)\{0,1\}\([a-z_]*\)\.h"$/\2/p' "$f"); do
    # The formatter's %T and %S print the parse tree's Token and SrcList records.
    [ "$mod" = printf ] && [ "$inc" = expr ] && continue
    to=$(level "$inc")
    [ "$to" = 0 ] && continue
    if [ "$to" -gt "$from" ]; then
      echo "upward include: $(basename "$f") (layer $from) includes $inc.h (layer $to)"
      fail=1
    fi
  done
done
exit $fail

#!/bin/sh
# Fails when an engine module includes the header of a higher layer. Calls go
# downward only: library -> statement driver -> compiler -> tokenizer -> program
# builder / virtual machine -> tree interface -> backends -> pager -> OS. Record
# headers shared by every layer (connection, parse tree, tokens, utilities) may be
# included anywhere.
dir=$1
level() {
  case "$1" in
    util|hash|printf|testhooks|ombrex|connection|parsetree|tokens) echo 0 ;;
    os|random) echo 1 ;;
    pager) echo 2 ;;
    btree|btree_rb) echo 3 ;;
    vdbe|vdbeaux|opcodes|func|date|vdbe_int) echo 4 ;;
    tokenize) echo 5 ;;
    build|expr|select|where|insert|update|delete|trigger|auth|pragma|attach|copy) echo 6 ;;
    parse|parse_tables) echo 7 ;;
    main|table|vacuum) echo 8 ;;
    *) echo 9 ;;
  esac
}
fail=0
for f in "$dir"/*/*.cpp "$dir"/*/*.h; do
  [ -f "$f" ] || continue
  mod=$(basename "$f"); mod=${mod%.*}
  from=$(level "$mod")
  for inc in $(sed -n 's/^#include "\([a-z]*\/\)\{0,1\}\([a-z_]*\)\.h"$/\2/p' "$f"); do
    to=$(level "$inc")
    [ "$to" = 0 ] && continue
    if [ "$to" -gt "$from" ]; then
      echo "upward include: $(basename "$f") (layer $from) includes $inc.h (layer $to)"
      fail=1
    fi
  done
done
exit $fail

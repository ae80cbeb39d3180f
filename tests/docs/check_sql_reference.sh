#!/bin/sh
# docs/sql.md names every built-in SQL function (the registration tables of
# engine/vm/func.cpp and date.cpp), every pragma (engine/sql/pragma.cpp), and the
# engine's depth limits with their numbers.
# Usage: check_sql_reference.sh SOURCE_DIR
src=$1; doc=$src/docs/sql.md
status=0
found() { f=$(find "$src/engine" -name "$1" | head -n 1); [ -n "$f" ] || { echo "no $1 under engine/"; exit 1; }; echo "$f"; }
func=$(found func.cpp) || exit 1; date=$(found date.cpp) || exit 1; pragma=$(found pragma.cpp) || exit 1
functions=$(sed -n 's/^ *{"\([a-z_]*\)", *[-0-9A-Za-z_]*,.*/\1/p' "$func" "$date" | sort -u)
pragmas=$( (sed -n 's/.*StrICmp(zLeft, "\([a-z_]*\)").*/\1/p' "$pragma";
            sed -n 's/^ *{"\([a-z_]*\)", FLAG_.*/\1/p' "$pragma") | sort -u)
[ -n "$functions" ] && [ -n "$pragmas" ] || { echo "no functions or pragmas found in the sources"; exit 1; }
for f in $functions; do
  grep -q "\`$f(" "$doc" || { echo "function not described in docs/sql.md: $f"; status=1; }
done
for p in $pragmas; do
  grep -q "^| \`$p" "$doc" || { echo "pragma not in the table of docs/sql.md: $p"; status=1; }
done
# The limits table shows each depth limit with the engine's own number and message.
limit() {  # constant (defined somewhere in engine/), message with N for the number
  n=$(grep -rhE "\b$1 = [0-9]+" "$src/engine" | sed -n "s/.*\b$1 = \([0-9]*\).*/\1/p" | head -n 1)
  want=$(printf '%s' "$2" | sed "s/N/$n/")
  if [ -z "$n" ]; then
    echo "limit $1 not found under engine/"; status=1
  elif ! grep -qF "$want" "$doc"; then
    echo "the Limits table of docs/sql.md lacks \"$want\" ($1 in the engine): update it"; status=1
  fi
}
limit EXPR_MAX_DEPTH "expression tree is too large (maximum depth N)"
limit SELECT_MAX_DEPTH "subqueries and views are nested too deeply (maximum depth N)"
limit TRIGGER_MAX_DEPTH "triggers are nested too deeply (maximum depth N)"
limit MAX_ATTACHED "too many attached databases - max N"
echo "$(echo $functions | wc -w) functions, $(echo $pragmas | wc -w) pragmas, 4 limits checked"
exit $status

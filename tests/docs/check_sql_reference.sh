#!/bin/sh
# docs/sql.md names every built-in SQL function (the registration tables of
# engine/vm/func.cpp and date.cpp) and every pragma (engine/sql/pragma.cpp).
# Usage: check_sql_reference.sh SOURCE_DIR
src=$1; doc=$src/docs/sql.md
status=0
functions=$(sed -n 's/^ *{"\([a-z_]*\)", *[-0-9A-Za-z_]*,.*/\1/p' \
              "$src/engine/vm/func.cpp" "$src/engine/vm/date.cpp" | sort -u)
pragmas=$( (sed -n 's/.*StrICmp(zLeft, "\([a-z_]*\)").*/\1/p' "$src/engine/sql/pragma.cpp";
            sed -n 's/^ *{"\([a-z_]*\)", FLAG_.*/\1/p' "$src/engine/sql/pragma.cpp") | sort -u)
for f in $functions; do
  grep -q "\`$f(" "$doc" || { echo "function not described in docs/sql.md: $f"; status=1; }
done
for p in $pragmas; do
  grep -q "^| \`$p" "$doc" || { echo "pragma not in the table of docs/sql.md: $p"; status=1; }
done
echo "$(echo $functions | wc -w) functions, $(echo $pragmas | wc -w) pragmas checked"
exit $status

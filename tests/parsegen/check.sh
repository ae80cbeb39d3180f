#!/bin/sh
# The parser generator refuses a grammar whose conflicts need more than precedence
# unless the grammar declares them (%expect), names each one it settles by rule
# order, and refuses rules out of numbering order.
#   check.sh PARSEGEN TOKENS_H
set -u
gen=$1
tokens=$2
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

if "$gen" "$here/ambiguous.grammar" "$tokens" "$out/t.cpp" "$out/t.h" >"$out/log" 2>&1; then
  fail "an undeclared conflict was accepted"
fi
grep -q "conflict resolved without precedence: state .*lookahead PLUS" "$out/log" ||
  fail "the conflict is not listed: $(cat "$out/log")"

sed 's/%expect 0/%expect 1/' "$here/ambiguous.grammar" >"$out/declared.grammar"
"$gen" "$out/declared.grammar" "$tokens" "$out/t.cpp" "$out/t.h" >"$out/log" 2>&1 ||
  fail "a declared conflict was refused: $(cat "$out/log")"
grep -q "PARSER_STATE_COUNT" "$out/t.h" || fail "no tables written"

printf '0: a ::= b.\n2: b ::= IDENTIFIER.\n' >"$out/order.grammar"
if "$gen" "$out/order.grammar" "$tokens" "$out/t.cpp" "$out/t.h" >"$out/log" 2>&1; then
  fail "a rule out of order was accepted"
fi
echo ok

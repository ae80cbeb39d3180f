#!/bin/sh
# Checks the engine's layers against the layer table of engine/README.md (one row per
# level: level, folder, modules):
#   - every module of a layer folder (its .cpp and .h files) is listed, in its folder;
#   - includes name their folder ("storage/pager.h"), and no module includes the header
#     of a higher level;
#   - with the engine archive given, no object calls up: each undefined symbol of each
#     object file (nm -u) is mapped to the object that defines it, whose level may not
#     be higher than the caller's.
#   check_layers.sh ENGINE_DIR [ENGINE_ARCHIVE]
set -u
dir=$1
archive=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "module folder level", one line per module.
sed -n 's/^| *\([0-9][0-9]*\) *| *`\([a-z]*\)\/` *| *\(.*[^ ]\) *|$/\1 \2 \3/p' "$dir/README.md" |
  while read -r level folder modules; do
    for m in $modules; do
      echo "$(echo "$m" | tr -d '`') $folder $level"
    done
  done >"$work/table"
if [ ! -s "$work/table" ]; then
  echo "no layer table found in $dir/README.md"
  exit 1
fi

fail=0
for f in "$dir"/*/*.cpp "$dir"/*/*.h; do
  [ -f "$f" ] || continue
  folder=$(basename "$(dirname "$f")")
  mod=$(basename "$f"); mod=${mod%.*}
  row=$(awk -v m="$mod" '$1 == m { print $2, $3 }' "$work/table")
  if [ -z "$row" ]; then
    echo "module missing from the layer table: $folder/$(basename "$f")"
    fail=1
    continue
  fi
  if [ "${row% *}" != "$folder" ]; then
    echo "module in the wrong folder: $folder/$(basename "$f") (the table says ${row% *}/)"
    fail=1
  fi
  from=${row#* }
  for inc in $(sed -n 's/^[ \t]*#[ \t]*include[ \t]*"\([^"]*\)".*/\1/p' "$f"); do
    [ "$inc" = ombrex.h ] && continue
    case "$inc" in
      [a-z]*/[a-z_]*.h) ;;
      *)
        echo "include without its folder: $folder/$(basename "$f") includes \"$inc\""
        fail=1
        continue
        ;;
    esac
    name=$(basename "$inc" .h)
    target=$(awk -v m="$name" '$1 == m { print $2, $3 }' "$work/table")
    if [ -z "$target" ] || [ "${target% *}" != "${inc%%/*}" ]; then
      echo "include of a module not in the layer table: $folder/$(basename "$f") includes \"$inc\""
      fail=1
      continue
    fi
    to=${target#* }
    if [ "$to" -gt "$from" ]; then
      echo "upward include: $folder/$(basename "$f") (level $from) includes $inc (level $to)"
      fail=1
    fi
  done
done

if [ -n "$archive" ]; then
  nm -A --defined-only -g "$archive" >"$work/defined" 2>/dev/null || {
    echo "cannot read $archive"
    exit 1
  }
  # Objects that hold only the compiler's intermediate form (link-time optimisation
  # without fat objects) show no symbols: the check would pass without looking.
  if [ ! -s "$work/defined" ]; then
    echo "no symbols in $archive (objects without machine code?)"
    exit 1
  fi
  nm -A -u "$archive" >"$work/undefined" 2>/dev/null
  # Lines read "archive:member.cpp.o:<address> <type> <symbol>" or, undefined,
  # "archive:member.cpp.o:<spaces>U <symbol>".
  awk -v tablefile="$work/table" -v deffile="$work/defined" '
    function member(line,   parts, n) {
      n = split(line, parts, ":")
      sub(/\.(cpp|c)\.o$/, "", parts[n - 1])
      return parts[n - 1]
    }
    BEGIN {
      while ((getline line < tablefile) > 0) { split(line, t, " "); level[t[1]] = t[3] }
      while ((getline line < deffile) > 0) {
        n = split(line, w, " ")
        if (n < 3 || w[n - 1] !~ /^[TDBR]$/) continue
        definer[w[n]] = member(line)
      }
    }
    {
      n = split($0, w, " ")
      if (w[n - 1] != "U") next
      sym = w[n]
      user = member($0)
      if (!(user in level)) {
        if (!(user in reported)) print "object missing from the layer table: " user
        reported[user] = 1
        bad = 1
        next
      }
      if (!(sym in definer)) next
      def = definer[sym]
      if (!(def in level)) next
      if (level[def] + 0 > level[user] + 0) {
        print "upward call: " user " (level " level[user] ") calls " sym " of " def " (level " level[def] ")"
        bad = 1
      }
    }
    END { exit bad }
  ' "$work/undefined" >"$work/calls" || fail=1
  if [ -s "$work/calls" ]; then
    if command -v c++filt >/dev/null 2>&1; then c++filt <"$work/calls"; else cat "$work/calls"; fi
  fi
fi
exit $fail

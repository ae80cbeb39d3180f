#!/bin/sh
# The shell's manual page lists exactly the dot-commands of the shell's command table
# (as its .help prints them) and exactly the options of its --help list, and formats
# without warnings.
# Usage: check_manpage.sh SHELL ombrex.1
shell=$1; page=$2
status=0
tags() {  # the tag lines (the line after each .TP) of one .SH section of the page
  awk -v want="$1" '/^\.SH/ { on = ($0 ~ want); next } on && tp { print } { tp = /^\.TP/ }' "$page"
}
compare() {  # what, from the program, from the page
  missing=$(printf '%s\n' "$2" | grep -vxF -e "$3")
  extra=$(printf '%s\n' "$3" | grep -vxF -e "$2")
  [ -z "$missing" ] || { echo "$1 missing from $page:"; echo "$missing"; status=1; }
  [ -z "$extra" ] || { echo "$1 in $page that the shell does not have:"; echo "$extra"; status=1; }
  echo "$1: $(printf '%s\n' "$2" | wc -l) checked"
}
have=$(echo .help | "$shell" 2>&1 >/dev/null | sed -n 's/^\.\([a-z]*\).*/\1/p' | sort -u)
documented=$(tags DOT-COMMANDS | sed -n 's/^\.BI* \.\([a-z]*\).*/\1/p' | sort -u)
compare "dot-commands" "$have" "$documented"
# Options as "-name" or "--name" ("-[no]header" counts as -header), from --help, which
# lists the classic summary and the options added to it.
have=$("$shell" --help 2>&1 | sed -n 's/^ *\(--\{0,1\}\)\(\[no\]\)\{0,1\}\([a-z]*\).*/\1\3/p' | sort -u)
documented=$(tags OPTIONS | sed 's/\\-/-/g' |
             sed -n 's/^\.BI* \(--\{0,1\}\)\(\[no\]\)\{0,1\}\([a-z]*\).*/\1\3/p' | sort -u)
compare "options" "$have" "$documented"
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff warnings:"; echo "$warnings"; status=1; }
exit $status

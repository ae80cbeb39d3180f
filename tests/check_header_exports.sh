#!/bin/sh
# Fails unless the public header and the shared library name the same functions and
# data words: every one the header declares is exported, every exported one declared.
lib=$1; header=$2
# Comments removed, declarations joined onto one line each.
text=$(sed -e 's:/\*.*\*/::g' -e '/\/\*/,/\*\//d' "$header" | tr '\n' ' ' | tr ';' '\n')
declared=$( (printf '%s\n' "$text" | grep -v typedef | grep -oE '\bombrex[A-Za-z0-9_]*[ ]*\(' |
             tr -d ' (';
             printf '%s\n' "$text" | grep -oE 'extern const char ombrex[A-Za-z0-9_]*\[' |
             sed -e 's/.* //' -e 's/\[//') | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_' | sort -u)
undeclared=$(printf '%s\n' "$exported" | grep -vxF "$declared")
unexported=$(printf '%s\n' "$declared" | grep -vxF "$exported")
[ -z "$undeclared" ] || { echo "exported but not declared in the header:"; echo "$undeclared"; }
[ -z "$unexported" ] || { echo "declared in the header but not exported:"; echo "$unexported"; }
n=$(printf '%s\n' "$declared" | wc -l)
echo "$n names declared"
[ -z "$undeclared" ] && [ -z "$unexported" ]

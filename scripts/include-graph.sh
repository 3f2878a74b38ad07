#!/usr/bin/env bash
# Counts the includes between the modules of one source folder and says which way each
# edge points. Modules are given lowest first; an include of a module given later is an
# edge upward. Test folders are left out: a test may use any module.
#   scripts/include-graph.sh [--check] <folder> <module>...
# With --check, exits 1 when any edge points upward.
set -euo pipefail

check=0
if [[ ${1:-} == --check ]]; then check=1; shift; fi
if (( $# < 2 )); then
    echo "usage: $0 [--check] <folder> <module>... (lowest first)" >&2
    exit 2
fi
root=$1; shift
modules=("$@")

declare -A rank
for i in "${!modules[@]}"; do rank[${modules[$i]}]=$i; done

up=0
for from in "${modules[@]}"; do
    [[ -d $root/$from ]] || continue
    while read -r count to; do
        [[ -n ${rank[$to]+set} && $to != "$from" ]] || continue
        if (( rank[$to] > rank[$from] )); then way=UP; up=$((up + count)); else way=down; fi
        printf '%-10s -> %-10s %4d  %s\n' "$from" "$to" "$count" "$way"
    done < <(find "$root/$from" -path '*/tests' -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0 |
             xargs -0 grep -ho '^#include "[A-Za-z_]*/' |
             sed 's|^#include "||; s|/$||' | sort | uniq -c)
done
echo "upward includes: $up"
(( check == 0 || up == 0 ))

#!/usr/bin/env bash
# check_deliverable.sh <module> "<exports>": the module exports exactly these names, has no unique or text
# relocations, needs no other deliverable and finds its libraries only relative to itself.
set -euo pipefail
lib=$1
fail() { echo "FAIL $lib: $*"; exit 1; }

want=$(tr ' ;' '\n\n' <<<"$2" | grep -v '^$' | sort -u)
got=$(nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort -u)
[ "$got" == "$want" ] || fail "exports differ: wanted [$(echo $want)] got [$(echo $got)]"

bindings=$(readelf --dyn-syms -W "$lib" | awk '{ print $5 }')
if grep -qx UNIQUE <<<"$bindings"; then
    fail "STB_GNU_UNIQUE symbols would pin the module in memory"
fi

dyn=$(readelf -d -W "$lib")
grep -q 'TEXTREL' <<<"$dyn" && fail "text relocations"
grep -q '(RPATH)' <<<"$dyn" && fail "RPATH entry (only RUNPATH is used)"

stems="mabrin telvor dns proxy ssl lorvit pindle quarn gavrel console wrackle"
while read -r needed; do
    for s in $stems; do
        case "$needed" in "lib$s.so"* | "$s.so") fail "needs deliverable $needed" ;; esac
    done
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn")

runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")
IFS=: read -ra entries <<<"$runpath"
for e in "${entries[@]}"; do
    case "$e" in '$ORIGIN' | '$ORIGIN/'*) ;; *) fail "RUNPATH entry '$e' is not relative to the module" ;; esac
done
echo "ok $lib"

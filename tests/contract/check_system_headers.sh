#!/usr/bin/env bash
# check_system_headers.sh <source root>: outside platform/, the sources of core/, network/, sdk/, host/ and
# examples/ (their tests aside) include no system header, except the pairs listed in system_headers.allow.
# A system header is an angle-bracket include with ".h" or a folder in its name that is not a third-party
# library's (log4cplus, GoogleTest); the C++ library's own headers (<vector>, <cstdio>, ...) are not.
set -euo pipefail
root=$1
allow="$(dirname "$0")/system_headers.allow"

listed=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$allow" | awk '{ print $1 " " $2 }' | sort -u)

# One grep over every file: a loop of sed calls per file is slow on a loaded machine.
found=$(cd "$root" && find core network sdk host examples $(ls -d wrackle 2>/dev/null) -path '*/tests' -prune -o -type f \
    \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \) -print0 | sort -z |
    xargs -0 -r grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' |
    sed -n 's/^\([^:]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1 \2/p' |
    awk '{ h = $2 } h ~ /^(log4cplus|gtest|gmock)\// { next } h ~ /\// || h ~ /\.h$/ { print }' | sort -u)

status=0
extra=$(comm -23 <(echo "$found") <(echo "$listed") | sed '/^$/d')
if [ -n "$extra" ]; then
    echo "System headers outside platform/ (move the call behind the layer, or list it with its reason in"
    echo "tests/contract/system_headers.allow):"
    echo "$extra" | sed 's/^/  /'
    status=1
fi
stale=$(comm -13 <(echo "$found") <(echo "$listed") | sed '/^$/d')
if [ -n "$stale" ]; then
    echo "Listed in system_headers.allow but no longer included (remove the line):"
    echo "$stale" | sed 's/^/  /'
    status=1
fi
[ $status -eq 0 ] && echo "system headers: $(echo "$listed" | sed '/^$/d' | wc -l) listed exceptions, no other"
exit $status

#!/usr/bin/env bash
# Fails when any tracked C/C++ source differs from what clang-format makes of it.
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp')
else
    mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' \
        -o -name '*.h' -o -name '*.hpp' \) -print)
fi
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
[ ${#existing[@]} -gt 0 ] || { echo "no sources"; exit 1; }
clang-format-14 --dry-run --Werror "${existing[@]}"
echo "format: ${#existing[@]} files clean"

#!/usr/bin/env bash
# check_install.sh <build dir> <consumer source> <c++ compiler> <examples source> [sanitizer flags]
set -euo pipefail
build=$1 src=$2 cxx=$3 examples=$4
read -ra san <<<"${5:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libtavrin-pal.so.1' -print -quit)")
export LD_LIBRARY_PATH=$libdir

# Through the CMake package.
cmake -S "$src/consumer" -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${san[*]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

# Through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
"$cxx" "${san[@]}" -o "$work/consumer-pc" "$src/consumer/main.cpp" $(pkg-config --cflags --libs tavrin-sdk)
"$work/consumer-pc"

# The examples, copied out of the tree as a user would, built against the package (tavrin::core) and run.
cp -r "$examples" "$work/examples-src"
cmake -S "$work/examples-src" -B "$work/examples" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${san[*]}" >/dev/null
cmake --build "$work/examples" >/dev/null
bash "$work/examples-src/run_examples.sh" "$work/examples/tcp_echo" "$work/examples/resolve_connect"

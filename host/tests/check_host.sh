#!/usr/bin/env bash
# check_host.sh <tavrin-host> <fixture sysroot>: the host lists the ten start-up names with result 0, verifies
# a fixture plug-in from another system root, and runs the frame-thread demo on each engine.
set -euo pipefail
host=$1
sysroot=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

export XDG_DATA_HOME=$work/xdg
cd "$(dirname "$host")"
out=$("$host" --list --transmit host) || fail "--list exited with $?"
for name in loggerfactory objectsleaker threadfactory sysargv sysroot appdata sysroot_ansi appdata_ansi \
    uniquemempool multilanguage; do
    grep -q "^$name	0	" <<<"$out" || fail "$name not listed with result 0: $(grep "^$name	" <<<"$out")"
done
grep -q "^Destory: 0$" <<<"$out" || fail "no Destory: 0"

out=$("$host" --sysroot "$sysroot" --appdata "$work/appdata" fx) || fail "verify exited with $?"
grep -q "^verify fx: 0$" <<<"$out" || fail "fx was not verified: $out"
if "$host" --sysroot "$sysroot" --appdata "$work/appdata" com.app.absent >/dev/null; then
    fail "a missing plug-in did not make the host exit 2"
fi
out=$("$host" --demo --transmit host) || fail "--demo exited with $?: $(grep '^demo' <<<"$out")"
for engine in port apc; do
    grep -q "^demo $engine: timers 6/6, messages 1000/1000 in order, ok$" <<<"$out" || fail "demo $engine"
done
grep -q "^Destory: 0$" <<<"$out" || fail "the demo did not end with Destory: 0"
out=$("$host" --demo --engine setting --set mabrin_apc_val=1) || fail "--engine setting exited with $?"
grep -q "^demo setting: timers 6/6, messages 1000/1000 in order, ok$" <<<"$out" || fail "demo setting"
echo "ok"

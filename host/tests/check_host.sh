#!/usr/bin/env bash
# check_host.sh <tavrin-host> <fixture sysroot>: the host lists the ten start-up names and the crash handler
# with result 0, runs the demo of ./run.sh demo to its "threads left: 0", crashes once on request (a report, a
# dump, exit status 1), verifies a fixture plug-in from another system root, runs the frame-thread demo on each
# engine, runs a small TCP echo demo on both engines, one at the largest message size, and runs it against its
# descriptor limit, and serves as a SOCKS proxy until SIGTERM.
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
    uniquemempool multilanguage wrackle; do
    grep -q "^$name	0	" <<<"$out" || fail "$name not listed with result 0: $(grep "^$name	" <<<"$out")"
done
grep -q "^Destory: 0$" <<<"$out" || fail "no Destory: 0"

# The demo as ./run.sh demo runs it, the crash handler loaded as listed above: it still ends with no thread left.
out=$("$host" --demo --echo --transmit warnings) || fail "the demo exited with $?: $(tail -n 5 <<<"$out")"
[ "$(tail -n 1 <<<"$out")" = "threads left: 0" ] || fail "the demo did not end with threads left: 0: $(tail -n 5 <<<"$out")"

# A crash after start-up: one report from the crash handler, a dump in the data folder and exit status 1.
status=0
out=$("$host" --appdata "$work/crash" --crash segv) || status=$?
[ "$status" -eq 1 ] || fail "--crash segv exited with $status, not 1: $out"
grep -q "^crash report: kind 11, tid [0-9]*$" <<<"$out" || fail "no crash report line: $out"
[ -s "$work/crash/tavrin-host.dmp" ] || fail "no dump at $work/crash/tavrin-host.dmp"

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

# More connections than the connection-rate manager's limit, so that its queue is used.
out=$("$host" --echo --connections 24 --messages 96 --size 1024 --transmit warnings) ||
    fail "--echo exited with $?: $(grep -v '^20' <<<"$out")"
for engine in port apc; do
    grep -q "^echo $engine: localhost resolved to " <<<"$out" || fail "echo $engine: no look-up line"
    peak=$(sed -n "s/^echo $engine: 24 connections through the connection-rate manager, peak GetCount \([0-9]*\) (limit 15)$/\1/p" <<<"$out")
    [ -n "$peak" ] && [ "$peak" -ge 1 ] && [ "$peak" -le 15 ] || fail "echo $engine: peak GetCount '$peak'"
    grep -Eq "^echo $engine: 24 connections, 96 messages of 1024 bytes, 98304 bytes each way in [0-9.]+ s, [0-9]+ round trips/s, server threads [0-9]+ of [0-9]+ \(one per processor\), client threads [0-9]+, ok$" <<<"$out" ||
        fail "echo $engine: no summary line"
done
grep -q "^objects leaker: no live object$" <<<"$out" || fail "the objects leaker reported live objects"
grep -q "^Destory: 0$" <<<"$out" || fail "the echo demo did not end with Destory: 0"
grep -q "^threads left: 0$" <<<"$out" || fail "threads were left running: $(grep -A9 '^threads left' <<<"$out")"
! grep -E "^[0-9/]+ [0-9:,]+ [0-9]+ [EF] " <<<"$out" || fail "the echo demo logged errors"
status=0
"$host" --echo --connections 0 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "a bad --connections exited with $status, not 2"

# The largest message: it is read back while it is written, or both directions' buffers fill.
out=$(timeout 100 "$host" --echo --connections 1 --messages 2 --size 16777216 --transmit warnings) ||
    fail "--size 16777216 exited with $?: $(grep -v '^20' <<<"$out")"
for engine in port apc; do
    grep -Eq "^echo $engine: 1 connections, 2 messages of 16777216 bytes, 33554432 bytes each way in .*, ok$" \
        <<<"$out" || fail "echo $engine: no summary line at 16 MiB"
done

# Descriptors: the soft limit is raised to the hard one; connections that cannot fit are refused at once.
out=$(ulimit -Sn 64 && "$host" --echo --engine port --connections 200 --messages 200 --size 64) ||
    fail "200 connections under a soft limit of 64 exited with $?"
grep -q "^echo port: 200 connections, .*, ok$" <<<"$out" || fail "no summary after raising the soft limit"
status=0
err=$(ulimit -n 256 && "$host" --echo --engine port --connections 200 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || fail "200 connections under a limit of 256 exited with $status, not 2"
grep -q "^tavrin-host: --connections 200 needs [0-9]* descriptors" <<<"$err" || fail "no reason given: $err"

# A run that fails on the way prints its summary with the failed connects and the first error: the limit
# drops below the open descriptors once the listener is up, so the connects (or the next engine) fail.
# AddressSanitizer's own checks need descriptors and report false errors there: not under it.
# Read the whole listing: grep -q would stop early and, under pipefail, fail the pipeline on ldd's SIGPIPE.
if [[ "$(ldd "$host")" == *libasan* ]]; then
    echo "ok"
    exit 0
fi
stdbuf -oL "$host" --echo --connections 2000 --messages 2000 --size 64 --transmit warnings \
    >"$work/squeezed" 2>/dev/null &
pid=$!
for _ in $(seq 1 3000); do
    grep -q "^echo port: listening on" "$work/squeezed" && break
    sleep 0.01
done
prlimit --pid "$pid" --nofile=16:16
status=0
timeout 100 tail --pid="$pid" -f /dev/null || fail "the squeezed run did not end"
wait "$pid" || status=$?
[ "$status" -eq 3 ] || fail "the squeezed run exited with $status, not 3: $(cat "$work/squeezed")"
grep -Eq "^echo (port|apc): 2000 connections, 2000 messages of 64 bytes, failed: [0-9]+ of 2000 connects failed, first error: .+$" \
    "$work/squeezed" || fail "no summary of the failed run: $(grep -v '^20' "$work/squeezed")"
# The proxy server, crash handler loaded: it serves a client (refused: no target is allowed) and stops on
# SIGTERM with exit status 0.
printf '[agent]\nsocks=127.0.0.1:0\nanonymous=1\n' >"$work/agent.ini"
"$host" --config "$work/agent.ini" --appdata "$work/agent" --agent >"$work/agent.out" 2>&1 &
pid=$!
for _ in $(seq 200); do
    grep -q "^agent socks: listening on " "$work/agent.out" && break
    sleep 0.05
done
address=$(sed -n 's/^agent socks: listening on //p' "$work/agent.out")
[ -n "$address" ] || { kill "$pid"; fail "the agent did not listen: $(cat "$work/agent.out")"; }
status=0
curl -sS --max-time 20 --proxy "socks5h://$address" -o /dev/null http://localhost:1/ 2>/dev/null || status=$?
[ "$status" -eq 97 ] || { kill "$pid"; fail "curl through the agent exited with $status, not 97"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the agent exited with $status on SIGTERM: $(cat "$work/agent.out")"
grep -q "^agent: stopped by signal 15 after 1 sessions" "$work/agent.out" ||
    fail "no stop line: $(cat "$work/agent.out")"
grep -q "^Destory: 0$" "$work/agent.out" || fail "the agent did not end with Destory: 0"
echo "ok"

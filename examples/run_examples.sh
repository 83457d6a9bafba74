#!/usr/bin/env bash
# run_examples.sh <tcp_echo> <resolve_connect>: tcp_echo serves two connections on loopback, a socat client
# and resolve_connect ("localhost" through the resolver) each get their text back, tcp_echo ends with 0 and
# neither leaves a live object at Destory.
set -euo pipefail
echo_bin=$1 client_bin=$2
work=$(mktemp -d)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    cat "$work/echo.out" "$work/echo.err" 2>/dev/null
    exit 1
}
# The per-user data folder of the core goes into the temporary folder.
export XDG_DATA_HOME=$work/xdg
cd "$work"

# Warnings and errors of the core's log reach stdout, where the leak report is looked for at the end.
cat >prop.txt <<'PROPS'
log4cplus.rootLogger=WARN, out
log4cplus.appender.out=log4cplus::ConsoleAppender
log4cplus.appender.out.layout=log4cplus::PatternLayout
log4cplus.appender.out.layout.ConversionPattern=%-5p %c %m%n
PROPS

# The output file exists before the server starts, so that the first look below finds it.
: >"$work/echo.out"
"$echo_bin" 0 2 >>"$work/echo.out" 2>"$work/echo.err" &
server=$!
port=
for _ in $(seq 300); do
    port=$(sed -n 's/^tcp_echo: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/echo.out")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || fail "tcp_echo ended before it listened"
    sleep 0.1
done
[ -n "$port" ] || fail "tcp_echo did not listen"

reply=$(printf 'ping over socat' | timeout 30 socat -t 10 - "TCP:127.0.0.1:$port") || fail "socat: $?"
[ "$reply" = "ping over socat" ] || fail "socat got '$reply' back"

out=$(timeout 30 "$client_bin" localhost "$port" "hello, echo") || fail "resolve_connect exited with $?: $out"
grep -q '^resolve_connect: localhost is 127\.' <<<"$out" || fail "no look-up line: $out"
grep -q '^resolve_connect: sent 11 bytes, received "hello, echo"$' <<<"$out" || fail "no echo: $out"

status=0
timeout 30 tail --pid="$server" -f /dev/null || fail "tcp_echo did not end"
wait "$server" || status=$?
server=
[ "$status" -eq 0 ] || fail "tcp_echo exited with $status"
grep -q '^tcp_echo: 2 connections echoed$' "$work/echo.out" || fail "tcp_echo did not report its connections"
# Both programs release everything before Destory: the core's leak report stays empty.
! grep -q 'Objects leak' <<<"$out" || fail "resolve_connect left live objects: $out"
! grep -q 'Objects leak' "$work/echo.out" || fail "tcp_echo left live objects"
echo "examples: ok"

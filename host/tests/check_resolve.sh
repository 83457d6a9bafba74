#!/usr/bin/env bash
# check_resolve.sh <tavrin-host>: the host resolves names of a dnsmasq of its own on 127.0.0.1 (Debian
# package dnsmasq-base) through the DNS plug-in over UDP and TCP, and ends with no live object and no thread.
# A missing dnsmasq fails the check.
set -euo pipefail
host=$1
work=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[ -x "$dnsmasq" ] || fail "dnsmasq is not installed (Debian package dnsmasq-base)"
export XDG_DATA_HOME=$work/xdg
cd "$(dirname "$host")"
for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$dnsmasq" --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
        --listen-address=127.0.0.1 --port="$port" --local=/test/ --host-record=a.test,127.0.0.7,::7 \
        --cname=alias.test,a.test --pid-file= --user=root --log-facility="$work/log" &
    server=$!
    for _ in $(seq 100); do
        grep -q "started" "$work/log" 2>/dev/null && break
        kill -0 "$server" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$server" 2>/dev/null && break
    server=
done
[ -n "$server" ] || fail "dnsmasq did not start"

out=$("$host" --resolve alias.test --dns "udp://127.0.0.1:$port" --transmit warnings) || fail "udp exited with $?: $out"
grep -q "^alias.test: canonical name a.test$" <<<"$out" || fail "udp: no canonical name: $out"
grep -q "^  127.0.0.7$" <<<"$out" || fail "udp: no address: $out"
grep -q "^threads left: 0$" <<<"$out" || fail "udp: threads left: $out"
out=$("$host" --resolve a.test --family 6 --dns "tcp://127.0.0.1:$port" --transmit warnings) ||
    fail "tcp exited with $?: $out"
grep -q "^  ::7$" <<<"$out" || fail "tcp: no address: $out"
grep -q "^objects leaker: no live object$" <<<"$out" || fail "tcp: live objects: $out"
if "$host" --family 6 >/dev/null 2>&1; then fail "--family without --resolve was taken"; fi
echo "resolve checks passed"

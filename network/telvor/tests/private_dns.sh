#!/bin/sh
# Runs a test program inside private network and mount namespaces, with dnsmasq on 127.0.0.1:53 answering
# the .test names of its own hosts file and /etc/resolv.conf bind-mounted to point at it. The machine's
# resolver and network are never touched. When that cannot be had, the program runs as it is and learns why
# through TAVRIN_DNS_SKIP (no namespaces) or TAVRIN_DNS_MISSING (no dnsmasq: the tests fail).
#   private_dns.sh <program> [arguments...]
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac

if [ -z "$TAVRIN_DNS_INSIDE" ]; then
    if ! command -v dnsmasq >/dev/null 2>&1 && [ ! -x /usr/sbin/dnsmasq ]; then
        TAVRIN_DNS_MISSING="dnsmasq is not installed (Debian package dnsmasq-base)" exec "$@"
    fi
    if ! unshare -n -m true 2>/dev/null; then
        TAVRIN_DNS_SKIP="no private network and mount namespaces (needs root or user namespaces)" exec "$@"
    fi
    TAVRIN_DNS_INSIDE=1 exec unshare -n -m --propagation private "$0" "$@"
fi

PATH="$PATH:/usr/sbin:/sbin"
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-dns-XXXXXX") || exit 1
ip link set lo up 2>/dev/null || { rm -rf "$dir"; TAVRIN_DNS_SKIP="cannot bring lo up" exec "$@"; }
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' >"$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf 2>/dev/null ||
    { rm -rf "$dir"; TAVRIN_DNS_SKIP="cannot bind-mount /etc/resolv.conf" exec "$@"; }
printf '10.5.0.1 three.test\n10.5.0.2 three.test\n10.5.0.3 three.test\n' >"$dir/hosts"
: >"$dir/log"
dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --local=/test/ \
    --addn-hosts="$dir/hosts" --listen-address=127.0.0.1 --bind-interfaces --port=53 --user=root \
    --pid-file= --log-queries --log-facility="$dir/log" >/dev/null 2>&1 &
server=$!
tries=0
until grep -q "read $dir/hosts" "$dir/log" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 $server 2>/dev/null; then
        kill $server 2>/dev/null
        rm -rf "$dir"
        TAVRIN_DNS_MISSING="dnsmasq did not start" exec "$@"
    fi
    sleep 0.05
done
TAVRIN_DNS_DIR="$dir" "$@"
rc=$?
kill $server 2>/dev/null
wait $server 2>/dev/null
rm -rf "$dir"
exit $rc

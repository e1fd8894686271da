#!/bin/sh
# Exits 0 only when all queue rules of the daemon are in place: the three
# of IPv4 and, unless the kernel has no IPv6, the same three of IPv6.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

for tool in iptables ip6tables; do
    if [ "$tool" = ip6tables ] && [ ! -d /proc/sys/net/ipv6/conf ]; then
        continue
    fi
    "$tool" -w -C INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16 >/dev/null 2>&1 || exit 1
    "$tool" -w -C OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-num 18 >/dev/null 2>&1 || exit 1
    "$tool" -w -C FORWARD -m state --state NEW -j NFQUEUE --queue-num 16 >/dev/null 2>&1 || exit 1
done
exit 0

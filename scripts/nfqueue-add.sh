#!/bin/sh
# Adds whichever of the queue rules is missing, at the head of its chain so
# no earlier ACCEPT lets a new connection bypass the daemon: three for IPv4
# (iptables) and the same three for IPv6 (ip6tables, same queues, same
# matches) unless the kernel has no IPv6. Rules already in place are left
# alone (the host is never unfiltered meanwhile).
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

status=0
add() {
    tool=$1
    chain=$2
    shift 2
    if ! "$tool" -w -C "$chain" "$@" >/dev/null 2>&1; then
        "$tool" -w -I "$chain" 1 "$@" || status=1
    fi
}

for tool in iptables ip6tables; do
    # A kernel without IPv6 has no IPv6 to protect; one with IPv6 but
    # without a working ip6tables fails the add.
    if [ "$tool" = ip6tables ] && [ ! -d /proc/sys/net/ipv6/conf ]; then
        continue
    fi
    add "$tool" INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16
    add "$tool" OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-num 18
    add "$tool" FORWARD -m state --state NEW -j NFQUEUE --queue-num 16
done
exit $status

#!/bin/sh
# Exits 0 only when all queue rules of the daemon are in place: the three
# of IPv4 and, unless the kernel has no IPv6, the same three of IPv6.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# The queues: with one receive loop (no argument, or 1) queue 16 takes the
# new inbound and forwarded connections and queue 18 the outbound ones.
# With N loops the daemon passes N: a packet queued on CPU c goes to queue
# 1600 + c % N (inbound, forwarded) or 1800 + c % N (outbound), read by the
# loop that runs on that CPU.
n=${1:-1}
case $n in
'' | *[!0-9]*) echo "usage: $0 [receive loops, 1-64]" >&2; exit 2 ;;
esac
if [ "$n" -lt 1 ] || [ "$n" -gt 64 ]; then
    echo "usage: $0 [receive loops, 1-64]" >&2
    exit 2
fi
if [ "$n" -gt 1 ]; then
    qin="--queue-balance 1600:$((1600 + n - 1)) --queue-cpu-fanout"
    qout="--queue-balance 1800:$((1800 + n - 1)) --queue-cpu-fanout"
else
    qin="--queue-num 16"
    qout="--queue-num 18"
fi

for tool in iptables ip6tables; do
    if [ "$tool" = ip6tables ] && [ ! -d /proc/sys/net/ipv6/conf ]; then
        continue
    fi
    # shellcheck disable=SC2086 # the queue options are words
    "$tool" -w -C INPUT ! -i lo -m state --state NEW -j NFQUEUE $qin >/dev/null 2>&1 || exit 1
    # shellcheck disable=SC2086
    "$tool" -w -C OUTPUT ! -o lo -m state --state NEW -j NFQUEUE $qout >/dev/null 2>&1 || exit 1
    # shellcheck disable=SC2086
    "$tool" -w -C FORWARD -m state --state NEW -j NFQUEUE $qin >/dev/null 2>&1 || exit 1
done
exit 0

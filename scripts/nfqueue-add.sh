#!/bin/sh
# Adds whichever of the queue rules is missing, at the head of its chain so
# no earlier ACCEPT lets a new connection bypass the daemon: three for IPv4
# (iptables) and the same three for IPv6 (ip6tables, same queues, same
# matches) unless the kernel has no IPv6. Rules already in place are left
# alone (the host is never unfiltered meanwhile).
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
    # shellcheck disable=SC2086 # the queue options are words
    add "$tool" INPUT ! -i lo -m state --state NEW -j NFQUEUE $qin
    # shellcheck disable=SC2086
    add "$tool" OUTPUT ! -o lo -m state --state NEW -j NFQUEUE $qout
    # shellcheck disable=SC2086
    add "$tool" FORWARD -m state --state NEW -j NFQUEUE $qin
done
exit $status

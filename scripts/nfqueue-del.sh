#!/bin/sh
# Removes every copy of the queue rules of both families, with one receive
# loop's queues or several (whichever number of loops added them); exits 0
# when none is left. The argument is accepted as the other scripts take it.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

status=0
del() {
    tool=$1
    chain=$2
    shift 2
    # Bounded, so a rule that cannot be deleted cannot loop forever; another
    # process deleting the same copy meanwhile is harmless.
    n=0
    while "$tool" -w -C "$chain" "$@" >/dev/null 2>&1; do
        "$tool" -w -D "$chain" "$@" >/dev/null 2>&1
        n=$((n + 1))
        if [ "$n" -ge 64 ]; then
            status=1
            break
        fi
    done
}

for tool in iptables ip6tables; do
    if [ "$tool" = ip6tables ] && [ ! -d /proc/sys/net/ipv6/conf ]; then
        continue
    fi
    del "$tool" INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16
    del "$tool" OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-num 18
    del "$tool" FORWARD -m state --state NEW -j NFQUEUE --queue-num 16
    # The rules of several loops, by the ranges found.
    for end in $("$tool" -w -S 2>/dev/null | sed -n 's/.*-j NFQUEUE --queue-balance 1[68]00:1[68]\([0-9][0-9]\) .*/\1/p' | sort -u); do
        m=$((${end#0} + 1))
        del "$tool" INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-balance 1600:$((1599 + m)) --queue-cpu-fanout
        del "$tool" OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-balance 1800:$((1799 + m)) --queue-cpu-fanout
        del "$tool" FORWARD -m state --state NEW -j NFQUEUE --queue-balance 1600:$((1599 + m)) --queue-cpu-fanout
    done
done
exit $status

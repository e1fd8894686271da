#!/bin/sh
# Removes every copy of the queue rules of both families; exits 0 when none
# is left.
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
done
exit $status

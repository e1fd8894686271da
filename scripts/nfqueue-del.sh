#!/bin/sh
# Removes every copy of the three queue rules; exits 0 when none is left.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

status=0
del() {
    chain=$1
    shift
    # Bounded, so a rule that cannot be deleted cannot loop forever; another
    # process deleting the same copy meanwhile is harmless.
    n=0
    while iptables -w -C "$chain" "$@" >/dev/null 2>&1; do
        iptables -w -D "$chain" "$@" >/dev/null 2>&1
        n=$((n + 1))
        if [ "$n" -ge 64 ]; then
            status=1
            break
        fi
    done
}

del INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16
del OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-num 18
del FORWARD -m state --state NEW -j NFQUEUE --queue-num 16
exit $status

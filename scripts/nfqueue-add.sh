#!/bin/sh
# Adds whichever of the three queue rules is missing, at the head of its
# chain so no earlier ACCEPT lets a new connection bypass the daemon. Rules
# already in place are left alone (the host is never unfiltered meanwhile).
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

status=0
add() {
    chain=$1
    shift
    if ! iptables -w -C "$chain" "$@" >/dev/null 2>&1; then
        iptables -w -I "$chain" 1 "$@" || status=1
    fi
}

add INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16
add OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-num 18
add FORWARD -m state --state NEW -j NFQUEUE --queue-num 16
exit $status

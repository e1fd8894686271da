#!/bin/sh
# Exits 0 only when all three queue rules of the daemon are in place.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

iptables -w -C INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16 >/dev/null 2>&1 || exit 1
iptables -w -C OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-num 18 >/dev/null 2>&1 || exit 1
iptables -w -C FORWARD -m state --state NEW -j NFQUEUE --queue-num 16 >/dev/null 2>&1 || exit 1
exit 0

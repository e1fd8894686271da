#!/usr/bin/env bash
# Two receive loops on both daemons (queueWorkers=2), with the real
# programs on isolated hosts:
# - the queue rules of both families send a new connection to the loop of
#   the CPU that queued it (queues 1600-1601 inbound, 1800-1801 outbound),
#   both daemons bind all four queues and `status` shows the two loops;
# - from either CPU the registered agent is admitted and an outside host
#   is not, and every loop on the way has decided packets;
# - rules flushed under the controller come back in the same form;
# - one-loop rules left on the agent's host from before, and the daemon's
#   own, are all gone after --quit.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin queue-loops
VR_FAIL_LOGS="err out"

TOOL=$B/tests/vr_filter_host
CTL=10.77.0.1 AGT=10.77.0.2 OUT=10.77.0.3
[[ -x $TOOL ]] || fail "build vr_filter_host first"
if (($(getconf _NPROCESSORS_CONF) < 2)) || ! taskset -c 1 true 2>/dev/null; then
    echo "SKIP: needs CPUs 0 and 1"
    exit 77
fi
LOOPS='-A INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-balance 1600:1601 --queue-cpu-fanout
-A FORWARD -m state --state NEW -j NFQUEUE --queue-balance 1600:1601 --queue-cpu-fanout
-A OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-balance 1800:1801 --queue-cpu-fanout'

# The highest packet id each of the host's queues $2... has seen: queues
# that are not bound print nothing.
# shellcheck disable=SC2016 # awk's fields
last_ids() { vr_host_run "$1" awk -v q=" ${*:2} " 'index(q, " " $1 " ") {print $1 ":" $8}' /proc/net/netfilter/nfnetlink_queue | sort | tr '\n' ' '; }
decided() {
    local h=$1 q
    shift
    for q in "$@"; do [[ $(last_ids "$h" "$q") =~ ^$q:[1-9][0-9]*\ $ ]] || return 1; done
}
answers() { con "$1" sys version >/dev/null 2>&1; }
online() { con agt center show -j | grep -q '"connState":2'; }
fail_more() {
    for h in ctl agt; do
        echo "--- $h: rules and queues"
        vr_host_run $h iptables -S 2>&1
        vr_host_run $h cat /proc/net/netfilter/nfnetlink_queue 2>&1
    done
}

lan_create || fail "bridge"
for h in ctl agt out; do vr_host_create $h || fail "host $h"; done
lan_join ctl $CTL || fail "link ctl"
lan_join agt $AGT || fail "link agt"
lan_join out $OUT || fail "link out"
for h in ctl agt; do
    vr_host_prepare $h >/dev/null || fail "raz-init on $h"
    vr_host_sh $h "sed -i '/^\[server\]/a queueWorkers=2' /etc/voderiv/center/om_server.ini" || fail "setting on $h"
done
# The controller filters from boot: no need to wait for the boot window.
vr_host_sh ctl "sed -i '/^\[server\]/a bootWindow=0' /etc/voderiv/center/om_server.ini" || fail "bootWindow"
# Rules of one loop left behind (a host that ran with the default).
vr_host_run agt /bin/sh /etc/voderiv/nfqueue-add.sh || fail "one-loop rules"
rules_in_place agt || fail "one-loop rules not in place"
vr_host_bg ctl "$T/serve.log" "$TOOL" serve-tcp 2222
wait_for 10 has "$T/serve.log" listening || fail "server on ctl"

vr_host_run ctl "$B/raz-server" >"$T/ctl.out" 2>"$T/ctl.err" || fail "raz-server start status"
vr_host_run agt "$B/raz" >"$T/agt.out" 2>"$T/agt.err" || fail "raz start status"
wait_for 30 answers ctl || fail "raz-server does not answer"
wait_for 30 answers agt || fail "raz does not answer"
rules_in_place ctl "$LOOPS" || fail "controller's rules"
# The agent's host: the daemon's rules first, the old ones behind them
# (never reached: a queue rule ends the packet's way through the chain).
agt_rules=$(vr_host_run agt iptables -S | grep -- '^-A' | tr '\n' ' ')
[[ $agt_rules == *'--queue-balance 1600:1601 --queue-cpu-fanout -A INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16 '* ]] ||
    fail "agent's rules: $agt_rules"
for h in ctl agt; do
    st=$(con $h status -j) || fail "$h: status"
    [[ $st == *'"loops":2'* ]] || fail "$h: status does not show the loops: $st"
    [[ $(last_ids $h 1600 1601 1800 1801) =~ ^1600:[0-9]+\ 1601:[0-9]+\ 1800:[0-9]+\ 1801:[0-9]+\ $ ]] ||
        fail "$h: queues bound: $(last_ids $h 1600 1601 1800 1801)"
done

con ctl server register -s auth-code -j | grep -q '"code":0' || fail "registration state"
wait_for 30 code_now || fail "no code"
out=$(con agt center reg -d looped -a "$code" -r $CTL:39001 -j) || fail "center reg: $out"
wait_for 40 online || fail "agent not online"
dev=$(con ctl device show -j | sed -n 's/.*"DeviceName":"looped","DeviceID":\([0-9]*\).*/\1/p')
[[ -n $dev ]] || fail "no device id"
con ctl rule add --protocol tcp --port 2222 --whiteDev "$dev" -j | grep -q '"code":0' || fail "rule add"
con ctl rule add --protocol tcp --port 2222 --blackIp 0.0.0.0/0 -j | grep -q '"code":0' || fail "rule add"

# From each CPU: the agent's loop of that CPU adds the token, its verdict
# carries the SYN to the controller's loop of the same CPU.
for cpu in 0 1; do
    admitted() { vr_host_run agt taskset -c "$cpu" "$TOOL" connect $CTL 2222 2000 >/dev/null 2>&1; }
    wait_for 30 admitted || fail "agent not admitted from CPU $cpu"
    if vr_host_run out taskset -c "$cpu" "$TOOL" connect $CTL 2222 1000 >/dev/null 2>&1; then
        fail "outside host admitted from CPU $cpu"
    fi
done
decided agt 1800 1801 || fail "agent's loops: $(last_ids agt 1800 1801)"
decided ctl 1600 1601 || fail "controller's loops: $(last_ids ctl 1600 1601)"

# Flushed rules come back as they were.
vr_host_run ctl iptables -F || fail "flush"
restored() { rules_in_place ctl "$LOOPS"; }
wait_for 30 restored || fail "rules not put back"
if vr_host_run out "$TOOL" connect $CTL 2222 1000 >/dev/null 2>&1; then fail "outside host admitted after the flush"; fi

quit agt "$B/raz"
quit ctl "$B/raz-server"
no_rules agt || fail "rules left on agt: $(vr_host_run agt iptables -S)"
no_rules ctl || fail "rules left on ctl"
echo "ok"

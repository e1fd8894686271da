#!/usr/bin/env bash
# The agent inside the daemon on isolated hosts prepared with raz-init:
# in client type the agent thread runs its online cycle against the center
# configured in om_server.ini and no TCP port listens; in server type the
# agent thread runs beside the registration service; a start-up step that
# fails (the packet filter, when another program holds queue 16) stops the
# daemon with its text and leaves no queue rule behind.
set -u
[[ $(id -u) == 0 ]] || { echo "needs root"; exit 77; }
B=${VR_BUILD_DIR:?}
S=${VR_SOURCE_DIR:?}
source "$S/scripts/vr-host.sh"
T=$(mktemp -d /tmp/vr-agent.XXXXXX)
trap 'vr_host_destroy_all; rm -rf "$T"' EXIT

TOOL=$B/tests/vr_filter_host
CTR=10.67.0.1
AGT=10.67.0.2

fail() {
    echo "FAIL: $*" >&2
    for f in "$T"/*.log "$T"/*.err; do
        [[ -e $f ]] || continue
        echo "--- $f" >&2
        tail -n 30 "$f" >&2
    done
    exit 1
}
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
no_rules() { ! vr_host_run "$1" iptables -S | grep -q -- '^-A'; }
no_daemon() { ! vr_host_run "$1" pgrep -x 'raz|raz-server' >/dev/null; }
tcp_listeners() { vr_host_run "$1" ss -Htln; }

vr_host_create agt || fail "host agt"
vr_host_create ctr || fail "host ctr"
vr_host_create srv || fail "host srv"
vr_host_create busy || fail "host busy"
vr_host_link ctr agt $CTR/24 $AGT/24 >/dev/null || fail "link"
for h in agt ctr srv busy; do
    vr_host_prepare "$h" || fail "prepare $h"
done

# Client type. The center answers every connection by closing it, so each
# online exchange ends with code 3 and the agent logs the attempt.
vr_host_bg ctr "$T/center.log" "$TOOL" serve-tcp 39000
wait_for 10 has "$T/center.log" "listening" || fail "center double did not start"
vr_host_sh agt "printf '[1]\nip=$CTR\ndom=\nport=39000\nremark=east\n\n' >> /etc/voderiv/center/om_server.ini" ||
    fail "center section"
vr_host_bg agt "$T/agt.log" "$B/raz" -d
agt_bg=$VR_HOST_BG_PID
wait_for 15 has "$T/agt.log" "rule process startup" || fail "client type: agent thread did not start"
wait_for 30 has "$T/agt.log" "error communication with server ($CTR) (Task name: lightOnline, Error code: 3" ||
    fail "client type: no online attempt toward the configured center"
# Retried every cycle while it fails (about 9 s apart).
two_attempts() { (($(grep -c "Task name: lightOnline, Error code: 3" "$T/agt.log") >= 2)); }
wait_for 30 two_attempts ||
    fail "client type: the failed center was not retried"
listeners=$(tcp_listeners agt)
[[ -z $listeners ]] || fail "client type listens on TCP: $listeners"
vr_host_run agt "$B/raz" --quit >/dev/null 2>&1 || fail "raz --quit"
wait "$agt_bg"
wait_for 10 no_daemon agt || fail "client type: daemon left"

# Server type: the agent thread runs beside the controller's services.
vr_host_bg srv "$T/srv.log" "$B/raz-server" -d
srv_bg=$VR_HOST_BG_PID
wait_for 15 has "$T/srv.log" "rule process startup" || fail "server type: agent thread did not start"
srv_listen() { tcp_listeners srv | grep -q ':39001 ' && tcp_listeners srv | grep -q ':39000 '; }
wait_for 30 srv_listen || fail "server type: service ports not listening: $(tcp_listeners srv)"
vr_host_run srv "$B/raz-server" --quit >/dev/null 2>&1 || fail "raz-server --quit"
wait "$srv_bg"
wait_for 10 no_daemon srv || fail "server type: daemon left"

# Another program holds the queues: the packet filter cannot start, and the
# daemon, started as an operator does, stops with the reason.
# The holder only needs queues; its pool may be empty.
head -c 6144 /dev/zero >"$T/pool.bin" || fail "pool file"
vr_host_bg busy "$T/holder.log" "$TOOL" agent 10.0.0.1 5 "$T/pool.bin"
wait_for 30 has "$T/holder.log" "filter ready" || fail "queue holder did not start"
vr_host_run busy "$B/raz" >"$T/busy.out" 2>"$T/busy.err" || fail "start status"
has "$T/busy.out" "main process id is " || fail "no main process id: $(cat "$T/busy.out")"
wait_for 40 has "$T/busy.err" "filter thread error." || fail "no start-up failure text"
wait_for 10 has "$T/busy.err" "process start error." || fail "main process did not end"
wait_for 10 no_daemon busy || fail "daemon left after the failed start"
# The check process removes the daemon's rules once the main process is gone.
wait_for 10 no_rules busy || fail "rules left after the failed start"
echo "ok"

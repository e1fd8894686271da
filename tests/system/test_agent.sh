#!/usr/bin/env bash
# The agent inside the daemon on isolated hosts prepared with raz-init:
# in client type the agent thread runs its online cycle against the center
# configured in om_server.ini and no TCP port listens; in server type the
# agent thread runs beside the registration service; a start-up step that
# fails (the packet filter, when another program holds queue 16) fails the
# start with its reason and leaves no process and no queue rule behind.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin agent
VR_FAIL_LOGS="log err"

TOOL=$B/tests/vr_filter_host
CTR=10.67.0.1
AGT=10.67.0.2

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
out=$(vr_host_run busy "$B/raz" 2>"$T/busy.err")
rc=$?
[[ $rc == 255 ]] || fail "start status $rc: $out"
[[ $out == "Netfilter queue 16 is already bound by another program (Operation not permitted): stop that program (another daemon?), then start again." ]] ||
    fail "start said: $out"
# The start returns once the daemon and its rules are gone.
no_daemon busy || fail "daemon left after the failed start"
no_rules busy || fail "rules left after the failed start"
echo "ok"

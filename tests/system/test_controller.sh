#!/usr/bin/env bash
# A controller (raz-server) on an isolated host prepared by raz-init: it
# comes up with its control and registration services on 39000 and 39001
# and no other TCP listener, draws a 6-character authorisation code into
# the restart image and keeps it across a restart. An agent (raz, client
# type) on another host listens on no TCP port.
# Listening sockets only: the inbound filter's first 300 s after boot
# change nothing here.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin controller
VR_FAIL_LOGS="out err"

RESTART=/etc/voderiv/key/restart.db

listens_on_both() { [[ $(tcp_ports "$1") == "39000 39001 " ]]; }
# The code field of the restart image: 6 characters, then NUL.
stored_code() { vr_host_run "$1" dd if="$RESTART" bs=1 skip=72 count=8 status=none | tr '\0' '.'; }

start_daemon() {
    local h=$1 prog=$2 tag=$3
    vr_host_run "$h" "$prog" >"$T/$tag.out" 2>"$T/$tag.err" || fail "$tag: start status"
    grep -q '^main process id is ' "$T/$tag.out" || fail "$tag: no main process id"
    wait_for 15 has_line "$T/$tag.err" "main process start is ok..." || fail "$tag: main process did not start"
}

for h in ctl agent; do
    vr_host_create "$h" && vr_host_prepare "$h" || fail "host $h"
done

# Controller: services up within the start-up's fixed waits (10 + 2 + 2 + 2 s).
start_daemon ctl "$B/raz-server" ctl1
wait_for 40 listens_on_both ctl || fail "controller listens on '$(tcp_ports ctl)', not 39000 and 39001 only"
code=$(stored_code ctl)
[[ $code =~ ^[A-Za-z0-9]{6}\.\.$ ]] || fail "restart image code field '$code'"
# Still exactly these two after the first periodic pass has run.
sleep 2
listens_on_both ctl || fail "controller listens on '$(tcp_ports ctl)'"
quit ctl "$B/raz-server"
[[ -z $(tcp_ports ctl) ]] || fail "listeners left after --quit: $(tcp_ports ctl)"

start_daemon ctl "$B/raz-server" ctl2
wait_for 40 listens_on_both ctl || fail "restarted controller listens on '$(tcp_ports ctl)'"
[[ $(stored_code ctl) == "$code" ]] || fail "code changed across a restart: $code -> $(stored_code ctl)"
quit ctl "$B/raz-server"

# Agent: no TCP listener once its start-up (10 s of packet filter start)
# has passed.
start_daemon agent "$B/raz" agent1
sleep 14
vr_host_run agent pgrep -x raz >/dev/null || fail "agent not running"
[[ -z $(tcp_ports agent) ]] || fail "agent listens on TCP ports $(tcp_ports agent)"
quit agent "$B/raz"
echo "ok"

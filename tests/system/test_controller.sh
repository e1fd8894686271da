#!/usr/bin/env bash
# A controller (raz-server) on an isolated host prepared by raz-init: it
# comes up with its control and registration services on 39000 and 39001
# and no other TCP listener, draws a 6-character authorisation code into
# the restart image and keeps it across a restart. An agent (raz, client
# type) on another host listens on no TCP port.
# Listening sockets only: the inbound filter's first 300 s after boot
# change nothing here.
set -u
[[ $(id -u) == 0 ]] || { echo "needs root"; exit 77; }
B=${VR_BUILD_DIR:?}
S=${VR_SOURCE_DIR:?}
source "$S/scripts/vr-host.sh"
T=$(mktemp -d /tmp/vr-controller.XXXXXX)
trap 'vr_host_destroy_all; rm -rf "$T"' EXIT

RESTART=/etc/voderiv/key/restart.db

fail() {
    echo "FAIL: $*" >&2
    for f in "$T"/*.out "$T"/*.err; do
        [[ -s $f ]] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
    done
    exit 1
}

wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.3
    done
}

# Sorted local ports of the host's listening TCP sockets, one line.
tcp_ports() { vr_host_run "$1" ss -Hltn | awk '{n = split($4, a, ":"); print a[n]}' | sort -n | tr '\n' ' '; }
listens_on_both() { [[ $(tcp_ports "$1") == "39000 39001 " ]]; }
no_daemon() { ! vr_host_run "$1" pgrep -x 'raz|raz-server' >/dev/null; }
has_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }
# The code field of the restart image: 6 characters, then NUL.
stored_code() { vr_host_run "$1" dd if="$RESTART" bs=1 skip=72 count=8 status=none | tr '\0' '.'; }

start_daemon() {
    local h=$1 prog=$2 tag=$3
    vr_host_run "$h" "$prog" >"$T/$tag.out" 2>"$T/$tag.err" || fail "$tag: start status"
    grep -q '^main process id is ' "$T/$tag.out" || fail "$tag: no main process id"
    wait_for 15 has_line "$T/$tag.err" "main process start is ok..." || fail "$tag: main process did not start"
}

quit() {
    vr_host_run "$1" "$2" --quit >/dev/null 2>&1 || fail "$1: --quit"
    wait_for 15 no_daemon "$1" || fail "$1: daemon still running after --quit"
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

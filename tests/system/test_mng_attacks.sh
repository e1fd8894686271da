#!/usr/bin/env bash
# The management plane against an unprivileged local user (nobody) on an
# isolated host with a controller prepared by raz-init:
#  - a program holding 127.0.0.1:22929 before the daemon starts: the
#    daemon refuses to start and says why, the console does not send to it;
#  - a forged header (the built-in salt) and a request from a dual-stack
#    socket sharing root's port: refused, nothing carried out;
#  - a request whose port passes to root before the daemon reads it (the
#    daemon held stopped meanwhile): refused;
#  - a flood of the UDP port: root's consoles are answered throughout, and
#    the error ring keeps its earlier events.
# After each, root's UDP request (read after the attacker's datagram) and
# root's console on the local socket are answered.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin mng-attacks
VR_FAIL_LOGS="out err"

PEER=$B/tests/vr_udp_peer
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
run() { vr_host_run h "$@"; }
as_nobody() { vr_host_run h "${NOBODY[@]}" "$@"; }
dur() { vr_host_run h "$B/do-dur" "$@"; }
fail_more() { dur log show -t error 2>&1 | head -20; }

vr_host_create h || fail "host"
vr_host_prepare h || fail "prepare"

# --- An impostor on the UDP port before the daemon starts ---------------
vr_host_bg h "$T/impostor.out" "${NOBODY[@]}" "$PEER" hold 127.0.0.1 22929
wait_for 10 has "$T/impostor.out" "ready pid=" || fail "impostor not bound"
imp=$(sed -n 's/^ready pid=//p' "$T/impostor.out")
rc=0
out=$(run "$B/raz-server" 2>&1) || rc=$?
((rc == 255)) || fail "the daemon started beside the impostor (status $rc): $out"
[[ $out == *"Cannot bind the management endpoint 127.0.0.1:22929 (UDP): Address already in use."* ]] ||
    fail "no clear line: $out"
no_daemon h || fail "a daemon process runs"
rc=0
out=$(dur 127.0.0.1:22929 device update -d 1 -s disable 2>&1) || rc=$?
if ((rc != 1)) || [[ $out != "The management endpoint is not root's alone; the console does not use it." ]]; then
    fail "the console used the impostor ($rc): $out"
fi
rc=0
out=$(dur center reg -d pc -a SECRET -r 10.0.0.1 2>&1) || rc=$?
if ((rc != 1)) || [[ $out != "Voderiv ZUZ or RAZ has not started yet." ]]; then
    fail "console without daemon ($rc): $out"
fi
run kill -TERM "$imp"
wait_for 10 has "$T/impostor.out" "received=" || fail "impostor did not end"
has_line "$T/impostor.out" "received=0" || fail "the impostor heard the console: $(<"$T/impostor.out")"

# --- The daemon -------------------------------------------------------------
run "$B/raz-server" >"$T/ctl.out" 2>"$T/ctl.err" || fail "start"
main=$(sed -n 's/^main process id is //p' "$T/ctl.out")
[[ -n $main ]] || fail "no main process id"
serving() { dur server show >/dev/null 2>&1; }
wait_for 60 serving || fail "controller not serving: $(dur server show 2>&1)"
[[ $(run stat -c %a /run/voderiv) == 700 && $(run stat -c %a /run/voderiv/mng.sock) == 600 ]] ||
    fail "socket or directory open to others"
# Root's UDP request from a port of its own: read after any earlier datagram.
barrier() { dur 127.0.0.1:22929 server show >"$T/barrier.out" 2>&1 || fail "root's UDP request not answered: $(<"$T/barrier.out")"; }
name_kept() {
    dur server show -j >"$T/show.json" 2>&1 || fail "server show: $(<"$T/show.json")"
    ! grep -q pwned "$T/show.json" || fail "$1: the request was carried out"
}
dur server name -u kept >/dev/null || fail "server name"

# --- A forged header (the built-in salt anybody knows) -----------------------
forged=$(run "$PEER" seal name pwned builtin) || fail "seal"
as_nobody "$PEER" send "$forged" --wait 0 >/dev/null
barrier
name_kept "forged header"

# --- Root's salt (as if leaked), from a dual-stack socket on root's port ------
open_rule=$(run "$PEER" seal rule-open) || fail "seal"
vr_host_bg h "$T/root-port.out" "$PEER" hold 127.0.0.1 40123 --reuse
wait_for 10 has "$T/root-port.out" "ready pid=" || fail "root's socket"
root_sock=$(sed -n 's/^ready pid=//p' "$T/root-port.out")
out=$(as_nobody "$PEER" send "$open_rule" --bind :::40123 --dual --reuse --wait 0)
[[ $out == port=40123* ]] || fail "dual-stack send: $out"
barrier
dur rule show >"$T/rules.txt" 2>&1 || fail "rule show"
! grep -q "0.0.0.0" "$T/rules.txt" || fail "the dual-stack request added a rule: $(<"$T/rules.txt")"
run kill -TERM "$root_sock"

# --- A port that passes to root before the daemon reads the datagram ----------
pwn=$(run "$PEER" seal name pwned) || fail "seal"
run kill -STOP "$main"
out=$(as_nobody "$PEER" send "$pwn" --wait 0)
port=${out#port=}
port=${port%%$'\n'*}
[[ $port =~ ^[0-9]+$ ]] || fail "sender port: $out"
# Root's console takes the port: a socket connected to the service.
vr_host_bg h "$T/taken.out" "$PEER" hold 127.0.0.1 "$port" --connect
wait_for 10 has "$T/taken.out" "ready pid=" || { run kill -CONT "$main"; fail "root could not take port $port"; }
taken=$(sed -n 's/^ready pid=//p' "$T/taken.out")
run kill -CONT "$main"
barrier
name_kept "port that changed hands"
run kill -TERM "$taken"

# --- A flood of the UDP port ---------------------------------------------------
dur log show -t error >"$T/before.txt" 2>&1 || fail "log show"
# An earlier event (the first refusal of the attacks above) must outlive the flood.
earlier=$(grep -m1 "management: refused a datagram" "$T/before.txt") || fail "no earlier event in the error ring: $(<"$T/before.txt")"
vr_host_bg h "$T/flood.out" "${NOBODY[@]}" "$PEER" flood "$pwn" 8
flood=$VR_HOST_BG_PID
answered=0
for i in 1 2 3 4 5 6; do
    dur center show >/dev/null 2>"$T/center.err" || fail "center show $i during the flood: $(<"$T/center.err")"
    dur server show >/dev/null 2>&1 || fail "server show $i during the flood"
    answered=$((answered + 1))
done
wait "$flood"
has "$T/flood.out" "sent=" || fail "flood: $(<"$T/flood.out")"
barrier
name_kept "flood"
dur log show -t error >"$T/after.txt" 2>&1 || fail "log show"
grep -qF -- "$earlier" "$T/after.txt" || fail "the flood pushed earlier events out of the error ring"
((answered == 6)) || fail "only $answered of 6 requests answered"
refusals=$(grep -c "management:" "$T/after.txt")
((refusals <= 3)) || fail "$refusals refusal lines: $(grep "management:" "$T/after.txt" | head)"

quit h "$B/raz-server"
echo "ok"

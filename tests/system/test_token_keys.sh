#!/usr/bin/env bash
# Tokens only their own device can use, and replayed tokens refused, with
# the real programs on isolated hosts on one link: a controller, two agents
# and an outside host. Agent one is the low-privilege device: a tool goes
# online with its identity (the real client), takes the pool the controller
# gave it and mints tokens for agent two's device (enabled, then disabled,
# then deleted): all dropped, unverified; its own token admitted. Agent
# two's own tokens count for nothing once it is disabled and stop
# verifying once it is deleted. A tokened
# SYN of agent one captured on the link and sent again from the outside
# host (checksums made good) is dropped and logged as a replay; the same
# SYN again from agent one's address passes.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
command -v tcpdump >/dev/null || { echo "SKIP: tcpdump is not installed"; exit 77; }
vr_test_begin tokenkeys
VR_FAIL_LOGS="err out log"
VR_FAIL_TAIL=20

TOOL=$B/tests/vr_filter_host
MINT=$B/tests/vr_token_mint
[[ -x $TOOL && -x $MINT ]] || fail "build vr_filter_host and vr_token_mint first"
CTL=10.79.0.1 AGT=10.79.0.2 OUT=10.79.0.3 AGT2=10.79.0.4

fail_more() {
    echo "--- ctl: log show -t filter / -t error"
    con ctl log show -t filter 2>&1 | tail -n 15
    con ctl log show -t error 2>&1 | tail -n 15
}
bg() { vr_host_bg "$@"; disown "$VR_HOST_BG_PID" 2>/dev/null || true; }
conn() { vr_host_run "$1" "$TOOL" connect "$2" "$3" "$4" >/dev/null 2>&1; }
filter_log() { con ctl log show -t filter; }

lan_create || fail "lan"
for h in ctl agt agt2 out; do vr_host_create $h || fail "host $h"; done
lan_join ctl $CTL || fail "link ctl"
lan_join agt $AGT || fail "link agt"
lan_join agt2 $AGT2 || fail "link agt2"
lan_join out $OUT || fail "link out"
for h in ctl agt agt2; do vr_host_prepare $h >/dev/null || fail "raz-init on $h"; done

bg ctl "$T/serve-ctl.log" "$TOOL" serve-tcp 2222 3333
wait_for 10 has "$T/serve-ctl.log" listening || fail "server on ctl"

start() {
    vr_host_run "$1" "$B/$2" >"$T/$1.out" 2>"$T/$1.err" || fail "$1: $2 start status"
    answers() { con "$1" sys version >/dev/null 2>&1; }
    wait_for 30 answers "$1" || fail "$1: $2 does not answer"
}
online() { con "$1" center show -j | grep -q '"connState":2'; }
register() {
    local out
    out=$(con "$1" center reg -d "$2" -a "$code" -r $CTL:39001 -j) || fail "$1: center reg: $out"
    [[ $out == *'"code":0'* ]] || fail "$1: center reg: $out"
    wait_for 40 online "$1" || fail "$1: center not online: $(con "$1" center show -j)"
}
dev_id() { con ctl device show -j | sed -n "s/.*\"DeviceName\":\"$1\",\"DeviceID\":\([0-9]*\).*/\1/p"; }

start ctl raz-server
start agt raz
start agt2 raz
con ctl server register -s auth-code -j | grep -q '"code":0' || fail "registration state"
wait_for 30 code_now || fail "no code: $(con ctl server show -j)"
register agt agent-low
register agt2 agent-high
low=$(dev_id agent-low)
high=$(dev_id agent-high)
[[ -n $low && -n $high && $low != "$high" ]] || fail "devices: $(con ctl device show -j)"

# The low device may reach port 2222, the high one port 3333; no address.
for r in "2222 $low" "3333 $high"; do
    read -r port dev <<<"$r"
    con ctl rule add --protocol tcp --port "$port" --whiteDev "$dev" -j | grep -q '"code":0' || fail "rule add $r"
done
con ctl rule add --protocol tcp --port 2222,3333 --blackIp 0.0.0.0/0 -j | grep -q '"code":0' || fail "rule add"
vr_wait_boot_window

# Agent one's tokened SYN, captured on the controller's link.
# shellcheck disable=SC2016 # expanded inside the host
bg ctl "$T/tcpdump.log" sh -c 'echo $$ >"$0/tcpdump.pid"; exec tcpdump -Z root -n -U --immediate-mode -i eth0 -w "$0/ctl.pcap" "tcp dst port 2222"' "$T"
wait_for 10 has "$T/tcpdump.log" "listening on" || fail "tcpdump on ctl"
conn agt $CTL 2222 3000 || fail "agent one to its port: not admitted"
conn agt2 $CTL 3333 3000 || fail "agent two to its port: not admitted"
vr_host_run ctl kill -INT "$(cat "$T/tcpdump.pid")"
wait_for 10 has "$T/tcpdump.log" "packets captured" || fail "tcpdump did not stop"

# Agent one's daemon stopped (its queue rules with it): what its host sends
# now is what the tools made. The tool goes online with its identity.
vr_host_run agt "$B/raz" --quit >/dev/null 2>&1 || fail "agt: --quit"
wait_for 15 no_daemon agt || fail "agt: daemon still running"
out=$(vr_host_run agt "$MINT" online /etc/voderiv 1 "$T/pool.bin" 2>"$T/mint.log") || fail "online with agent one's identity: $out"
[[ $out == "dev=$low" ]] || fail "online as $out, not device $low"

# syn DEV PORT MS: a SYN from the outside host with a token naming DEV.
mint() { vr_host_run out "$MINT" syn "$T/pool.bin" "$1" $OUT $CTL "$2" "$3" 2>>"$T/mint.log"; }
# Refused: dropped, and the filter line says the token did not verify.
refused() {
    local before
    before=$(filter_log | grep -c "\[F\]\[S\]\[0->0\]-\[D\].*\[$OUT\]:\[[0-9]*\]->\[$CTL\]:\[3333\]")
    if mint "$high" 3333 1500; then fail "$1: a token for device $high admitted"; fi
    unverified() {
        (($(filter_log | grep -c "\[F\]\[S\]\[0->0\]-\[D\].*\[$OUT\]:\[[0-9]*\]->\[$CTL\]:\[3333\]") > before))
    }
    wait_for 5 unverified || fail "$1: no line of an unverified token: $(filter_log | tail -n 5)"
}
mint "$low" 2222 3000 || fail "its own token, from the pool the tool received: not admitted"
refused "device enabled"
con ctl device update -d "$high" -s disable -j | grep -q '"code":0' || fail "disable"
refused "device disabled"
# Agent two's own token still verifies but counts for nothing.
if conn agt2 $CTL 3333 1500; then fail "disabled device admitted"; fi
ds() { filter_log | grep -q "\[T\]\[S\]\[$high->0\]-\[D\]\[DS\].*\[$AGT2\]"; }
wait_for 5 ds || fail "no DS line: $(filter_log | tail -n 5)"
con ctl device delete -d "$high" -j | grep -q '"code":0' || fail "delete"
refused "device deleted"
# Deleted: its own keys are gone, its agent's tokens verify no more.
if conn agt2 $CTL 3333 1500; then fail "deleted device admitted"; fi
gone() { filter_log | grep -q "\[F\]\[S\]\[0->0\]-\[D\].*\[$AGT2\]:\[[0-9]*\]->\[$CTL\]:\[3333\]"; }
wait_for 5 gone || fail "deleted device's token still verifies: $(filter_log | tail -n 5)"
filter_log | grep -q "\[T\]\[S\]\[$high->0\]-\[P\].*\[$OUT\]" && fail "a token for device $high verified"

# The captured SYN again from the outside host: a replay.
out=$(vr_host_run out "$MINT" resend "$T/ctl.pcap" $OUT 2222 1500 2>>"$T/mint.log") && fail "replay admitted"
sport=${out#sport=}
[[ $sport =~ ^[0-9]+$ ]] || fail "resend: $out"
replayed() { filter_log | grep -q "\[T\]\[S\]\[$low->0\]-\[D\]\[REPLAY\]\[0\]-\[6\]\[$OUT\]:\[$sport\]"; }
wait_for 5 replayed || fail "no replay line: $(filter_log | tail -n 5)"
# From agent one's own address it is a retransmission: it passes.
vr_host_run agt "$MINT" resend "$T/ctl.pcap" $AGT 2222 3000 >/dev/null 2>>"$T/mint.log" ||
    fail "retransmission from agent one dropped: $(filter_log | tail -n 5)"

quit agt2 "$B/raz"
quit ctl "$B/raz-server"
echo "ok"

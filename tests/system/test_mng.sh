#!/usr/bin/env bash
# The management plane end to end on isolated hosts prepared with raz-init:
# a controller (raz-server) and an agent (raz) started as an operator starts
# them, driven only through management requests sent by the request library
# on each host. The agent registers with the code read from the controller
# and goes online; the rules made by the requests decide the next
# connections at once: a tokened connection from the agent is admitted where
# the same connection from a host without a daemon is dropped; a disabled
# device's connection is dropped; the filter lines of those decisions come
# back through the log request.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin mng
VR_FAIL_LOGS="out err log"
VR_FAIL_TAIL=40

MNG=$B/tests/vr_mng_tool
NET=$B/tests/vr_filter_host
CTL=10.68.0.1
AGT=10.68.0.2
CTL_OUT=10.68.1.1
OUT=10.68.1.2

mng() { vr_host_run "$1" "$MNG" "${@:2}"; }
connects() { vr_host_run "$1" "$NET" connect "$2" "$3" "$4"; }
admitted() { connects "$1" "$2" "$3" 3000 || fail "$4: not admitted"; }
dropped() { ! connects "$1" "$2" "$3" 1500 || fail "$4: admitted"; }

# The inbound filter passes everything in the first 300 s after boot; the
# drops below would not happen before then.
vr_wait_boot_window

for h in ctl agt out; do
    vr_host_create "$h" || fail "host $h"
done
vr_host_link ctl agt $CTL/24 $AGT/24 >/dev/null || fail "link ctl agt"
vr_host_link ctl out $CTL_OUT/24 $OUT/24 >/dev/null || fail "link ctl out"
for h in ctl agt; do
    vr_host_prepare "$h" || fail "prepare $h"
done

vr_host_bg ctl "$T/tcp.log" "$NET" serve-tcp 2222 8080
disown "$VR_HOST_BG_PID" # ended with its host
wait_for 10 has "$T/tcp.log" listening || fail "test server"

start_daemon() {
    vr_host_run "$1" "$2" >"$T/$1.out" 2>"$T/$1.err" || fail "$1: start status"
    grep -q '^main process id is ' "$T/$1.out" || fail "$1: no main process id"
}
start_daemon ctl "$B/raz-server"
start_daemon agt "$B/raz"

# Code 2: each daemon says its type once its start-up has finished.
version_is() { mng "$1" version | grep -q "^[0-9]*\.[0-9]*\.[0-9]*\.$2 "; }
wait_for 40 version_is ctl RAZ || fail "controller version: $(mng ctl version)"
wait_for 40 version_is agt ZUZ || fail "agent version: $(mng agt version)"
reg_listens() { vr_host_run ctl ss -Hltn | grep -q ':39001 '; }
wait_for 40 reg_listens || fail "registration service"

# Codes 20 and 17: registration by the controller's code, read back.
mng ctl reg-state 2 || fail "registration state"
info=$(mng ctl server-info) || fail "server information"
[[ $info =~ ^valid=1\ state=2\ code=([A-Za-z0-9]{6})$ ]] || fail "server information: $info"
code=${BASH_REMATCH[1]}

# Code 10 on the agent, then code 7 until the center is online.
reg=$(mng agt center-reg "$code" $CTL 39001 agent-one) || fail "registration: $reg"
[[ $reg =~ ^result=0\ slot=([0-9]+) ]] || fail "registration: $reg"
slot=${BASH_REMATCH[1]}
online() { mng agt center-stat | grep -q "^slot=$slot state=2 "; }
wait_for 60 online || fail "agent not online: $(mng agt center-stat)"
stat=$(mng agt center-stat | grep "^slot=$slot ")
[[ $stat =~ \ id=([0-9]+)\ addr=$CTL$ ]] || fail "center status: $stat"
dev=${BASH_REMATCH[1]}
mng ctl device-list | grep -qx "id=$dev state=0 name=agent-one" || fail "device list: $(mng ctl device-list)"

# Code 23: the device may reach port 2222, every address is denied there.
r=$(mng ctl rule-edit 1 0 tcp 2222 "$dev" - - - agent-only) || fail "rule add: $r"
[[ $r == "result=0 id=1 msg="* ]] || fail "rule add: $r"
r=$(mng ctl rule-edit 1 0 tcp 2222 - - - 0.0.0.0/0 -) || fail "rule add: $r"
[[ $r == "result=0 id=2 msg="* ]] || fail "second rule add: $r"
admitted agt $CTL 2222 "tokened connection of the device"
dropped out $CTL_OUT 2222 "connection from a host without a daemon"

# Code 22: off the list and on again, without a restart (group 7 keeps the
# white list from emptying meanwhile).
mng ctl rule-dev 1 1 1 10007 >/dev/null || fail "white list add"
mng ctl rule-dev 1 1 2 "$dev" >/dev/null || fail "white list removal"
dropped agt $CTL 2222 "device taken off the white list"
r=$(mng ctl rule-dev 1 1 1 10007) && fail "duplicate entry accepted"
[[ $r == "result=-1 msg=The device ID already exists." ]] || fail "duplicate entry: $r"
mng ctl rule-dev 1 1 1 "$dev" >/dev/null || fail "white list add back"
admitted agt $CTL 2222 "device back on the white list"

# Code 16: a disabled device no longer matches its device rule; the
# address rule drops it.
mng ctl device-state "$dev" 1 || fail "disable"
dropped agt $CTL 2222 "disabled device"
mng ctl device-state "$dev" 0 || fail "enable"
admitted agt $CTL 2222 "device enabled again"

# Code 24: a port no rule names follows the global action.
admitted out $CTL_OUT 8080 "unruled port under permit"
mng ctl rule-global 1 >/dev/null || fail "global deny: $(mng ctl rule-global 1)"
dropped out $CTL_OUT 8080 "unruled port under deny"
mng ctl rule-global 0 >/dev/null || fail "global permit"
admitted out $CTL_OUT 8080 "unruled port under permit again"

# Code 23 delete: without the address rule the global action decides.
mng ctl rule-edit 3 2 - - - - - - - >/dev/null || fail "rule delete"
admitted out $CTL_OUT 2222 "port without its address rule"

# Code 21: the listing shows what the requests made.
mng ctl rule-show >"$T/rules.txt" || fail "rule listing"
has "$T/rules.txt" "WhiteDevices                  g7, $dev" || fail "text listing"
has "$T/rules.txt" "Remark                        agent-only" || fail "text listing remark"
mng ctl rule-show json >"$T/rules.json" || fail "JSON listing"
has "$T/rules.json" "\"WhiteDev\":[\"g7\",$dev]" || fail "JSON listing"
grep -q '"RuleID":2' "$T/rules.json" && fail "deleted rule still listed"

# Code 1: the filter lines of those decisions.
mng ctl log-in >"$T/filter.txt" || fail "filter lines"
grep -q "\[T\]\[S\]\[$dev->.*\]-\[P\]" "$T/filter.txt" || fail "no admitted line of the device"
grep -q -- "-\[D\]" "$T/filter.txt" || fail "no drop line"

quit ctl "$B/raz-server"
quit agt "$B/raz"
echo "ok"

#!/usr/bin/env bash
# The data channel end to end on two isolated hosts, both daemons running:
# a controller (raz-server) with the example status module in
# /etc/voderiv/modules starts its data service on the control port + 2
# and logs the modules it loaded; an agent host registers its device, runs
# raz, and a test tool there sends requests through the agent's data
# client (cli_snd_data_to_center). A controller without modules opens no
# data port. A data request captured on the wire and sent again from an
# outside host, alone or after the captured authentication, gets no
# answer and never reaches the module.
# The controller's global action is the template's permit, so the inbound
# filter's first 300 s after boot change nothing here.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
command -v tcpdump >/dev/null || { echo "SKIP: tcpdump is not installed"; exit 77; }
vr_test_begin data
VR_FAIL_LOGS="log out"
VR_FAIL_TAIL=40

TOOL=$B/tests/vr_data_request
MODULE=$B/modules/status.so
CTR=10.68.0.1
AGT=10.68.0.2
CTR_OUT=10.69.0.1
OUT=10.69.0.3
CODE=Data01

[[ -x $TOOL && -x $B/tests/vr_attack && -f $MODULE ]] || fail "build vr_data_request, vr_attack and vr_mod_status first"

for h in ctr agt out; do
    vr_host_create $h || fail "host $h"
done
vr_host_link ctr agt $CTR/24 $AGT/24 >/dev/null || fail "link"
vr_host_link ctr out $CTR_OUT/24 $OUT/24 >/dev/null || fail "link out"
for h in ctr agt; do
    vr_host_prepare "$h" || fail "prepare $h"
done

# A controller without a module directory: control and registration only.
vr_host_bg ctr "$T/ctr0.log" "$B/raz-server" -d
ctr_bg=$VR_HOST_BG_PID
two_ports() { [[ $(tcp_ports ctr) == "39000 39001 " ]]; }
wait_for 40 two_ports || fail "controller without modules listens on '$(tcp_ports ctr)'"
quit ctr "$B/raz-server"
wait "$ctr_bg"

# The module directory as an operator installs it: root's, not writable by others.
vr_host_run ctr install -d -o root -g root -m 0755 /etc/voderiv/modules || fail "module directory"
vr_host_run ctr install -o root -g root -m 0644 "$MODULE" /etc/voderiv/modules/status.so || fail "module"
# Its name, and registration by the controller's code (given at start).
vr_host_sh ctr "sed -i -e 's/^remark=.*/remark=ctl-data/' -e '/^\[server\]/a regServerState=2' /etc/voderiv/center/om_server.ini" ||
    fail "controller configuration"
vr_host_bg ctr "$T/ctr.log" "$B/raz-server" -d -a "$CODE"
ctr_bg=$VR_HOST_BG_PID
three_ports() { [[ $(tcp_ports ctr) == "39000 39001 39002 " ]]; }
wait_for 40 three_ports || fail "controller with a module listens on '$(tcp_ports ctr)'"
has "$T/ctr.log" "data module 1: status 1.1.0" || fail "loaded module not logged"
has "$T/ctr.log" "data service started on port 39002, 1 modules" || fail "data service start not logged"

# The agent: its device registered, then its daemon running.
# The tool ends while the online exchange that follows a registration may
# still run in its thread; what that thread holds is not a leak of ours.
rc=0
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    vr_host_run agt "$TOOL" register /etc/voderiv "$CODE" pc-data $CTR 39001 >"$T/reg.out" 2>"$T/tool.log" || rc=$?
[[ $rc == 0 ]] || fail "registration (status $rc): $(cat "$T/reg.out")"
has "$T/reg.out" "index=1" || fail "registration index: $(cat "$T/reg.out")"
vr_host_bg agt "$T/agt.log" "$B/raz" -d
agt_bg=$VR_HOST_BG_PID
wait_for 20 has "$T/agt.log" "rule process startup" || fail "agent did not start"

send() { vr_host_run agt "$TOOL" send /etc/voderiv 1 "$@" 2>>"$T/tool.log"; }
# The example module: the controller's JSON status.
send 101 '{"q":"status"}' >"$T/status.out" || fail "status request"
head -n 1 "$T/status.out" | grep -q '^rc=0 status=1 len=[1-9]' || fail "status answer: $(cat "$T/status.out")"
json=$(sed -n 2p "$T/status.out")
[[ $json == *'"name":"ctl-data"'* && $json == *'"devices":1'* && $json == *'"request_bytes":14'* ]] ||
    fail "status JSON: $json"
# The second protocol version: the module learns the calling device, and
# the agent keeps the controller's key it trusted at registration.
[[ $json == *'"device":1,'* && $json == *'"protocol":2'* ]] || fail "caller in the status JSON: $json"
vr_host_run agt grep -q '^source=first-use$' /etc/voderiv/center/om_center_trust.ini ||
    fail "controller key not kept: $(vr_host_run agt cat /etc/voderiv/center/om_center_trust.ini 2>&1)"
# The built-in module 0 and a module the controller does not have.
send 100 hello >"$T/builtin.out" || fail "built-in request"
[[ $(cat "$T/builtin.out") == $'rc=0 status=1 len=20\nThis is test mod id.' ]] ||
    fail "built-in answer: $(cat "$T/builtin.out")"
send 105 x >"$T/absent.out" || fail "absent module request"
[[ $(head -n 1 "$T/absent.out") == "rc=0 status=2 len=0" ]] || fail "absent module: $(cat "$T/absent.out")"
# An answer that does not fit the caller's area: -1 and no length.
send 101 x 16 >"$T/small.out" && fail "an answer larger than the area was delivered"
[[ $(head -n 1 "$T/small.out") == "rc=-1 status=1 len=0" ]] || fail "small area: $(cat "$T/small.out")"
has "$T/ctr.log" "topic 103, type 101" || fail "controller did not log the data request"

# The captured data request, sent again from the outside host on new
# connections: alone, and after the captured authentication with a fresh
# challenge in it (refused, 9). No answer, and the module, which counts
# the requests it is given, is not called by either.
requests() { sed -n 's/.*"requests":\([0-9]*\).*/\1/p' "$1"; }
# shellcheck disable=SC2016 # expanded inside the host
vr_host_bg ctr "$T/tcpdump.log" sh -c 'echo $$ >"$0/tcpdump.pid"; exec tcpdump -Z root -n -U --immediate-mode -i v-agt -w "$0/data.pcap" "tcp dst port 39002"' "$T"
wait_for 10 has "$T/tcpdump.log" "listening on" || fail "tcpdump of the data channel"
send 101 '{"q":"captured"}' >"$T/captured.out" || fail "captured request"
vr_host_run ctr kill -INT "$(cat "$T/tcpdump.pid")"
wait_for 10 has "$T/tcpdump.log" "packets captured" || fail "tcpdump of the data channel did not stop"
n=$(requests "$T/captured.out")
[[ -n $n ]] || fail "no request count: $(cat "$T/captured.out")"
line=$(vr_host_run out "$B/tests/vr_attack" datareplay $CTR_OUT 39002 "$T/data.pcap") || fail "data replay: $line"
[[ $line == "version=2 alone=0 result=9 after=0" ]] || fail "replayed data request: $line"
send 101 '{"q":"status"}' >"$T/after.out" || fail "request after the replay"
[[ $(requests "$T/after.out") == $((n + 1)) ]] ||
    fail "the replayed request reached the module: $n before, $(cat "$T/after.out")"

quit agt "$B/raz"
wait "$agt_bg"
quit ctr "$B/raz-server"
wait "$ctr_bg"
[[ -z $(tcp_ports ctr) ]] || fail "listeners left after --quit: $(tcp_ports ctr)"
echo "ok"

#!/usr/bin/env bash
# The data channel end to end on two isolated hosts, both daemons running:
# a controller (raz-server) with the example status module in
# /etc/voderiv/modules starts its data service on the control port + 2
# and logs the modules it loaded; an agent host registers its device, runs
# raz, and a test tool there sends requests through the agent's data
# client (cli_snd_data_to_center). A controller without modules opens no
# data port.
# The controller's global action is the template's permit, so the inbound
# filter's first 300 s after boot change nothing here.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin data
VR_FAIL_LOGS="log out"
VR_FAIL_TAIL=40

TOOL=$B/tests/vr_data_request
MODULE=$B/modules/status.so
CTR=10.68.0.1
AGT=10.68.0.2
CODE=Data01

[[ -x $TOOL && -f $MODULE ]] || fail "build vr_data_request and vr_mod_status first"

vr_host_create ctr || fail "host ctr"
vr_host_create agt || fail "host agt"
vr_host_link ctr agt $CTR/24 $AGT/24 >/dev/null || fail "link"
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

quit agt "$B/raz"
wait "$agt_bg"
quit ctr "$B/raz-server"
wait "$ctr_bg"
[[ -z $(tcp_ports ctr) ]] || fail "listeners left after --quit: $(tcp_ports ctr)"
echo "ok"

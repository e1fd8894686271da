#!/usr/bin/env bash
# An agent keeps its centers against answers nobody authenticated, and an
# exchange that ends after its center was deleted installs nothing. On
# isolated hosts (a controller and an agent, both prepared by raz-init):
#  - a program in the controller's place without any key or salt answers
#    in the first protocol version: the agent, which keeps the controller's
#    key since it registered, sends it no authentication and takes nothing,
#    marks the center failed (connState 1) and keeps it, its file entry and
#    its keys; with the controller back the center is online again without
#    a new registration;
#  - programs there that answer in the second version, one showing a key
#    of its own, the others the controller's key (public) with unsigned
#    answers (accepted, its pool sealed for the device as the controller
#    would; unknown device):
#    the first gets no authentication, and none of them changes the
#    center, its files or its keys; the device's tokens still admit it at
#    the controller when it is back, before any new exchange;
#  - the online answer held back by a proxy while the operator deletes the
#    center: when it comes, nothing of it is installed, and the agent's
#    next connection to the controller carries no token (dropped).
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin agent-centers
VR_FAIL_LOGS="out err"

TOOL=$B/tests/vr_filter_host
PEER=$B/tests/vr_center_peer
CTL=10.79.0.1
AGT=10.79.0.2
HOLD=$T/hold
fail_more() { con agt log show -t error 2>&1 | head -n 15; con agt center show 2>&1 | head -n 20; }
conn() { vr_host_run "$1" "$TOOL" connect "$2" "$3" "$4" >/dev/null 2>&1; }
admitted() { conn "$1" "$2" "$3" 3000 || fail "$4: not admitted"; }
dropped() { if conn "$1" "$2" "$3" 1500; then fail "$4: admitted"; fi; }
start() {
    vr_host_run "$1" "$B/$2" >"$T/$1.out" 2>"$T/$1.err" || fail "$1: $2 start status"
    answers() { con "$1" sys version >/dev/null 2>&1; }
    wait_for 40 answers "$1" || fail "$1: $2 does not answer"
}
online() { con agt center show -j | grep -q '"connState":2'; }
bg_pid() { wait_for 10 has "$1" "ready pid=" || fail "$2 not ready"; sed -n 's/^ready pid=//p' "$1"; }
control_port() { vr_host_run ctl ss -Hltn | grep -q ':39000 '; }
no_control_port() { ! control_port; }

# The drops below need the filter, which passes everything after boot.
vr_wait_boot_window

vr_host_create ctl || fail "host ctl"
vr_host_create agt || fail "host agt"
vr_host_link ctl agt $CTL/24 $AGT/24 >/dev/null || fail "link"
vr_host_prepare ctl >/dev/null || fail "raz-init ctl"
vr_host_prepare agt >/dev/null || fail "raz-init agt"
vr_host_bg ctl "$T/serve.log" "$TOOL" serve-tcp 2222
wait_for 10 has "$T/serve.log" listening || fail "test server"

start ctl raz-server
start agt raz
con ctl server register -s auth-code >/dev/null || fail "registration state"
wait_for 40 code_now || fail "no registration code"
out=$(con agt center reg -d agent-one -a "$code" -r $CTL:39001 -j) || fail "center reg: $out"
wait_for 40 online || fail "agent not online"
dev=$(con ctl device show -j | json_num DeviceID)
[[ -n $dev ]] || fail "no device id"
con ctl rule add --protocol tcp --port 2222 --whiteDev "$dev" >/dev/null || fail "rule for the device"
con ctl rule add --protocol tcp --port 2222 --blackIp 0.0.0.0/0 >/dev/null || fail "rule for the others"
admitted agt $CTL 2222 "tokened connection of the device"

# --- A controller without keys answers "unknown device" ----------------------
quit ctl "$B/raz-server"
vr_host_bg ctl "$T/fake.out" "$PEER" fake 39000 5
fake=$(bg_pid "$T/fake.out" "fake controller")
rc=0
out=$(con agt center connect -c 1 2>&1) || rc=$?
if ((rc != 1)) || [[ $out != "connect is error: center 1 gave an answer that was not accepted" ]]; then
    fail "connect to the fake controller ($rc): $out"
fi
wait_for 10 has "$T/fake.out" "challenged" || fail "the fake controller was not asked"
if has "$T/fake.out" "answered"; then fail "an authentication went to a controller without the center's key"; fi
show=$(con agt center show -j)
[[ $show == *'"connState":1'* && $show == *'"nums":1'* ]] || fail "center not kept and marked: $show"
vr_host_run agt grep -qx '\[1\]' /etc/voderiv/center/om_server.ini || fail "center removed from the file"
vr_host_run ctl kill "$fake"
start ctl raz-server
wait_for 40 control_port || fail "controller's control port"
out=$(con agt center connect -c 1) || fail "connect with the controller back: $out"
online || fail "not online again"
[[ $(con ctl device show -j | json_num totalNums) == 1 ]] || fail "a second registration"
admitted agt $CTL 2222 "the device's keys after the fake controller"

# --- Controllers of the second version without the controller's private key ----
files() { vr_host_run agt sha256sum /etc/voderiv/center/om_server.ini /etc/voderiv/center/om_center_trust.ini; }
# The center as shown, its connection state and time of the last attempt aside.
center() { con agt center show -j | sed -e 's/"connState":[0-9]*//' -e 's/"lastTime":"[^"]*"//'; }
failed() { con agt center show -j | grep -q '"connState":1'; }
key=$(vr_host_run agt sed -n 's/^key=//p' /etc/voderiv/center/om_center_trust.ini)
[[ ${#key} == 130 ]] || fail "no kept key: $key"
vr_host_run agt cat /etc/voderiv/key/dev_pub_key.pem >"$T/device.pem" || fail "device key"
files_before=$(files)
center_before=$(center)
quit ctl "$B/raz-server"
i=0
for r in "new 1 0" "$key 1 1" "$key 5 1"; do
    read -r point result asked <<<"$r"
    i=$((i + 1))
    vr_host_bg ctl "$T/fake-$i.out" "$PEER" fake 39000 "$result" "$point" "$T/device.pem"
    fake=$(bg_pid "$T/fake-$i.out" "fake controller $i")
    out=$(con agt center connect -c 1 2>&1) && fail "connect to fake controller $i succeeded: $out"
    wait_for 10 has "$T/fake-$i.out" "challenged" || fail "fake controller $i was not asked"
    if ((asked)); then
        wait_for 10 has "$T/fake-$i.out" "answered" || fail "fake controller $i got no authentication"
    elif has "$T/fake-$i.out" "answered"; then
        fail "an authentication went to fake controller $i, which showed another key"
    fi
    [[ $(center) == "$center_before" ]] || fail "fake controller $i changed the center: $center_before -> $(center)"
    failed || fail "fake controller $i: center not marked failed (an unsigned verdict taken?)"
    [[ $(files) == "$files_before" ]] || fail "fake controller $i changed the agent's files"
    vr_host_run ctl kill "$fake"
    wait_for 10 no_control_port || fail "fake controller $i still listening"
done
# The agent retries a failed center every second: its exchanges are held
# off while the tokens it kept are tried.
vr_host_run agt iptables -I OUTPUT -p tcp --dport 39000 -j REJECT || fail "holding off the exchanges"
start ctl raz-server
wait_for 40 control_port || fail "controller's control port"
admitted agt $CTL 2222 "the device's tokens after the fakes of the second version"
failed || fail "a new exchange before the tokened connection: $(con agt center show -j)"
vr_host_run agt iptables -D OUTPUT -p tcp --dport 39000 -j REJECT || fail "exchanges let through"
wait_for 40 online || fail "not online again after the fakes of the second version"

# --- The online answer held back while the center is deleted -------------------
vr_host_bg ctl "$T/proxy.out" "$PEER" proxy 39100 127.0.0.1 39000 "$HOLD"
bg_pid "$T/proxy.out" "proxy" >/dev/null
out=$(con agt center update -c 1 -i $CTL -p 39100) || fail "center update: $out"
out=$(con agt center connect -c 1) || fail "connect through the proxy: $out"
admitted agt $CTL 2222 "tokened connection, center through the proxy"
touch "$HOLD"
vr_host_bg agt "$T/connect.out" "$B/do-dur" center connect -c 1
connecting=$VR_HOST_BG_PID
wait_for 30 has "$T/proxy.out" holding || fail "the answer was not held"
out=$(con agt center del -c 1) || fail "delete during the exchange: $out"
rm -f "$HOLD"
wait "$connecting" && fail "the exchange of a deleted center succeeded: $(<"$T/connect.out")"
has "$T/connect.out" "center 1 was changed or deleted meanwhile" || fail "connect: $(<"$T/connect.out")"
[[ $(con agt center show -j) == *'"nums":0'* ]] || fail "the deleted center is back"
dropped agt $CTL 2222 "connection after the center was deleted"

quit agt "$B/raz"
quit ctl "$B/raz-server"
echo "ok"

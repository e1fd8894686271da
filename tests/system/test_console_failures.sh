#!/usr/bin/env bash
# Every console command reports a failure as one: exit status 1 and the
# reason in words, against real daemons on isolated hosts (a controller
# with no rule 42 and no device 99, an agent with one center): missing
# ids, texts longer than their field, a command the daemon type does not
# offer, a stopped controller and a stopped daemon. Forty consoles at once
# are all answered.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin console-failures
VR_FAIL_LOGS="out err"

CTL=10.80.0.1
AGT=10.80.0.2
start() {
    vr_host_run "$1" "$B/$2" >"$T/$1.out" 2>"$T/$1.err" || fail "$1: $2 start status"
    answers() { con "$1" sys version >/dev/null 2>&1; }
    wait_for 40 answers "$1" || fail "$1: $2 does not answer"
}
# expect HOST STATUS TEXT ARGS...: the command's status and its whole
# output (standard output and error).
expect() {
    local h=$1 want_rc=$2 want=$3 rc=0 out
    shift 3
    out=$(con "$h" "$@" 2>&1) || rc=$?
    [[ $rc == "$want_rc" && $out == "$want" ]] ||
        fail "do-dur $* on $h: status $rc, output:
$out
wanted status $want_rc, output:
$want"
}

vr_host_create ctl || fail "host ctl"
vr_host_create agt || fail "host agt"
vr_host_link ctl agt $CTL/24 $AGT/24 >/dev/null || fail "link"
vr_host_prepare ctl >/dev/null || fail "raz-init ctl"
vr_host_prepare agt >/dev/null || fail "raz-init agt"
start ctl raz-server
start agt raz
con ctl server register -s auth-code >/dev/null || fail "registration state"
wait_for 40 code_now || fail "no registration code"
con agt center reg -d agent -a "$code" -r $CTL:39001 >/dev/null || fail "registration"

long64=$(printf 'n%.0s' {1..64})
long128=$(printf 'h%.0s' {1..128})
rows=(
    # host status output | arguments
    "ctl|1|There is no device 99.|device show -d 99"
    "ctl|1|No device matches ZZZZ.|device show -o ZZZZ"
    "ctl|1|Error: Delete operation failed: there is no device 99|device delete -d 99"
    "ctl|1|Error: Update failed: there is no device 99|device update -d 99 -s disable"
    "ctl|1|Error: the key is longer than 63 bytes.|device show -f $long64"
    "ctl|1|Error: rule id not find.|rule delete -r 42"
    "ctl|1|Error: rule id not find.|rule update -r 42 --protocol tcp"
    "ctl|1|rule id not find.|rule dev add -r 7 -d 1 -t white"
    "ctl|1|Error: The remark is longer than 63 bytes.|rule add --protocol tcp --remark $long64"
    "ctl|1|Error: name is too long|server name -u $long64"
    "ctl|1|Error: Missing --interval or --fix|server authcode"
    "ctl|1|There is no center 5.|center show -c 5"
    "ctl|1|connect is error: No center is configured.|center connect"
    "ctl|1|del is error: there is no center 5|center del -c 5"
    "ctl|1|update is error: there is no center 5, or the address is not usable|center update -c 5 -i 10.0.0.1"
    "ctl|1|Error: the address is longer than 127 bytes.|center update -c 5 -i $long128"
    "ctl|1|Error: the device name is longer than 31 bytes.|center reg -d ${long64:0:32} -a x -r 10.0.0.1"
    "ctl|1|Error: the authentication code is longer than 15 bytes.|center reg -d d -a ${long64:0:16} -r 10.0.0.1"
    "ctl|1|Error: the center's address is longer than 127 bytes.|center reg -d d -a x -r $long128"
    "ctl|1|The flow table holds no such flow.
-1|sys session -r 10.9.9.9:1 -l 10.9.9.8:2 -p tcp"
    "ctl|1|unknown cmd: nosuch (see do-dur --help)|nosuch show"
    "agt|1|device is a command of the controller (raz-server); the daemon here is an agent (raz).|device show"
    "ctl|1|注册错误:39000 is the control port: register on the registration port, 39001 by default.|center reg -d other -a x -r $CTL:39000"
    "agt|1|connect is error: There is no center 9.|center connect -c 9"
    "agt|1|There is no center 9.|center show -c 9"
)
for row in "${rows[@]}"; do
    IFS='|' read -r -d '' h rc text args <<<"$row" || true
    args=${args%$'\n'}
    # shellcheck disable=SC2086 # the arguments are words
    expect "$h" "$rc" "$text" $args
done

# The status of both daemons, as JSON that names each field.
agent_online() { con ctl status -j | grep -q '"online":1,'; }
wait_for 40 agent_online || fail "the agent is not shown online: $(con ctl status -j)"
st=$(con ctl status -j) || fail "status on ctl: $st"
for f in '"code":0' '"type":"controller"' '"started":true' '"queueRules":{"ipv4":"present","ipv6":"present"}' \
    '"devices":{"registered":1,"online":1,"disabled":0,"waiting":0}' '"rules":0' '"globalAction":"permit"' \
    '"registration":{"state":"auth-pass","word":"auth-code"' '"dropsLastMinute":{"total":' '"bootWindow":{"open":' \
    '"queue":{"rcvbuf":16777216,"rcvbufForced":true,"waiting":'; do
    [[ $st == *"$f"* ]] || fail "status -j on ctl lacks $f: $st"
done
st=$(con agt status -j) || fail "status on agt: $st"
for f in '"type":"agent"' '"queueRules":{"ipv4":"present"' '"centers":[{"serverId":1,"addr":"'$CTL'","port":39000' \
    '"connState":2,"state":"online"' '"queue":{"rcvbuf":16777216,"rcvbufForced":true,"waiting":'; do
    [[ $st == *"$f"* ]] || fail "status -j on agt lacks $f: $st"
done
con agt status | grep -q '^center 1 *'$CTL':39000.*: online' || fail "status on agt: $(con agt status)"

# log show -f prints a line logged after it started.
vr_host_bg ctl "$T/follow.out" "$B/do-dur" log show -f
following() { [[ -s $T/follow.out ]]; }
wait_for 20 following || fail "log show -f printed nothing"
follower=$(pgrep -P "$VR_HOST_BG_PID") || follower=$VR_HOST_BG_PID
before=$(grep -c 'reload server ok\.' "$T/follow.out")
con ctl server reload >/dev/null || fail "server reload"
new_line() { (($(grep -c 'reload server ok\.' "$T/follow.out") > before)); }
wait_for 20 new_line || fail "log show -f did not print the new line: $(tail -5 "$T/follow.out")"
kill "$follower" 2>/dev/null

# Forty consoles at once: each answered.
for i in $(seq 1 40); do
    con agt center show >"$T/par.$i" 2>&1 &
done
failed=0
for job in $(jobs -p); do wait "$job" || failed=$((failed + 1)); done
((failed == 0)) || fail "$failed of 40 parallel consoles failed: $(cat "$T"/par.* | sort | uniq -c | head)"

# A stopped controller, then a stopped daemon.
quit ctl "$B/raz-server"
expect agt 1 "connect is error: center 1 cannot be reached" center connect -c 1
expect agt 1 "注册错误:无法链接到服务器" center reg -d other -a "$code" -r $CTL:39001
quit agt "$B/raz"
expect agt 1 "Voderiv ZUZ or RAZ has not started yet." center show
expect agt 1 "Voderiv ZUZ or RAZ has not started yet." 127.0.0.1:22929 center show
expect agt 1 '{"code":1,"msg":"Voderiv ZUZ or RAZ has not started yet."}' center show -j
# Help and the version need no daemon.
con agt --help | grep -q '^  device        Manage settings and commands for device. (controller)$' || fail "--help without a daemon"
con agt rule -h | grep -q '^Usage: rule \[show\]' || fail "rule -h without a daemon"
con agt --version | grep -q '^do-dur 1\.0\.' || fail "--version without a daemon"
echo "ok"

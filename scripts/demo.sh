#!/usr/bin/env bash
# The demo: what an operator does with this system, on isolated hosts, with
# the real programs only (raz-init, raz-server, raz, do-dur).
#
#   scripts/demo.sh        as root, on Debian 12
#
# It installs what is missing and builds (set VR_DEMO_NO_BUILD=1 to use an
# existing build in $VR_BUILD_DIR, default build/), then: a controller, an
# agent and an outside host on one link; raz-init on both daemon hosts;
# raz-server on the controller, raz on the agent; the agent registers with
# the controller's code; a rule protects TCP 2222 for the agent's device;
# the agent is admitted, the outside host dropped, a disabled device
# dropped, an enabled one admitted again; both daemons stop and take their
# queue rules with them. Nothing on this machine's own network changes.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) == 0 ]] || { echo "demo: run as root (it creates network namespaces)" >&2; exit 1; }
export VR_BUILD_DIR=${VR_BUILD_DIR:-$src/build}
export VR_SOURCE_DIR=$src
B=$VR_BUILD_DIR
logs=$(mktemp -d /tmp/vr-demo.XXXXXX)
trap 'rm -rf "$logs"' EXIT
cur=start

say() { printf '%-10s %s\n' "$cur:" "$*"; }
step() { cur=$1; }
# A failure names the step and shows what the daemons said.
fail() {
    printf '%-10s FAILED: %s\n' "$cur:" "$*" >&2
    local h f
    for h in ctl agt; do
        [[ -n ${hosts_up:-} ]] || break
        for f in "$logs/$h".err "$logs/$h".out; do
            [[ -s $f ]] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
        done
        if vr_host_run "$h" pgrep -x 'raz|raz-server' >/dev/null 2>&1; then
            echo "--- $h: do-dur log show -t error" >&2
            vr_host_run "$h" "$B/do-dur" log show -t error 2>&1 | tail -n 15 >&2
            echo "--- $h: do-dur log show -t info" >&2
            vr_host_run "$h" "$B/do-dur" log show -t info 2>&1 | tail -n 15 >&2
        fi
    done
    exit 1
}
quiet() { "$@" >"$logs/cmd.log" 2>&1 || { tail -n 30 "$logs/cmd.log" >&2; fail "$*"; }; }
wait_for() {
    local secs=$1 end
    shift
    end=$((SECONDS + secs))
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}

step deps
"$src/scripts/install-deps.sh" >"$logs/deps.log" 2>&1 || { tail -n 30 "$logs/deps.log" >&2; fail "install-deps.sh"; }
say "Debian packages present"
step build
if [[ -z ${VR_DEMO_NO_BUILD:-} ]]; then
    "$src/scripts/build.sh" >"$logs/build.log" 2>&1 || { tail -n 30 "$logs/build.log" >&2; fail "build.sh"; }
fi
for p in raz raz-server do-dur raz-init tests/vr_filter_host; do
    [[ -x $B/$p ]] || fail "$B/$p is missing"
done
say "programs in $B"
started=$SECONDS

# shellcheck source-path=SCRIPTDIR source=vr-host.sh
source "$src/scripts/vr-host.sh"
trap 'vr_host_destroy_all; rm -rf "$logs"' EXIT
run() { vr_host_run "$@"; }
con() { local h=$1; shift; vr_host_run "$h" "$B/do-dur" "$@"; }
bg() { vr_host_bg "$@"; disown "$VR_HOST_BG_PID" 2>/dev/null || true; }
tool=$B/tests/vr_filter_host
CTL=10.77.0.1 AGT=10.77.0.2 OUT=10.77.0.3 PORT=2222

step hosts
# One link: a bridge in a host of its own, every other host one veth to it.
vr_host_create lan
for h in ctl agt out; do vr_host_create $h; done
hosts_up=1
quiet run lan ip link add br0 type bridge
quiet run lan ip link set br0 up
join() {
    local h=$1 addr=$2
    nsenter -t "$(vr_host_pid lan)" -n ip link add "p-$h" type veth peer name eth0 netns "$(vr_host_pid "$h")" &&
        nsenter -t "$(vr_host_pid lan)" -n ip link set "p-$h" master br0 up &&
        run "$h" ip addr add "$addr/24" dev eth0 && run "$h" ip link set eth0 up
}
join ctl $CTL || fail "link ctl"
join agt $AGT || fail "link agt"
join out $OUT || fail "link out"
vr_host_prepare ctl >/dev/null || fail "raz-init on ctl"
vr_host_prepare agt >/dev/null || fail "raz-init on agt"
say "controller $CTL, agent $AGT, outside $OUT on one link; raz-init on controller and agent"

step start
run ctl "$B/raz-server" >"$logs/ctl.out" 2>"$logs/ctl.err" || fail "raz-server"
run agt "$B/raz" >"$logs/agt.out" 2>"$logs/agt.err" || fail "raz"
answers() { con "$1" sys version >/dev/null 2>&1; }
wait_for 20 answers ctl || fail "raz-server does not answer do-dur"
wait_for 20 answers agt || fail "raz does not answer do-dur"
say "raz-server on controller ($(head -n1 "$logs/ctl.out")), raz on agent ($(head -n1 "$logs/agt.out"))"

step code
quiet con ctl server register -s auth-code
# The code exists once the registration service runs.
has_code() {
    code=$(con ctl server show -j | sed -n 's/.*"AuthCode":"\([0-9A-Za-z]*\)".*/\1/p')
    [[ $code =~ ^[0-9A-Za-z]{6}$ ]]
}
wait_for 30 has_code || fail "no registration code in: $(con ctl server show -j)"
say "do-dur server register -s auth-code; do-dur server show: code $code"

step register
quiet con agt center reg -d demo-agent -a "$code" -r "$CTL:39001"
online() { con agt center show -j | grep -q '"connState":2'; }
wait_for 40 online || fail "center not online: $(con agt center show -j)"
say "do-dur center reg -d demo-agent -a $code -r $CTL:39001; center show: online"

step rule
dev=$(con ctl device show -j | sed -n 's/.*"DeviceName":"demo-agent","DeviceID":\([0-9]*\).*/\1/p')
[[ -n $dev ]] || fail "device not listed: $(con ctl device show -j)"
quiet con ctl rule add --protocol tcp --port $PORT --whiteDev "$dev" --remark demo-agent
quiet con ctl rule add --protocol tcp --port $PORT --blackIp 0.0.0.0/0,::/0 --remark others
say "device $dev enrolled; rule add: TCP $PORT for device $dev only"

# The inbound filter passes everything in the first 300 s after boot.
up=$(cut -d. -f1 /proc/uptime)
if ((up < 300)); then
    step boot
    say "machine booted ${up} s ago: the filter admits everything until 300 s; waiting $((300 - up)) s"
    sleep $((300 - up + 1))
fi

step connect
bg ctl "$logs/serve.log" "$tool" serve-tcp $PORT
# shellcheck disable=SC2016 # expanded inside the host
bg ctl "$logs/tcpdump.log" sh -c 'echo $$ >"$0/tcpdump.pid"; exec tcpdump -Z root -n -U --immediate-mode -i eth0 -w "$0/ctl.pcap" "tcp dst port $1"' "$logs" $PORT
has() { grep -q -- "$2" "$1" 2>/dev/null; }
wait_for 10 has "$logs/serve.log" listening || fail "test server"
wait_for 10 has "$logs/tcpdump.log" "listening on" || fail "tcpdump"
conn() { run "$1" "$tool" connect $CTL $PORT "$2" >/dev/null 2>&1; }
conn agt 3000 || fail "agent -> $CTL:$PORT not admitted"
if conn out 1500; then fail "outside -> $CTL:$PORT admitted"; fi
run ctl kill -INT "$(cat "$logs/tcpdump.pid")"
wait_for 10 has "$logs/tcpdump.log" "packets captured" || fail "tcpdump did not stop"
tokened=$(tcpdump -r "$logs/ctl.pcap" -n -v "src $AGT and tcp[tcpflags] == tcp-syn" 2>/dev/null | grep -c 'unknown-36' || true)
((tokened >= 1)) || fail "no token option in the agent's SYN"
say "agent -> $CTL:$PORT admitted (SYN with option 36 on the wire), outside -> $CTL:$PORT dropped"

step log
filter_log=$(con ctl log show -t filter)
grep -q -- "\[T\]\[S\]\[$dev->0\]-\[P\].*\[$AGT\]:\[[0-9]*\]->\[$CTL\]:\[$PORT\]" <<<"$filter_log" ||
    fail "no admitted line: $filter_log"
grep -q -- "\[F\]\[S\]\[0->0\]-\[D\].*\[$OUT\]:\[[0-9]*\]->\[$CTL\]:\[$PORT\]" <<<"$filter_log" ||
    fail "no dropped line: $filter_log"
lastip=$(con ctl device show -d "$dev" -j | sed -n 's/.*"LastOnlineIp":"\([0-9.]*\)".*/\1/p')
[[ $lastip == "$AGT" ]] || fail "device not shown online: $(con ctl device show -d "$dev" -j)"
say "log show -t filter: [T][S][$dev->0]-[P] from $AGT, [F][S][0->0]-[D] from $OUT; device show: online from $lastip"

step disable
quiet con ctl device update -d "$dev" -s disable
if conn agt 1500; then fail "disabled device admitted"; fi
quiet con ctl device update -d "$dev" -s enable
conn agt 3000 || fail "enabled device not admitted"
say "device update -s disable: agent dropped; -s enable: admitted again"

step quit
run ctl "$B/raz-server" --quit >/dev/null 2>&1 || fail "raz-server --quit"
run agt "$B/raz" --quit >/dev/null 2>&1 || fail "raz --quit"
no_rules() { ! run "$1" iptables -S | grep -q -- '^-A'; }
wait_for 10 no_rules ctl || fail "queue rules left on controller"
wait_for 10 no_rules agt || fail "queue rules left on agent"
say "raz --quit on both; no queue rules left ($((SECONDS - started)) s after the build)"

vr_host_destroy_all
trap 'rm -rf "$logs"' EXIT
echo "demo ok"

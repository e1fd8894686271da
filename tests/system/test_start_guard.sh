#!/usr/bin/env bash
# shellcheck disable=SC2317,SC2016 # cases run through a table; inner scripts
# No way around the filter at start-up, on failed starts or through a
# deleted device, with the real programs on isolated hosts:
# - first_packet: an outside host tries the protected port every 100 ms
#   from before raz-server starts; nothing gets through once the queue
#   rules are in place, and the registered agent is admitted again;
# - failing: each cause of a failed start, for raz and raz-server, in the
#   background and with -d: status 255, the one line, no process, no rule;
# - vanishing: queue rules of either family flushed under a running daemon
#   are put back; rules that cannot be put back end the daemon;
# - deleted: a deleted device's id leaves the rules, the host stays closed
#   once no rule white-lists anything, and the next device that registers
#   under that id is not admitted by them; rules refuse ids of nobody.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin start-guard

TOOL=$B/tests/vr_filter_host
CTL=10.79.0.1 AGT=10.79.0.2 OUT=10.79.0.3 AGT2=10.79.0.4

bg() { vr_host_bg "$@"; disown "$VR_HOST_BG_PID" 2>/dev/null || true; }
conn() { vr_host_run "$1" "$TOOL" connect "$2" "$3" "$4" >/dev/null 2>&1; }
answers() { con "$1" sys version >/dev/null 2>&1; }
# The controller filters from boot: the tests need not wait for the
# machine's boot window to pass.
filter_from_boot() { vr_host_sh "$1" 'sed -i "s/^\[server\]\$/[server]\nbootWindow=0/" /etc/voderiv/center/om_server.ini'; }

start() {
    vr_host_run "$1" "$B/$2" >"$T/$1.out" 2>"$T/$1.err" || fail "$1: $2 start status: $(cat "$T/$1.out")"
    grep -q '^main process id is ' "$T/$1.out" || fail "$1: no main process id"
    # Started means answering: the launcher returns once the daemon runs.
    answers "$1" || fail "$1: $2 does not answer right after its start"
}
online() { con "$1" center show -j | grep -q '"connState":2'; }
register() {
    local out
    out=$(con "$1" center reg -d "$2" -a "$code" -r $CTL:39001 -j) || fail "$1: center reg: $out"
    [[ $out == *'"code":0'* ]] || fail "$1: center reg: $out"
    wait_for 40 online "$1" || fail "$1: center not online"
}
dev_id() { con ctl device show -j | sed -n "s/.*\"DeviceName\":\"$1\",\"DeviceID\":\([0-9]*\).*/\1/p"; }

# A controller, two agents and an outside host on one link; TCP 2222 on the
# controller is for the first agent's device only.
case_network() {
    vr_host_run lan ip link add br0 type bridge || fail "bridge"
    vr_host_run lan ip link set br0 up || fail "bridge up"
    join() {
        nsenter -t "$(vr_host_pid lan)" -n ip link add "p-$1" type veth peer name eth0 netns "$(vr_host_pid "$1")" &&
            nsenter -t "$(vr_host_pid lan)" -n ip link set "p-$1" master br0 up &&
            vr_host_run "$1" ip addr add "$2/24" dev eth0 && vr_host_run "$1" ip link set eth0 up
    }
    join ctl $CTL && join agt $AGT && join agt2 $AGT2 && join out $OUT || fail "links"
    for h in ctl agt agt2; do vr_host_prepare $h >/dev/null || fail "raz-init on $h"; done
    filter_from_boot ctl || fail "bootWindow"
    bg ctl "$T/serve.log" "$TOOL" serve-tcp 2222
    wait_for 10 has "$T/serve.log" listening || fail "server on ctl"

    start ctl raz-server
    start agt raz
    con ctl server register -s auth-code -j | grep -q '"code":0' || fail "registration state"
    wait_for 30 code_now || fail "no code"
    register agt agent-one
    dev1=$(dev_id agent-one)
    [[ -n $dev1 ]] || fail "no device id"
    out=$(con ctl rule add --protocol tcp --port 2222 --whiteDev "$dev1" --remark one -j)
    [[ $out == *'"code":0'* ]] || fail "rule add: $out"
    out=$(con ctl rule add --protocol tcp --port 2222 --blackIp 0.0.0.0/0 -j)
    [[ $out == *'"code":0'* ]] || fail "rule add: $out"
    conn agt $CTL 2222 3000 || fail "agent not admitted"
    if conn out $CTL 2222 1000; then fail "outside host admitted"; fi

    first_packet
    deleted
    quit agt "$B/raz"
    quit agt2 "$B/raz"
    quit ctl "$B/raz-server"
    no_rules ctl || fail "rules left on ctl"
}

# Attempts to ADDR:2222 from HOST every 100 ms for SECS seconds, each with
# its own 1 s limit; one line per attempt: its start (ns) and ok or no.
attempts() {
    vr_host_sh "$1" "end=\$((\$(date +%s) + $3))
        while [ \$(date +%s) -lt \$end ]; do
            t=\$(date +%s%N)
            ( if '$TOOL' connect $2 2222 1000 >/dev/null 2>&1; then echo \"\$t ok\"; else echo \"\$t no\"; fi ) &
            sleep 0.1
        done
        wait" >"$4"
}

first_packet() {
    vr_host_run ctl "$B/raz-server" --quit >/dev/null 2>&1 || fail "quit ctl"
    wait_for 15 no_daemon ctl || fail "ctl still running"
    conn out $CTL 2222 1000 || fail "unprotected controller refuses the outside host"
    # When the queue rules appear on the controller.
    vr_host_sh ctl 'until iptables -S | grep -q NFQUEUE; do sleep 0.01; done; date +%s%N' >"$T/rules_at" &
    local watch=$!
    attempts out $CTL 12 "$T/out.tries" &
    local outside=$!
    attempts agt $CTL 12 "$T/agt.tries" &
    local agent=$!
    sleep 2
    local t0
    t0=$(date +%s%N)
    start ctl raz-server
    local t1
    t1=$(date +%s%N)
    wait $watch || fail "no queue rules seen"
    wait $outside
    wait $agent
    local at
    at=$(cat "$T/rules_at")
    ((at >= t0)) || fail "queue rules before the start"
    # The probe saw the open host before the start, and tried all along.
    awk -v t="$t0" '$1 < t && $2 == "ok"' "$T/out.tries" | grep -q . || fail "no connection before the start"
    local judged
    judged=$(awk -v t="$at" '$1 >= t' "$T/out.tries" | wc -l)
    ((judged >= 20)) || fail "only $judged attempts after the queue rules came"
    local through
    through=$(awk -v t="$at" '$1 >= t && $2 == "ok"' "$T/out.tries")
    [[ -z $through ]] || fail "outside host got through after the queue rules came: $through (rules at $at)"
    # The agent: admitted once the filter runs, and by the filter.
    local first
    first=$(awk -v t="$at" '$1 >= t && $2 == "ok" {print $1}' "$T/agt.tries" | sort -n | head -n1)
    [[ -n $first ]] || fail "agent not admitted after the restart"
    echo "launcher returned $(((t1 - t0) / 1000000)) ms after the start; queue rules at $(((at - t0) / 1000000)) ms;" \
        "agent's first admitted attempt began $(((first - t0) / 1000000)) ms after the start"
    con ctl log show -t filter | grep -q "\[T\]\[S\]\[$dev1->0\]-\[P\]" || fail "agent not admitted by the filter"
}

deleted() {
    local key=/etc/voderiv/device/$dev1.ini out id2
    vr_host_run ctl test -f "$key" || fail "no key file of device $dev1"
    con ctl device delete -d "$dev1" -j | grep -q '"code":0' || fail "device delete"
    out=$(con ctl rule show -j)
    grep -qF '"WhiteDev"' <<<"$out" && fail "deleted device still in the rules: $out"
    vr_host_run ctl test -e "$key" && fail "key file of the deleted device left"
    con ctl log show -t info | grep -q "device $dev1 removed from the device lists of rules" ||
        fail "rule change not logged: $(con ctl log show -t info | head)"
    if conn agt $CTL 2222 1000; then fail "deleted device admitted"; fi
    # The rule set now white-lists nothing: its drops stay drops.
    if conn out $CTL 2222 1000; then fail "deleting the last white-listed device opened the host"; fi
    con ctl log show -t filter | grep -q "\[F\]\[S\]\[0->0\]-\[D\]\[UD\].*\[$OUT\]" ||
        fail "outside host not judged and dropped: $(con ctl log show -t filter | head -n 5)"

    # Rules take only ids of devices the controller holds.
    out=$(con ctl rule dev add -r 1 -d 99 -t white)
    [[ $out == "Device 99 is not a registered or waiting device." ]] || fail "rule dev add -d 99: '$out'"
    out=$(con ctl rule dev add -r 1 -d -1 -t white)
    [[ $out == "Error: Invalid device ID (device ids are 1..2999, groups are written gN)" ]] ||
        fail "rule dev add -d -1: '$out'"
    out=$(con ctl rule add --protocol tcp --port 2223 --whiteDev "$dev1")
    [[ $out == "Error: The whiteDev list names device $dev1, which is not a registered or waiting device." ]] ||
        fail "rule add naming the deleted device: '$out'"
    out=$(con ctl rule dev add -r 1 -d g5 -t white -j)
    [[ $out == *'"code":0'* ]] || fail "rule dev add of a group: $out"

    # Another machine registers and takes the id: the old rule does not
    # admit it.
    start agt2 raz
    register agt2 agent-two
    id2=$(dev_id agent-two)
    [[ $id2 == "$dev1" ]] || fail "the new device got id $id2, not the freed $dev1"
    if conn agt2 $CTL 2222 1000; then fail "new device admitted by the deleted device's rule"; fi
    con ctl log show -t filter | grep -q "\[T\]\[S\]\[$id2->0\]-\[D\].*\[$AGT2\]" ||
        fail "new device's token not judged and dropped: $(con ctl log show -t filter | head -n 5)"
}

# case_failing: each cause, both programs, background and -d.
expect_failure() {
    local h=$1 prog=$2 mode=$3 line=$4 tag="$1 $2 $3" out rc
    if [[ $mode == -d ]]; then
        out=$(vr_host_run "$h" "$B/$prog" -d 2>&1)
    else
        out=$(vr_host_run "$h" "$B/$prog" 2>/dev/null)
    fi
    rc=$?
    [[ $rc == 255 ]] || fail "$tag: status $rc: $out"
    [[ $(tail -n1 <<<"$out") == "$line" ]] || fail "$tag: last line '$(tail -n1 <<<"$out")', not '$line'"
    if [[ $mode != -d ]]; then
        [[ $out == "$line" ]] || fail "$tag: more than the one line: $out"
    fi
    no_daemon "$h" || fail "$tag: a process is left"
    no_rules "$h" || fail "$tag: queue rules left"
    local m=0 c=0
    read -r _ m c < <(vr_host_run "$h" "$B/tests/vr_shm_tool" show /etc/voderiv/key 2>/dev/null)
    [[ ${m:-0} == 0 && ${c:-0} == 0 ]] || fail "$tag: block not clear: $m $c"
    # The error log has what the daemon found itself.
    if [[ -n ${5-} && $mode == -d ]]; then
        grep -qF -- "]:[rule]:[error]---" <<<"$out" && grep -qF -- "start failed: $5" <<<"$out" ||
            fail "$tag: no error log line: $out"
    fi
    return 0
}

case_failing() {
    local h=fail prog mode
    vr_host_sh $h "cp -a /etc/voderiv $T/good"
    restore() { vr_host_sh $h "rm -rf /etc/voderiv/* && cp -a $T/good/. /etc/voderiv/"; }
    for prog in raz raz-server; do
        for mode in bg -d; do
            restore
            vr_host_run $h rm /etc/voderiv/nfqueue-monitor.sh
            expect_failure $h $prog $mode "The queue rule script /etc/voderiv/nfqueue-monitor.sh is missing: install voderiv again (cmake --install or the package), then start again."
            restore
            vr_host_sh $h 'printf "#!/bin/sh\nexit 3\n" > /etc/voderiv/nfqueue-add.sh'
            expect_failure $h $prog $mode "The queue rules could not be installed by the scripts in /etc/voderiv: check them and that iptables and ip6tables work (iptables -S, ip6tables -S), then start again."
            restore
            vr_host_sh $h 'printf "\n[14]\nport=22\n" >> /etc/voderiv/rule/om_rules.ini'
            local n
            n=$(vr_host_run $h grep -c '' /etc/voderiv/rule/om_rules.ini)
            expect_failure $h $prog $mode "The rule file /etc/voderiv/rule/om_rules.ini line $n does not load: The first keyword in the rule body must be 'protocol'. Correct it, then start again." "The rule file"
            restore
            vr_host_run $h rm /etc/voderiv/key/dev_pri_key.pem
            expect_failure $h $prog $mode "/etc/voderiv/key/dev_pri_key.pem is missing: run raz-init first."
            restore
            vr_host_run $h rm -r /etc/voderiv/key /etc/voderiv/center /etc/voderiv/rule
            expect_failure $h $prog $mode "/etc/voderiv/key/uuid is missing: run raz-init first."
            restore
            bg $h "$T/holder.log" "$TOOL" center /etc/voderiv/rule/om_rules.ini "$T/pool" 1
            wait_for 10 has "$T/holder.log" "filter ready" || fail "queue holder"
            expect_failure $h $prog $mode "Netfilter queue 16 is already bound by another program (Operation not permitted): stop that program (another daemon?), then start again." "Netfilter queue 16"
            vr_host_run $h pkill -x vr_filter_host
            wait_for 10 has "$T/holder.log" "filter stopped" || fail "queue holder did not stop"
            rm -f "$T/holder.log"
        done
    done
}

# Flushed rules come back within a round of the check process; rules that
# cannot come back end the daemon, and nothing is left.
case_vanishing() {
    local h=van
    vr_host_run $h "$B/raz" >"$T/van.out" 2>"$T/van.err" || fail "start: $(cat "$T/van.out")"
    rules_in_place $h || fail "rules not in place once started"
    vr_host_run $h iptables -F
    wait_for 10 rules_in_place $h || fail "flushed rules not put back"
    wait_for 5 has "$T/van.err" "queue rules went missing: put back" || fail "not logged: $(cat "$T/van.err")"
    vr_host_run $h ip6tables -F
    wait_for 10 rules_in_place $h || fail "flushed IPv6 rules not put back"
    vr_host_sh $h 'printf "#!/bin/sh\nexit 3\n" > /etc/voderiv/nfqueue-add.sh'
    vr_host_run $h iptables -F
    wait_for 15 no_daemon $h || fail "daemon runs on without its rules"
    no_rules $h || fail "rules left"
    has "$T/van.err" "queue rules went missing and could not be put back: the daemon stops" || fail "end not logged"
}

all_cases="network failing vanishing"
read -r -a cases <<<"${VR_START_GUARD_CASES:-$all_cases}"
# Hosts belong to this shell, so they go with it whatever a case does.
for c in "${cases[@]}"; do
    case $c in
    network) for h in lan ctl agt agt2 out; do vr_host_create $h || fail "host $h"; done ;;
    failing) { vr_host_create fail && vr_host_prepare fail >/dev/null; } || fail "host fail" ;;
    vanishing) { vr_host_create van && vr_host_prepare van >/dev/null; } || fail "host van" ;;
    esac
done
declare -A job
for c in "${cases[@]}"; do
    ("case_$c") >"$T/case-$c.log" 2>&1 &
    job[$c]=$!
done
status=0
for c in "${cases[@]}"; do
    if wait "${job[$c]}"; then
        echo "ok   $c"
        grep '^launcher returned' "$T/case-$c.log"
    else
        status=1
        echo "FAIL $c"
        sed 's/^/    /' "$T/case-$c.log"
    fi
done
exit $status

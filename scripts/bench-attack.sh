#!/usr/bin/env bash
# The controller under attack, on real daemons on isolated hosts; one table
# at the end.
#
#   scripts/bench-attack.sh [hold] [register] [synflood]   (default: all; as root)
#
# Hosts on one link: the controller (raz-server, descriptor limit 1024:1024
# as a unit that sets none gets it, TCP 2222 open to the agent's device
# only), a registered agent (raz), a host that registers while the attack
# runs (a fresh host each time), and the attacker (no daemon; 100 extra
# addresses for the attack that comes from many).
#   hold      1,000 and then 10,000 unauthenticated connections kept open
#             (HOLD_SECS, 30 s, each; half on the control port, half on the
#             registration port, a byte every 2 s; one reset is tried again
#             a second later): meanwhile the agent's center connect, a new
#             registration and the console; the controller's resident size
#             and descriptors. Then the same 10,000 reopened at once (a
#             flood of connections)
#   register  100 registrations that never complete, from 100 addresses,
#             and a genuine registration among them: its time against the
#             same registration without them
#   synflood  SYN_PPS (50,000) SYNs a second for SYN_SECS (30) to TCP 2222,
#             once with a forged token and once plain (SYN_FORMS): meanwhile
#             SYN_CONNS (1,000) connections of the agent, each within 1 s;
#             the controller's CPU and its log lines a second
# With VR_BUILD_DIR pointing at a sanitizer build (scripts/build.sh
# --sanitize) the table's last row says whether ASan or UBSan reported
# anything from the daemons.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
export VR_BUILD_DIR=${VR_BUILD_DIR:-$src/build}
export VR_SOURCE_DIR=$src
B=$VR_BUILD_DIR
[[ $(id -u) == 0 ]] || { echo "bench-attack: run as root (it creates network namespaces)" >&2; exit 1; }
atk=$B/tests/vr_attack
reg_tool=$B/tests/vr_data_request
tool=$B/tests/vr_filter_host
for p in "$atk" "$reg_tool" "$tool" "$B/raz" "$B/raz-server" "$B/do-dur" "$B/raz-init"; do
    [[ -x $p ]] || { echo "bench-attack: build first ($p is missing)" >&2; exit 1; }
done
want=${*:-hold register synflood}
on() { [[ " $want " == *" $1 "* ]]; }

# shellcheck source-path=SCRIPTDIR source=vr-host.sh
source "$src/scripts/vr-host.sh"
tmp=$(mktemp -d /tmp/vr-bench-attack.XXXXXX)
trap 'vr_host_destroy_all; rm -rf "$tmp"' EXIT
rows=()
row() {
    rows+=("$(printf '| %s | %s | %s | %s |' "$@")")
    note "${rows[-1]}"
}
# Sanitizer reports in the daemons' output so far.
san_count() { cat "$tmp/ctl.log" "$tmp/agt.log" | grep -cE 'ERROR: (Address|Leak)Sanitizer|runtime error:' || true; }
note() { printf '%s\n' "$*" >&2; }
die() { note "bench-attack: $*"; exit 1; }
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}
con() { local h=$1; shift; vr_host_run "$h" "$B/do-dur" "$@"; }
bg() { vr_host_bg "$@"; disown "$VR_HOST_BG_PID" 2>/dev/null || true; }
answers() { con "$1" sys version >/dev/null 2>&1; }
ms_now() { echo $(($(date +%s%N) / 1000000)); }
field() { sed -n "s/.*\b$1=\(-\?[0-9]*\).*/\1/p"; }
CTL=10.84.0.1 AGT=10.84.0.2 ATK=10.84.0.3

up=$(cut -d. -f1 /proc/uptime)
if ((up < 300)); then
    note "booted ${up} s ago: the filter judges nothing until 300 s; waiting $((300 - up + 1)) s"
    sleep $((300 - up + 1))
fi

note "setting up hosts and daemons"
vr_host_create lan
for h in ctl agt atk; do vr_host_create $h; done
vr_host_run lan ip link add br0 type bridge
vr_host_run lan ip link set br0 up
join() {
    nsenter -t "$(vr_host_pid lan)" -n ip link add "p-$1" type veth peer name eth0 netns "$(vr_host_pid "$1")"
    nsenter -t "$(vr_host_pid lan)" -n ip link set "p-$1" master br0 up
    vr_host_run "$1" ip addr add "$2/16" dev eth0
    vr_host_run "$1" ip link set eth0 up
}
join ctl $CTL
join agt $AGT
join atk $ATK
for i in $(seq 1 100); do vr_host_run atk ip addr add "10.84.1.$i/16" dev eth0; done
for h in ctl agt; do vr_host_prepare $h >/dev/null; done

bg ctl "$tmp/serve.log" "$tool" serve-tcp 2222
wait_for 10 grep -q listening "$tmp/serve.log" || die "server on ctl"
# The controller in the foreground of its host, so its lines and any
# sanitizer report land in one file.
bg ctl "$tmp/ctl.log" prlimit --nofile=1024:1024 "$B/raz-server" -d
bg agt "$tmp/agt.log" "$B/raz" -d
wait_for 30 answers ctl || die "raz-server does not answer"
wait_for 30 answers agt || die "raz does not answer"
con ctl server register -s auth-code >/dev/null
code_now() {
    code=$(con ctl server show -j | sed -n 's/.*"AuthCode":"\([0-9A-Za-z]*\)".*/\1/p')
    [[ $code =~ ^[0-9A-Za-z]{6}$ ]]
}
wait_for 30 code_now || die "no registration code"
con agt center reg -d bench-agent -a "$code" -r $CTL:39001 >/dev/null
online() { con agt center show -j | grep -q '"connState":2'; }
wait_for 40 online || die "agent not online"
dev=$(con ctl device show -j | sed -n 's/.*"DeviceName":"bench-agent","DeviceID":\([0-9]*\).*/\1/p')
con ctl rule add --protocol tcp --port 2222 --whiteDev "$dev" >/dev/null
con ctl rule add --protocol tcp --port 2222 --blackIp 0.0.0.0/0 >/dev/null
admitted() { vr_host_run agt "$tool" connect $CTL 2222 1000 >/dev/null 2>&1; }
# The rules are loaded by the controller's next periodic pass.
wait_for 60 admitted || die "the agent is not admitted"
stranger_dropped() { ! vr_host_run atk "$tool" connect $CTL 2222 300 >/dev/null 2>&1; }
wait_for 60 stranger_dropped || die "the stranger is admitted"
pid=$(vr_host_run ctl pgrep -o -x raz-server)
[[ -n $pid ]] || die "no raz-server process"
note "controller pid $pid, limit $(vr_host_run ctl sh -c "grep 'open files' /proc/$pid/limits" | awk '{print $4 ":" $5}'); measuring: $want"

rss_kb() { vr_host_run ctl sh -c "grep VmRSS /proc/$pid/status" | awk '{print $2}'; }
fds() { vr_host_run ctl sh -c "ls /proc/$pid/fd | wc -l"; }
cpu_ticks() { vr_host_run ctl cat "/proc/$pid/stat" | awk '{print $14 + $15}'; }
lines() { wc -l <"$tmp/ctl.log"; }
last_success() {
    con agt log show -t info 2>/dev/null |
        sed -n "s/.*-\[\([0-9]*\)\]\[8\]The communication with the server ($CTL) was successful.*/\1/p" | head -n 1
}
# The agent's center connect: ms until its next successful exchange, or "failed".
agent_connect() {
    local t0 s0 t
    s0=$(date +%s)
    t0=$(ms_now)
    for _ in $(seq 1 50); do
        con agt center connect >/dev/null 2>&1 || true
        t=$(last_success)
        if [[ -n $t ]] && ((t >= s0)); then
            echo "$(($(ms_now) - t0)) ms"
            return
        fi
        sleep 0.2
    done
    echo failed
}
# A new device registers (a host of its own, prepared beforehand):
# prepare_reg makes it, registration then times the registration in ms,
# or says "failed".
regs=0
prepare_reg() {
    regs=$((regs + 1))
    vr_host_create "r$regs"
    join "r$regs" "10.84.2.$regs"
    vr_host_prepare "r$regs" >/dev/null
}
registration() {
    local t0 out
    t0=$(ms_now)
    # Its answer counts, not its exit status: a sanitizer build's tool may
    # end with a leak report of the exchange thread it leaves running.
    out=$(vr_host_run "r$regs" "$reg_tool" register /etc/voderiv "$code" "bench-reg-$regs" $CTL 39001 2>"$tmp/reg-$regs.err") || true
    if [[ $out == index=* ]]; then
        echo "$(($(ms_now) - t0))"
    else
        note "registration $regs: $out"
        tail -n 5 "$tmp/reg-$regs.err" >&2
        echo failed
    fi
}
console_ms() {
    local t0
    t0=$(ms_now)
    if con ctl server show >/dev/null 2>&1; then echo "$(($(ms_now) - t0)) ms"; else echo failed; fi
}

idle_rss=$(rss_kb) idle_fds=$(fds)
row "controller idle: resident size, descriptors" "$((idle_rss / 1024)) MB, $idle_fds" "" ""

if on hold; then
    secs=${HOLD_SECS:-30}
    for run in 1000:1000 10000:1000 10000:0; do
        n=${run%:*} retry=${run#*:}
        half=$((n / 2))
        prepare_reg
        vr_host_bg atk "$tmp/hold-$n-a.log" "$atk" hold $CTL 39000 $half "$secs" - 1 2000 "$retry"
        hold_a=$VR_HOST_BG_PID
        vr_host_bg atk "$tmp/hold-$n-b.log" "$atk" hold $CTL 39001 $half "$secs" - 1 2000 "$retry"
        hold_b=$VR_HOST_BG_PID
        sleep 5 # the attack under way
        agent=$(agent_connect)
        reg=$(registration)
        console=$(console_ms)
        rss=$(rss_kb) nfd=$(fds)
        wait "$hold_a" "$hold_b" || true
        opened=$(($(field opened <"$tmp/hold-$n-a.log") + $(field opened <"$tmp/hold-$n-b.log")))
        ok=yes
        [[ $agent == failed || $reg == failed || $console == failed ]] && ok=no
        # What the controller holds shows in its descriptors; the attacker
        # reopens each connection it resets.
        how="kept open from one host"
        ((retry == 0)) && how="reopened at once when reset (a flood of connections)"
        row "$n connections $how (${secs} s, $opened connections opened in all)" \
            "agent center connect $agent; new registration ${reg} ms; console $console; RSS $((rss / 1024)) MB, $nfd descriptors ($((nfd - idle_fds)) more than idle)" \
            "all three succeed" "$ok"
    done
fi

if on register; then
    prepare_reg
    base=$(registration)
    prepare_reg
    vr_host_bg atk "$tmp/regflood.log" "$atk" regflood $CTL 39001 100 10.84.1.1 100
    flood=$VR_HOST_BG_PID
    sleep 1
    during=$(registration)
    wait "$flood" || true
    line=$(cat "$tmp/regflood.log")
    if [[ $base == failed || $during == failed ]]; then
        row "genuine registration among 100 garbage ones ($line)" "base $base, during $during" "≤ 1 s later" "no"
    else
        d=$((during - base))
        row "genuine registration among 100 garbage ones from 100 addresses ($line)" \
            "$during ms (alone $base ms): $d ms later" "≤ 1 s later" "$( ((d <= 1000)) && echo yes || echo no)"
    fi
fi

if on synflood; then
    pps=${SYN_PPS:-50000} secs=${SYN_SECS:-30} nconn=${SYN_CONNS:-1000}
    for form in ${SYN_FORMS:-forged plain}; do
        l0=$(lines) c0=$(cpu_ticks) t0=$(ms_now)
        vr_host_bg atk "$tmp/syn.log" "$atk" synflood $ATK $CTL 2222 "$pps" "$secs" "$form"
        syn=$VR_HOST_BG_PID
        sleep 2
        conns=$(vr_host_run agt "$atk" connects $CTL 2222 "$nconn" 1000)
        wait "$syn" || true
        t1=$(ms_now) c1=$(cpu_ticks) l1=$(lines)
        el=$((t1 - t0))
        hz=$(getconf CLK_TCK)
        cpu=$(awk -v c=$((c1 - c0)) -v hz="$hz" -v ms="$el" 'BEGIN{printf "%.0f", 100 * c / hz / (ms / 1000)}')
        lps=$(awk -v l=$((l1 - l0)) -v ms="$el" 'BEGIN{printf "%.1f", l / (ms / 1000)}')
        # Of them, the filter lines of the agent's own (admitted) connections.
        tail -n +"$((l0 + 1))" "$tmp/ctl.log" | head -n "$((l1 - l0))" >"$tmp/flood-lines.log"
        own=$(grep -c -- '-\[P\]\[' "$tmp/flood-lines.log" || true)
        ops=$(awk -v l="$own" -v ms="$el" 'BEGIN{printf "%.1f", l / (ms / 1000)}')
        # And the flood's: its drops, its forged tokens and their counts.
        theirs=$(grep -cE -- '-\[D\]\[|more suppressed|rcv a like spa packet' "$tmp/flood-lines.log" || true)
        tps=$(awk -v l="$theirs" -v ms="$el" 'BEGIN{printf "%.1f", l / (ms / 1000)}')
        sent=$(field sent <"$tmp/syn.log")
        within=$(field within <<<"$conns")
        rate=$(awk -v s="$sent" -v ms="$(awk '{print $2}' "$tmp/syn.log" | sed 's/secs=//')" 'BEGIN{printf "%.0f", s / ms}')
        row "$form SYN flood to TCP 2222, $sent SYNs ($rate a second) for ${secs} s" \
            "agent: $within of $nconn connections within 1 s ($conns); controller CPU $cpu % of a core; $lps log lines a second: $tps of the flood (its drops, forged tokens and their counts), $ops of the agent's admitted connections" \
            "≥ 99.9 % within 1 s; a few lines a second" "$( ((within * 1000 >= nconn * 999)) && echo yes || echo no)"
    done
    drops=$(con ctl log show -t filter | grep -c "dropped first packets" || true)
    note "filter ring: $drops summary lines among the newest 64"
fi

after_rss=$(rss_kb) after_fds=$(fds)
row "controller afterwards: resident size, descriptors" "$((after_rss / 1024)) MB, $after_fds" "" ""
vr_host_run agt "$B/raz" --quit >/dev/null 2>&1 || true
vr_host_run ctl "$B/raz-server" --quit >/dev/null 2>&1 || true
gone() { ! vr_host_run ctl pgrep -x raz-server >/dev/null && ! vr_host_run agt pgrep -x raz >/dev/null; }
wait_for 15 gone || note "a daemon is still running"
# Leaks are reported at the daemons' exit.
san=$(san_count)
row "sanitizer reports of the daemons, their exit included (meaningful with a --sanitize build)" "$san" "0" \
    "$( ((san == 0)) && echo yes || echo no)"
((san == 0)) || grep -hE -A20 'ERROR: |runtime error:' "$tmp/ctl.log" "$tmp/agt.log" | head -n 60 >&2
vr_host_destroy_all
trap 'rm -rf "$tmp"' EXIT
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), kernel $(uname -r), build $(basename "$B")"
echo "| Measure | Result | Target | Met |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"

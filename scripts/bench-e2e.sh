#!/usr/bin/env bash
# End-to-end benchmarks on real daemons, one table at the end.
#
#   scripts/bench-e2e.sh [ttfb] [isolated] [connrate] [memory] [startup]   (default: all; as root)
#
# Hosts: an agent and a controller with raz and raz-server running (the
# agent registered through the console, TCP 2222 open to its device only),
# and two plain pairs for the baselines: one without rules, one with the
# queue rules' state matches as ACCEPT rules (connection tracking alone).
#   ttfb      time from connect() to the first byte of a protected
#             connection, TTFB_COUNT (1000) per setup, interleaved; the
#             same with every process on CPU 0 (no cross-CPU wake-ups); the
#             same over IPv6 (the agent learns the controller's IPv6
#             address from the ip6 key of its center section)
#   isolated  the same time for occasional connections: ISO_COUNT (400) per
#             setup, interleaved, each after ISO_PAUSE_MS (50) of nothing,
#             so the daemons' threads are asleep when it comes
#   connrate  new connections per second, CONN_SECS (5) s with CONN_PAR (16)
#             in flight, from one client process and then from two
#             (CONN_CLIENTS, "1 2"; the attempts shared between them),
#             three rounds per setup, median; and the CPU time
#             both daemons spent per protected connection (steadier than
#             the rates on a shared machine)
#   memory    resident size of the idle agent (main + check process), and of
#             a controller with 2999 devices (made by do-dur device add) and
#             4999 rules (its om_rules.ini)
#   startup   from raz-server start to the first connection of the already
#             registered agent that its filter admits (a [T]..[P] line)
# QUEUE_WORKERS=N runs both daemons with N receive loops (queueWorkers).
# Needs a build (VR_BUILD_DIR, default build/) with bench/vr_net_probe and
# tests/vr_filter_host.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
export VR_BUILD_DIR=${VR_BUILD_DIR:-$src/build}
export VR_SOURCE_DIR=$src
B=$VR_BUILD_DIR
[[ $(id -u) == 0 ]] || { echo "bench-e2e: run as root (it creates network namespaces)" >&2; exit 1; }
probe=$B/bench/vr_net_probe
tool=$B/tests/vr_filter_host
for p in "$probe" "$tool" "$B/raz" "$B/raz-server" "$B/do-dur" "$B/raz-init"; do
    [[ -x $p ]] || { echo "bench-e2e: build first ($p is missing)" >&2; exit 1; }
done
want=${*:-ttfb isolated connrate memory startup}
on() { [[ " $want " == *" $1 "* ]]; }

# shellcheck source-path=SCRIPTDIR source=vr-host.sh
source "$src/scripts/vr-host.sh"
tmp=$(mktemp -d /tmp/vr-bench.XXXXXX)
trap 'vr_host_destroy_all; rm -rf "$tmp"' EXIT
rows=()
row() { rows+=("$(printf '| %s | %s | %s | %s |' "$@")"); }
note() { printf '%s\n' "$*" >&2; }
die() { note "bench-e2e: $*"; exit 1; }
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
ns() { echo "/proc/$(vr_host_pid "$1")/ns/net"; }
has() { grep -q -- "$2" "$1" 2>/dev/null; }
answers() { con "$1" sys version >/dev/null 2>&1; }
code_now() {
    code=$(con ctl server show -j | sed -n 's/.*"AuthCode":"\([0-9A-Za-z]*\)".*/\1/p')
    [[ $code =~ ^[0-9A-Za-z]{6}$ ]]
}
online() { con agt center show -j | grep -q '"connState":2'; }
rss_kb() { vr_host_run "$1" ps -o rss= -C "$2" | awk '{s += $1} END {print s + 0}'; }
# CPU time (user + system, clock ticks) of a host's processes named $2.
cpu_ticks() {
    # shellcheck disable=SC2016
    vr_host_run "$1" sh -c 'for p in $(pgrep -x "$0"); do cut -d" " -f14,15 "/proc/$p/stat"; done' "$2" |
        awk '{s += $1 + $2} END {print s + 0}'
}

up=$(cut -d. -f1 /proc/uptime)
if ((up < 300)); then
    note "booted ${up} s ago: the filter judges nothing until 300 s; waiting $((300 - up + 1)) s"
    sleep $((300 - up + 1))
fi

note "setting up hosts and daemons"
for h in c0 s0 c1 s1 agt ctl; do vr_host_create $h; done
vr_host_link s0 c0 10.80.0.1/24 10.80.0.2/24 >/dev/null
vr_host_link s1 c1 10.81.0.1/24 10.81.0.2/24 >/dev/null
vr_host_link ctl agt 10.82.0.1/24 10.82.0.2/24 >/dev/null
# IPv6 on the same links (no duplicate address detection: usable at once).
for p in "s0 c0 80" "s1 c1 81" "ctl agt 82"; do
    read -r a b n <<<"$p"
    vr_host_run "$a" ip -6 addr add "fd$n::1/64" dev "v-$b" nodad
    vr_host_run "$b" ip -6 addr add "fd$n::2/64" dev "v-$a" nodad
done
for h in c1 s1; do
    for t in iptables ip6tables; do
        vr_host_run $h $t -w -I INPUT ! -i lo -m state --state NEW -j ACCEPT
        vr_host_run $h $t -w -I OUTPUT ! -o lo -m state --state NEW -j ACCEPT
    done
done
vr_host_prepare ctl >/dev/null
vr_host_prepare agt >/dev/null
loops=${QUEUE_WORKERS:-1}
if ((loops > 1)); then
    for h in ctl agt; do
        vr_host_sh $h "sed -i '/^\[server\]/a queueWorkers=$loops' /etc/voderiv/center/om_server.ini"
    done
fi
for h in s0 s1 ctl; do
    bg $h "$tmp/serve-$h.log" "$probe" serve 2222
    wait_for 10 has "$tmp/serve-$h.log" listening || die "server on $h"
done
vr_host_run ctl "$B/raz-server" >"$tmp/ctl.out" 2>&1
vr_host_run agt "$B/raz" >"$tmp/agt.out" 2>&1
wait_for 30 answers ctl || die "raz-server does not answer"
wait_for 30 answers agt || die "raz does not answer"
con ctl server register -s auth-code >/dev/null
wait_for 30 code_now || die "no registration code"
con agt center reg -d bench-agent -a "$code" -r 10.82.0.1:39001 >/dev/null
wait_for 40 online || die "agent not online"
dev=$(con ctl device show -j | sed -n 's/.*"DeviceName":"bench-agent","DeviceID":\([0-9]*\).*/\1/p')
con ctl rule add --protocol tcp --port 2222 --whiteDev "$dev" >/dev/null
con ctl rule add --protocol tcp --port 2222 --blackIp 0.0.0.0/0,::/0 >/dev/null
vr_host_run agt "$tool" connect 10.82.0.1 2222 3000 || die "the agent is not admitted"
if on ttfb; then
    # The controller's IPv6 address for the agent: ip6 in its center
    # section, read within a cycle, taken at the next online exchange.
    vr_host_sh agt 'sed -i "s/^ip=10.82.0.1\$/&\nip6=fd82::1/" /etc/voderiv/center/om_server.ini'
    admitted6() { con agt center connect >/dev/null 2>&1; vr_host_run agt "$tool" connect fd82::1 2222 1000; }
    wait_for 40 admitted6 || die "the agent is not admitted over IPv6"
fi
admitted_lines() { con ctl log show -t filter | grep -c "\[T\]\[S\]\[$dev->0\]-\[P\].*:\[2222\]$" || true; }
note "device $dev admitted; measuring: $want"
# The agent idle: online, before any measured traffic fills its tables.
sleep 2
idle_agent_kb=$(rss_kb agt raz)
idle_agent_main_kb=$(vr_host_run agt ps -o rss= -p "$(vr_host_run agt pgrep -o -x raz)" | tr -d ' ')

# Time to first byte over the three setups, a connection each in turns:
# $1 the result file, $2 the address family (4 or 6), the rest the probe's
# command up to its count. Sets n50 n90 n99, t50 t90 t99, fn f50 f90 f99.
ttfb_run() {
    local out=$1 a=(10.80.0.1 10.81.0.1 10.82.0.1)
    [[ $2 == 6 ]] && a=(fd80::1 fd81::1 fd82::1)
    shift 2
    "$@" "$(ns c0),${a[0]},2222,none" "$(ns c1),${a[1]},2222,track" "$(ns agt),${a[2]},2222,filter" >"$out"
    grep -q fail "$out" && note "failed connections ($(basename "$out")): $(grep fail "$out")"
    read -r _ _ n50 n90 n99 < <(grep '^none ' "$out")
    read -r _ _ t50 t90 t99 < <(grep '^track ' "$out")
    read -r _ fn f50 f90 f99 < <(grep '^filter ' "$out")
}

if on ttfb; then
    n=${TTFB_COUNT:-1000}
    ttfb_run "$tmp/ttfb.txt" 4 "$probe" ttfb "$n"
    row "time to first byte, no rules (median / p90 / p99)" "$n50 / $n90 / $n99 µs" "" ""
    row "time to first byte, tracking only" "$t50 / $t90 / $t99 µs" "" ""
    row "time to first byte, both daemons ($fn connections)" "$f50 / $f90 / $f99 µs" "" ""
    row "added by the daemons at the median, against tracking only" "$((f50 - t50)) µs ($(awk -v a="$f50" -v b="$t50" 'BEGIN{printf "%.2f", a/b}') ×)" "≤ 50 µs" "$( ((f50 - t50 <= 50)) && echo yes || echo no)"
    row "added at the median / p90 / p99, against no rules" "$((f50 - n50)) / $((f90 - n90)) / $((f99 - n99)) µs ($(awk -v a="$f50" -v b="$n50" 'BEGIN{printf "%.2f", a/b}') ×)" "" ""
    # The same with every process on one CPU (client, servers, both
    # daemons): no hop wakes a halted CPU, so this shows the daemons' own
    # time apart from the machine's cross-CPU wake-ups.
    pin() {
        local h
        for h in s0 s1 ctl agt; do
            # shellcheck disable=SC2016
            vr_host_run $h sh -c 'for p in $(pgrep -x raz; pgrep -x raz-server; pgrep -f "vr_net_probe serve"); do taskset -a -p -c "$0" "$p"; done >/dev/null' "$1"
        done
    }
    pin 0
    ttfb_run "$tmp/ttfb-pinned.txt" 4 taskset -c 0 "$probe" ttfb "$n"
    pin "0-$(($(nproc) - 1))"
    row "time to first byte, all on one CPU (median / p99): no rules; tracking only; both daemons" "$n50 / $n99; $t50 / $t99; $f50 / $f99 µs" "" ""
    row "all on one CPU: added by the daemons at the median, against tracking only / no rules" "$((f50 - t50)) / $((f50 - n50)) µs" "" ""
    ttfb_run "$tmp/ttfb6.txt" 6 "$probe" ttfb "$n"
    row "time to first byte over IPv6, no rules / tracking only (median)" "$n50 / $t50 µs" "" ""
    row "time to first byte over IPv6, both daemons ($fn connections)" "$f50 / $f90 / $f99 µs" "" ""
    row "added by the daemons over IPv6 at the median, against tracking only" "$((f50 - t50)) µs ($(awk -v a="$f50" -v b="$t50" 'BEGIN{printf "%.2f", a/b}') ×)" "≤ 50 µs" "$( ((f50 - t50 <= 50)) && echo yes || echo no)"
fi

if on isolated; then
    n=${ISO_COUNT:-400} pause=${ISO_PAUSE_MS:-50}
    ttfb_run "$tmp/iso.txt" 4 "$probe" ttfb -p "$pause" "$n"
    row "isolated connections ($fn each, $pause ms apart), time to first byte (median / p99): no rules / tracking only / both daemons" "$n50 / $n99; $t50 / $t99; $f50 / $f99 µs" "" ""
    row "isolated: added by the daemons against no rules (median / p99)" "$((f50 - n50)) / $((f99 - n99)) µs ($(awk -v a="$f50" -v b="$n50" 'BEGIN{printf "%.2f", a/b}') × at the median)" "≤ 50 µs at the median" "$( ((f50 - n50 <= 50)) && echo yes || echo no)"
    row "isolated: added against tracking only (median / p99)" "$((f50 - t50)) / $((f99 - t99)) µs" "" ""
fi

if on connrate; then
    secs=${CONN_SECS:-5} par=${CONN_PAR:-16}
    med() { tr ' ' '\n' <<<"$1" | grep . | sort -n | sed -n 2p; }
    # Connections/s of $3 client processes on host $1 toward $2, together
    # keeping $par attempts in flight.
    rate_of() {
        local host=$1 addr=$2 n=$3 i sum=0 r
        for ((i = 0; i < n; i++)); do
            vr_host_run "$host" "$tool" connrate "$addr" 2222 "$secs" $((par / n)) >"$tmp/rate.$i" &
        done
        wait
        for ((i = 0; i < n; i++)); do
            r=$(<"$tmp/rate.$i")
            sum=$((sum + ${r%% *}))
        done
        echo "$sum"
    }
    for clients in ${CONN_CLIENTS:-1 2}; do
        declare -A rate=()
        ticks=0 conns=0
        for _ in 1 2 3; do
            for s in none:c0:10.80.0.1 track:c1:10.81.0.1 filter:agt:10.82.0.1; do
                IFS=: read -r label host addr <<<"$s"
                [[ $label == filter ]] && t0=$(($(cpu_ticks agt raz) + $(cpu_ticks ctl raz-server)))
                r=$(rate_of "$host" "$addr" "$clients")
                rate[$label]+="$r "
                if [[ $label == filter ]]; then
                    ticks=$((ticks + $(cpu_ticks agt raz) + $(cpu_ticks ctl raz-server) - t0))
                    conns=$((conns + r * secs))
                fi
            done
        done
        rn=$(med "${rate[none]}") rt=$(med "${rate[track]}") rf=$(med "${rate[filter]}")
        ratio=$(awk -v a="$rf" -v b="$rt" 'BEGIN{printf "%.2f", a/b}')
        by=""
        ((clients > 1)) && by=", $clients client processes"
        row "new connections/s, no rules / tracking only (median of 3$by)" "$rn / $rt" "" ""
        row "new connections/s, both daemons$by" "$rf ($ratio × tracking, $(awk -v a="$rf" -v b="$rn" 'BEGIN{printf "%.2f", a/b}') × no rules)" "≥ 0.9 × tracking" "$(awk -v r="$ratio" 'BEGIN{print (r >= 0.9 ? "yes" : "no")}')"
        row "CPU time of both daemons per protected connection (agent + controller, all threads$by)" "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v c="$conns" 'BEGIN{printf "%.1f", c ? t * 1e6 / hz / c : 0}') µs" "" ""
        unset rate
    done
fi

if on memory; then
    a_kb=$idle_agent_kb
    row "resident size, idle agent online (main + check process)" "$((a_kb / 1024)) MB ($a_kb kB; main $idle_agent_main_kb kB)" "≤ 32 MB" "$( ((a_kb <= 32 * 1024)) && echo yes || echo no)"
    vr_host_create big
    vr_host_prepare big >/dev/null
    # 4999 rules in the rule file, read at start.
    awk 'BEGIN {
        print "[global]"; print "action=permit"
        for (i = 1; i <= 4999; i++) {
            printf "[%d]\nprotocol=tcp\nport=%d\nwhiteDev=%d\nwhiteIp=10.%d.%d.0/24\nremark=rule %d\n", i, 1024 + i, i % 2999 + 1, int(i / 256), i % 256, i
        }
    }' >"$tmp/om_rules.ini"
    vr_host_run big sh -c 'cat >/etc/voderiv/rule/om_rules.ini' <"$tmp/om_rules.ini"
    vr_host_run big "$B/raz-server" >"$tmp/big.out" 2>&1
    wait_for 30 answers big || die "big controller does not answer"
    t0=$SECONDS
    add_dev() { out=$(con big device add -j 2>&1) && [[ $out == *'"code":0'* ]]; }
    for ((i = 1; i <= 2999; i++)); do
        # A reply may miss its 3 s on a busy machine: ask again.
        add_dev || add_dev || die "device add $i: $out"
    done
    note "2999 devices added in $((SECONDS - t0)) s"
    devs=$(con big device show -j | sed -n 's/.*"totalNums":\([0-9]*\).*/\1/p')
    rules=$(con big rule show -j | grep -o '"RuleID"' | wc -l)
    c_kb=$(rss_kb big raz-server)
    row "resident size, controller with $devs devices, 4999 rules (main + check)" "$((c_kb / 1024)) MB ($c_kb kB)" "≤ 128 MB" "$( ((c_kb <= 128 * 1024)) && echo yes || echo no)"
    : "$rules"
fi

if on startup; then
    vr_host_run ctl "$B/raz-server" --quit >/dev/null 2>&1
    t0=$(date +%s%N)
    vr_host_run ctl "$B/raz-server" >"$tmp/ctl2.out" 2>&1
    # Connections admitted before the filter runs (no queue rules yet, or
    # no rule set) do not count: only a line of the filter that admitted it.
    ms=""
    for ((i = 0; i < 3000; i++)); do
        # The time a connection was admitted; the log is asked afterwards.
        if vr_host_run agt "$tool" connect 10.82.0.1 2222 200 >/dev/null 2>&1; then
            t1=$(date +%s%N)
            if answers ctl && (($(admitted_lines) > 0)); then
                ms=$(((t1 - t0) / 1000000))
                break
            fi
        fi
        sleep 0.01
    done
    [[ -n $ms ]] || die "no admitted connection after the restart"
    row "start-up: raz-server start to the first admitted connection" "$ms ms" "" ""
fi

vr_host_destroy_all
trap 'rm -rf "$tmp"' EXIT
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), kernel $(uname -r); daemons with $loops receive loop(s)"
echo "| Measure | Result | Target | Met |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"

#!/usr/bin/env bash
# shellcheck disable=SC2016 # inner scripts
# IPv6 protected like IPv4, with the real programs on isolated dual-stack
# hosts on one link (a controller, an agent, an outside host without a
# daemon):
# - both daemons keep the queue rules of both families;
# - the agent registers with the controller's IPv6 address and goes online
#   over IPv6 (control and registration services on IPv6, the control
#   identity's token in IPv6 SYNs);
# - untokened IPv6 from the outside host is dropped where IPv4 is dropped;
#   the agent is admitted over IPv6 by its device rule, shown in the filter
#   log in the usual text form and found by sys session;
# - an IPv6 blackIp prefix refuses what a white range would admit;
# - the UDP authorisation datagram and the ICMPv6 echo form admit the agent;
# - a SYN behind extension headers or in fragments from the outside host is
#   judged like any other: dropped, unless an address rule admits it;
# - a host whose kernel has no IPv6 starts with the IPv4 rules and says so;
# - the queue rules of both families go with the daemons.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin ipv6
VR_FAIL_LOGS="err out log"
VR_FAIL_TAIL=20

TOOL=$B/tests/vr_filter_host
CTL=10.81.0.1 AGT=10.81.0.2 OUT=10.81.0.3
CTL6=fd81::1 AGT6=fd81::2 OUT6=fd81::3

fail_more() {
    local h
    for h in ctl agt; do
        vr_host_run "$h" pgrep -x 'raz|raz-server' >/dev/null 2>&1 || continue
        echo "--- $h: log show -t error / -t filter"
        con "$h" log show -t error 2>&1 | head -n 15
        con "$h" log show -t filter 2>&1 | head -n 15
    done
}
bg() { vr_host_bg "$@"; disown "$VR_HOST_BG_PID" 2>/dev/null || true; }
conn() { vr_host_run "$1" "$TOOL" connect "$2" "$3" "$4" >/dev/null 2>&1; }
admitted() { conn "$1" "$2" "$3" 3000 || fail "$4: not admitted"; }
dropped() { if conn "$1" "$2" "$3" 1500; then fail "$4: admitted"; fi; }
filter_log() { con ctl log show -t filter; }
# The controller's filter log has a line matching the pattern.
logged() { filter_log | grep -q -- "$1"; }

start() {
    vr_host_run "$1" "$B/$2" >"$T/$1.out" 2>"$T/$1.err" || fail "$1: $2 start status: $(cat "$T/$1.out")"
    grep -q '^main process id is ' "$T/$1.out" || fail "$1: no main process id"
}
online() { con agt center show -j | grep -q '"connState":2'; }
dev_id() { con ctl device show -j | sed -n "s/.*\"DeviceName\":\"$1\",\"DeviceID\":\([0-9]*\).*/\1/p"; }
rule() {
    local out
    out=$(con ctl rule add "$@" -j)
    [[ $out == *'"code":0'* ]] || fail "rule add $*: $out"
}

# The link: both families on every host (no duplicate address detection,
# so the addresses are usable at once).
lan_create || fail "lan"
for h in ctl agt out; do vr_host_create $h || fail "host $h"; done
lan_join ctl $CTL $CTL6 && lan_join agt $AGT $AGT6 && lan_join out $OUT $OUT6 || fail "links"
for h in ctl agt; do vr_host_prepare $h >/dev/null || fail "raz-init on $h"; done
# The controller filters from boot: no need to wait for the machine's
# boot window to pass.
vr_host_sh ctl 'sed -i "s/^\[server\]\$/[server]\nbootWindow=0/" /etc/voderiv/center/om_server.ini' || fail "bootWindow"

bg ctl "$T/serve-tcp.log" "$TOOL" serve-tcp 2222 2223 2224
bg ctl "$T/serve-udp.log" "$TOOL" serve-udp 5353
wait_for 10 has "$T/serve-tcp.log" listening || fail "TCP server on ctl"
wait_for 10 has "$T/serve-udp.log" listening || fail "UDP server on ctl"

start ctl raz-server
start agt raz
rules_in_place ctl || fail "ctl: queue rules of both families not in place"
rules_in_place agt || fail "agt: queue rules of both families not in place"
vr_host_run ctl ss -Hltn | grep -q "\[::\]:39000" || fail "control service not on IPv6: $(vr_host_run ctl ss -Hltn)"
vr_host_run ctl ss -Hltn | grep -q "\[::\]:39001" || fail "registration service not on IPv6"

# Registration with the controller's IPv6 address: the registration and the
# online exchange run over IPv6.
con ctl server register -s auth-code -j | grep -q '"code":0' || fail "registration state"
wait_for 30 code_now || fail "no code"
out=$(con agt center reg -d agent-six -a "$code" -r "[$CTL6]:39001" -j)
[[ $out == *'"code":0'* ]] || fail "center reg over IPv6: $out"
wait_for 40 online || fail "center not online over IPv6: $(con agt center show -j)"
con agt center show -j | grep -q "\"addr\":\"$CTL6\"" || fail "center address: $(con agt center show -j)"
dev=$(dev_id agent-six)
[[ -n $dev ]] || fail "no device id: $(con ctl device show -j)"

# The agent's device may reach TCP 2222, UDP 5353 and ICMP (ICMPv6 too);
# both families are refused at 2222; 2223 refuses the prefix of the
# outside host before a white range admits the link; 2224 admits the
# outside host by its address; everything else is denied.
rule --protocol tcp --port 2222 --whiteDev "$dev"
rule --protocol udp --port 5353 --whiteDev "$dev"
rule --protocol icmp --whiteDev "$dev"
rule --protocol tcp --port 2222 --blackIp 0.0.0.0/0,::/0
rule --protocol tcp --port 2223 --blackIp "$OUT6/128"
rule --protocol tcp --port 2223 --whiteIp fd81::/64
rule --protocol tcp --port 2224 --whiteIp "$OUT6"
out=$(con ctl rule global -t deny -j)
[[ $out == *'"code":0'* ]] || fail "global deny: $out"

# TCP: dropped where IPv4 is dropped; the agent admitted by its device rule.
dropped out $CTL 2222 "IPv4 from the outside host"
dropped out $CTL6 2222 "IPv6 from the outside host"
logged "\[F\]\[S\]\[0->0\]-\[D\]\[UD\]\[0\]-\[6\]\[$OUT6\]:\[[0-9]*\]->\[$CTL6\]:\[2222\]" ||
    fail "outside host's IPv6 SYN not judged: $(filter_log | head)"
admitted agt $CTL6 2222 "agent over IPv6"
admitted agt $CTL 2222 "agent over IPv4"
line=$(filter_log | grep -m1 "\[T\]\[S\]\[$dev->0\]-\[P\]\[TL\]\[0\]-\[6\]\[$AGT6\]:\[[0-9]*\]->\[$CTL6\]:\[2222\]") ||
    fail "agent's IPv6 connection not admitted by its device rule: $(filter_log | head)"
sport=$(sed -n "s/.*\[$AGT6\]:\[\([0-9]*\)\].*/\1/p" <<<"$line")
out=$(con ctl sys session -r "[$AGT6]:$sport" -l "[$CTL6]:2222" -p tcp -j)
[[ $out == "{\"code\":0,\"msg\":\"$dev\",\"DeviceID\":$dev}" ]] || fail "sys session of the IPv6 flow: $out"

# The IPv6 black prefix refuses; the white range admits the agent.
dropped out $CTL6 2223 "outside host in the black prefix"
logged "\[D\]\[UD\]\[0\]-\[6\]\[$OUT6\]:\[[0-9]*\]->\[$CTL6\]:\[2223\]" || fail "black prefix not logged"
admitted agt $CTL6 2223 "agent in the white range"

# UDP: the authorisation datagram admits the agent's flow; the outside
# host's datagram is dropped.
vr_host_run agt "$TOOL" udp-send $CTL6 5353 77 || fail "udp-send from agt"
wait_for 10 has_line "$T/serve-udp.log" "datagram 77" || fail "agent's IPv6 datagram not admitted"
logged "\[T\]\[N\]\[$dev->0\]-\[P\]\[TL\]\[0\]-\[17\]\[$AGT6\]" || fail "UDP token not logged"
vr_host_run out "$TOOL" udp-send $CTL6 5353 99 || fail "udp-send from out"
wait_for 10 logged "\[D\]\[GR\]\[0\]-\[17\]\[$OUT6\]" || fail "outside host's datagram not judged"
has_line "$T/serve-udp.log" "datagram 99" && fail "outside host's IPv6 datagram admitted"

# ICMPv6 echo: the tokened first request admits the exchange.
vr_host_run agt "$TOOL" ping $CTL6 56 3000 >/dev/null || fail "agent's ICMPv6 echo not answered"
logged "\[T\]\[N\]\[$dev->0\]-\[P\]\[TL\]\[0\]-\[58\]\[$AGT6\]" || fail "ICMPv6 token not logged"
if vr_host_run out "$TOOL" ping $CTL6 56 1000 >/dev/null; then fail "outside host's ICMPv6 echo answered"; fi

# Extension headers and fragments hide nothing: the SYN is judged.
sp=41000
for kind in plain ext frag; do
    sp=$((sp + 1))
    if vr_host_run out "$TOOL" raw-syn6 $OUT6 $CTL6 $sp 2222 $kind 1000 >/dev/null; then
        fail "$kind SYN from the outside host answered"
    fi
    logged "\[F\]\[S\]\[0->0\]-\[D\]\[UD\]\[0\]-\[6\]\[$OUT6\]:\[$sp\]->\[$CTL6\]:\[2222\]" ||
        fail "$kind SYN not judged and dropped: $(filter_log | head)"
    sp=$((sp + 1))
    vr_host_run out "$TOOL" raw-syn6 $OUT6 $CTL6 $sp 2224 $kind 3000 >/dev/null ||
        fail "$kind SYN to a port its address may reach not answered"
done

# Flushed IPv6 queue rules come back.
vr_host_run ctl ip6tables -F
wait_for 10 rules_in_place ctl || fail "flushed IPv6 rules not put back"

# Both daemons stop and take the rules of both families with them.
quit agt "$B/raz"
quit ctl "$B/raz-server"
no_rules agt || fail "rules left on agt"
no_rules ctl || fail "rules left on ctl"

# A kernel without IPv6 (its settings hidden in this host): the daemon
# starts with the IPv4 rules and says so in one line.
vr_host_create noip6 || fail "host noip6"
vr_host_prepare noip6 >/dev/null || fail "raz-init on noip6"
vr_host_sh noip6 'mount -t tmpfs none /proc/sys/net/ipv6' || fail "hide IPv6"
start noip6 raz
[[ $(grep -c 'IPv6 is off in this kernel: queue rules for IPv4 only.' "$T/noip6.err") == 1 ]] ||
    fail "no line about IPv6: $(cat "$T/noip6.err")"
[[ $(vr_host_run noip6 iptables -S | grep -- '^-A') == "$ONE_LOOP_RULES" ]] || fail "IPv4 rules not in place"
vr_host_run noip6 ip6tables -S | grep -q NFQUEUE && fail "IPv6 rules on a host without IPv6"
quit noip6 "$B/raz"
no_rules noip6 || fail "rules left on noip6"
echo "ipv6 ok"

#!/usr/bin/env bash
# The operator's path end to end, with the real programs only (raz-init,
# raz-server, raz, do-dur) on isolated hosts on one link: a controller, two
# agents and an outside host without a daemon. Registration by the
# controller's code, a refused one shown as it came under C and in English
# under an English locale, rules made by the console, tokened connections
# admitted and the others dropped, a disabled device dropped (reason DS); a
# controller restart keeps the device, the code, the key pool and where and
# when the device was last online; an agent restart goes online again
# within one cycle; each agent is admitted only by its own rule; tokens
# only toward the center's addresses; both daemons stop and take their
# queue rules with them.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
command -v tcpdump >/dev/null || { echo "SKIP: tcpdump is not installed"; exit 77; }
vr_test_begin e2e
VR_FAIL_LOGS="err out"
VR_FAIL_TAIL=20

TOOL=$B/tests/vr_filter_host
CTL=10.78.0.1 AGT=10.78.0.2 OUT=10.78.0.3 AGT2=10.78.0.4

# After the logs: what the running daemons logged as errors and verdicts.
fail_more() {
    local h
    for h in ctl agt agt2; do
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

lan_create || fail "lan"
for h in ctl agt agt2 out; do vr_host_create $h || fail "host $h"; done
lan_join ctl $CTL || fail "link ctl"
lan_join agt $AGT || fail "link agt"
lan_join agt2 $AGT2 || fail "link agt2"
lan_join out $OUT || fail "link out"
for h in ctl agt agt2; do vr_host_prepare $h >/dev/null || fail "raz-init on $h"; done

bg ctl "$T/serve-ctl.log" "$TOOL" serve-tcp 2222 3333
bg out "$T/serve-out.log" "$TOOL" serve-tcp 2222
wait_for 10 has "$T/serve-ctl.log" listening || fail "server on ctl"
wait_for 10 has "$T/serve-out.log" listening || fail "server on out"

start() {
    vr_host_run "$1" "$B/$2" >"$T/$1.out" 2>"$T/$1.err" || fail "$1: $2 start status"
    grep -q '^main process id is ' "$T/$1.out" || fail "$1: no main process id"
    answers() { con "$1" sys version >/dev/null 2>&1; }
    wait_for 30 answers "$1" || fail "$1: $2 does not answer"
}
quit() {
    vr_host_run "$1" "$B/$2" --quit >/dev/null 2>&1 || fail "$1: $2 --quit"
    wait_for 10 no_daemon "$1" || fail "$1: daemon left after --quit"
    wait_for 10 no_rules "$1" || fail "$1: queue rules left after --quit"
}
center_json() { con "$1" center show -j; }
online() { center_json "$1" | grep -q '"connState":2'; }
register() {
    local out
    out=$(con "$1" center reg -d "$2" -a "$code" -r $CTL:39001 ${3:+-k "$3"} -j) || fail "$1: center reg: $out"
    [[ $out == *'"code":0'* ]] || fail "$1: center reg: $out"
    wait_for 40 online "$1" || fail "$1: center not online: $(center_json "$1")"
}
dev_id() { con ctl device show -j | sed -n "s/.*\"DeviceName\":\"$1\",\"DeviceID\":\([0-9]*\).*/\1/p"; }
filter_log() { con ctl log show -t filter; }

# Start-up and registration.
start ctl raz-server
start agt raz
start agt2 raz
con ctl server register -s auth-code -j | grep -q '"code":0' || fail "registration state"
wait_for 30 code_now || fail "no code: $(con ctl server show -j)"
# Agent one checks the controller's key against the fingerprint its operator
# read off the controller; another fingerprint (a man in the middle's key)
# is refused before anything is enrolled. Agent two trusts on first use.
keyfinger=$(con ctl sys finger | sed -n 's/^keyfinger *\([0-9a-f]\{64\}\)$/\1/p')
[[ -n $keyfinger ]] || fail "no key fingerprint: $(con ctl sys finger)"
other=$(tr 0-9a-f 1-9a0 <<<"$keyfinger")
out=$(con agt center reg -d agent-one -a "$code" -r $CTL:39001 -k "$other" -j)
[[ $out == *'"code":1'*'controller key fingerprint does not match'* ]] || fail "other key taken: $out"
[[ $(con ctl device show -j | json_num totalNums) == 0 ]] || fail "enrolled by another key: $(con ctl device show -j)"
register agt agent-one "$keyfinger"
vr_host_run agt grep -q '^source=given$' /etc/voderiv/center/om_center_trust.ini || fail "given key not kept"

# The console in the operator's language: a refusal the controller sends
# is shown as it came under C, in English under an English locale (also
# inside -j); a registration sent to the control port says so; the
# registration that follows succeeds in English. Few enough refused
# requests that the controller's per-address rate never steps in.
bad=000000
[[ $code == "$bad" ]] && bad=111111
# shellcheck disable=SC2086 # $lang is a list of assignments
con_in() { local h=$1 lang=$2; shift 2; vr_host_run "$h" env -u LANGUAGE -u LANG -u LC_MESSAGES $lang "$B/do-dur" "$@"; }
while IFS='|' read -r lang port json expect; do
    # shellcheck disable=SC2086 # $json is an option or nothing
    out=$(con_in agt2 "$lang" center reg -d agent-two -a $bad -r $CTL:$port $json 2>&1)
    [[ $out == *"$expect"* ]] || fail "wrong code to $port under $lang $json: expected '$expect': $out"
    # Chinese and fullwidth characters: UTF-8 led by 0xE4..0xE9, or 0xEF 0xBC..0xBF.
    if [[ $lang == *en* ]] && LC_ALL=C grep -qP '[\xe4-\xe9]|\xef[\xbc-\xbf]' <<<"$out"; then
        fail "Chinese under $lang: $out"
    fi
done <<'CASES'
LC_ALL=C|39001||注册错误:验证码错误
LANGUAGE=en LC_ALL=C.UTF-8|39001||Registration failed: wrong registration code
LANGUAGE=en LC_ALL=C.UTF-8|39001|-j|"msg":"Registration failed: wrong registration code"
LANGUAGE=en LC_ALL=C.UTF-8|39000||Registration failed: 39000 is the control port: register on the registration port, 39001 by default.
CASES
out=$(con_in agt2 "LANGUAGE=en LC_ALL=C.UTF-8" center reg -d agent-two -a "$code" -r $CTL:39001 2>&1)
[[ $out == *"Registered as center"* ]] || fail "registration in English: $out"
wait_for 40 online agt2 || fail "agt2: center not online: $(center_json agt2)"
vr_host_run agt2 grep -q '^source=first-use$' /etc/voderiv/center/om_center_trust.ini || fail "first-use key not kept"
dev1=$(dev_id agent-one)
dev2=$(dev_id agent-two)
[[ -n $dev1 && -n $dev2 && $dev1 != "$dev2" ]] || fail "devices: $(con ctl device show -j)"
[[ $(con ctl device show -j | json_num totalNums) == 2 ]] || fail "device count: $(con ctl device show -j)"

# Each agent's device may reach its own port; every address is denied there.
for r in "2222 $dev1 one" "3333 $dev2 two"; do
    read -r port dev name <<<"$r"
    out=$(con ctl rule add --protocol tcp --port "$port" --whiteDev "$dev" --remark "$name" -j)
    [[ $out == *'"code":0'* ]] || fail "rule add: $out"
done
out=$(con ctl rule add --protocol tcp --port 2222,3333 --blackIp 0.0.0.0/0 -j)
[[ $out == *'"code":0'* ]] || fail "rule add: $out"

# Everything passes inbound in the first 300 s after boot: wait it out
# rather than pass without having filtered anything.
vr_wait_boot_window

# Admitted with the token on the wire; the outside host dropped; the log.
# shellcheck disable=SC2016 # expanded inside the host
bg ctl "$T/tcpdump.log" sh -c 'echo $$ >"$0/tcpdump.pid"; exec tcpdump -Z root -n -U --immediate-mode -i eth0 -w "$0/ctl.pcap" "tcp dst port 2222"' "$T"
wait_for 10 has "$T/tcpdump.log" "listening on" || fail "tcpdump on ctl"
admitted agt $CTL 2222 "agent one to its port"
dropped out $CTL 2222 "outside host"
vr_host_run ctl kill -INT "$(cat "$T/tcpdump.pid")"
wait_for 10 has "$T/tcpdump.log" "packets captured" || fail "tcpdump on ctl did not stop"
syn() { tcpdump -r "$1" -n -v "src $2 and tcp[tcpflags] == tcp-syn" 2>/dev/null; }
syn "$T/ctl.pcap" $AGT | grep -q 'unknown-36' || fail "no token option in the agent's SYN: $(syn "$T/ctl.pcap" $AGT)"
syn "$T/ctl.pcap" $OUT | grep -q 'unknown-36' && fail "token option from the outside host"
log=$(filter_log)
grep -q "\[T\]\[S\]\[$dev1->0\]-\[P\].*\[$AGT\]:\[[0-9]*\]->\[$CTL\]:\[2222\]" <<<"$log" || fail "no admitted line: $log"
grep -q "\[F\]\[S\]\[0->0\]-\[D\].*\[$OUT\]:\[[0-9]*\]->\[$CTL\]:\[2222\]" <<<"$log" || fail "no dropped line: $log"
[[ $(con ctl device show -d "$dev1" -j | json_str LastOnlineIp) == "$AGT" ]] ||
    fail "device not shown online: $(con ctl device show -d "$dev1" -j)"
[[ $(con ctl device show -d "$dev1" -j | json_num Protocol) == 2 ]] ||
    fail "device not shown on the second protocol version: $(con ctl device show -d "$dev1" -j)"

# The captured-authentication attack: agent one's online authentication,
# captured on the wire, sent again from the outside host with a fresh
# challenge in its nonce field, is refused (9, a bad signature) and the
# device stays online from its own address.
# shellcheck disable=SC2016 # expanded inside the host
bg ctl "$T/tcpdump-auth.log" sh -c 'echo $$ >"$0/tcpdump-auth.pid"; exec tcpdump -Z root -n -U --immediate-mode -i eth0 -w "$0/auth.pcap" "tcp dst port 39000"' "$T"
wait_for 10 has "$T/tcpdump-auth.log" "listening on" || fail "tcpdump of the online channel"
out=$(con agt center connect -c 1) || fail "center connect: $out"
vr_host_run ctl kill -INT "$(cat "$T/tcpdump-auth.pid")"
wait_for 10 has "$T/tcpdump-auth.log" "packets captured" || fail "tcpdump of the online channel did not stop"
line=$(vr_host_run out "$B/tests/vr_attack" replay $CTL 39000 "$T/auth.pcap") || fail "replay: $line"
[[ $line == "version=2 result=9 len=363" ]] || fail "replayed authentication: $line"
[[ $(con ctl device show -d "$dev1" -j | json_str LastOnlineIp) == "$AGT" ]] ||
    fail "the replay moved the device: $(con ctl device show -d "$dev1" -j)"

# Each agent only by its own rule.
dropped agt $CTL 3333 "agent one to agent two's port"
admitted agt2 $CTL 3333 "agent two to its port"
dropped agt2 $CTL 2222 "agent two to agent one's port"

# Tokens only toward the center: the SYN to another host leaves unchanged.
# shellcheck disable=SC2016 # expanded inside the host
bg out "$T/tcpdump-out.log" sh -c 'echo $$ >"$0/tcpdump-out.pid"; exec tcpdump -Z root -n -U --immediate-mode -i eth0 -w "$0/out.pcap" "tcp dst port 2222"' "$T"
wait_for 10 has "$T/tcpdump-out.log" "listening on" || fail "tcpdump on out"
admitted agt $OUT 2222 "agent one to a host that is not its center"
vr_host_run out kill -INT "$(cat "$T/tcpdump-out.pid")"
wait_for 10 has "$T/tcpdump-out.log" "packets captured" || fail "tcpdump on out did not stop"
[[ -n $(syn "$T/out.pcap" $AGT) ]] || fail "no SYN seen on the other host: $(tcpdump -r "$T/out.pcap" -n 2>&1; cat "$T/tcpdump-out.log")"
syn "$T/out.pcap" $AGT | grep -q 'unknown-36' && fail "token toward a host that is not a center"

# A disabled device is dropped, an enabled one admitted again.
con ctl device update -d "$dev1" -s disable -j | grep -q '"code":0' || fail "disable"
dropped agt $CTL 2222 "disabled device"
# Its valid token counted for nothing, and the filter line says so.
filter_log | grep -q "\[T\]\[S\]\[$dev1->0\]-\[D\]\[DS\]" || fail "no DS line for the disabled device: $(filter_log)"
con ctl device update -d "$dev1" -s enable -j | grep -q '"code":0' || fail "enable"
admitted agt $CTL 2222 "device enabled again"

# Controller restart: device, code and key pool kept. An online agent
# authenticates again only every 30 minutes, so with no exchange between
# (its last online time unchanged) its first connection after the restart
# is admitted with the pool it had before.
last_time() { center_json agt | json_str lastTime; }
judged() { ! conn out $CTL 2222 500; }
code_before=$code
t0=$(last_time)
seen_before=$(con ctl device show -d "$dev1" -j | json_str LastOnlineTime)
quit ctl raz-server
start ctl raz-server
# Where and when the device was last online survives the restart.
seen=$(con ctl device show -d "$dev1" -j)
[[ $(json_str LastOnlineIp <<<"$seen") == "$AGT" && $(json_str LastOnlineTime <<<"$seen") == "$seen_before" &&
    $seen_before != 1970-* ]] || fail "online record after the restart (before: $seen_before): $seen"
# Rules loaded once the outside host is judged again.
wait_for 20 judged || fail "restarted controller judges nothing"
admitted agt $CTL 2222 "agent one after the controller's restart"
[[ $(last_time) == "$t0" ]] || fail "agent one went online again during the restart ($t0 -> $(last_time))"
wait_for 30 code_now || fail "no code after the restart: $(con ctl server show -j)"
[[ $code == "$code_before" ]] || fail "code changed by the restart: $code_before -> $code"
[[ $(dev_id agent-one) == "$dev1" && $(con ctl device show -j | json_num totalNums) == 2 ]] ||
    fail "devices after the restart: $(con ctl device show -j)"
filter_log | grep -q "\[T\]\[S\]\[$dev1->0\]-\[P\]" || fail "restarted controller did not verify the token"
online agt || fail "agent one not online after the controller's restart"

# Agent restart: online again within one cycle, no new registration.
t0=$(last_time)
quit agt raz
s0=$SECONDS
start agt raz
# Online by a new exchange, not by the state its file kept.
online_anew() { online agt && [[ $(last_time) != "$t0" ]]; }
wait_for 15 online_anew || fail "agent one not online within one cycle of its restart: $(center_json agt)"
echo "agent one online again $((SECONDS - s0)) s after its restart"
admitted agt $CTL 2222 "agent one after its restart"
[[ $(con ctl device show -j | json_num totalNums) == 2 ]] || fail "a restart registered again"

quit agt raz
quit agt2 raz
quit ctl raz-server
echo "ok"

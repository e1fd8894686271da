#!/usr/bin/env bash
# The controller's limits against a stranger, with the real daemons on
# isolated hosts on one link: a controller (raz-server, tight limits in its
# om_server.ini), a registered agent (raz) and a stranger's host without a
# daemon. Connections over the per-address limit are reset at accept; a
# request trickled a byte at a time is closed by its time, a header
# announcing more than the service takes at once; a stranger's challenges
# with the agent's fingerprint do not lock the agent out; the console
# reports what was refused. Guessing device codes: 50 wrong codes from the
# stranger (an agent there) get one and the same refusal, hold the
# stranger back and make one error line; the right code from the agent
# registers at once. The device's group is the operator's: registering
# again as "@7" leaves it, device update -g sets it, the listings show it.
# No rules are added: the filter admits every connection here.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin limits
VR_FAIL_LOGS="err out"
VR_FAIL_TAIL=20

ATK=$B/tests/vr_attack
CTL=10.79.0.1 AGT=10.79.0.2 STR=10.79.0.3
[[ -x $ATK ]] || fail "build vr_attack first"

fail_more() {
    vr_host_run ctl pgrep -x raz-server >/dev/null 2>&1 || return 0
    echo "--- ctl: log show -t error"
    con ctl log show -t error 2>&1 | head -n 20
}
# key=value of a tool's output line.
field() { sed -n "s/.*\b$1=\(-\?[0-9]*\).*/\1/p"; }
attack() { vr_host_run str "$ATK" "$@"; }

lan_create || fail "lan"
for h in ctl agt str; do vr_host_create $h || fail "host $h"; done
lan_join ctl $CTL || fail "link ctl"
lan_join agt $AGT || fail "link agt"
lan_join str $STR || fail "link str"
for h in ctl agt str; do vr_host_prepare $h >/dev/null || fail "raz-init on $h"; done

# Tight limits, so the test needs few connections and little time.
vr_host_sh ctl "sed -i '/^\[server\]/a maxConnPerSource=4\nmsgTimeout=3\nauthTimeout=6' /etc/voderiv/center/om_server.ini" ||
    fail "controller configuration"
start() {
    vr_host_run "$1" "$B/$2" >"$T/$1.out" 2>"$T/$1.err" || fail "$1: $2 start status"
    answers() { con "$1" sys version >/dev/null 2>&1; }
    wait_for 30 answers "$1" || fail "$1: $2 does not answer"
}
start ctl raz-server
start agt raz
start str raz
listening() { [[ $(tcp_ports ctl) == *"39000 39001"* ]]; }
wait_for 30 listening || fail "controller does not listen: $(tcp_ports ctl)"

# Registration state normal (the default): a device the operator created
# in group 3, waiting for its ten-character code.
added=$(con ctl device add -g 3 -j) || fail "device add: $added"
id=$(json_num id <<<"$added")
code=$(sed -n 's/.*"uid":"\([0-9A-Za-z]*\)".*/\1/p' <<<"$added")
[[ -n $id && $code =~ ^[0-9A-Za-z]{10}$ && $added == *'"GroupID":3'* ]] || fail "device add: $added"
# 50 wrong codes from the stranger: the same refusal every time.
for i in $(seq 50); do
    wrong=$(printf 'Zz%08d' "$i")
    [[ $wrong == "$code" ]] && wrong=Yy00000000
    con str center reg -d "guess-$i" -a "$wrong" -r $CTL:39001 -j >>"$T/guess.out" 2>&1
done
[[ $(sort -u "$T/guess.out" | wc -l) == 1 ]] || fail "refusals differ: $(sort "$T/guess.out" | uniq -c)"
grep -q '"code":1' "$T/guess.out" || fail "refusal: $(head -n 1 "$T/guess.out")"
# Held back: the right code from there now gets that refusal too, unchecked.
out=$(con str center reg -d guess -a "$code" -r $CTL:39001 -j 2>&1)
[[ $out == "$(head -n 1 "$T/guess.out")" ]] || fail "held-back source: $out"
# One error line for the stranger, with its count; the counts in server show.
lines=$(con ctl log show -t error | grep -c "failed attempts from $STR;")
[[ $lines == 1 ]] || fail "$lines log lines for the stranger: $(con ctl log show -t error | head -n 5)"
show=$(con ctl server show -j) || fail "server show"
(($(json_num RegisterFailed <<<"$show") >= 51)) || fail "failed registrations not reported: $show"
[[ $(json_num RegisterBackoff <<<"$show") == 1 ]] || fail "held-back sources not reported: $show"
quit str "$B/raz"

# The right code from another address registers at once, in the group the
# operator gave; registering again as "@7" changes the name alone.
out=$(con agt center reg -d limits-agent -a "$code" -r $CTL:39001 -j)
[[ $out == *'"code":0'* ]] || fail "center reg: $out"
online() { con agt center show -j | grep -q '"connState":2'; }
wait_for 40 online || fail "agent not online"
group_of() { con ctl device show -d "$id" -j | json_num GroupID; }
[[ $(group_of) == 3 ]] || fail "group after registration: $(con ctl device show -d "$id" -j)"
out=$(con agt center reg -d limits-agent@7 -a "$code" -r $CTL:39001 -j)
[[ $out == *'"code":0'* ]] || fail "center reg as @7: $out"
shown=$(con ctl device show -d "$id" -j)
[[ $shown == *'"DeviceName":"limits-agent@7"'* && $(group_of) == 3 ]] || fail "registering as @7 moved it: $shown"
con ctl device update -d "$id" -g 7 -j | grep -q '"code":0' || fail "device update -g"
[[ $(group_of) == 7 ]] || fail "group not set: $(con ctl device show -d "$id" -j)"
con ctl device show -d "$id" | grep -qE '^GroupID +7$' || fail "text listing: $(con ctl device show -d "$id")"
con ctl device show -d "$id" | grep -qE "^UID +$code\$" || fail "code in the listing: $(con ctl device show -d "$id")"
[[ $(con ctl device show summary) == *"\"UID\":\"$code\",\"DeviceState\":\"normal\",\"GroupID\":7"* ]] ||
    fail "summary: $(con ctl device show summary)"
wait_for 40 online || fail "agent not online"

# Over the limit of one address: reset at accept; the four stay.
line=$(attack hold $CTL 39000 10 3) || fail "hold"
[[ $(field held_end <<<"$line") == 4 ]] || fail "held over the limit: $line"

# A trickle is closed by its time (3 s for a message here), though a byte
# comes every half second; the idle time alone would never close it.
line=$(attack probe $CTL 39000 trickle 500) || fail "trickle probe"
ms=$(field closed_ms <<<"$line")
((ms >= 0 && ms < 20000)) || fail "trickle not closed: $line"

# A header announcing more than the service takes closes at once, on the
# online (736 bytes) and the registration (20784) services alike.
for probe in "39000 737" "39001 20785"; do
    line=$(attack probe $CTL "${probe% *}" oversize "${probe#* }") || fail "oversize probe $probe"
    ms=$(field closed_ms <<<"$line")
    ((ms >= 0 && ms < 2500)) && [[ $(field replied <<<"$line") == 0 ]] || fail "oversize header $probe: $line"
done

# The agent's fingerprint travels in clear: a stranger's challenges with it
# use up only the stranger's window, and the agent still gets on.
finger=$(con agt sys finger -j | sed -n 's/.*"msg":"\([0-9a-f]*\)".*/\1/p')
[[ ${#finger} == 32 ]] || fail "agent fingerprint: $finger"
t0=$(date +%s)
line=$(attack challenges $CTL 39000 "$finger" 40) || fail "challenges"
[[ $(field answered <<<"$line") == 30 && $(field refused <<<"$line") == 10 ]] || fail "stranger's window: $line"
# The time of the agent's newest successful exchange (its info log).
last_success() {
    con agt log show -t info 2>/dev/null | sed -n "s/.*-\[\([0-9]*\)\]\[8\]The communication with the server ($CTL) was successful.*/\1/p" |
        head -n 1
}
connected() {
    con agt center connect >/dev/null 2>&1
    local t
    t=$(last_success)
    [[ -n $t ]] && ((t >= t0))
}
wait_for 30 connected || fail "the agent was locked out"

# The console reports what was refused.
show=$(con ctl server show -j) || fail "server show"
(($(json_num RefusedConnPerIp <<<"$show") >= 6)) || fail "refused connections not reported: $show"
(($(json_num RefusedChallenge <<<"$show") == 10)) || fail "refused challenges not reported: $show"
(($(json_num ClosedPastTime <<<"$show") >= 1)) || fail "deadline closes not reported: $show"
(($(json_num RefusedOversize <<<"$show") == 2)) || fail "oversize headers not reported: $show"

quit ctl "$B/raz-server"
quit agt "$B/raz"
echo "ok"

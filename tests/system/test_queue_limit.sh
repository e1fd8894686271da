#!/usr/bin/env bash
# The packet queue at its limit, with the real controller on an isolated
# host: a small queue socket buffer (queueRcvBuf), the daemon stopped so
# that nothing reads its queue, and a burst of SYNs. What does not fit is
# dropped by the kernel: a connection to a port every rule admits does not
# get through while the queue is full (no bypass, no fail-open). Once the
# daemon reads again, the console shows the buffer and the drops, and new
# connections are admitted again.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin queue-limit
VR_FAIL_LOGS="err out"

ATK=$B/tests/vr_attack
TOOL=$B/tests/vr_filter_host
CTL=10.78.0.1 CLI=10.78.0.2
[[ -x $ATK && -x $TOOL ]] || fail "build vr_attack and vr_filter_host first"

# The kernel's user drops of the controller's queue 16 (its own table).
# shellcheck disable=SC2016 # awk's fields
kernel_user_drops() { vr_host_run ctl awk '$1 == 16 {print $7}' /proc/net/netfilter/nfnetlink_queue; }
stopped=()
fail_more() {
    ((${#stopped[@]})) && vr_host_run ctl kill -CONT "${stopped[@]}" 2>/dev/null
    echo "--- ctl: queue table"
    vr_host_run ctl cat /proc/net/netfilter/nfnetlink_queue 2>&1
}

vr_host_create ctl || fail "host ctl"
vr_host_create cli || fail "host cli"
vr_host_link ctl cli $CTL/24 $CLI/24 >/dev/null || fail "link"
vr_host_prepare ctl >/dev/null || fail "raz-init on ctl"
# 64 KiB asked (the least taken): the kernel counts 128 KiB, room for a
# few hundred queued SYNs.
vr_host_sh ctl "sed -i '/^\[server\]/a queueRcvBuf=65536' /etc/voderiv/center/om_server.ini" || fail "configuration"
vr_host_bg ctl "$T/serve.out" "$TOOL" serve-tcp 2222
vr_host_run ctl "$B/raz-server" >"$T/ctl.out" 2>"$T/ctl.err" || fail "raz-server start status"
answers() { con ctl sys version >/dev/null 2>&1; }
wait_for 30 answers || fail "raz-server does not answer"
admitted() { vr_host_run cli "$TOOL" connect $CTL 2222 1000; }
wait_for 30 admitted || fail "no connection admitted before the test"

st=$(con ctl status -j) || fail "status"
[[ $st == *'"rcvbuf":131072,"rcvbufForced":true'* ]] || fail "buffer in effect: $st"
[[ $(json_num userDropped <<<"$st") == 0 ]] || fail "drops before the burst: $st"

# Nothing reads the queue while the daemon's processes are stopped.
mapfile -t stopped < <(vr_host_run ctl pgrep -x raz-server)
((${#stopped[@]})) || fail "no daemon process"
vr_host_run ctl kill -STOP "${stopped[@]}" || fail "stop"
vr_host_run cli "$ATK" synflood $CLI $CTL 2222 20000 1 >/dev/null || fail "synflood"
full() { (($(kernel_user_drops) > 0)); }
wait_for 10 full || fail "the queue socket did not fill (nothing dropped: did the packets pass instead?)"
# Full: a new connection's SYNs are dropped, none passes undecided.
if vr_host_run cli "$TOOL" connect $CTL 2222 2000; then
    fail "a connection got through while the queue was full"
fi
vr_host_run ctl kill -CONT "${stopped[@]}" || fail "continue"
stopped=()

# The console shows what the kernel dropped and the reader's overflow.
counted() {
    show=$(con ctl server show -j) && st=$(con ctl status -j) &&
        (($(json_num QueueUserDropped <<<"$show") > 0)) && (($(json_num QueueOverflowReads <<<"$show") > 0)) &&
        (($(json_num userDropped <<<"$st") > 0)) && (($(json_num overflowReads <<<"$st") > 0))
}
wait_for 30 counted || fail "drops not shown: $show / $st"
wait_for 30 admitted || fail "no connection admitted after the queue drained"

quit ctl "$B/raz-server"
echo "ok"

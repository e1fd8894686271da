#!/usr/bin/env bash
# shellcheck disable=SC2317,SC2016 # cases run through a table; inner scripts
# The daemon's supervisor on isolated hosts: one instance per host, --quit
# (which leaves no process block and no semaphore behind),
# the queue rules kept in force while the main process lives and removed
# when it dies, foreground mode, a foreign process block, a stored id of a
# process that is not the daemon, server type, the caller's pipes,
# overlapping starts, every stop signal, a start right after --quit, the
# readiness told to systemd, syslog for a daemon started by hand.
# Each case runs on its own host, all of them at once.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_test_begin supervisor

RAZ=$B/raz
SHM_TOOL=$B/tests/vr_shm_tool
SINK=$B/tests/vr_dgram_sink
KEYDIR=/etc/voderiv/key

block() { vr_host_run "$1" "$SHM_TOOL" show "$KEYDIR"; }
# --quit leaves nothing behind: no process block, no named semaphore.
no_traces() {
    local shm
    shm=$(vr_host_run "$1" ls -A /dev/shm)
    [[ -z $shm ]] || { echo "/dev/shm holds: $shm"; return 1; }
    ! vr_host_run "$1" "$SHM_TOOL" show "$KEYDIR" >/dev/null 2>&1 || { echo "block: $(block "$1")"; return 1; }
}
alive() { vr_host_run "$1" kill -0 "$2" 2>/dev/null; }
dead() { ! alive "$@"; }
calls() { vr_host_run "$1" cat /etc/voderiv/calls.log 2>/dev/null; }

# Replaces the host's rule scripts by wrappers that log each call.
wrap_scripts() {
    local s
    for s in monitor add del; do
        vr_host_sh "$1" "mv /etc/voderiv/nfqueue-$s.sh /etc/voderiv/real-nfqueue-$s.sh &&
            printf '#!/bin/sh\necho $s >> /etc/voderiv/calls.log\nexec sh /etc/voderiv/real-nfqueue-$s.sh\n' \
                > /etc/voderiv/nfqueue-$s.sh && chmod 0755 /etc/voderiv/nfqueue-$s.sh" || return 1
    done
}

# Starts the daemon in the background on host $1; prints the main process id.
start_daemon() {
    local h=$1 prog=$2 tag=$3 out pid
    vr_host_run "$h" "$prog" >"$T/$tag.out" 2>"$T/$tag.err" || fail "$tag: start status"
    out=$(grep '^main process id is ' "$T/$tag.out") || fail "$tag: no main process id: $(cat "$T/$tag.out")"
    pid=${out##* }
    wait_for 20 rules_in_place "$h" || fail "$tag: rules not in place"
    wait_for 20 has_line "$T/$tag.err" "main process start is ok..." || fail "$tag: main process did not start"
    echo "$pid"
}

quit_and_check_clean() {
    local h=$1 tag=$2 pid=$3 out
    out=$(vr_host_run "$h" "$RAZ" --quit 2>/dev/null)
    [[ $? == 0 && $out == "Will terminate the process. pid is $pid" ]] || fail "$tag: --quit said '$out'"
    wait_for 10 no_daemon "$h" || fail "$tag: daemon still running after --quit"
    no_rules "$h" || fail "$tag: rules left after --quit"
    no_traces "$h" >"$T/traces" || fail "$tag: after --quit $(cat "$T/traces")"
}

# One instance, --quit, refresh without a gap, SIGKILL of the main process.
case_lifecycle() {
    local h=life out pid pid2 sample n bad m
    out=$(vr_host_run "$h" "$RAZ" --quit 2>/dev/null)
    local rc=$?
    [[ $rc == 255 && $out == "err: The voderiv process is not running." ]] ||
        fail "quit with nothing running: $rc '$out'"

    wrap_scripts "$h" || fail "wrap scripts"
    pid=$(start_daemon "$h" "$RAZ" life1) || exit 1
    wait_for 10 has_line "$T/life1.out" "config iptables for process is ok..." || fail "no rule message"
    read -r _ m_pid c_pid <<<"$(block "$h")"
    if [[ $m_pid != "$pid" ]] || ! alive "$h" "$c_pid"; then fail "block: $(block "$h")"; fi

    out=$(vr_host_run "$h" "$RAZ" 2>/dev/null)
    rc=$?
    [[ $rc == 255 && $out == "There is already a process running, pid is $pid" ]] ||
        fail "second start: $rc '$out'"

    # Sample the rules until the check process has refreshed them (its
    # monitor runs three times at start and three times per refresh).
    sample=$(vr_host_sh "$h" '
        end=$((SECONDS + 30)); n=0; bad=0; m=0
        while [ $SECONDS -lt $end ]; do
            c=$(iptables -S | grep -c NFQUEUE); n=$((n + 1))
            [ "$c" = 3 ] || bad=$((bad + 1))
            [ "$m" -ge 6 ] && break
            m=$(grep -c monitor /etc/voderiv/calls.log)
            sleep 0.1
        done
        echo "$n $bad $m"')
    read -r n bad m <<<"$sample"
    ((m >= 6)) || fail "no refresh seen: $sample"
    ((bad == 0)) || fail "rules missing in $bad of $n samples across a refresh"
    [[ $(calls "$h" | grep -c add) == 1 && $(calls "$h" | grep -c del) == 0 ]] ||
        fail "scripts while running: $(calls "$h" | tr '\n' ' ')"

    quit_and_check_clean "$h" life-quit "$pid"
    wait_for 10 has_line "$T/life1.err" "stop iptables for process is ok..." || fail "check process did not stop"

    pid=$(start_daemon "$h" "$RAZ" life2) || exit 1
    vr_host_run "$h" kill -KILL "$pid"
    wait_for 10 no_rules "$h" || fail "rules left after SIGKILL of the main process"
    wait_for 10 no_daemon "$h" || fail "check process left after SIGKILL of the main process"
    pid2=$(start_daemon "$h" "$RAZ" life3) || exit 1
    has_line "$T/life3.out" "A process did not exit normally. pid is $pid." ||
        fail "stale id not reported: $(cat "$T/life3.out")"
    quit_and_check_clean "$h" life-quit2 "$pid2"
}

# Foreground with --use-ko: no script at start, the delete script three times at the end.
case_foreground() {
    local h=fg bg status
    wrap_scripts "$h" || fail "wrap scripts"
    vr_host_bg "$h" "$T/fg.log" "$RAZ" -d --use-ko
    bg=$VR_HOST_BG_PID
    wait_for 30 grep -q 'daemon start, version .*\.ZUZ' "$T/fg.log" || fail "foreground daemon did not start"
    [[ -z $(calls "$h") ]] || fail "scripts run at start: $(calls "$h" | tr '\n' ' ')"
    read -r _ m_pid c_pid <<<"$(block "$h")"
    [[ $m_pid != 0 && $c_pid == 0 ]] || fail "block in foreground: $(block "$h")"
    local out
    out=$(vr_host_run "$h" "$RAZ" --quit 2>/dev/null) || fail "--quit: '$out'"
    wait "$bg"
    status=$?
    [[ $status == 15 ]] || fail "foreground exit status $status"
    [[ $(calls "$h") == $'del\ndel\ndel' ]] || fail "scripts at the end: $(calls "$h" | tr '\n' ' ')"
    no_traces "$h" >"$T/traces" || fail "after the foreground run $(cat "$T/traces")"
}

# Ending the check process ends the main process, and no rule stays behind.
case_check_killed() {
    local h=chk sig pid
    for sig in TERM KILL; do
        pid=$(start_daemon "$h" "$RAZ" "chk-$sig") || exit 1
        read -r _ _ c_pid <<<"$(block "$h")"
        vr_host_run "$h" kill -"$sig" "$c_pid"
        # The main process watches its check process every 3 s once
        # started.
        wait_for 20 dead "$h" "$pid" || fail "SIG$sig of the check process: main process lives on"
        has_line "$T/chk-$sig.err" "main process exit ..." || fail "SIG$sig: no exit message: $(cat "$T/chk-$sig.err")"
        wait_for 10 no_rules "$h" || fail "SIG$sig: rules left"
        wait_for 10 no_daemon "$h" || fail "SIG$sig: daemon left"
    done
}

# A process block that is not root's alone (an unprivileged user may create
# it first) is replaced by a fresh one, and the daemon starts.
case_foreign_block() {
    local h=own forge out rc pid
    for forge in "0644 65534 65534" "0644 65534 0" "0644 0 65534" "0666 0 0" "0620 0 0" "0644 0 0 4"; do
        # shellcheck disable=SC2086 # mode, creator, owner and size
        vr_host_run "$h" "$SHM_TOOL" forge "$KEYDIR" $forge || fail "forge $forge"
        out=$(vr_host_run "$h" "$RAZ" --quit 2>"$T/own-quit.err")
        rc=$?
        [[ $rc == 255 && $out == "err: The voderiv process is not running." ]] || fail "block $forge, --quit: $rc '$out'"
        grep -q "shm mem is not root's alone" "$T/own-quit.err" || fail "block $forge: replacement not logged"
        # Nothing runs: the replacement goes too.
        no_traces "$h" >"$T/traces" || fail "block $forge: after --quit $(cat "$T/traces")"

        # shellcheck disable=SC2086
        vr_host_run "$h" "$SHM_TOOL" forge "$KEYDIR" $forge || fail "forge $forge"
        pid=$(start_daemon "$h" "$RAZ" own) || exit 1
        grep -q "shm mem is not root's alone" "$T/own.err" || fail "block $forge: start did not log the replacement"
        [[ $(vr_host_run "$h" "$SHM_TOOL" stat "$KEYDIR") == "0 0 644 12" ]] || fail "block $forge: start kept it"
        quit_and_check_clean "$h" "own $forge" "$pid"
    done
}

# The caller's pipes: `raz | head -n1` and `out=$(raz)` return at once and
# leave a running daemon with its rules; neither process keeps the caller's
# streams, and a closed pipe kills neither. Under the journal (the stream
# JOURNAL_STREAM names) the daemon's lines keep flowing there.
case_pipes() {
    local h=pipe out pid c_pid proc fd
    out=$(vr_host_sh "$h" "timeout 5 '$RAZ' 2>/dev/null | head -n1") || fail "raz | head -n1 did not return"
    [[ $out =~ ^main\ process\ id\ is\ ([0-9]+)$ ]] || fail "raz | head -n1: '$out'"
    pid=${BASH_REMATCH[1]}
    wait_for 10 rules_in_place "$h" || fail "head: rules not in place"
    sleep 4 # past the check process's first rounds, which wrote to the closed pipe
    alive "$h" "$pid" || fail "head: main process gone"
    read -r _ m_pid c_pid <<<"$(block "$h")"
    if [[ $m_pid != "$pid" ]] || ! alive "$h" "$c_pid"; then fail "head: block $(block "$h")"; fi
    rules_in_place "$h" || fail "head: rules gone"
    quit_and_check_clean "$h" head "$pid"

    # Bounded from outside: a daemon holding the pipe would hold it for ever.
    local t0=$SECONDS
    # Both streams are captured; under load the main process's wait lines may
    # come before the launcher's own line.
    out=$(vr_host_sh "$h" "timeout -s KILL 10 bash -c 'out=\$(\"\$0\" 2>&1) && echo \"\$out\" | grep -m1 \"^main process id is \"' '$RAZ'") ||
        fail "out=\$(raz) did not return"
    ((SECONDS - t0 <= 8)) || fail "out=\$(raz) took $((SECONDS - t0)) s"
    [[ $out =~ ^main\ process\ id\ is\ ([0-9]+)$ ]] || fail "out=\$(raz): '$out'"
    pid=${BASH_REMATCH[1]}
    wait_for 10 rules_in_place "$h" || fail "capture: rules not in place"
    read -r _ _ c_pid <<<"$(block "$h")"
    for proc in "$pid" "$c_pid"; do
        for fd in 0 1 2; do
            out=$(vr_host_run "$h" readlink "/proc/$proc/fd/$fd")
            [[ $out == /dev/null ]] || fail "capture: process $proc keeps descriptor $fd on '$out'"
        done
    done
    quit_and_check_clean "$h" capture "$pid"

    # A stream named by JOURNAL_STREAM is kept: the main process's log lines
    # reach it, and so do the check process's last words.
    vr_host_sh "$h" "rm -f $T/j.fifo; mkfifo $T/j.fifo; (cat $T/j.fifo > $T/j.log &)
        exec 3>$T/j.fifo
        JOURNAL_STREAM=\$(stat -L -c '%d:%i' /proc/self/fd/3) '$RAZ' >&3 2>&3 3>&-" ||
        fail "journal start"
    out=$(vr_host_run "$h" grep '^main process id is ' "$T/j.log") || fail "journal: no main process id"
    pid=${out##* }
    wait_for 20 vr_host_run "$h" grep -q 'daemon start, version' "$T/j.log" ||
        fail "journal: no log line of the main process: $(vr_host_run "$h" cat "$T/j.log")"
    quit_and_check_clean "$h" journal "$pid"
    wait_for 10 vr_host_run "$h" grep -q 'stop iptables for process is ok...' "$T/j.log" ||
        fail "journal: no last words of the check process"
}

# Overlapping starts: exactly one runs, with its rules, and --quit stops it.
case_overlap() {
    local h=over out fg
    # The second start comes while the first is still starting (its filter
    # takes seconds); on a loaded machine a fixed pause may end before the
    # first has even claimed the block, so wait for the claim instead.
    out=$(vr_host_sh "$h" "'$RAZ' -d >$T/over-fg.log 2>&1 & fg=\$!
        for i in \$(seq 500); do
            set -- \$('$SHM_TOOL' show '$KEYDIR'); [ \"\$2\" = \"\$fg\" ] && break; sleep 0.01
        done
        '$RAZ' >$T/second.log 2>&1; echo \"\$fg \$?\"")
    read -r fg rc <<<"$out"
    [[ $rc == 255 ]] || fail "second start: status $rc: $(vr_host_run "$h" cat "$T/second.log")"
    out=$(vr_host_run "$h" cat "$T/second.log")
    [[ $out == "There is already a process running, pid is $fg" ]] || fail "second start said '$out'"
    wait_for 10 rules_in_place "$h" || fail "overlap: rules not in place"
    sleep 1
    rules_in_place "$h" || fail "overlap: rules gone"
    read -r _ m_pid c_pid <<<"$(block "$h")"
    [[ $m_pid == "$fg" && $c_pid == 0 ]] || fail "overlap: block $(block "$h")"
    quit_and_check_clean "$h" overlap "$fg"

    # Two background starts at once.
    out=$(vr_host_sh "$h" "'$RAZ' >$T/a.log 2>/dev/null & '$RAZ' >$T/b.log 2>/dev/null & wait; cat $T/a.log $T/b.log")
    [[ $(grep -c '^main process id is ' <<<"$out") == 1 &&
        $(grep -c '^There is already a process running, pid is ' <<<"$out") == 1 ]] || fail "two starts: '$out'"
    pid=$(grep '^main process id is ' <<<"$out")
    pid=${pid##* }
    wait_for 10 rules_in_place "$h" || fail "two starts: rules not in place"
    quit_and_check_clean "$h" two "$pid"
}

# SIGHUP and SIGQUIT stop the daemon like SIGTERM: in the foreground with
# the signal as exit status, in the background through both clean-ups.
case_signals() {
    local h=sig s bg status pid
    for s in HUP:1 QUIT:3; do
        vr_host_bg "$h" "$T/sig-${s%:*}.log" "$RAZ" -d
        bg=$VR_HOST_BG_PID
        wait_for 10 rules_in_place "$h" || fail "-d: rules not in place"
        read -r _ pid _ <<<"$(block "$h")"
        vr_host_run "$h" kill -"${s%:*}" "$pid"
        wait "$bg"
        status=$?
        [[ $status == "${s#*:}" ]] || fail "-d SIG${s%:*}: exit status $status"
        no_rules "$h" || fail "-d SIG${s%:*}: rules left"
        [[ $(block "$h") == "2 0 0" ]] || fail "-d SIG${s%:*}: block $(block "$h")"

        pid=$(start_daemon "$h" "$RAZ" "sig-bg-${s%:*}") || exit 1
        vr_host_run "$h" kill -"${s%:*}" "$pid"
        wait_for 10 no_daemon "$h" || fail "SIG${s%:*} of the main process: daemon left"
        no_rules "$h" || fail "SIG${s%:*} of the main process: rules left"
        [[ $(block "$h") == "2 0 0" ]] || fail "SIG${s%:*} of the main process: block $(block "$h")"
        # The file locks' names go with the main process.
        [[ -z $(vr_host_run "$h" ls -A /dev/shm) ]] || fail "SIG${s%:*}: /dev/shm holds $(vr_host_run "$h" ls -A /dev/shm)"
    done
}

# --quit returns once both processes and the rules are gone, so a start may
# follow at once; the scripts run under /bin/sh whatever PATH says.
case_quit_start() {
    local h=qs pid out
    mkdir -p "$T/fakebin" || fail "fake sh"
    printf '#!/bin/sh\necho fake >> %s/fake.log\n' "$T" >"$T/fakebin/sh" || fail "fake sh"
    chmod 0755 "$T/fakebin/sh" || fail "fake sh"
    vr_host_sh "$h" "PATH=$T/fakebin:\$PATH '$RAZ'" >"$T/qs1.out" 2>"$T/qs1.err" || fail "start with a fake sh"
    wait_for 10 rules_in_place "$h" || fail "rules not in place with a fake sh first in PATH"
    pid=$(grep '^main process id is ' "$T/qs1.out") || fail "no main process id"
    pid=${pid##* }
    out=$(vr_host_sh "$h" "'$RAZ' --quit >/dev/null 2>&1 || exit 1
        pgrep -x raz >/dev/null && echo daemon
        iptables -S | grep -q NFQUEUE && echo rules
        '$RAZ' >$T/qs2.out 2>/dev/null || echo start-failed") || fail "--quit failed"
    [[ -z $out ]] || fail "--quit; raz: $(tr '\n' ' ' <<<"$out")$(vr_host_run "$h" cat "$T/qs2.out")"
    [[ ! -e $T/fake.log ]] || fail "a script ran under the fake sh"
    out=$(vr_host_run "$h" grep '^main process id is ' "$T/qs2.out") || fail "second start: no id"
    wait_for 10 rules_in_place "$h" || fail "second start: rules not in place"
    quit_and_check_clean "$h" quit-start "${out##* }"
}

# A stored id that names a live process other than the daemon: --quit leaves
# that process alone and forgets the id, a start reports it and goes on.
# The running processes keep no console on descriptor 1 and mask 0022.
case_foreign_pid() {
    local h=pid out rc spid pid c_pid proc
    spid=$(vr_host_sh "$h" 'sleep 1000 </dev/null >/dev/null 2>&1 & echo $!')
    [[ $spid =~ ^[0-9]+$ ]] && alive "$h" "$spid" || fail "no stand-in process: '$spid'"
    vr_host_run "$h" "$SHM_TOOL" set "$KEYDIR" main "$spid" || fail "set main id"
    out=$(vr_host_run "$h" "$RAZ" --quit 2>/dev/null)
    rc=$?
    [[ $rc == 255 && $out == "err: The voderiv process is not running." ]] ||
        fail "quit with a foreign id: $rc '$out'"
    alive "$h" "$spid" || fail "--quit signalled the foreign process"
    # The id is forgotten with the block: nothing runs.
    no_traces "$h" >"$T/traces" || fail "foreign id kept after --quit: $(cat "$T/traces")"

    for f in main check; do
        vr_host_run "$h" "$SHM_TOOL" set "$KEYDIR" "$f" "$spid" || fail "set $f id"
    done
    pid=$(start_daemon "$h" "$RAZ" pid1) || exit 1
    [[ $(grep -cxF "A process did not exit normally. pid is $spid." "$T/pid1.out") == 2 ]] ||
        fail "foreign ids not reported for both fields: $(cat "$T/pid1.out")"
    alive "$h" "$spid" || fail "start signalled the foreign process"
    read -r _ m_pid c_pid <<<"$(block "$h")"
    [[ $m_pid == "$pid" && $c_pid != 0 && $c_pid != "$spid" ]] || fail "block after start: $(block "$h")"

    out=$(vr_host_run "$h" readlink "/proc/$pid/fd/1") || fail "main process descriptor 1 unreadable"
    [[ $out == /dev/null ]] || fail "main process descriptor 1 is '$out'"
    for proc in "$pid" "$c_pid"; do
        out=$(vr_host_run "$h" grep '^Umask:' "/proc/$proc/status")
        [[ $out == $'Umask:\t0022' ]] || fail "process $proc: '$out'"
    done
    quit_and_check_clean "$h" pid-quit "$pid"
    alive "$h" "$spid" || fail "the foreign process did not survive"
}

# raz-server keeps the start type its entry chose.
case_server() {
    local h=srv bg pid
    vr_host_bg "$h" "$T/srv-fg.log" "$B/raz-server" -d
    bg=$VR_HOST_BG_PID
    wait_for 30 grep -q 'daemon start, version .*\.RAZ' "$T/srv-fg.log" || fail "raz-server not in server type"
    wait_for 10 rules_in_place "$h" || fail "raz-server -d: rules not in place"
    vr_host_run "$h" "$B/raz-server" --quit >/dev/null 2>&1 || fail "raz-server --quit"
    wait "$bg"
    [[ $? == 15 ]] || fail "raz-server -d exit status"
    no_rules "$h" || fail "raz-server -d: rules left"

    pid=$(start_daemon "$h" "$B/raz-server" srv) || exit 1
    quit_and_check_clean "$h" srv "$pid"
}

# Under systemd (Type=notify) the launcher says READY=1 with the main
# process's id once the daemon protects the host (rules in place, start-up
# done), before it returns; a start that fails says nothing. A normal start
# prints no "shell call error".
case_notify() {
    local h=ntf pid out
    vr_host_bg "$h" "$T/notify.log" "$SINK" "$T/notify.sock"
    wait_for 10 has "$T/notify.log" listening || fail "no notification socket"
    vr_host_run "$h" mv "$KEYDIR/uuid" "$KEYDIR/uuid.away" || fail "move uuid"
    if vr_host_sh "$h" "NOTIFY_SOCKET='$T/notify.sock' '$RAZ'" >"$T/ntf0.out" 2>&1; then
        fail "start without identity succeeded: $(cat "$T/ntf0.out")"
    fi
    vr_host_run "$h" mv "$KEYDIR/uuid.away" "$KEYDIR/uuid" || fail "move uuid back"
    vr_host_sh "$h" "NOTIFY_SOCKET='$T/notify.sock' '$RAZ'" >"$T/ntf1.out" 2>"$T/ntf1.err" ||
        fail "start: $(cat "$T/ntf1.out")"
    out=$(grep '^main process id is ' "$T/ntf1.out") || fail "no main process id: $(cat "$T/ntf1.out")"
    pid=${out##* }
    # Answered before the launcher returned: already in the log.
    [[ $(grep -c READY "$T/notify.log") == 1 ]] && has_line "$T/notify.log" "READY=1 MAINPID=$pid" ||
        fail "notifications: $(tr '\n' '|' <"$T/notify.log")"
    rules_in_place "$h" || fail "ready without the rules"
    ! grep -q "shell call error" "$T/ntf1.out" "$T/ntf1.err" || fail "a normal start reported a shell error"
    quit_and_check_clean "$h" notify "$pid"
}

# Started by hand (standard output a file, not the journal) the daemon's
# lines go to syslog; management traffic stays out of the log; the agent's
# start is no error. /dev/log of this host only: a private /dev.
case_syslog() {
    local h=slog pid out
    vr_host_sh "$h" "mkdir -p '$T/realdev' && mount --rbind /dev '$T/realdev' &&
        mount -t tmpfs -o mode=0755 vr-dev /dev && ln -s /proc/self/fd /dev/fd && mkdir /dev/shm &&
        mount --bind '$T/realdev/shm' /dev/shm &&
        for n in null zero random urandom; do touch /dev/\$n && mount --bind '$T/realdev/'\$n /dev/\$n || exit 1; done" ||
        fail "private /dev"
    vr_host_bg "$h" "$T/syslog.log" "$SINK" /dev/log
    wait_for 10 has "$T/syslog.log" listening || fail "no /dev/log"
    pid=$(start_daemon "$h" "$RAZ" slog) || exit 1
    started() { grep -q 'raz\[[0-9]*\]: \[[0-9]*\]\[8\]daemon started$' "$T/syslog.log"; }
    wait_for 20 started || fail "no start line in syslog: $(cat "$T/syslog.log")"
    # Facility daemon (3), priority info (6): <30>.
    grep -q '^<30>.*rule process startup$' "$T/syslog.log" || fail "agent start not logged as info: $(cat "$T/syslog.log")"
    for _ in 1 2 3; do vr_host_run "$h" "$B/do-dur" sys version >/dev/null 2>&1; done
    out=$(vr_host_run "$h" "$B/do-dur" log show -t info)
    [[ $out == *"daemon started"* ]] || fail "info log: $out"
    ! grep -q "Received manage" <<<"$out" || fail "management traffic in the info log: $out"
    ! grep -q "Received manage" "$T/syslog.log" || fail "management traffic in syslog"
    out=$(vr_host_run "$h" "$B/do-dur" log show -t error)
    ! grep -q "rule process startup" <<<"$out" || fail "agent start in the error log: $out"
    quit_and_check_clean "$h" syslog "$pid"
}

# VR_SUPERVISOR_CASES picks some of them (names as below).
all_cases="lifecycle foreground check_killed foreign_block foreign_pid server pipes overlap signals quit_start notify syslog"
read -r -a cases <<<"${VR_SUPERVISOR_CASES:-$all_cases}"
declare -A host_of=([lifecycle]=life [foreground]=fg [check_killed]=chk [foreign_block]=own [foreign_pid]=pid
    [server]=srv [pipes]=pipe [overlap]=over [signals]=sig [quit_start]=qs [notify]=ntf [syslog]=slog)
for c in "${cases[@]}"; do
    if ! vr_host_create "${host_of[$c]}" || ! vr_host_prepare "${host_of[$c]}"; then
        echo "FAIL: host for $c"
        exit 1
    fi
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
    else
        status=1
        echo "FAIL $c"
        sed 's/^/    /' "$T/case-$c.log"
    fi
done
exit $status

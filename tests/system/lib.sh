# shellcheck shell=bash
# Set-up shared by the system tests (sourced, not run): needs root (77
# otherwise), B and S from the build, the isolated-host helpers, and the
# failure, waiting and probing helpers below.
[[ $(id -u) == 0 ]] || { echo "needs root"; exit 77; }
# shellcheck disable=SC2034 # read by the tests
B=${VR_BUILD_DIR:?}
S=${VR_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../../scripts/vr-host.sh
source "$S/scripts/vr-host.sh"

# vr_test_begin NAME: the work folder $T, removed with every host on exit.
vr_test_begin() {
    T=$(mktemp -d "/tmp/vr-$1.XXXXXX")
    trap 'vr_host_destroy_all; rm -rf "$T"' EXIT
}

# The inbound filter passes everything in the first 300 s after the machine
# booted: a test whose verdicts need the filter skips before then.
vr_skip_in_boot_window() {
    local up
    up=$(cut -d. -f1 /proc/uptime)
    if ((up < 300)); then
        echo "SKIP: this machine booted ${up} s ago; the filter passes everything in the first 300 s after boot"
        exit 77
    fi
}

# A test that must see the filter judge instead waits the window out.
vr_wait_boot_window() {
    local up
    up=$(cut -d. -f1 /proc/uptime)
    if ((up < 300)); then
        echo "booted ${up} s ago: waiting $((300 - up + 1)) s for the filter to judge connections"
        sleep $((300 - up + 1))
    fi
}

# fail TEXT: ends the test; shows the last VR_FAIL_TAIL (30) lines of each
# non-empty $T/*.EXT for the extensions in VR_FAIL_LOGS ("log err"), then
# whatever the test's own fail_more prints, if it has one.
fail() {
    echo "FAIL: $*" >&2
    local ext f
    for ext in ${VR_FAIL_LOGS-}; do
        for f in "$T"/*."$ext"; do
            [[ -s $f ]] || continue
            echo "--- $f" >&2
            tail -n "${VR_FAIL_TAIL:-30}" "$f" >&2
        done
    done
    if declare -F fail_more >/dev/null; then fail_more >&2; fi
    exit 1
}

# wait_for SECONDS CMD...: polls until CMD succeeds.
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}

# has FILE TEXT / has_line FILE LINE: the file holds the text / the whole line.
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
has_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }
# The daemon's queue rules with one receive loop, as iptables -S lists them.
ONE_LOOP_RULES='-A INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16
-A FORWARD -m state --state NEW -j NFQUEUE --queue-num 16
-A OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-num 18'
# rules_in_place HOST [RULES]: the rule lines of both families are RULES
# (the one-loop rules), nothing more.
rules_in_place() {
    local want=${2:-$ONE_LOOP_RULES}
    [[ $(vr_host_run "$1" iptables -S | grep -- '^-A') == "$want" &&
        $(vr_host_run "$1" ip6tables -S | grep -- '^-A') == "$want" ]]
}
# Queue rules of both families: none left.
no_rules() {
    ! vr_host_run "$1" iptables -S | grep -q -- '^-A' && ! vr_host_run "$1" ip6tables -S | grep -q -- '^-A'
}
no_daemon() { ! vr_host_run "$1" pgrep -x 'raz|raz-server' >/dev/null; }
# Sorted local ports of the host's listening TCP sockets (a port listening
# on both families counts once), one line.
tcp_ports() { vr_host_run "$1" ss -Hltn | awk '{n = split($4, a, ":"); print a[n]}' | sort -un | tr '\n' ' '; }
# quit HOST PROGRAM: --quit, then no daemon left within 15 s.
quit() {
    vr_host_run "$1" "$2" --quit >/dev/null 2>&1 || fail "$1: --quit"
    wait_for 15 no_daemon "$1" || fail "$1: daemon still running after --quit"
}

# A shared link: host lan holds the bridge br0 (lan_create), and
# lan_join HOST ADDR [ADDR6] gives HOST an eth0 on it with ADDR/24 (and
# ADDR6/64, usable at once).
lan_create() {
    vr_host_create lan && vr_host_run lan ip link add br0 type bridge && vr_host_run lan ip link set br0 up
}
lan_join() {
    nsenter -t "$(vr_host_pid lan)" -n ip link add "p-$1" type veth peer name eth0 netns "$(vr_host_pid "$1")" &&
        nsenter -t "$(vr_host_pid lan)" -n ip link set "p-$1" master br0 up &&
        vr_host_run "$1" ip addr add "$2/24" dev eth0 &&
        { [[ -z ${3:-} ]] || vr_host_run "$1" ip -6 addr add "$3/64" dev eth0 nodad; } &&
        vr_host_run "$1" ip link set eth0 up
}

# A number or a text field of a console's JSON reply on standard input.
json_num() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
json_str() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

# The console on a host.
con() { local h=$1; shift; vr_host_run "$h" "$B/do-dur" "$@"; }
# The controller's current registration code (host ctl) into $code; false
# while there is none.
code_now() {
    code=$(con ctl server show -j | json_str AuthCode)
    [[ $code =~ ^[0-9A-Za-z]{6}$ ]]
}

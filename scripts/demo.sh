#!/usr/bin/env bash
# The demo: installs what is missing, builds, and runs the daemons on two
# isolated hosts joined by a veth pair ("center" runs raz-server, "agent"
# runs raz). Each host keeps exactly the three queue rules while its daemon
# lives and none after it stopped. Nothing on this machine's own network
# changes; everything is torn down at the end, also on failure.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) == 0 ]] || { echo "demo: run as root (it creates network namespaces)" >&2; exit 1; }

say() { printf '\n== %s\n' "$*"; }

say "dependencies"
"$src/scripts/install-deps.sh"
say "build"
"$src/scripts/build.sh"
export VR_BUILD_DIR=${VR_BUILD_DIR:-$src/build}
export VR_SOURCE_DIR=$src

# shellcheck source-path=SCRIPTDIR source=vr-host.sh
source "$src/scripts/vr-host.sh"
logs=$(mktemp -d /tmp/vr-demo.XXXXXX)
trap 'vr_host_destroy_all; rm -rf "$logs"' EXIT

RULES='-A INPUT ! -i lo -m state --state NEW -j NFQUEUE --queue-num 16
-A FORWARD -m state --state NEW -j NFQUEUE --queue-num 16
-A OUTPUT ! -o lo -m state --state NEW -j NFQUEUE --queue-num 18'
rules() { vr_host_run "$1" iptables -S | grep -- '^-A' || true; }
daemons() { vr_host_run "$1" pgrep -x 'raz|raz-server' || true; }

wait_until() {
    local what=$1 end=$((SECONDS + 10))
    shift
    until "$@"; do
        ((SECONDS < end)) || { echo "demo: timed out waiting for $what" >&2; return 1; }
        sleep 0.2
    done
}
has_rules() { [[ $(rules "$1") == "$RULES" ]]; }
is_clean() { [[ -z $(rules "$1") && -z $(daemons "$1") ]]; }

say "isolated hosts"
vr_host_create center
vr_host_create agent
link=$(vr_host_link center agent 10.77.0.1/24 10.77.0.2/24)
read -r if_center if_agent <<<"$link"
vr_host_prepare center
vr_host_prepare agent
echo "center: $if_center 10.77.0.1/24    agent: $if_agent 10.77.0.2/24"
vr_host_run agent ip -br addr show dev "$if_agent"

say "start raz-server on center, raz on agent"
vr_host_run center "$VR_BUILD_DIR/raz-server" >"$logs/center.out" 2>"$logs/center.err"
vr_host_run agent "$VR_BUILD_DIR/raz" >"$logs/agent.out" 2>"$logs/agent.err"
for h in center agent; do
    wait_until "the rules on $h" has_rules "$h"
    echo "-- $h: $(head -n 1 "$logs/$h.out")"
    echo "-- $h: iptables -S"
    vr_host_run "$h" iptables -S | sed 's/^/   /'
done

say "a second start is refused"
vr_host_run agent "$VR_BUILD_DIR/raz" 2>/dev/null | sed 's/^/   /' || true

say "stop both with --quit"
vr_host_run center "$VR_BUILD_DIR/raz-server" --quit 2>/dev/null | sed 's/^/   /'
vr_host_run agent "$VR_BUILD_DIR/raz" --quit 2>/dev/null | sed 's/^/   /'
for h in center agent; do
    wait_until "$h to stop" is_clean "$h"
    echo "-- $h: no daemon, iptables -S:"
    vr_host_run "$h" iptables -S | sed 's/^/   /'
done

say "the packet filter between the two hosts"
echo "Registration and the online channel are not built yet, so nothing hands the"
echo "agent its center's key pool and the controller its rules. The test program"
echo "tests/vr_filter_host seeds that state and runs the library's real firewall"
echo "thread: center = controller with an om_rules.ini that opens TCP 2222 to"
echo "device 5 only; agent = device 5 with the center's pool, center 10.77.0.1."
tool=$VR_BUILD_DIR/tests/vr_filter_host
vr_host_run center ip addr add 10.77.0.11/24 dev "$if_center"
printf '[global]\naction=permit\n[1]\nprotocol=tcp\nport=2222\nwhiteDev=5\n[2]\nprotocol=tcp\nport=2222\nblackIp=0.0.0.0/0\n' \
    >"$logs/rules.ini"
sed 's/^/   /' "$logs/rules.ini"
has_line() { grep -q -- "$2" "$1" 2>/dev/null; }
vr_host_bg center "$logs/fw-center.log" "$tool" center "$logs/rules.ini" "$logs/pool.bin" 5
wait_until "the center's filter" has_line "$logs/fw-center.log" "filter ready"
vr_host_bg agent "$logs/fw-agent.log" "$tool" agent 10.77.0.1 5 "$logs/pool.bin"
wait_until "the agent's filter" has_line "$logs/fw-agent.log" "filter ready"
vr_host_run center /etc/voderiv/nfqueue-add.sh
vr_host_run agent /etc/voderiv/nfqueue-add.sh
vr_host_bg center "$logs/serve.log" "$tool" serve-tcp 2222
# shellcheck disable=SC2016 # expanded inside the host
vr_host_bg center "$logs/tcpdump.log" sh -c 'echo $$ >"$0/tcpdump.pid"; exec tcpdump -Z root -n -U -i "$1" -w "$0/center.pcap" tcp port 2222' "$logs" "$if_center"
wait_until "the server" has_line "$logs/serve.log" listening
wait_until "tcpdump" has_line "$logs/tcpdump.log" "listening on"
if vr_host_run agent "$tool" connect 10.77.0.1 2222 3000; then
    echo "-- agent -> 10.77.0.1:2222 (a center: the SYN carries a token): admitted"
else
    echo "-- agent -> 10.77.0.1:2222: NOT admitted" >&2
    exit 1
fi
if vr_host_run agent "$tool" connect 10.77.0.11 2222 2000; then
    echo "-- agent -> 10.77.0.11:2222: admitted without a token" >&2
    exit 1
else
    echo "-- agent -> 10.77.0.11:2222 (not a center: no token): dropped"
fi
vr_host_run center kill -INT "$(cat "$logs/tcpdump.pid")"
wait_until "tcpdump to stop" has_line "$logs/tcpdump.log" "packets captured"
echo "-- SYNs seen on the center's side (tcpdump -v; option 36 is the token):"
tcpdump -r "$logs/center.pcap" -n -v 'tcp[tcpflags] == tcp-syn' 2>/dev/null | sed 's/^/   /'
echo "-- the center's filter log:"
grep -F -- '->0]-[' "$logs/fw-center.log" | sed 's/^/   /'

say "tear down"
vr_host_destroy_all
trap 'rm -rf "$logs"' EXIT
echo "demo ok"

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

say "tear down"
vr_host_destroy_all
trap 'rm -rf "$logs"' EXIT
echo "demo ok"

#!/usr/bin/env bash
# New TCP connections per second between two isolated hosts, first without
# and then with the packet filter running on both (the agent tokens every
# SYN toward the center, the controller checks each token and its rules),
# and the ratio of the two. PARALLEL connection attempts are kept in flight,
# as from many clients; each is closed with a reset as soon as it is
# established (no ports held in TIME_WAIT) and replaced by a new one.
#   scripts/bench-connrate.sh [SECONDS [PARALLEL]]   (default 5 and 16; as root)
# Needs a build (VR_BUILD_DIR, default build/) with tests/vr_filter_host.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
export VR_BUILD_DIR=${VR_BUILD_DIR:-$src/build}
export VR_SOURCE_DIR=$src
secs=${1:-5}
parallel=${2:-16}
[[ $(id -u) == 0 ]] || { echo "bench-connrate: run as root (it creates network namespaces)" >&2; exit 1; }
tool=$VR_BUILD_DIR/tests/vr_filter_host
[[ -x $tool ]] || { echo "bench-connrate: build first ($tool is missing)" >&2; exit 1; }
up=$(cut -d. -f1 /proc/uptime)
((up >= 300)) || echo "warning: booted ${up} s ago; the filter passes everything in the first 300 s" >&2

# shellcheck source-path=SCRIPTDIR source=vr-host.sh
source "$src/scripts/vr-host.sh"
tmp=$(mktemp -d /tmp/vr-connrate.XXXXXX)
trap 'vr_host_destroy_all; rm -rf "$tmp"' EXIT

wait_line() {
    local file=$1 text=$2 end=$((SECONDS + 30))
    until grep -q -- "$text" "$file" 2>/dev/null; do
        ((SECONDS < end)) || { echo "bench-connrate: no '$text' in $file" >&2; cat "$file" >&2; exit 1; }
        sleep 0.2
    done
}

vr_host_create ctl
vr_host_create agt
vr_host_link ctl agt 10.66.0.1/24 10.66.0.2/24 >/dev/null
vr_host_prepare ctl
vr_host_prepare agt
printf '[global]\naction=deny\n[1]\nprotocol=tcp\nport=2222\nwhiteDev=5\n' >"$tmp/rules.ini"

vr_host_bg ctl "$tmp/serve.log" "$tool" serve-tcp 2222
wait_line "$tmp/serve.log" listening
rate() { vr_host_run agt "$tool" connrate 10.66.0.1 2222 "$secs" "$parallel"; }

without=$(rate)
echo "without the filter: $without"

# The queue rules match on connection state: the same matches with ACCEPT
# show what connection tracking alone costs.
for h in ctl agt; do
    vr_host_run $h iptables -w -I INPUT ! -i lo -m state --state NEW -j ACCEPT
    vr_host_run $h iptables -w -I OUTPUT ! -o lo -m state --state NEW -j ACCEPT
done
tracked=$(rate)
echo "tracking only:      $tracked"
for h in ctl agt; do vr_host_run $h iptables -w -F; done

vr_host_bg ctl "$tmp/ctl.log" "$tool" center "$tmp/rules.ini" "$tmp/pool.bin" 5
wait_line "$tmp/ctl.log" "filter ready"
vr_host_bg agt "$tmp/agt.log" "$tool" agent 10.66.0.1 5 "$tmp/pool.bin"
wait_line "$tmp/agt.log" "filter ready"
vr_host_run ctl /etc/voderiv/nfqueue-add.sh
vr_host_run agt /etc/voderiv/nfqueue-add.sh

with=$(rate)
echo "with the filter:    $with"
admitted=$(grep -c '\[T\]\[S\]\[5->0\]-\[P\]\[TL\]' "$tmp/ctl.log" || true)
echo "controller admitted $admitted tokened connections"
awk -v a="${with%% *}" -v b="${without%% *}" -v t="${tracked%% *}" 'BEGIN {
    printf "ratio: %.2f (target >= 0.80); against tracking only: %.2f\n", (b > 0 ? a / b : 0), (t > 0 ? a / t : 0) }'

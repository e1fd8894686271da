#!/usr/bin/env bash
# The packet filter between two isolated hosts joined by a veth pair: "ctl"
# runs a controller's filter, "agt" an agent's, each the library's real
# queue loop behind the installed queue-rule scripts (the test program seeds
# the rule set, the key pool and the center map that the online channel
# will fill). Shown: the agent's connection to the center carries the token
# option on the wire and is admitted; a tokenless one to the protected port
# is dropped; a connection to a non-center leaves byte for byte unchanged;
# UDP and ICMP tokens on the wire; a 4000-byte datagram and a 2000-byte
# ping (larger than the route MTU) to device-only services of the center
# are admitted from the agent and dropped from a host without token;
# datagrams larger than the MTU to an open port get through whole.
set -u
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "${BASH_SOURCE[0]%/*}/lib.sh"
vr_skip_in_boot_window
command -v tcpdump >/dev/null || { echo "SKIP: tcpdump is not installed"; exit 77; }
vr_test_begin filter
VR_FAIL_LOGS="log"

TOOL=$B/tests/vr_filter_host
CTL=10.66.0.1    # the center address the agent knows
OTHER=10.66.0.11 # a second address of the same host, not a center
CTL3=10.66.0.12  # a third one, a center address too: a fresh echo exchange
AGT=10.66.0.2
CTL2=10.67.0.1   # the center as seen from a host without the agent
PLAIN=10.67.0.2

# The log lines below are patterns.
has_re() { grep -q -- "$2" "$1" 2>/dev/null; }
pid_in() { sed -n 's/^filter ready pid //p' "$1"; }

vr_host_create ctl || fail "host ctl"
vr_host_create agt || fail "host agt"
vr_host_create plain || fail "host plain"
read -r IF_CTL _ <<<"$(vr_host_link ctl agt $CTL/24 $AGT/24)" || fail "link"
vr_host_link ctl plain $CTL2/24 $PLAIN/24 >/dev/null || fail "link to plain"
vr_host_run ctl ip addr add $OTHER/24 dev "$IF_CTL" || fail "second address"
vr_host_run ctl ip addr add $CTL3/24 dev "$IF_CTL" || fail "third address"
vr_host_prepare ctl || fail "prepare ctl"
vr_host_prepare agt || fail "prepare agt"

# Port 2222 is for device 5 only; everything else is permitted.
cat >"$T/rules.ini" <<'EOF'
[global]
action=permit
[1]
protocol=tcp
port=2222
whiteDev=5
[2]
protocol=tcp
port=2222
blackIp=0.0.0.0/0
[3]
protocol=udp
port=5353
whiteDev=5
[4]
protocol=udp
port=5353
blackIp=0.0.0.0/0
[5]
protocol=icmp
whiteDev=5
[6]
protocol=icmp
blackIp=0.0.0.0/0
EOF

declare -A runner
vr_host_bg ctl "$T/ctl.log" "$TOOL" center "$T/rules.ini" "$T/pool.bin" 5
runner[ctl]=$VR_HOST_BG_PID
wait_for 30 has "$T/ctl.log" "filter ready" || fail "controller filter did not start"
vr_host_bg agt "$T/agt.log" "$TOOL" agent $CTL,$CTL3 5 "$T/pool.bin"
runner[agt]=$VR_HOST_BG_PID
wait_for 30 has "$T/agt.log" "filter ready" || fail "agent filter did not start"
for h in ctl agt; do
    vr_host_run $h /etc/voderiv/nfqueue-add.sh || fail "queue rules on $h"
done
vr_host_bg ctl "$T/tcp.log" "$TOOL" serve-tcp 2222 8080
vr_host_bg ctl "$T/udp5353.log" "$TOOL" serve-udp 5353
vr_host_bg ctl "$T/udp7000.log" "$TOOL" serve-udp 7000
# shellcheck disable=SC2016 # expanded inside the host
vr_host_bg ctl "$T/tcpdump.log" sh -c 'echo $$ >"$0/tcpdump.pid"; exec tcpdump -Z root -n -U -s 256 -i "$1" -w "$0/ctl.pcap" ip' "$T" "$IF_CTL"
for f in tcp udp5353 udp7000; do
    wait_for 10 has "$T/$f.log" listening || fail "server $f"
done
wait_for 10 has "$T/tcpdump.log" "listening on" || fail "tcpdump"

agt() { vr_host_run agt "$TOOL" "$@"; }
plain() { vr_host_run plain "$TOOL" "$@"; }
datagrams() { grep -c "^datagram $2\$" "$T/$1.log"; }

agt connect $CTL 2222 3000 || fail "tokened connection to the protected port not admitted"
agt connect $OTHER 2222 1500 && fail "tokenless connection to the protected port admitted"
agt connect $OTHER 8080 3000 || fail "connection to an open port of a non-center failed"
raw=$(agt raw-syn $AGT $OTHER 40123 8080) || fail "raw SYN"
agt raw-syn $AGT $CTL 40124 8080 >/dev/null || fail "raw SYN to the center"

agt udp-send $CTL 5353 100 || fail "datagram to the center"
agt ping $CTL 56 3000 >/dev/null || fail "ping of the center"
# Larger than the route MTU: the token leaves in front, the original
# follows in fragments, and the device-only services admit both.
mtu=$(vr_host_run agt ip -o link show v-ctl | sed -n 's/.* mtu \([0-9]*\) .*/\1/p')
((mtu > 0 && mtu < 2000)) || fail "route MTU $mtu: the large packets would not be larger"
agt udp-send $CTL 5353 4000 || fail "4000-byte datagram"
agt ping $CTL3 2000 3000 >/dev/null || fail "2000-byte ping of the center not answered"
agt udp-send $CTL 7000 3000 || fail "3000-byte datagram"
agt udp-send $CTL 7000 60000 || fail "60000-byte datagram"
# Too large for the replacement buffer, but its exchange is admitted already.
agt ping $CTL 2972 3000 >/dev/null || fail "3000-byte ping of the center"
wait_for 10 has "$T/udp5353.log" "datagram 100" || fail "datagram to the center not delivered"
wait_for 10 has "$T/udp5353.log" "datagram 4000" || fail "4000-byte datagram to the device-only port not delivered"
wait_for 10 has "$T/udp7000.log" "datagram 3000" || fail "3000-byte datagram not delivered"
wait_for 10 has "$T/udp7000.log" "datagram 60000" || fail "60000-byte datagram not delivered whole"
has "$T/udp5353.log" "datagram 18" && fail "an authorisation datagram reached the application"
for n in 100 4000; do
    [[ $(datagrams udp5353 $n) == 1 ]] || fail "the $n-byte datagram arrived $(datagrams udp5353 $n) times"
done
# The same from a host without token: dropped.
plain udp-send $CTL2 5353 4000 || fail "4000-byte datagram from the plain host"
plain udp-send $CTL2 5353 100 || fail "datagram from the plain host"
plain ping $CTL2 2000 1500 >/dev/null && fail "2000-byte ping without token answered"
plain ping $CTL2 56 1500 >/dev/null && fail "ping without token answered"
plain udp-send $CTL2 7000 4000 || fail "4000-byte datagram from the plain host to an open port"
wait_for 10 has "$T/udp7000.log" "datagram 4000" || fail "the plain host cannot reach an open port"
[[ $(datagrams udp5353 4000) == 1 && $(datagrams udp5353 100) == 1 ]] ||
    fail "a datagram without token reached the device-only port"

# Both filters still work after all that.
agt connect $CTL 2222 3000 || fail "tokened connection after the large packets"
agt connect $OTHER 2222 1500 && fail "tokenless connection admitted after the large packets"

vr_host_run ctl kill -INT "$(cat "$T/tcpdump.pid")"
wait_for 10 has "$T/tcpdump.log" "packets captured" || fail "tcpdump did not stop"
"$TOOL" pcap "$T/ctl.pcap" >"$T/wire.txt" || fail "pcap"

wire() { grep -E -- "$1" "$T/wire.txt"; }
wire "^6 $AGT:[0-9]+ > $CTL:2222 len 76 flags 02 hdr 56 opt36 1 " >/dev/null ||
    fail "no tokened SYN to the center on the wire: $(cat "$T/wire.txt")"
wire "^6 $AGT:[0-9]+ > $OTHER:2222 len 60 flags 02 hdr 40 opt36 0 " >/dev/null ||
    fail "no plain SYN to the non-center on the wire"
wire "^6 $AGT:40123 > $OTHER:8080 .* hex $raw\$" >/dev/null ||
    fail "the SYN to the non-center changed on the way: sent $raw, seen $(wire ":40123 >")"
wire "^6 $AGT:40124 > $CTL:8080 len 76 flags 02 hdr 56 opt36 1 " >/dev/null ||
    fail "the raw SYN to the center carries no token"
wire "^17 $AGT:[0-9]+ > $CTL:5353 len 46 payload 18 first a3 " >/dev/null || fail "no UDP authorisation datagram"
wire "^17 $AGT:[0-9]+ > $CTL:5353 len 128 payload 100 " >/dev/null || fail "no original datagram after the token"
wire "^1 $AGT:0 > $CTL:0 len 84 type 8 data0 a3 " >/dev/null || fail "no tokened echo request"
wire "^1 $AGT:0 > $CTL:0 len 84 type 8 data0 08 " >/dev/null || fail "no untouched echo request after it"

has_re "$T/ctl.log" "\[T\]\[S\]\[5->0\]-\[P\]\[TL\]" || fail "no admitted-device line in the controller's log"
# One token line for the large ping's exchange, and the token did leave, the
# large packets' originals in fragments behind their tokens.
n=$(grep -c "\[ \]\[T\]\[N\]\[0->5\]-\[P\]\[\]\[-1\]-\[1\]\[$AGT\]:\[8\]->\[$CTL3\]:\[0\]" "$T/agt.log")
[[ $n == 1 ]] || fail "$n token lines for the large ping in the agent's log, not 1"
wire "^17 $AGT:[0-9]+ > $CTL:5353 len 1500 payload 4000 " >/dev/null ||
    fail "no first fragment of the 4000-byte datagram: $(wire " > $CTL:5353 ")"
wire "^1 $AGT:0 > $CTL3:0 len 1500 type 8 data0 a3 " >/dev/null || fail "no first fragment of the tokened large echo request"
wire "^1 $AGT:0 > $CTL3:0 len 1500 type 8 data0 08 " >/dev/null ||
    fail "no first fragment of the untouched large echo request"
has_re "$T/ctl.log" "\[T\]\[N\]\[5->0\]-\[P\]\[TL\]\[0\]-\[1\]\[$AGT\]:\[8\]->\[$CTL3\]:\[0\]" ||
    fail "the large ping's token did not admit its exchange"
has_re "$T/ctl.log" "\[T\]\[N\]\[5->0\]-\[P\]\[TL\]\[0\]-\[17\]\[$AGT\]:\[[0-9]*\]->\[$CTL\]:\[5353\]" ||
    fail "no UDP flow admitted by its token"
has_re "$T/ctl.log" "\[F\]\[S\]\[0->0\]-\[D\]\[UD\]" || fail "no address-rule drop line in the controller's log"

# A stop request ends each filter cleanly (workers joined, queues closed).
for h in ctl agt; do
    pid=$(pid_in "$T/$h.log")
    [[ -n $pid ]] || fail "no pid of the $h filter"
    vr_host_run $h kill -0 "$pid" || fail "the $h filter died"
    vr_host_run $h kill -TERM "$pid"
    wait_for 10 has "$T/$h.log" "filter stopped" || fail "the $h filter did not stop"
    wait "${runner[$h]}" || fail "the $h filter ended with status $?"
done
echo "filter between two hosts: ok"

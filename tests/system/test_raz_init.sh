#!/usr/bin/env bash
# raz-init on an isolated host (private /etc/voderiv): refused without root,
# a first run prepares the tree and the identity, later runs keep what
# exists and recreate only what is missing.
set -euo pipefail
[[ $(id -u) -eq 0 ]] || { echo "skip: needs root"; exit 77; }
src=${VR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${VR_BUILD_DIR:-$src/build}
init=$build/raz-init
[[ -f $src/scripts/vr-host.sh ]] || { echo "skip: no isolated-host harness"; exit 77; }
[[ -x $init ]] || { echo "FAIL: $init not built"; exit 1; }
# shellcheck source=../../scripts/vr-host.sh
source "$src/scripts/vr-host.sh"
trap 'vr_host_destroy_all' EXIT

E=/etc/voderiv
SALT='vdr.pass/7Qm2Kx9Tz4Lw8Nc5R'
fail() { echo "FAIL: $*" >&2; exit 1; }
in_host() { vr_host_sh h "$1"; }
# Run raz-init inside; prints its output, leaves its status in $rc.
run_init() {
    rc=0
    out=$(vr_host_run h "$@" 2>&1) || rc=$?
}
# Content, size, mode and modification time (ns) of every file and dir.
snapshot() {
    in_host "cd $E && find . -mindepth 1 | sort | while read -r f; do
        if [[ -f \$f ]]; then printf '%s %s %s %s\n' \"\$f\" \"\$(stat -c '%a %s %y' \"\$f\")\" \"\$(md5sum < \"\$f\")\"
        else printf '%s %s\n' \"\$f\" \"\$(stat -c '%F %a' \"\$f\")\"; fi; done"
}
mode_of() { in_host "stat -c %a $E/$1"; }
pass_of() { printf '%s' "$1$SALT" | md5sum | cut -d' ' -f1; }

vr_host_create h

# 1. Not root: refused, nothing written.
run_init setpriv --reuid=65534 --regid=65534 --clear-groups "$init"
[[ $rc -eq 255 ]] || fail "non-root run exited $rc"
[[ $out == *"Must run with root privileges."* ]] || fail "non-root message: $out"
[[ -z $(in_host "find $E -mindepth 1") ]] || fail "non-root run changed $E"

# 2. First run: tree, defaults, identity.
run_init "$init"
[[ $rc -eq 0 ]] || fail "first run exited $rc: $out"
for d in key package device center rule; do
    [[ $(in_host "[[ -d $E/$d ]] && echo y") == y ]] || fail "missing directory $d"
done
[[ $(mode_of key) == 700 ]] || fail "key directory mode $(mode_of key)"
for d in package device center rule; do
    [[ $(mode_of $d) == 755 ]] || fail "$d mode $(mode_of $d)"
done
[[ $(mode_of key/uuid) == 600 ]] || fail "uuid mode $(mode_of key/uuid)"
[[ $(mode_of key/dev_pri_key.pem) == 600 ]] || fail "private key mode $(mode_of key/dev_pri_key.pem)"
uuid=$(in_host "cat $E/key/uuid")
[[ $uuid =~ ^[0-9a-f]{32}$ ]] || fail "uuid '$uuid'"
[[ $(in_host "wc -c < $E/key/uuid") -eq 32 ]] || fail "uuid file has a line end"
# A new installation takes agents of the second protocol version only.
expect_server=$(printf ';如下部分的配置只在服务端版本生效\n[server]\n;控制通道的监听端口\ncmdListenPort=39000\n;注册通道的监听端口\nregListenPort=39001\n;agents of the first protocol version: 0 refused, 1 accepted\nlegacy_peers=0\n;服务器的一个描述信息\nremark=\n\n' | md5sum)
[[ $(in_host "md5sum < $E/center/om_server.ini") == "$expect_server" ]] || fail "main configuration template"
[[ $(in_host "stat -c %s $E/device/om_devices.ini") -eq 0 ]] || fail "device list not empty"
[[ $(mode_of device/om_devices.ini) == 600 ]] || fail "device list mode $(mode_of device/om_devices.ini)"
[[ $(in_host "head -c 200 $E/rule/om_rules.ini") == *"[global]"* ]] || fail "rule template"
# A random management salt only root can read.
[[ $(mode_of key/keys.conf) == 600 ]] || fail "keys.conf mode $(mode_of key/keys.conf)"
in_host "grep -qE '^mng_salt = 0x[0-9a-f]{8}$' $E/key/keys.conf" || fail "no management salt"

# The key files read with the command-line tool and are on the SM2 curve.
pass=$(pass_of "$uuid")
in_host "openssl pkey -in $E/key/dev_pri_key.pem -passin pass:$pass -noout -text" | grep -q 'SM2' ||
    fail "private key does not open with the pass phrase or is not SM2"
in_host "openssl pkey -pubin -in $E/key/dev_pub_key.pem -noout -text" | grep -q 'SM2' || fail "public key not SM2"
if in_host "openssl pkey -in $E/key/dev_pri_key.pem -passin pass:wrong -noout" >/dev/null 2>&1; then
    fail "private key opens with a wrong pass phrase"
fi

# 3. A second run changes nothing (content, modes, modification times).
before=$(snapshot)
sleep 0.05
run_init "$init"
[[ $rc -eq 0 ]] || fail "second run exited $rc: $out"
[[ $(snapshot) == "$before" ]] || fail "second run changed files"

# 4. Only the missing rule file is recreated; a configured center stays.
in_host "printf '[1]\nip=10.9.0.1\ndom=\nport=40000\nremark=east\n\n' >> $E/center/om_server.ini"
in_host "printf '[dev-1]\nid=1\nuid=ab12\nname=pc\n\n' > $E/device/om_devices.ini"
in_host "rm $E/rule/om_rules.ini"
before=$(snapshot | grep -v om_rules.ini)
run_init "$init"
[[ $rc -eq 0 ]] || fail "run without rule file exited $rc: $out"
[[ $(in_host "head -c 200 $E/rule/om_rules.ini") == *"[global]"* ]] || fail "rule file not recreated"
[[ $(snapshot | grep -v om_rules.ini) == "$before" ]] || fail "other files changed when the rule file was recreated"

# 5. A lost UUID gives a new UUID and a new key pair.
pub_before=$(in_host "cat $E/key/dev_pub_key.pem")
in_host "rm $E/key/uuid"
run_init "$init"
[[ $rc -eq 0 ]] || fail "run without uuid exited $rc: $out"
uuid2=$(in_host "cat $E/key/uuid")
[[ $uuid2 =~ ^[0-9a-f]{32}$ && $uuid2 != "$uuid" ]] || fail "no new uuid ($uuid2)"
[[ $(in_host "cat $E/key/dev_pub_key.pem") != "$pub_before" ]] || fail "key pair not replaced"
in_host "openssl pkey -in $E/key/dev_pri_key.pem -passin pass:$(pass_of "$uuid2") -noout" ||
    fail "new private key does not open with the new pass phrase"
[[ $(mode_of key/uuid) == 600 && $(mode_of key/dev_pri_key.pem) == 600 ]] || fail "modes after replacement"
[[ $(in_host "grep -c '^\[1\]' $E/center/om_server.ini") -eq 1 ]] || fail "center lost"

# 6. A default file that cannot be written: clear message, status 255.
in_host "rm $E/rule/om_rules.ini && mount -o remount,ro $E"
run_init "$init"
in_host "mount -o remount,rw $E"
[[ $rc -eq 255 ]] || fail "unwritable default file: exit $rc"
[[ $out == *"Failed to create default configuration files."* ]] || fail "unwritable default file: $out"

# 7. A settings file without a salt gets one and keeps its lines; a set
# salt stays.
in_host "printf 'mng_udp = off\n' > $E/key/keys.conf && chmod 600 $E/key/keys.conf"
run_init "$init"
[[ $rc -eq 0 ]] || fail "run with a keys.conf without salt exited $rc: $out"
in_host "grep -qx 'mng_udp = off' $E/key/keys.conf" || fail "keys.conf lost its line"
salt2=$(in_host "grep -E '^mng_salt = 0x[0-9a-f]{8}$' $E/key/keys.conf") || fail "no salt added"
run_init "$init"
[[ $(in_host "grep '^mng_salt' $E/key/keys.conf") == "$salt2" ]] || fail "a set salt changed"

# 8. A wider key directory is tightened.
in_host "chmod 0755 $E/key"
run_init "$init"
[[ $rc -eq 0 && $(mode_of key) == 700 ]] || fail "key directory not tightened"

echo "ok"

#!/usr/bin/env bash
# The Debian package: built with cpack from the build directory, installed
# with dpkg into a throw-away copy of this machine's root (an overlay on a
# tmpfs inside private mount, network and IPC namespaces; the real / is
# never written), then raz-init and raz -h run from the installed tree.
# Also checks the installed files: paths that follow the install prefix,
# and the documents of the keys file and of the key modes; that removal
# stops a running daemon (its queue rules go) and purge removes the
# installation root; the units (systemd-analyze verify, readiness, restart,
# ExecStartPre making a missing identity); raz-init's templates under C and
# under an English locale; and lintian's verdict when lintian is installed.
set -euo pipefail
[[ $(id -u) -eq 0 ]] || { echo "skip: needs root"; exit 77; }
src=${VR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${VR_BUILD_DIR:-$src/build}
for tool in cpack dpkg dpkg-deb unshare chroot; do
    command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done
grep -qw overlay /proc/filesystems || { echo "skip: no overlayfs"; exit 77; }
for p in raz raz-server raz-init do-dur; do
    [[ -x $build/$p ]] || { echo "FAIL: $build/$p not built"; exit 1; }
done

tmp=$(mktemp -d /tmp/vr-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Any install prefix reaches the units and the completion link (a
#    configure step with the default prefix, installed elsewhere).
DESTDIR=$tmp/dest cmake --install "$build" --prefix /opt/vr >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "cmake --install"; }
for unit in raz raz-server; do
    f=$tmp/dest/opt/vr/lib/systemd/system/$unit.service
    [[ -f $f ]] || fail "$unit.service not installed under the prefix"
    grep -qx "ExecStart=/opt/vr/sbin/$unit" "$f" || fail "$unit.service: $(grep Exec "$f")"
    grep -qx "ExecStop=/opt/vr/sbin/$unit --quit" "$f" || fail "$unit.service: $(grep Exec "$f")"
done
[[ $(readlink "$tmp/dest/opt/vr/share/bash-completion/completions/raz-server") == raz ]] ||
    fail "completion link not under the install prefix"
[[ ! -e $tmp/dest/usr/local ]] || fail "files left under /usr/local: $(find "$tmp/dest/usr/local" | head)"
for s in nfqueue-add.sh nfqueue-del.sh nfqueue-monitor.sh; do
    [[ $(stat -c %a "$tmp/dest/etc/voderiv/$s") == 755 ]] || fail "$s not in the installation root"
done

# 2. The package.
(cd "$build" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/pkg/voderiv_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "no package: $(ls "$tmp/pkg")"
deb=${debs[0]}
[[ $(dpkg-deb -f "$deb" Package) == voderiv ]] || fail "package name"
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for d in iptables libc6 libssl3 libuv1 libnetfilter-queue1 libinih1 libstdc++6 libsystemd0; do
    grep -qx "$d" <<<"$deps" || fail "no dependency on $d: $(dpkg-deb -f "$deb" Depends)"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
want=(
    "-rwxr-xr-x ./usr/sbin/raz" "-rwxr-xr-x ./usr/sbin/raz-server" "-rwxr-xr-x ./usr/sbin/raz-init"
    "-rwxr-xr-x ./usr/bin/do-dur" "-rw-r--r-- ./usr/lib/voderiv/libvoderiv.so.1.0.20260907"
    "-rwxr-xr-x ./etc/voderiv/nfqueue-add.sh" "-rwxr-xr-x ./etc/voderiv/nfqueue-del.sh"
    "-rwxr-xr-x ./etc/voderiv/nfqueue-monitor.sh"
    "-rw-r--r-- ./usr/lib/systemd/system/raz.service" "-rw-r--r-- ./usr/lib/systemd/system/raz-server.service"
    "-rw-r--r-- ./usr/share/man/man8/raz.8.gz" "-rw-r--r-- ./usr/share/man/man8/raz-init.8.gz"
    "-rw-r--r-- ./usr/share/man/man1/do-dur.1.gz"
    "-rw-r--r-- ./usr/share/bash-completion/completions/raz" "-rw-r--r-- ./usr/share/doc/voderiv/README.md"
    "-rw-r--r-- ./usr/share/doc/voderiv/copyright" "-rw-r--r-- ./usr/share/doc/voderiv/changelog.gz"
    "-rw-r--r-- ./usr/share/man/man5/voderiv.conf.5.gz" "-rw-r--r-- ./usr/share/locale/en/LC_MESSAGES/voderiv.mo"
)
for w in "${want[@]}"; do
    grep -qxF -- "$w" <<<"$contents" || fail "package lacks: $w"
done
grep -q '^lrwxrwxrwx ./usr/lib/voderiv/libvoderiv.so.1$' <<<"$contents" || fail "package lacks the library's soname link"
grep -q '^lrwxrwxrwx ./usr/share/man/man8/raz-server.8.gz$' <<<"$contents" || fail "package lacks raz-server.8.gz"
! grep -Eq ' \./usr/share/man/.*[1-8]$' <<<"$contents" || fail "uncompressed manual pages: $(grep -E 'man/.*[1-8]$' <<<"$contents")"
! grep -q ' \./usr/lib/voderiv/libvoderiv.so$' <<<"$contents" || fail "package ships the development link"
ctl=$tmp/control
dpkg-deb -e "$deb" "$ctl"
for s in prerm postrm postinst; do
    [[ -x $ctl/$s ]] || fail "package has no $s"
done
[[ $(dpkg-deb -f "$deb" Maintainer) != *localhost* ]] || fail "maintainer: $(dpkg-deb -f "$deb" Maintainer)"
if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || true
    ! grep -Eq '^(E|W): ' "$tmp/lintian.log" || { cat "$tmp/lintian.log"; fail "lintian errors or warnings"; }
fi
! grep -q ' \./usr/local' <<<"$contents" || fail "package has files under /usr/local"

# 3. Install it into a copy of this machine's root and run it there. The
#    overlay and every mount die with the namespaces.
cp "$deb" "$tmp/voderiv.deb"
mkdir -p "$tmp/ovl" "$tmp/out"
unshare -m -n -i -u --propagation private bash -s -- "$tmp" >"$tmp/inner.log" 2>&1 <<'INNER' || { cat "$tmp/inner.log"; fail "isolated install and run"; }
set -euo pipefail
tmp=$1
ovl=$tmp/ovl
mount -t tmpfs -o size=512m vr-package "$ovl"
mkdir "$ovl/up" "$ovl/work" "$ovl/root"
mount -t overlay vr-package -o lowerdir=/,upperdir="$ovl/up",workdir="$ovl/work" "$ovl/root"
root=$ovl/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# Named semaphores of a daemon started below stay in this copy.
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
# The copy installs everything (no path excludes) and skips the man index.
sed -i '/^path-exclude/d' "$root"/etc/dpkg/dpkg.cfg.d/* 2>/dev/null || true
rm -f "$root/var/lib/man-db/auto-update"
# Whatever this machine had installed from an earlier package goes first.
chroot "$root" dpkg --purge voderiv >/dev/null 2>&1 || true
rm -rf "$root/etc/voderiv"
cp "$tmp/voderiv.deb" "$root/tmp/"
chroot "$root" dpkg -i /tmp/voderiv.deb
chroot "$root" dpkg-query -W -f='${Status}\n' voderiv >"$tmp/out/status"
rc=0
chroot "$root" /usr/sbin/raz -h >"$tmp/out/help" 2>&1 || rc=$?
echo "$rc" >"$tmp/out/help.rc"
rc=0
LC_ALL=C chroot "$root" /usr/sbin/raz-init >"$tmp/out/init" 2>&1 || rc=$?
echo "$rc" >"$tmp/out/init.rc"
# The templates in the operator's language: a second tree made under an
# English locale (LANGUAGE on C.UTF-8: no locale needs to be generated).
mkdir "$tmp/out/en"
cp "$root/etc/voderiv/rule/om_rules.ini" "$root/etc/voderiv/center/om_server.ini" "$tmp/out/"
mv "$root/etc/voderiv" "$root/etc/voderiv.c"
LANGUAGE=en LC_ALL=C.UTF-8 chroot "$root" /usr/sbin/raz-init >"$tmp/out/init-en" 2>&1 || echo "raz-init failed" >>"$tmp/out/init-en"
cp "$root/etc/voderiv/rule/om_rules.ini" "$root/etc/voderiv/center/om_server.ini" "$tmp/out/en/"
rm -rf "$root/etc/voderiv"
mv "$root/etc/voderiv.c" "$root/etc/voderiv"
# The units as systemd reads them (manual pages not looked up).
for u in raz raz-server; do
    chroot "$root" systemd-analyze verify --man=no "/usr/lib/systemd/system/$u.service" >>"$tmp/out/verify" 2>&1 ||
        echo "$u.service: verify failed" >>"$tmp/out/verify"
done
# Their ExecStartPre makes the identity of a host that has none, and
# leaves one that has it alone.
pre=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'\$/\1/p" "$root/usr/lib/systemd/system/raz.service")
uuid=$(cat "$root/etc/voderiv/key/uuid")
{ [ -n "$pre" ] && chroot "$root" /bin/sh -c "$pre" && [ "$(cat "$root/etc/voderiv/key/uuid")" = "$uuid" ]; } \
    >/dev/null 2>&1 || echo "identity not kept: '$pre'" >>"$tmp/out/pre"
mv "$root/etc/voderiv/key" "$root/etc/voderiv/key.away"
chroot "$root" /bin/sh -c "$pre" >/dev/null 2>&1 || echo "failed without identity" >>"$tmp/out/pre"
[ -s "$root/etc/voderiv/key/uuid" ] && [ -s "$root/etc/voderiv/key/dev_pri_key.pem" ] ||
    echo "no identity made" >>"$tmp/out/pre"
rm -rf "$root/etc/voderiv/key"
mv "$root/etc/voderiv/key.away" "$root/etc/voderiv/key"
cd "$root"
stat -c '%a %n' etc/voderiv/key etc/voderiv/key/uuid etc/voderiv/key/dev_pub_key.pem \
    etc/voderiv/key/dev_pri_key.pem etc/voderiv/nfqueue-*.sh >"$tmp/out/modes" || true
mkdir "$tmp/out/files"
cp -a usr/lib/systemd/system/raz.service usr/lib/systemd/system/raz-server.service \
    usr/share/bash-completion/completions/raz usr/share/bash-completion/completions/raz-server \
    usr/share/man/man8/raz-init.8.gz usr/share/doc/voderiv/README.md "$tmp/out/files/"
chroot "$root" bash -c 'source /usr/share/bash-completion/completions/raz-server && complete -p raz-server' \
    >"$tmp/out/complete" 2>&1 || true
# A running daemon (this network namespace is private) stops with the
# package, its queue rules with it; purge takes the installation root.
ip link set lo up
chroot "$root" /usr/sbin/raz >"$tmp/out/start" 2>&1 || true
pid=$(sed -n 's/^main process id is \([0-9]*\)$/\1/p' "$tmp/out/start")
rules() { chroot "$root" iptables -S | grep -c NFQUEUE || true; }
for _ in $(seq 300); do [[ $(rules) -gt 0 ]] && break; sleep 0.1; done
echo "${pid:-none} $(rules)" >"$tmp/out/running"
chroot "$root" dpkg -r voderiv >"$tmp/out/remove" 2>&1 || echo "dpkg -r failed" >>"$tmp/out/remove"
alive=no
# An ended process nobody has reaped yet (a zombie) counts as gone.
[[ -n $pid && -r /proc/$pid/stat && $(awk '{print $3}' "/proc/$pid/stat") != Z ]] && alive=yes
echo "$alive $(rules)" >"$tmp/out/removed"
[[ -d $root/etc/voderiv/key ]] && echo kept >"$tmp/out/root-after-remove"
chroot "$root" dpkg --purge voderiv >>"$tmp/out/remove" 2>&1 || echo "dpkg --purge failed" >>"$tmp/out/remove"
[[ -e $root/etc/voderiv ]] && echo present >"$tmp/out/root-after-purge"
true
INNER
out=$tmp/out
[[ $(<"$out/status") == "install ok installed" ]] || fail "dpkg status: $(<"$out/status")"
[[ $(<"$out/help.rc") == 0 ]] || fail "raz -h exited $(<"$out/help.rc"): $(<"$out/help")"
grep -q '^Usage: raz \[options\]' "$out/help" || fail "raz -h printed: $(<"$out/help")"
[[ $(<"$out/init.rc") == 0 ]] || fail "raz-init exited $(<"$out/init.rc"): $(<"$out/init")"
# Templates: the specified comments under C, English ones under English.
grep -qx '; 规则配置模板' "$out/om_rules.ini" || fail "om_rules.ini under C: $(head -3 "$out/om_rules.ini")"
grep -qx ';控制通道的监听端口' "$out/om_server.ini" || fail "om_server.ini under C: $(head -3 "$out/om_server.ini")"
for f in om_rules.ini om_server.ini; do
    [[ -s $out/en/$f ]] || fail "raz-init under English: $(cat "$out/init-en")"
    ! grep -qP '[\x{3000}-\x{303f}\x{4e00}-\x{9fff}\x{ff00}-\x{ffef}]' "$out/en/$f" || fail "$f under English: $(cat "$out/en/$f")"
done
grep -qx '; Global action for connections no rule decides: permit or deny' "$out/en/om_rules.ini" ||
    fail "om_rules.ini under English: $(cat "$out/en/om_rules.ini")"
[[ ! -s $out/verify ]] || fail "units: $(cat "$out/verify")"
[[ ! -s $out/pre ]] || fail "ExecStartPre: $(cat "$out/pre")"
mode() { awk -v f="$1" '$2 == f {print $1}' "$out/modes"; }
[[ $(mode etc/voderiv/key) == 700 ]] || fail "key directory: $(<"$out/modes")"
[[ $(mode etc/voderiv/key/uuid) == 600 ]] || fail "uuid: $(<"$out/modes")"
[[ $(mode etc/voderiv/key/dev_pri_key.pem) == 600 ]] || fail "private key: $(<"$out/modes")"
[[ $(mode etc/voderiv/key/dev_pub_key.pem) == 644 ]] || fail "public key: $(<"$out/modes")"
for s in add del monitor; do
    [[ $(mode etc/voderiv/nfqueue-$s.sh) == 755 ]] || fail "nfqueue-$s.sh: $(<"$out/modes")"
done

read -r pid n <"$out/running"
[[ $pid != none && $n -gt 0 ]] || fail "daemon did not start in the copy: $(<"$out/start")"
read -r alive n <"$out/removed"
[[ $alive == no ]] || fail "daemon still runs after dpkg -r: $(<"$out/remove")"
[[ $n == 0 ]] || fail "queue rules left after dpkg -r"
[[ -f $out/root-after-remove ]] || fail "dpkg -r removed the installation root"
[[ ! -f $out/root-after-purge ]] || fail "purge left /etc/voderiv"

# Installed units and completion name the programs under /usr; the units
# wait for readiness, restart a daemon that fails and make a missing
# identity first.
f=$out/files
for unit in raz raz-server; do
    grep -qx "ExecStart=/usr/sbin/$unit" "$f/$unit.service" || fail "$unit.service: $(grep Exec "$f/$unit.service")"
    grep -qx "ExecStop=/usr/sbin/$unit --quit" "$f/$unit.service" || fail "$unit.service: $(grep Exec "$f/$unit.service")"
    for line in Type=notify NotifyAccess=main Restart=on-failure; do
        grep -qx "$line" "$f/$unit.service" || fail "$unit.service lacks $line"
    done
    grep -q '^ExecStartPre=.*|| exec /usr/sbin/raz-init.$' "$f/$unit.service" || fail "$unit.service: $(grep ExecStartPre "$f/$unit.service")"
done
[[ -L $f/raz-server && $(readlink "$f/raz-server") == raz ]] || fail "completion raz-server is not a link to raz"
grep -q 'complete -F _raz raz-server' "$out/complete" || fail "completion for raz-server: $(<"$out/complete")"
! grep -l /usr/local "$f"/*.service "$f/raz" || fail "installed files name /usr/local"

# The manual gives the modes raz-init really uses.
man_text=$(zcat "$f/raz-init.8.gz" | tr '\n' ' ')
[[ $man_text == *'.I key/dev_pub_key.pem (mode 0644)'* ]] || fail "raz-init.8 does not give the public key mode 0644"
[[ $man_text == *'.I key/dev_pri_key.pem (mode 0600'* ]] || fail "raz-init.8 does not give the private key mode 0600"

# The keys file example shows placeholders, says how to make values and
# that talking hosts share them.
keys=$(awk '/^## .*[Kk]eys and salts/{on=1; next} /^## /{on=0} on' "$f/README.md")
example=$(awk '/^```ini/{on=1; next} /^```/{on=0} on' <<<"$keys")
[[ -n $example ]] || fail "README has no keys.conf example"
for name in control_key storage_key protocol_salt mng_salt; do
    grep -Eq "^$name = (0x)?<" <<<"$example" || fail "README example of $name is not a placeholder"
done
! grep -Eq '(^|[^0-9A-Fa-f])([0-9A-Fa-f]{48}|0x[0-9A-Fa-f]{8})([^0-9A-Fa-f]|$)' <<<"$example" ||
    fail "README keys.conf example carries real values"
grep -qF 'openssl rand -hex 24' <<<"$keys" || fail "README does not say how to make a key"
grep -q 'need the same' <<<"$(tr '\n' ' ' <<<"$keys")" || fail "README does not say the values must match"
echo "ok"

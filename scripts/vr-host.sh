#!/usr/bin/env bash
# Isolated hosts for the demo and the system tests.
#
# An isolated host is a set of namespaces kept alive by one holder process:
# its own network (loopback up), mount, IPC and PID namespaces, with private
# tmpfs mounts on /etc/voderiv, /run/voderiv (the daemon's management
# socket, root only) and /dev/shm and its own /proc. Daemons, queue
# rules, shared memory and named semaphores inside it never touch this
# machine. The holder is PID 1 of the host: it reaps orphans, and killing it
# ends every process inside.
#
# As a library (source it; the functions need root):
#   vr_host_create NAME            create a host (call it directly, not in $(...):
#                                  the host dies with the shell that created it)
#   vr_host_run NAME CMD...        run a command inside, in the foreground
#   vr_host_bg NAME LOG CMD...     run a command inside in the background, output
#                                  to LOG; sets VR_HOST_BG_PID to the local pid of
#                                  the runner (wait on it for the exit status; call
#                                  directly, not in $(...))
#   vr_host_sh NAME 'SCRIPT'       run a shell script text inside
#   vr_host_link A B ADDR_A ADDR_B join two hosts by a veth pair, addresses with
#                                  prefix (10.9.0.1/24); the end in A is named
#                                  v-B and the end in B v-A; prints "v-B v-A"
#   vr_host_prepare NAME           install the queue-rule scripts, run raz-init and
#                                  make sure the installation directories exist
#   vr_host_pid NAME               local pid of the holder (for nsenter -t)
#   vr_host_destroy NAME...        kill everything inside and remove the host
#   vr_host_destroy_all            every host this shell created
# Names are local to the shell (or to VR_HOST_ROOT): the namespaces are
# anonymous, so tests running in parallel never collide.
#
# As a command (hosts persist until destroyed; state under $VR_HOST_ROOT,
# default /run/vr-host):
#   scripts/vr-host.sh create|prepare|destroy NAME
#   scripts/vr-host.sh run NAME CMD...
#   scripts/vr-host.sh link A B ADDR_A ADDR_B
#   scripts/vr-host.sh list

VR_HOST_SRC=${VR_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
VR_HOST_BUILD=${VR_BUILD_DIR:-$VR_HOST_SRC/build}
VR_HOST_ETC=/etc/voderiv
VR_HOST_RUN=/run/voderiv
VR_HOST_LIST=()
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    # Command line: hosts outlive the command.
    VR_HOST_ROOT=${VR_HOST_ROOT:-/run/vr-host}
    VR_HOST_PERSIST=1
else
    : "${VR_HOST_ROOT:=$(mktemp -d /tmp/vr-host.XXXXXX)}"
    VR_HOST_PERSIST=${VR_HOST_PERSIST:-0}
fi

_vr_host_dir() { printf '%s/%s\n' "$VR_HOST_ROOT" "$1"; }

vr_host_pid() {
    local f
    f=$(_vr_host_dir "$1")/holder.pid
    [[ -s $f ]] || { echo "vr-host: no host $1" >&2; return 1; }
    cat "$f"
}

vr_host_create() {
    local name=$1 dir upid hpid i
    [[ -n $name && $name != */* ]] || { echo "vr-host: bad host name '$name'" >&2; return 1; }
    dir=$(_vr_host_dir "$name")
    [[ ! -e $dir ]] || { echo "vr-host: host $name exists" >&2; return 1; }
    mkdir -p "$dir"
    # Mount points for the private tmpfs; they stay empty directories here.
    mkdir -p "$VR_HOST_ETC"
    [[ -d $VR_HOST_RUN ]] || mkdir -m 0700 "$VR_HOST_RUN"
    # The holder mounts the private file systems, reports ready, and then
    # sleeps in short foreground steps so that it reaps adopted orphans.
    # shellcheck disable=SC2016 # expanded by the holder's shell
    local holder='
        mount -t tmpfs -o mode=0755 vr-etc /etc/voderiv &&
        mount -t tmpfs -o mode=0700 vr-run /run/voderiv &&
        mount -t tmpfs -o mode=1777 vr-shm /dev/shm &&
        ip link set lo up || exit 1
        echo ok > "$1/ready"
        trap "" TERM INT HUP
        while :; do sleep 1; done'
    local -a pre=()
    # Unless asked to persist, the host dies with the shell that made it,
    # even when that shell is killed without running its traps.
    ((VR_HOST_PERSIST)) || pre=(setpriv --pdeathsig KILL)
    "${pre[@]}" unshare --net --mount --ipc --pid --fork --mount-proc --propagation private \
        --kill-child=KILL bash -c "$holder" vr-host-holder "$dir" \
        </dev/null >"$dir/holder.log" 2>&1 &
    upid=$!
    disown "$upid" # its end at destroy is expected, not a job to report
    echo "$upid" >"$dir/unshare.pid"
    # Up to 60 s: a loaded machine may take long to start the holder.
    for ((i = 0; i < 1200; i++)); do
        [[ -e $dir/ready ]] && break
        kill -0 "$upid" 2>/dev/null || break
        sleep 0.05
    done
    hpid=$(pgrep -P "$upid" | head -n 1)
    if [[ ! -e $dir/ready || -z $hpid ]]; then
        echo "vr-host: host $name did not come up:" >&2
        cat "$dir/holder.log" >&2
        kill -KILL "$upid" 2>/dev/null
        rm -rf "$dir"
        return 1
    fi
    echo "$hpid" >"$dir/holder.pid"
    VR_HOST_LIST+=("$name")
}

# Enters all namespaces of the host, with the same working directory.
vr_host_run() {
    local name=$1 hpid
    shift
    hpid=$(vr_host_pid "$name") || return 1
    nsenter -t "$hpid" -n -m -i -p --wd="$PWD" -- "$@"
}

vr_host_sh() {
    local name=$1
    shift
    vr_host_run "$name" bash -c "$1"
}

vr_host_bg() {
    local name=$1 log=$2 hpid
    shift 2
    hpid=$(vr_host_pid "$name") || return 1
    nsenter -t "$hpid" -n -m -i -p --wd="$PWD" -- "$@" </dev/null >"$log" 2>&1 &
    # shellcheck disable=SC2034 # read by the caller
    VR_HOST_BG_PID=$!
}

vr_host_link() {
    local a=$1 b=$2 addr_a=$3 addr_b=$4 pa pb ifa ifb
    pa=$(vr_host_pid "$a") || return 1
    pb=$(vr_host_pid "$b") || return 1
    # Each end is named after the host it leads to; both are created inside
    # the namespaces, so nothing appears on this machine.
    ifa="v-$b"
    ifb="v-$a"
    ifa=${ifa:0:15}
    ifb=${ifb:0:15}
    nsenter -t "$pa" -n ip link add "$ifa" type veth peer name "$ifb" netns "$pb" || return 1
    nsenter -t "$pa" -n ip addr add "$addr_a" dev "$ifa" || return 1
    nsenter -t "$pb" -n ip addr add "$addr_b" dev "$ifb" || return 1
    nsenter -t "$pa" -n ip link set "$ifa" up || return 1
    nsenter -t "$pb" -n ip link set "$ifb" up || return 1
    echo "$ifa $ifb"
}

vr_host_prepare() {
    local name=$1 s
    for s in nfqueue-monitor.sh nfqueue-add.sh nfqueue-del.sh; do
        vr_host_run "$name" install -o root -g root -m 0755 "$VR_HOST_SRC/scripts/$s" "$VR_HOST_ETC/$s" ||
            return 1
    done
    if [[ -x $VR_HOST_BUILD/raz-init ]]; then
        vr_host_run "$name" "$VR_HOST_BUILD/raz-init" >"$(_vr_host_dir "$name")/raz-init.log" 2>&1 || {
            echo "vr-host: raz-init failed on $name:" >&2
            cat "$(_vr_host_dir "$name")/raz-init.log" >&2
            return 1
        }
    fi
    # Without a built raz-init (a script-only host), the tree is made here.
    vr_host_run "$name" mkdir -p -m 0755 "$VR_HOST_ETC/key" "$VR_HOST_ETC/package" "$VR_HOST_ETC/device" \
        "$VR_HOST_ETC/center" "$VR_HOST_ETC/rule"
}

vr_host_destroy() {
    local name dir hpid upid i
    for name in "$@"; do
        dir=$(_vr_host_dir "$name")
        [[ -d $dir ]] || continue
        hpid=$(cat "$dir/holder.pid" 2>/dev/null)
        upid=$(cat "$dir/unshare.pid" 2>/dev/null)
        # PID 1 of the host: its death kills every process inside; the
        # network namespace with its veth ends and the mounts go with them.
        [[ -n $hpid ]] && kill -KILL "$hpid" 2>/dev/null
        [[ -n $upid ]] && kill -KILL "$upid" 2>/dev/null
        for ((i = 0; i < 200; i++)); do
            { [[ -n $hpid ]] && kill -0 "$hpid" 2>/dev/null; } ||
                { [[ -n $upid ]] && kill -0 "$upid" 2>/dev/null; } || break
            sleep 0.05
        done
        rm -rf "$dir"
        local keep=() h
        for h in "${VR_HOST_LIST[@]}"; do [[ $h == "$name" ]] || keep+=("$h"); done
        VR_HOST_LIST=("${keep[@]}")
    done
}

vr_host_destroy_all() {
    ((${#VR_HOST_LIST[@]})) && vr_host_destroy "${VR_HOST_LIST[@]}"
    [[ $VR_HOST_ROOT == /tmp/vr-host.* ]] && rmdir "$VR_HOST_ROOT" 2>/dev/null
    return 0
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -u
    [[ $(id -u) == 0 ]] || { echo "vr-host: must run as root" >&2; exit 1; }
    mkdir -p "$VR_HOST_ROOT"
    cmd=${1:-}
    shift || true
    case $cmd in
    create) vr_host_create "$@" ;;
    prepare) vr_host_prepare "$@" ;;
    run) vr_host_run "$@" ;;
    link) vr_host_link "$@" ;;
    destroy) vr_host_destroy "$@" ;;
    list) for d in "$VR_HOST_ROOT"/*/; do [[ -d $d ]] && basename "$d"; done; true ;;
    *)
        echo "usage: $0 create|prepare|destroy NAME | run NAME CMD... | link A B ADDR_A ADDR_B | list" >&2
        exit 2
        ;;
    esac
fi

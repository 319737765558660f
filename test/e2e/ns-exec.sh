#!/usr/bin/env bash
# Runs a program (the disks monitor) inside a private mount namespace that
# supplies the service's fixed paths without touching the host:
#
#   /etc/disks-monitor       tmpfs holding analyzers.yml
#   /var/log/disks-monitor   the host directory STATE/alert-logs, bound
#                            (alerts.csv and its rotations, readable from the
#                            host during and after the run); with --log-fs
#                            full a 1 MiB tmpfs filled up by the file "filler"
#                            (delete it to free the file system), with
#                            --log-fs ro a read-only tmpfs
#   /usr/bin/dravik          fake cluster tool (an overlay on /usr/bin); it
#                            appends its arguments, blank-separated, as one
#                            line to STATE/dravik.calls and exits 0
#   STATE/cluster            tmpfs whose source "dravik://CLUSTER" names the
#                            cluster in /proc/mounts
#
# A fixed directory that does not exist on the host is created inside an
# overlay of its parent, whose upper layer lives under STATE. The mounts
# vanish with the namespace when the program ends. The program is exec'd, so
# it keeps the PID of this script: signals and the exit status are its own.
# From outside, while it runs, its view of the tmpfs directories is
# /proc/PID/root/...
#
# Usage: ns-exec.sh --state DIR [--cluster NAME] [--analyzers FILE] [--log-fs full|ro]
#                   -- PROGRAM [ARG...]
# Needs root (or, failing that, unprivileged user namespaces).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state=
cluster=e2e-cluster
analyzers=$here/analyzers.yml
log_fs=

usage() {
  echo "usage: $0 --state DIR [--cluster NAME] [--analyzers FILE] [--log-fs full|ro] -- PROGRAM [ARG...]" >&2
  exit 2
}

orig_args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --state) state=${2:?}; shift 2 ;;
    --cluster) cluster=${2:?}; shift 2 ;;
    --analyzers) analyzers=${2:?}; shift 2 ;;
    --log-fs) log_fs=${2:?}; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ -n "$state" ] && [ $# -gt 0 ] || usage
[ -r "$analyzers" ] || { echo "ns-exec: cannot read $analyzers" >&2; exit 2; }

if [ "${DISKMON_NS_EXEC_INNER:-}" != 1 ]; then
  # First pass: enter a new mount namespace and run this script again there.
  mkdir -p "$state"
  export DISKMON_NS_EXEC_INNER=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private -- "$BASH" "${BASH_SOURCE[0]}" "${orig_args[@]}"
  fi
  exec unshare --map-root-user --mount --propagation private -- \
    "$BASH" "${BASH_SOURCE[0]}" "${orig_args[@]}"
fi
unset DISKMON_NS_EXEC_INNER

state=$(cd "$state" && pwd)
layers=$state/ns
mkdir -p "$layers"

# mount_tmpfs DIR: a fresh tmpfs on DIR; creates DIR in an overlay of its
# parent when the host lacks it.
mount_tmpfs() {
  local dir=$1 parent key
  if [ ! -d "$dir" ]; then
    parent=$(dirname "$dir")
    key=$(echo "$parent" | tr / _)
    mkdir -p "$layers/upper$key" "$layers/work$key"
    mount -t overlay overlay \
      -o "lowerdir=$parent,upperdir=$layers/upper$key,workdir=$layers/work$key" "$parent"
    mkdir -p "$dir"  # an earlier run with the same STATE may have made it
  fi
  mount -t tmpfs -o mode=0755 diskmon-e2e "$dir"
}

mount_tmpfs /etc/disks-monitor
cp "$analyzers" /etc/disks-monitor/analyzers.yml
mount_tmpfs /var/log/disks-monitor
case $log_fs in
  full)
    mount -t tmpfs -o size=1m,mode=0755 diskmon-e2e-full /var/log/disks-monitor
    # Writes fail once the file system is full: the end is expected.
    dd if=/dev/zero of=/var/log/disks-monitor/filler bs=64k 2>/dev/null || true ;;
  ro) mount -t tmpfs -o ro,mode=0755 diskmon-e2e-ro /var/log/disks-monitor ;;
  '')
    # The alert logs live in STATE, so that a later start with the same
    # STATE finds the files of the earlier one.
    mkdir -p "$state/alert-logs"
    mount --bind "$state/alert-logs" /var/log/disks-monitor ;;
  *) usage ;;
esac

# The fake cluster tool, added to /usr/bin through an overlay.
mkdir -p "$layers/bin-upper" "$layers/bin-work"
calls=$state/dravik.calls
cat >"$layers/bin-upper/dravik" <<EOF
#!/bin/sh
# Fake cluster tool: records its arguments, marks nothing, succeeds.
echo "\$*" >>'$calls'
exit 0
EOF
chmod 0755 "$layers/bin-upper/dravik"
mount -t overlay overlay \
  -o "lowerdir=/usr/bin,upperdir=$layers/bin-upper,workdir=$layers/bin-work" /usr/bin

mkdir -p "$state/cluster"
mount -t tmpfs "dravik://$cluster" "$state/cluster"

exec "$@"

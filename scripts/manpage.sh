#!/bin/sh
# Writes the manual page dravik-disks-monitor(1), gzip-compressed, from the
# program's own help: the commands (`--help`) and every command's flags
# (`help <command>`).
#
#   scripts/manpage.sh PROGRAM VERSION OUTPUT.1.gz
set -eu
program=$1
version=$2
output=$3

include=$(mktemp)
trap 'rm -f "$include"' EXIT
for cmd in sidecar alerts health explain; do
  # Sections whose names are not help2man's own go after its DESCRIPTION.
  printf '[%s COMMAND]\n.nf\n' "$(echo "$cmd" | tr a-z A-Z)"
  "$program" help "$cmd" | sed -e 's/\\/\\e/g' -e 's/^\./\\\&./'
  printf '.fi\n'
done >"$include"
cat >>"$include" <<'TEXT'
[FILES]
.TP
.I /etc/default/dravik-disks-monitor
the flags of the service (one commented line per flag)
.TP
.I /etc/disks-monitor/analyzers.yml
the thresholds of the health checks
.TP
.I /var/log/disks-monitor/DC/
the log and the alert log alerts.csv
[SEE ALSO]
The README of the project, and the comments in the systemd unit
dravik-disks-monitor.service.
TEXT

help2man --no-info --no-discard-stderr --version-string="$version" \
  --name="disk health monitor of a storage cluster" --section=1 \
  --include="$include" "$program" | gzip -9n >"$output"

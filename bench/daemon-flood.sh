#!/usr/bin/env bash
# Another local user floods the daemon's port while root asks for its status
# the way the client does. As uid 65534, one process connects to
# 127.0.0.1:7679 as fast as it can for 12 s, keeping the last 3000
# connections open, in three modes: sending nothing, only a 4-byte header
# that announces 1 MiB, and complete small requests. Meanwhile root makes
# 40 status requests (25 ms to connect, 5 s for the reply). Prints the
# requests answered in each mode, the daemon's peak memory (VmHWM) and how
# much its log grew over the three floods.
#
# With --member the flooding user is one the daemon serves (the daemon runs
# with --allowGroup=nogroup, uid 65534's group): 6 processes of uid 65534
# send complete status requests for 10 s, closing each connection at once,
# before its reply. Prints the requests they made, how much the log grew,
# and how long root's status requests take right after the flood.
#
# Runs as root in a network namespace of its own (the port is fixed).
# Usage: bench/daemon-flood.sh [--member] [path to vhproxy]   (default: build's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
member=
if [ "${1:-}" = --member ]; then
  member=--member
  shift
fi
program=$(realpath "${1:-$here/../build/src/client/app/vhproxy}")
if [ "${QDK_FLOOD_NAMESPACE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root (network namespace, second user)" >&2; exit 2; }
  export QDK_FLOOD_NAMESPACE=1
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$0" $member "$program"
fi

python=/usr/bin/python3
helper=$here/daemon_flood.py
work=$(mktemp -d)
chmod 755 "$work"
cp "$helper" "$work/daemon_flood.py"
chmod 644 "$work/daemon_flood.py"
trap 'kill "$daemon" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/devices.json" <<'JSON'
{"VHSvrName":"bench","VHDevList":[{"VHDevAddress":"1.1","VHDevPrettyName":"Optical Mouse","VHDevState":1,"VHDevEnabled":1}]}
JSON
ulimit -n 20000
allow=()
[ -z "$member" ] || allow=(--allowGroup=nogroup)
"$program" --service --logFile="$work/vhproxy.log" --devices="$work/devices.json" "${allow[@]}" 2>"$work/stderr" &
daemon=$!
for _ in $(seq 100); do
  "$python" -c 'import socket; socket.create_connection(("127.0.0.1", 7679), 0.1).close()' 2>/dev/null && break
  sleep 0.1
done

logBytes() { cat "$work"/vhproxy.log* 2>/dev/null | wc -c; }
logLines() { cat "$work"/vhproxy.log* 2>/dev/null | wc -l; }
memory() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$daemon/status"; }
rotatedNote() {
  echo "($(find "$work" -name "vhproxy.log.*" | wc -l) rotated files kept; rotation keeps 3, so with 3 the" \
       "growth is at least this)"
}

echo "daemon: $program"
if [ -n "$member" ]; then
  bytesBefore=$(logBytes)
  linesBefore=$(logLines)
  floods=()
  for i in 1 2 3 4 5 6; do
    setpriv --reuid=65534 --regid=65534 --clear-groups "$python" "$work/daemon_flood.py" flood close 10 \
      >"$work/flood.$i" 2>&1 &
    floods+=($!)
  done
  wait "${floods[@]}" || true
  answered=$("$python" "$work/daemon_flood.py" ask 5 0.2)
  made=$(awk '/connections made/ { made += $3; failed += $6 } END { print made " made, " failed " failed" }' \
    "$work"/flood.*)
  echo "flood of 6 processes closing before the reply, 10 s: $made"
  echo "root right after the flood: $answered"
  echo "log growth over the flood: $(($(logBytes) - bytesBefore)) bytes, $(($(logLines) - linesBefore)) lines" \
       "$(rotatedNote)"
else
  echo "before the floods: VmRSS $(memory VmRSS) kB, VmHWM $(memory VmHWM) kB"
  logBefore=$(logBytes)
  for mode in nothing header request; do
    setpriv --reuid=65534 --regid=65534 --clear-groups "$python" "$work/daemon_flood.py" flood "$mode" 12 \
      >"$work/flood.out" 2>&1 &
    flood=$!
    sleep 0.5
    answered=$("$python" "$work/daemon_flood.py" ask 40 0.28)
    wait "$flood" || true
    echo "mode $mode: $answered ($(cat "$work/flood.out")); VmRSS $(memory VmRSS) kB"
    sleep 1
  done
  logAfter=$(logBytes)
  echo "peak memory (VmHWM): $(memory VmHWM) kB"
  echo "log growth over the three floods: $((logAfter - logBefore)) bytes $(rotatedNote)"
fi
kill -TERM "$daemon"
wait "$daemon" || true
echo "the log's lines of the floods and the stop:"
tail -n 8 "$work/vhproxy.log"

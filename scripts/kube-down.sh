#!/usr/bin/env bash
# Stops the control plane that scripts/kube-up.sh started in STATE_DIR (default
# build/kube/cluster): the harness and every process of its group, forcibly if they linger.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
state="${1:-$root/build/kube/cluster}"
pidfile="$state/harness.pid"
[ -f "$pidfile" ] || exit 0
pid="$(cat "$pidfile")"
case "$pid" in '' | *[!0-9]*) rm -f "$pidfile"; exit 0 ;; esac

alive() { pgrep -g "$pid" >/dev/null 2>&1; }
if alive; then
  kill -TERM -- "-$pid" 2>/dev/null
  for _ in $(seq 1 100); do
    alive || break
    sleep 0.2
  done
  if alive; then
    echo "kube-down: killing what is left of process group $pid" >&2
    kill -KILL -- "-$pid" 2>/dev/null
    sleep 0.5
  fi
fi
rm -f "$pidfile" "$state/ready"
if alive; then
  echo "kube-down: process group $pid still has processes" >&2
  exit 1
fi
exit 0

#!/usr/bin/env bash
# Builds (once, cached by the hash of its sources) and starts the real Kubernetes control plane
# of tests/kube on loopback: etcd, kube-apiserver, kube-controller-manager, kube-scheduler and
# simulated nodes. Returns when every node is Ready; scripts/kube-down.sh stops it all.
#
#   scripts/kube-up.sh [STATE_DIR]     (default build/kube/cluster)
#
# STATE_DIR then holds admin.kubeconfig, deployer.kubeconfig, the CA, and logs/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
state="${1:-$root/build/kube/cluster}"
mkdir -p "$state"
state="$(cd "$state" && pwd)"

bin="$(bash "$root/scripts/kube-build.sh")"

# One control plane per state directory: a previous one is stopped first.
bash "$root/scripts/kube-down.sh" "$state" >/dev/null 2>&1 || true

# A session of its own, so that kube-down can end the whole process group.
setsid "$bin" up --dir "$state" ${KUBE_UP_ARGS:-} >"$state/up.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$state/harness.pid"

for _ in $(seq 1 1500); do
  if [ -f "$state/ready" ]; then
    grep '^startup=' "$state/ready" | sed 's/^startup=/control plane ready after /' >&2
    echo "KUBECONFIG=$state/admin.kubeconfig"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    break
  fi
  sleep 0.2
done

echo "kube-up: the control plane did not start; its log:" >&2
tail -n 40 "$state/up.log" >&2 || true
for f in "$state"/logs/*.log; do
  [ -s "$f" ] || continue
  echo "--- $f (last lines)" >&2
  tail -n 15 "$f" >&2
done
bash "$root/scripts/kube-down.sh" "$state" >/dev/null 2>&1 || true
exit 1

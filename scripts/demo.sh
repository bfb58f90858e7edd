#!/usr/bin/env bash
# The operator's journey with the real binary, in a throw-away home directory: a real
# Kubernetes control plane (tests/kube, with simulated nodes) for the cluster, and the bundled
# sandbox for sign-in and the service API. kubectl shows the pods between the steps. Exits
# non-zero when a step fails; leaves nothing running.
set -euo pipefail
build=${1:-build}
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$build" && pwd)"
bin="$build/quillfen"
sandbox="$build/tools/sandbox/quillfen-sandbox"
work=$(mktemp -d)
sandbox_pid=""
kube_state="$work/kube"
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  bash "$root/scripts/kube-down.sh" "$kube_state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/xdg"
mkdir -p "$HOME"
# No keyring of the developer's session: tokens go to the private file.
export DBUS_SESSION_BUS_ADDRESS=disabled:

echo "Starting a Kubernetes control plane (etcd, kube-apiserver, controller-manager, scheduler)..."
KUBE_BIN_DIR="$build/kube/bin" bash "$root/scripts/kube-up.sh" "$kube_state" >/dev/null

"$sandbox" "$work/sandbox" >"$work/sandbox.log" 2>&1 &
sandbox_pid=$!
for _ in $(seq 50); do [ -f "$work/sandbox/env" ] && break; sleep 0.1; done
[ -f "$work/sandbox/env" ] || { cat "$work/sandbox.log"; echo "sandbox did not start" >&2; exit 1; }
sleep 0.2
# shellcheck disable=SC1091
source "$work/sandbox/env"
# The sandbox signs in and serves the tenant's document; the cluster is the real one.
export KUBECONFIG="$kube_state/admin.kubeconfig"
ns=quillfen-demo

step() {
  echo
  echo "\$ quillfen $*"
  "$bin" "$@"
}
# A step whose exit status says something other than success (deploy diff: 1 = differences).
step_status() {
  local want=$1
  shift
  echo
  echo "\$ quillfen $*"
  local rc=0
  "$bin" "$@" || rc=$?
  if [ "$rc" -ne "$want" ]; then
    echo "demo: 'quillfen $*' exited $rc, expected $want" >&2
    exit 1
  fi
  echo "(exit status $rc)"
}
kube() {
  echo
  echo "\$ kubectl $*"
  kubectl "$@"
}
has() { "$bin" "$@" --help >/dev/null 2>&1; }
# Changes the controller's image tag in the tenant's document, as the service's portal would.
set_document_tag() {
  python3 - "$work/sandbox/tenant-document.json" "$1" <<'EOF'
import json, os, sys
path, tag = sys.argv[1], sys.argv[2]
doc = json.load(open(path))
doc["data"]["controllerImage"]["tag"] = tag
with open(path + ".new", "w") as f:
    json.dump(doc, f, indent=2)
os.replace(path + ".new", path)
EOF
  sleep 1 # the sandbox picks the file up on its next tick
}

# Reports and exports land in the scratch directory, not in the checkout.
cd "$work"
step version
step init --tenant demo-tenant --auth-url "$QUILLFEN_SANDBOX_URL" --api-url "$QUILLFEN_SANDBOX_URL" --namespace "$ns"
step login
step whoami
step cluster info
step deploy install --wait
kube get pods -n "$ns" -o wide
for cmd in "status" "deploy status" "logs" "events"; do
  # shellcheck disable=SC2086
  step $cmd
done

echo
echo "# The tenant's settings change in the portal: a new controller image."
set_document_tag 1.5.0
if has deploy diff; then
  step_status 1 deploy diff
fi
step deploy upgrade --wait
kube get pods -n "$ns" -o custom-columns=NAME:.metadata.name,IMAGE:.spec.containers[0].image,STATUS:.status.phase
if has deploy diff; then
  step_status 0 deploy diff
fi
if has deploy history; then
  step deploy history
fi
if has deploy rollback; then
  step deploy rollback --wait
  kube get pods -n "$ns" -o custom-columns=NAME:.metadata.name,IMAGE:.spec.containers[0].image,STATUS:.status.phase
  step deploy history
fi
step deploy troubleshoot
step deploy uninstall --yes
kube get namespace "$ns" --ignore-not-found
echo
echo "demo finished: every step succeeded"

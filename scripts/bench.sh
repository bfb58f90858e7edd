#!/usr/bin/env bash
# Runs every benchmark against the build directory given (default: build) and prints one table
# on standard output: each figure beside the command line that produced it. Progress and the
# tools' own chatter go to standard error. A benchmark that cannot run prints a row saying why;
# none makes this script fail.
set -uo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
driver=$BUILD/bench/commands_bench

echo "| benchmark | command line | figure |"
echo "| --- | --- | --- |"
if [ ! -x "$driver" ]; then
  echo "| all | \`$driver\` | not run: not built (run \`make build\`) |"
  exit 0
fi
# One section per run, so a crash in one still leaves the others' rows.
for section in startup cluster memory logs; do
  if ! "$driver" "$section" --quillfen "$BUILD/quillfen" --logs-bench "$BUILD/bench/logs_bench"; then
    echo "| $section | \`$driver $section\` | not measured: the driver failed (see above on stderr) |"
  fi
done
# The real control plane (tests/kube) of its own state directory, started and stopped here; when
# it cannot start (no Go toolchain or module cache), the section's row says why.
build_abs=$(cd "$BUILD" && pwd)
kube_state=$build_abs/kube/bench
if KUBE_BIN_DIR=$build_abs/kube/bin bash scripts/kube-up.sh "$kube_state" >&2; then
  kube_args=(--kubeconfig "$kube_state/admin.kubeconfig")
else
  kube_args=(--kube-why "the control plane did not start (scripts/kube-up.sh; see stderr)")
fi
if ! "$driver" kube --quillfen "$BUILD/quillfen" --runs 3 "${kube_args[@]}"; then
  echo "| kube | \`$driver kube\` | not measured: the driver failed (see above on stderr) |"
fi
bash scripts/kube-down.sh "$kube_state" >/dev/null 2>&1 || true
echo "| machine | \`nproc; uname -sr\` | $(nproc) cores, $(uname -sr) |"

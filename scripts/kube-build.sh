#!/usr/bin/env bash
# Builds the control-plane harness of tests/kube unless a binary for the same sources and Go
# toolchain is already in build/kube/bin; prints the binary's path. Timings go to stderr.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="$root/tests/kube"
out="${KUBE_BIN_DIR:-$root/build/kube/bin}"
export GOFLAGS="${GOFLAGS:--buildvcs=false}"

hash="$( (go version; cd "$src" && cat go.mod go.sum $(ls ./*.go | sort)) | sha256sum | cut -c1-16)"
bin="$out/kubeharness-$hash"
if [ ! -x "$bin" ]; then
  mkdir -p "$out"
  start=$(date +%s)
  (cd "$src" && go mod download)
  fetched=$(date +%s)
  (cd "$src" && go build -trimpath -ldflags='-s -w' -o "$bin.tmp" .)
  mv "$bin.tmp" "$bin"
  built=$(date +%s)
  # Older builds are of no further use.
  find "$out" -name 'kubeharness-*' ! -name "kubeharness-$hash" -delete
  echo "kube-build: modules $((fetched - start))s, build $((built - fetched))s" >&2
fi
echo "$bin"

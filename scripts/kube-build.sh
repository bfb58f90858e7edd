#!/usr/bin/env bash
# Builds the control-plane harness of tests/kube unless a binary for the same sources and Go
# toolchain is already in build/kube/bin; prints the binary's path. Timings go to stderr.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="$root/tests/kube"
out="${KUBE_BIN_DIR:-$root/build/kube/bin}"
export GOFLAGS="${GOFLAGS:--buildvcs=false}"

hash="$( (go version; cat "$0"; cd "$src" && cat go.mod go.sum $(ls ./*.go | sort)) | sha256sum | cut -c1-16)"
bin="$out/kubeharness-$hash"
if [ ! -x "$bin" ]; then
  mkdir -p "$out"
  start=$(date +%s)
  (cd "$src" && go mod download)
  fetched=$(date +%s)
  # The version the servers report is the module's, as a release build would stamp it.
  kver="$(cd "$src" && go list -m -f '{{.Version}}' k8s.io/kubernetes)"
  minor="$(echo "$kver" | cut -d. -f2)"
  ldflags="-s -w"
  for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
    ldflags="$ldflags -X $pkg.gitVersion=$kver -X $pkg.gitMajor=1 -X $pkg.gitMinor=$minor"
    ldflags="$ldflags -X $pkg.gitTreeState=clean -X $pkg.buildDate=1970-01-01T00:00:00Z"
  done
  (cd "$src" && go build -trimpath -ldflags="$ldflags" -o "$bin.tmp" .)
  mv "$bin.tmp" "$bin"
  built=$(date +%s)
  # Older builds are of no further use.
  find "$out" -name 'kubeharness-*' ! -name "kubeharness-$hash" -delete
  echo "kube-build: modules $((fetched - start))s, build $((built - fetched))s" >&2
fi
echo "$bin"

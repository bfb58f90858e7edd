#!/usr/bin/env bash
# Builds the control-plane harness of tests/kube unless a binary for the same sources and Go
# toolchain is already in build/kube/bin or in the user's cache (another clone built it);
# prints the binary's path. Timings go to stderr.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="$root/tests/kube"
out="${KUBE_BIN_DIR:-$root/build/kube/bin}"
export GOFLAGS="${GOFLAGS:--buildvcs=false}"

# One build at a time per output folder: `make test` starts this beside the C++ builds, whose
# kubeharness target then waits for it and finds the binary made.
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9

hash="$( (go version; cat "$0"; cd "$src" && cat go.mod go.sum $(ls ./*.go | sort)) | sha256sum | cut -c1-16)"
bin="$out/kubeharness-$hash"
cache="${QUILLFEN_KUBE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillfen/kube}"
if [ ! -x "$bin" ] && [ -x "$cache/kubeharness-$hash" ]; then
  mkdir -p "$out"
  cp "$cache/kubeharness-$hash" "$bin.tmp"
  mv "$bin.tmp" "$bin"
  find "$out" -name 'kubeharness-*' ! -name "kubeharness-$hash" -delete
fi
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
  # Older builds are of no further use; the cache keeps the newest for other clones.
  find "$out" -name 'kubeharness-*' ! -name "kubeharness-$hash" -delete
  if mkdir -p "$cache" 2>/dev/null && cp "$bin" "$cache/.kubeharness-$hash.tmp" 2>/dev/null; then
    mv "$cache/.kubeharness-$hash.tmp" "$cache/kubeharness-$hash"
    find "$cache" -name 'kubeharness-*' ! -name "kubeharness-$hash" -delete
  fi
  echo "kube-build: modules $((fetched - start))s, build $((built - fetched))s" >&2
fi
echo "$bin"

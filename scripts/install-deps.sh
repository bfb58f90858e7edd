#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Quiet and quick when
# everything is already there.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates clang-format ccache
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine time
  libcli11-dev nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libsecret-1-dev libarchive-dev libcpp-httplib-dev libsecret-tools
  redis-server gnome-keyring dbus dbus-x11 libglib2.0-bin openssl valgrind
  # libFuzzer: clang 19 is the first Debian clang that compiles libstdc++ 12's <expected>.
  clang-19 libclang-rt-19-dev
)
# The cluster suite's control plane is built with Go, which the machines come with.
if ! command -v go >/dev/null; then
  echo "install-deps: Go (1.26) is needed to build the cluster suite's control plane (tests/kube)" >&2
  exit 1
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

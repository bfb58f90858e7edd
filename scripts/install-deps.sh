#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, and the tests' npm
# packages. Quiet and quick when everything is already there.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates clang-format ccache
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine time
  libcli11-dev nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libsecret-1-dev libarchive-dev libcpp-httplib-dev libsecret-tools
  redis-server gnome-keyring dbus dbus-x11 libglib2.0-bin openssl valgrind
  # The JSON outputs are checked against their schemas (docs/json) with it.
  python3-jsonschema
  # libFuzzer: clang 19 is the first Debian clang that compiles libstdc++ 12's <expected>.
  clang-19 libclang-rt-19-dev
  # The sanitizer builds (clang) read their stack traces with its symbolizer.
  llvm-19
  # The naming check (make tidy); clang-tools-19 holds run-clang-tidy-19 and clang-apply-replacements-19.
  clang-tidy-19 clang-tools-19
  # The cluster suite renders the support bundle's index.html in headless Chromium.
  chromium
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
if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The real authorization server of the sign-in tests (Node.js is on the machines). Reinstalled
# only when the lock file changed since the last install.
oauth="$(cd "$(dirname "$0")/.." && pwd)/tests/oauth"
if ! cmp -s "$oauth/package-lock.json" "$oauth/node_modules/.installed-lock.json"; then
  command -v npm >/dev/null || { echo "install-deps: npm (Node.js 20) is required" >&2; exit 1; }
  echo "installing: tests/oauth (npm ci)"
  (cd "$oauth" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$oauth/package-lock.json" "$oauth/node_modules/.installed-lock.json"
fi

#!/usr/bin/env bash
# The operator's journey with the real binary against the bundled sandbox, in a throw-away
# home directory. Exits non-zero when a step fails; leaves nothing running.
set -euo pipefail
build=${1:-build}
bin="$(cd "$build" && pwd)/quillfen"
sandbox="$(cd "$build" && pwd)/tools/sandbox/quillfen-sandbox"
work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/xdg"
mkdir -p "$HOME"
# No keyring of the developer's session: tokens go to the private file.
export DBUS_SESSION_BUS_ADDRESS=disabled:

"$sandbox" "$work/sandbox" > "$work/sandbox.log" 2>&1 &
sandbox_pid=$!
for _ in $(seq 50); do [ -f "$work/sandbox/env" ] && break; sleep 0.1; done
[ -f "$work/sandbox/env" ] || { cat "$work/sandbox.log"; echo "sandbox did not start" >&2; exit 1; }
sleep 0.2
# shellcheck disable=SC1091
source "$work/sandbox/env"

step() {
  echo
  echo "\$ quillfen $*"
  "$bin" "$@"
}

# Reports and exports land in the scratch directory, not in the checkout.
cd "$work"
step version
step init --tenant demo-tenant --auth-url "$QUILLFEN_SANDBOX_URL" --api-url "$QUILLFEN_SANDBOX_URL"
step login
step whoami
step cluster readiness
if "$bin" deploy install --help >/dev/null 2>&1; then
  step deploy install --wait
fi
for cmd in "status" "deploy status" "logs" "events" "deploy troubleshoot"; do
  # shellcheck disable=SC2086
  if "$bin" $cmd --help 2>/dev/null | grep -q '^Usage:' && ! "$bin" $cmd --help | grep -q '\[command\]$'; then
    step $cmd
  fi
done
if "$bin" deploy upgrade --help >/dev/null 2>&1; then
  step deploy upgrade
  echo; echo "\$ quillfen deploy uninstall  (answering y)"
  echo y | "$bin" deploy uninstall
fi
echo
echo "demo finished: every step succeeded"

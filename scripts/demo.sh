#!/usr/bin/env bash
# Runs the operator's journey with the real binary in a throw-away home directory.
set -euo pipefail
build=${1:-build}
bin="$(cd "$build" && pwd)/quillfen"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/xdg"
mkdir -p "$HOME"
step() { echo; echo "\$ quillfen $*"; "$bin" "$@"; }
step version
step init --tenant demo-tenant --env local
step config
echo; echo "demo finished"

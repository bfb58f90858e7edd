#!/usr/bin/env bash
# The whole suite, as `make test` runs it: the formatting check, the normal build and its
# tests (with the cluster suite on the real control plane), the same tests under ASan+UBSan,
# the naming check over that build's commands, the unit tests under TSan, then each fuzz
# target briefly as the ASan build made them. Prints how long each stage took at the end,
# also when one fails.
#
# The control plane's Go build starts first, in the background, beside the C++ builds: it is
# mostly one long compile of its own that needs none of them.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
ASAN_BUILD=${ASAN_BUILD:-build-asan}
TSAN_BUILD=${TSAN_BUILD:-build-tsan}
JOBS=${JOBS:-$(nproc)}
SAN_CXX=${SAN_CXX:-clang++-19}
SYMBOLIZER=${SYMBOLIZER:-/usr/lib/llvm-19/bin/llvm-symbolizer}
CI_FUZZ_TIME=${CI_FUZZ_TIME:-10}
CMAKE_FLAGS=${CMAKE_FLAGS:-}

names=()
secs=()
began=$(date +%s)
summary() {
  local i total=$(($(date +%s) - began))
  echo
  echo "== make test: time per stage"
  for i in "${!names[@]}"; do
    printf '  %-28s %5ss  (%dm%02ds)\n' "${names[$i]}" "${secs[$i]}" $((secs[i] / 60)) $((secs[i] % 60))
  done
  printf '  %-28s %5ss  (%dm%02ds)\n' "total" "$total" $((total / 60)) $((total % 60))
}
kube_pid=""
finish() {
  # A failure before the control plane's build ended leaves nothing running behind.
  [ -z "$kube_pid" ] || kill "$kube_pid" 2>/dev/null
  summary
}
trap finish EXIT

record() {
  names+=("$1")
  secs+=("$2")
}

# stage NAME COMMAND...: runs it, records its time, and stops the suite when it fails.
stage() {
  local name=$1 start rc
  shift
  echo "== $name"
  start=$(date +%s)
  "$@"
  rc=$?
  record "$name" $(($(date +%s) - start))
  if [ $rc -ne 0 ]; then
    echo "== $name failed (exit $rc)" >&2
    exit $rc
  fi
}

configure() {
  local dir=$1
  shift
  [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "$@" $CMAKE_FLAGS >/dev/null
}

format_check() {
  find src tests tools bench fuzz -path tests/oauth -prune -o \( -name "*.cpp" -o -name "*.h" \) \
    -print | xargs clang-format --dry-run --Werror
}
normal_build() { configure "$BUILD" && cmake --build "$BUILD" -j "$JOBS"; }
normal_suite() { (cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300); }
asan_build() {
  configure "$ASAN_BUILD" -DCMAKE_CXX_COMPILER="$SAN_CXX" -DCMAKE_BUILD_TYPE=Debug \
    -DQUILLFEN_SANITIZE=ON && cmake --build "$ASAN_BUILD" -j "$JOBS"
}
asan_suite() {
  (cd "$ASAN_BUILD" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp":print_suppressions=0 \
    ASAN_SYMBOLIZER_PATH="$SYMBOLIZER" ctest --output-on-failure -j "$JOBS" --timeout 600)
}
tsan_build() {
  configure "$TSAN_BUILD" -DCMAKE_CXX_COMPILER="$SAN_CXX" -DCMAKE_BUILD_TYPE=Debug \
    -DQUILLFEN_TSAN=ON -DQUILLFEN_CLUSTER_TESTS=OFF &&
    cmake --build "$TSAN_BUILD" -j "$JOBS" --target unit_tests
}
tsan_tests() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp \
external_symbolizer_path=$SYMBOLIZER" "$TSAN_BUILD/tests/unit_tests" --gtest_brief=1
}

stage deps bash scripts/install-deps.sh
stage format format_check

# The Go build of the control plane, beside everything up to the normal suite that needs it.
kube_log="$BUILD/kube-build.log"
mkdir -p "$BUILD/kube/bin"
kube_start=$(date +%s)
KUBE_BIN_DIR="$root/$BUILD/kube/bin" bash scripts/kube-build.sh >"$kube_log" 2>&1 &
kube_pid=$!
kube_wait() {
  wait $kube_pid
  local rc=$?
  kube_pid=""
  record "control plane (Go, beside)" $(($(date +%s) - kube_start))
  [ $rc -eq 0 ] || { cat "$kube_log" >&2; return $rc; }
}

stage "normal build" normal_build
stage "control plane wait" kube_wait
stage "normal suite" normal_suite

stage "asan build" asan_build
stage "asan suite" asan_suite

# Over the ASan build's batches, and the normal build's commands for what that build leaves out.
stage "naming check" env TIDY_ALSO="$BUILD" bash scripts/tidy.sh "$ASAN_BUILD" "$JOBS"

stage "tsan build" tsan_build
stage "tsan unit tests" tsan_tests

stage fuzz bash scripts/fuzz.sh "$CI_FUZZ_TIME" "$ASAN_BUILD"

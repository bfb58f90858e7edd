#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan), or uses those of the given build
# directory (the clang ASan build has them), and runs each for the given number of
# seconds, starting from the seeds in fuzz/corpus/<target>. New inputs the fuzzer keeps go to
# <build>/corpus/<target>, crashes to <build>/artifacts/. Exits non-zero when a target fails.
set -euo pipefail
seconds=${1:-60}
build=${2:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-19}
jobs=${JOBS:-$(nproc)}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLFEN_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs"

mkdir -p "$build/artifacts"
failed=0
summary=()
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin")
  work="$build/corpus/$name"
  mkdir -p "$work"
  log="$build/$name.log"
  echo "== $name (${seconds}s)"
  # -close_fd_mask=1: the code under test may print to stdout; the log keeps the reports.
  if "$bin" "$work" "fuzz/corpus/$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$build/artifacts/$name-" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
    failed=1
    tail -n 40 "$log" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  corpus=$(find "$work" -type f | wc -l)
  summary+=("$(printf '%-20s %12s execs  cov %6s  corpus %6s  %s' "$name" "${execs:-?}" "${cov:-?}" "$corpus" "$result")")
done
echo
printf '%s\n' "${summary[@]}"
exit $failed

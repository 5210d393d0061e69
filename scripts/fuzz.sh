#!/usr/bin/env bash
# Builds the fuzz targets with Clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer) and
# runs each for the given time on one core, one after the other:
#   scripts/fuzz.sh [--build-dir DIR] [--targets "fuzz_exif ..."] [SECONDS] [-- CMAKE ARGS...]
# SECONDS per target, 60 by default. The corpus of each target is kept between runs in
# ${PORTRAYER_FUZZ_CACHE:-~/.cache/portrayer/fuzz}/<target>/, started from the seeds the target
# makes of the test photographs. A crash, leak, timeout or memory blow-up is saved under
# build/fuzz/findings/<target>/ and makes the script fail; each target's log is in build/fuzz/logs/.
# --build-dir takes an existing build configured with -DPORTRAYER_FUZZ=ON (scripts/test.sh passes
# its sanitizer build); otherwise build/fuzz is configured. CMAKE ARGS go to that configure (for
# example -DPORTRAYER_SHARED_DIR=...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
build_dir=""
targets="fuzz_decode fuzz_exif fuzz_pipeline fuzz_config fuzz_processed_list"
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --targets) targets=$2; shift 2 ;;
    --) shift; cmake_args=("$@"); break ;;
    [0-9]*) seconds=$1; shift ;;
    *) echo "usage: scripts/fuzz.sh [--build-dir DIR] [--targets \"...\"] [SECONDS] [-- CMAKE ARGS...]" >&2
       exit 2 ;;
  esac
done
out="$root/build/fuzz"
cache=${PORTRAYER_FUZZ_CACHE:-$HOME/.cache/portrayer/fuzz}
jobs=${PORTRAYER_JOBS:-$(nproc)}
read -r -a target_list <<<"$targets"

if [ -z "$build_dir" ]; then
  build_dir="$out/build"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPORTRAYER_SANITIZE=ON -DPORTRAYER_FUZZ=ON -DPORTRAYER_TSAN=OFF -DPORTRAYER_TESTS=OFF \
    -DPORTRAYER_BENCH=OFF "${cmake_args[@]}" >/dev/null
fi
if ! grep -q '^PORTRAYER_FUZZ:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  echo "fuzz: $build_dir is not configured with -DPORTRAYER_FUZZ=ON" >&2
  exit 2
fi
cmake --build "$build_dir" -j "$jobs" --target "${target_list[@]}"
photos=$(sed -n 's/^PORTRAYER_TESTDATA_DIR:PATH=//p' "$build_dir/CMakeCache.txt")

mkdir -p "$out/logs" "$out/findings" "$cache"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
printf '%-20s %10s %8s %7s %7s %9s %s\n' target executions exec/s cov ft corpus findings
for target in "${target_list[@]}"; do
  binary="$build_dir/fuzz/$target"
  seeds="$out/seeds/$target"
  findings="$out/findings/$target"
  log="$out/logs/$target.log"
  rm -rf "$seeds"
  mkdir -p "$cache/$target" "$findings"
  "$binary" --write-seeds "$photos" "$seeds" >/dev/null
  name=${target#fuzz_}
  dict=()
  case "$name" in
    pipeline) dict=(-dict="$root/fuzz/decode.dict") ;;
    *) if [ -f "$root/fuzz/$name.dict" ]; then dict=(-dict="$root/fuzz/$name.dict"); fi ;;
  esac
  # New inputs go to the first folder (the cache); the seeds are read as well.
  touch "$log.start"
  status=0
  "$binary" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dict[@]}" "$cache/$target" "$seeds" >"$log" 2>&1 || status=$?
  # Slow inputs are reported, not failed: the time a picture may take is bounded by its size.
  found=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) -newer "$log.start" | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-20s %10s %8s %7s %7s %9s %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "${corpus:-?}" "$found"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed+=("$target")
    grep -E 'ERROR|SUMMARY|Test unit written|^==' "$log" | head -n 20 >&2 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}: see $out/findings and $out/logs" >&2
  exit 1
fi
echo "fuzz: no findings"

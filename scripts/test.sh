#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. optimised build, whole suite;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, whole suite;
#   3. ThreadSanitizer build, runtime and coordinator tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PORTRAYER_JOBS:-$(nproc)}

"$root/scripts/setup.sh"

run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: test"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTRAYER_SANITIZE=ON -DPORTRAYER_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTRAYER_TSAN=ON -DPORTRAYER_BENCH=OFF
echo "=== all suites passed"

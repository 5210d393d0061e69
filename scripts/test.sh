#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. optimised build, whole suite; the Debian package made of it, installed and checked;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build with Clang, whole suite, and a short run
#      of every fuzz target (scripts/fuzz.sh) from the same build;
#   3. ThreadSanitizer build, runtime, coordinator, platform (watcher, interrupt) and worker pool tests;
#   4. Windows build (MinGW-w64, scripts/build-windows.sh) and its release archive
#      (scripts/package-windows.sh), its tests run under wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PORTRAYER_JOBS:-$(nproc)}

"$root/scripts/setup.sh" --all

# run_suite <name> [--targets "<target>..."] <cmake arguments>...
run_suite() {
  local name=$1; shift
  local targets=()
  if [ "${1:-}" = "--targets" ]; then
    read -r -a targets <<<"$2"
    shift 2
  fi
  local dir="$root/build/$name"
  echo "=== $name: configure and build"
  # Every option a suite relies on is given here or by its caller, never taken from an earlier
  # configuration of the same folder.
  cmake -S "$root" -B "$dir" -G Ninja -DPORTRAYER_TESTS=ON "$@" >/dev/null
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
  echo "=== $name: test"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

run_suite release -DCMAKE_BUILD_TYPE=Release -DPORTRAYER_SANITIZE=OFF -DPORTRAYER_TSAN=OFF \
  -DPORTRAYER_BENCH=ON
# The Debian package, packed from the release build just tested, then installed, run as its user
# and purged (as root: dpkg -i).
echo "=== package: build and check"
deb=$("$root/scripts/package.sh" --build-dir "$root/build/release" | tail -n 1)
testdata=$(sed -n 's/^PORTRAYER_TESTDATA_DIR:PATH=//p' "$root/build/release/CMakeCache.txt")
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo "$root/tests/packaging/check_package.sh" --lintian "$deb" "$testdata"
# The sanitizer build is Clang's (the optimised one is GCC's: the suite holds with both compilers),
# instrumented for libFuzzer too, so that the fuzz targets come with it.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite asan-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTRAYER_SANITIZE=ON -DPORTRAYER_FUZZ=ON -DPORTRAYER_TSAN=OFF \
    -DPORTRAYER_BENCH=OFF
# About 30 seconds per fuzz target; any finding fails.
echo "=== fuzz: smoke run"
"$root/scripts/fuzz.sh" --build-dir "$root/build/asan-clang" 30
TSAN_OPTIONS=halt_on_error=1 \
  run_suite tsan --targets "test_runtime test_coordinator test_platform test_img_proc_pool" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTRAYER_TSAN=ON -DPORTRAYER_SANITIZE=OFF -DPORTRAYER_BENCH=OFF
# The Windows programs and their tests (scripts/build-windows.sh: static libraries from Debian's
# source packages, cached per machine), run under wine; the release build's program is the
# reference for the Windows program's results.
"$root/scripts/build-windows.sh" --tests --native-portrayer "$root/build/release/src/portrayer/portrayer"
# The release archive: the comparison with the Linux program runs the portrayer.exe unpacked from it.
echo "=== windows: release archive"
"$root/scripts/package-windows.sh" "$root/build/windows"
echo "=== windows: test"
WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  ctest --test-dir "$root/build/windows" --output-on-failure --no-tests=error -j "$jobs"
echo "=== all suites passed"

#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64 on Debian, in Release under build/windows/: statically
# linked (no DLL beyond the system's), with the version resource, on the static libraries of
# scripts/windows-deps.sh (built once per machine into a cache). Installs what is missing first.
#
#   scripts/build-windows.sh [--tests] [--native-portrayer <native build's portrayer>]
#
# --tests also builds the tests and prepares wine to run them:
#   WINEDEBUG=-all ctest --test-dir build/windows --output-on-failure
# --native-portrayer adds the test that compares the program's results under wine with a native
# build's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PORTRAYER_JOBS:-$(nproc)}
dir=$root/build/windows
triplet=x86_64-w64-mingw32

tests=OFF
native=""
while [ $# -gt 0 ]; do
  case $1 in
    --tests) tests=ON ;;
    --native-portrayer) native=$(realpath "$2"); shift ;;
    *) echo "usage: $0 [--tests] [--native-portrayer <portrayer>]" >&2; exit 2 ;;
  esac
  shift
done

"$root/scripts/setup.sh" --all
deps=$("$root/scripts/windows-deps.sh" | tail -n 1)

echo "=== windows: configure and build (libraries: $deps)"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DPORTRAYER_WINDOWS_DEPS="$deps" -DPORTRAYER_CROSS_CORE=OFF \
  -DPORTRAYER_SANITIZE=OFF -DPORTRAYER_TSAN=OFF -DPORTRAYER_BENCH=OFF \
  -DPORTRAYER_TESTS="$tests" -DPORTRAYER_NATIVE_PORTRAYER="$native" >/dev/null
programs=()
for t in portrayer portrayer-detect portrayer-crop; do
  # A program exists when its target does (ninja knows it).
  if ninja -C "$dir" -t query "$t" >/dev/null 2>&1; then programs+=("$t"); fi
done
if [ "$tests" = ON ]; then
  cmake --build "$dir" -j "$jobs"
else
  cmake --build "$dir" -j "$jobs" --target "${programs[@]}"
fi

# Only the system's DLLs: the compiler's runtime and every library are linked in.
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|mswsock|crypt32|bcrypt|version|msvcrt|ucrtbase|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
for t in "${programs[@]}"; do
  exe=$(find "$dir" -name "$t.exe" -not -path "*/CMakeFiles/*" | head -n 1)
  foreign=$("$triplet-objdump" -p "$exe" | awk '/DLL Name:/ { print $3 }' |
    grep -viE "$system_dlls" || true)
  if [ -n "$foreign" ]; then
    echo "build-windows: $exe needs DLLs that Windows does not have: $foreign" >&2
    exit 1
  fi
  echo "built ${exe#"$root"/}"
done

if [ "$tests" = ON ]; then
  # wine's prefix (~/.wine) is made at its first start, which takes a while: make it once here,
  # not in parallel test runs.
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  if [ ! -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ]; then
    echo "=== windows: creating the wine prefix"
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init >/dev/null 2>&1
  fi
  WINEDEBUG=-all "$(dirname "$(realpath "$wine")")/wineserver" -w 2>/dev/null || true
fi

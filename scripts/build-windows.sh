#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64 on Debian, in Release under build/windows/: statically
# linked but for libexif (LGPL-2.1), whose DLL lies beside them, with the version resource, on the
# static libraries of scripts/windows-deps.sh, scripts/windows-lcms2.sh and
# scripts/windows-microhttpd.sh and the DLL of scripts/windows-libexif-dll.sh (each built once per
# machine into a cache). Installs what is missing first.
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
libexif_dll=$("$root/scripts/windows-libexif-dll.sh" | tail -n 1)
lcms2=$("$root/scripts/windows-lcms2.sh" | tail -n 1)
microhttpd=$("$root/scripts/windows-microhttpd.sh" | tail -n 1)

echo "=== windows: configure and build (libraries: $deps, $libexif_dll, $lcms2, $microhttpd)"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DPORTRAYER_WINDOWS_DEPS="$deps" -DPORTRAYER_WINDOWS_LIBEXIF_DLL="$libexif_dll" \
  -DPORTRAYER_WINDOWS_LCMS2="$lcms2" -DPORTRAYER_WINDOWS_MICROHTTPD="$microhttpd" \
  -DPORTRAYER_CROSS_CORE=OFF \
  -DPORTRAYER_SANITIZE=OFF -DPORTRAYER_TSAN=OFF -DPORTRAYER_BENCH=OFF \
  -DPORTRAYER_TESTS="$tests" -DPORTRAYER_NATIVE_PORTRAYER="$native" >/dev/null
programs=()
for t in portrayer portrayer-detect portrayer-crop portrayer-service; do
  # A program exists when its target does (ninja knows it).
  if ninja -C "$dir" -t query "$t" >/dev/null 2>&1; then programs+=("$t"); fi
done
if [ "$tests" = ON ]; then
  cmake --build "$dir" -j "$jobs"
else
  cmake --build "$dir" -j "$jobs" --target "${programs[@]}"
fi

# Only the system's DLLs and libexif's: the compiler's runtime and every other library are linked
# in, and libexif's DLL itself needs only the system's.
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|mswsock|crypt32|bcrypt|version|msvcrt|ucrtbase|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
check_imports() {  # check_imports <executable or DLL> <pattern of the DLLs it may import>
  local foreign
  foreign=$("$triplet-objdump" -p "$1" | awk '/DLL Name:/ { print $3 }' | grep -viE "$2" || true)
  if [ -n "$foreign" ]; then
    echo "build-windows: $1 needs DLLs that Windows does not have: $foreign" >&2
    exit 1
  fi
}
libexif_file=$(find "$libexif_dll/bin" -name 'libexif-*.dll' | head -n 1)
libexif_name=$(basename "$libexif_file")
check_imports "$libexif_file" "$system_dlls"
for t in "${programs[@]}"; do
  exe=$(find "$dir" -name "$t.exe" -not -path "*/CMakeFiles/*" | head -n 1)
  check_imports "$exe" "$system_dlls|^${libexif_name//./\\.}\$"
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

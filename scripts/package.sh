#!/usr/bin/env bash
# Builds the Debian package build/package/portrayer_<version>_amd64.deb:
#   scripts/package.sh [--build-dir <dir>]
# By default it configures a Release build of its own under build/package/ (no tests, no
# benchmarks, no sanitizers) and builds the programs there. --build-dir packs an existing Release
# build without sanitizers instead (scripts/test.sh passes its release suite's folder); the
# package still lands in build/package/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/package"
build="$out"
if [ "${1:-}" = "--build-dir" ]; then
  build=$(cd "${2:?--build-dir wants a folder}" && pwd)
  shift 2
fi
[ $# -eq 0 ] || { echo "usage: scripts/package.sh [--build-dir <dir>]" >&2; exit 2; }
jobs=${PORTRAYER_JOBS:-$(nproc)}

"$root/scripts/setup.sh" --package >&2
if [ "$build" = "$out" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTRAYER_TESTS=OFF \
        -DPORTRAYER_BENCH=OFF -DPORTRAYER_SANITIZE=OFF -DPORTRAYER_TSAN=OFF >/dev/null
else
  # A package is made only of an optimised build without sanitizers.
  cache="$build/CMakeCache.txt"
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" && grep -qx 'PORTRAYER_SANITIZE:BOOL=OFF' "$cache" &&
    grep -qx 'PORTRAYER_TSAN:BOOL=OFF' "$cache" ||
    { echo "package: $build is not a Release build without sanitizers" >&2; exit 1; }
fi
# cpack builds what is missing of the default target, then installs into its staging tree.
cmake --build "$build" -j "$jobs"
rm -f "$out"/portrayer_*.deb
(cd "$build" && cpack -G DEB -B "$out" >&2)
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/portrayer_*.deb)
echo "$deb"

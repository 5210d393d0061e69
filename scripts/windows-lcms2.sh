#!/usr/bin/env bash
# Builds LittleCMS (lcms2) as a static MinGW-w64 library, from the Debian source package of the
# Linux build's liblcms2-dev, in the same version, into a cache of its own (lcms2-<key>, so that
# adding it rebuilt none of scripts/windows-deps.sh's libraries): lib/liblcms2.a, include/lcms2.h
# and source/. The last line of standard output is the prefix (CMake: -DPORTRAYER_WINDOWS_LCMS2).
set -euo pipefail
# shellcheck source=scripts/debian-source.sh
source "$(dirname "$0")/debian-source.sh"

# The library alone: no tools, no tests.
build_lcms2() {
  local prefix=$1 triplet=$2 jobs=$3
  ./configure --host="$triplet" --prefix="$prefix" --disable-shared --enable-static \
    --without-jpeg --without-tiff --without-zlib CC="$triplet-gcc-posix" >/dev/null
  make -j "$jobs" -C src >/dev/null
  make -C src install >/dev/null
  make -C include install >/dev/null
}
windows_static_library lcms2 liblcms2-dev lcms2 build_lcms2 lib/liblcms2.a include/lcms2.h

#!/usr/bin/env bash
# Builds libmicrohttpd (the status endpoint's HTTP server) as a static MinGW-w64 library, from the
# Debian source package of the Linux build's libmicrohttpd-dev, in the same version, into a cache
# of its own (libmicrohttpd-<key>): lib/libmicrohttpd.a, include/microhttpd.h and source/ (the
# source package, which the release archive carries: the library is LGPL and linked in). The last
# line of standard output is the prefix (CMake: -DPORTRAYER_WINDOWS_MICROHTTPD).
set -euo pipefail
# shellcheck source=scripts/debian-source.sh
source "$(dirname "$0")/debian-source.sh"

# The library alone, plain HTTP (the endpoint has no TLS): no docs, examples or tests.
build_microhttpd() {
  local prefix=$1 triplet=$2 jobs=$3
  ./configure --host="$triplet" --prefix="$prefix" --disable-shared --enable-static \
    --disable-https --without-gnutls --disable-doc --disable-examples --disable-curl \
    --disable-nls CC="$triplet-gcc-posix" >/dev/null
  make -j "$jobs" -C src/microhttpd >/dev/null
  make -C src/microhttpd install >/dev/null
  make -C src/include install >/dev/null
}
windows_static_library libmicrohttpd libmicrohttpd-dev libmicrohttpd build_microhttpd \
  lib/libmicrohttpd.a include/microhttpd.h

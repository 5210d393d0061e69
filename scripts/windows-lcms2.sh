#!/usr/bin/env bash
# Builds LittleCMS (lcms2) as a static MinGW-w64 library, from the Debian source package of the
# Linux build's liblcms2-dev, in the same version. It has a cache of its own, so that adding it
# rebuilt none of scripts/windows-deps.sh's libraries:
#   ${PORTRAYER_WINDOWS_DEPS_CACHE:-~/.cache/portrayer/windows-deps}/lcms2-<key>
# with lib/liblcms2.a, include/lcms2.h and source/ (the source package, for the release archive).
# A run that finds it complete does nothing else. The last line of standard output is the prefix
# (CMake: -DPORTRAYER_WINDOWS_LCMS2=<prefix>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PORTRAYER_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
cache_root=${PORTRAYER_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/portrayer/windows-deps}
# shellcheck source=debian-source.sh
source "$root/scripts/debian-source.sh"

log() { echo "windows-lcms2: $*" >&2; }

wanted=$(dpkg-query -W -f='${source:Version}' liblcms2-dev 2>/dev/null || true)
[ -n "$wanted" ] || { log "liblcms2-dev is not installed (scripts/setup.sh installs it)"; exit 1; }

key_text="$(cat "$0" "$root/scripts/debian-source.sh" | sha256sum | cut -d' ' -f1)"
key_text+=" $($triplet-gcc-posix -dumpfullversion) lcms2=$wanted"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache_root/lcms2-$key

mkdir -p "$cache_root"
exec 9>"$cache_root/.lcms2.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
log "building lcms2 $wanted into $prefix"
for d in "$cache_root"/lcms2-*/; do
  [ -f "$d.complete" ] || rm -rf "$d"
done
work=$cache_root/lcms2-work-$key
rm -rf "$work"
mkdir -p "$prefix/source"
debian_source "$work" lcms2 "$wanted"
dsc="$work/src/lcms2_${wanted#*:}.dsc"
cp "$dsc" "$prefix/source/"
for f in $(debian_source_files "$dsc"); do
  cp "$work/src/$f" "$prefix/source/"
done

# The library alone: no tools, no tests.
(
  cd "$work/src/lcms2"
  ./configure --host=$triplet --prefix="$prefix" --disable-shared --enable-static \
    --without-jpeg --without-tiff --without-zlib CC=$triplet-gcc-posix >/dev/null
  make -j "$jobs" -C src >/dev/null
  make -C src install >/dev/null
  make -C include install >/dev/null
) >&2
rm -f "$prefix"/lib/*.la
[ -f "$prefix/lib/liblcms2.a" ] && [ -f "$prefix/include/lcms2.h" ] || { log "no library was built"; exit 1; }
echo "lcms2 $wanted" >"$prefix/version.txt"
rm -rf "$work"
touch "$prefix/.complete"
log "done in $(($(date +%s) - started)) s"
echo "$prefix"

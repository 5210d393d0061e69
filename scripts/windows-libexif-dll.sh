#!/usr/bin/env bash
# Builds libexif as a MinGW-w64 DLL (libexif-12.dll with its import library), from the Debian
# source package of the Linux build's libexif-dev, in the same version. libexif is LGPL-2.1: the
# Windows programs link it as a DLL shipped beside them, which the user may replace with one built
# from modified sources. Its source package (the .dsc, the upstream tarball and Debian's changes)
# is kept with the build, for the release archive.
#
# The other libraries of the Windows build are static (scripts/windows-deps.sh); this one has a
# cache of its own, so that building the DLL never rebuilds those:
#   ${PORTRAYER_WINDOWS_DEPS_CACHE:-~/.cache/portrayer/windows-deps}/libexif-dll-<key>
# with bin/libexif-12.dll, lib/libexif.dll.a, include/libexif/ and source/. A run that finds it
# complete does nothing else. The last line of standard output is the prefix
# (CMake: -DPORTRAYER_WINDOWS_LIBEXIF_DLL=<prefix>).
set -euo pipefail
jobs=${PORTRAYER_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
cache_root=${PORTRAYER_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/portrayer/windows-deps}

log() { echo "windows-libexif-dll: $*" >&2; }

# The source version of the Linux build's libexif-dev (scripts/setup.sh installs it).
wanted=$(dpkg-query -W -f='${source:Version}' libexif-dev 2>/dev/null || true)
[ -n "$wanted" ] || { log "libexif-dev is not installed (scripts/setup.sh installs it)"; exit 1; }

key_text="$(sha256sum "$0" | cut -d' ' -f1) $($triplet-gcc-posix -dumpfullversion) libexif=$wanted"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache_root/libexif-dll-$key

mkdir -p "$cache_root"
exec 9>"$cache_root/.libexif-dll.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
log "building libexif $wanted as a DLL into $prefix"
for d in "$cache_root"/libexif-dll-*/; do
  [ -f "$d.complete" ] || rm -rf "$d"
done
work=$cache_root/libexif-dll-work-$key
rm -rf "$work"
mkdir -p "$work/src" "$prefix/source"

# The source package: from scripts/windows-deps.sh's download when it is still there, else from
# the machine's Debian archive through a private apt configuration with deb-src entries (the
# system's apt configuration and state are left untouched).
dsc_name="libexif_${wanted#*:}.dsc"
found=$(find "$cache_root" -maxdepth 3 -path "*/work-*/src/$dsc_name" 2>/dev/null | head -n 1)
if [ -n "$found" ]; then
  log "source package from $(dirname "$found")"
  for f in $(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$found"); do
    cp "$(dirname "$found")/$f" "$work/src/"
  done
  cp "$found" "$work/src/"
else
  apt_dir=$work/apt
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
  fi
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o APT::Sandbox::User=root -q
  )
  apt-get "${apt_opts[@]}" update >&2
  (cd "$work/src" && apt-get "${apt_opts[@]}" --download-only source "libexif=$wanted" >&2)
fi
(cd "$work/src" && dpkg-source -x "$dsc_name" libexif >/dev/null)
cp "$work/src/$dsc_name" "$prefix/source/"
for f in $(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$work/src/$dsc_name"); do
  cp "$work/src/$f" "$prefix/source/"
done

# Debian regenerates the build system with autoreconf, and so does this. The DLL carries libgcc
# (static), so it needs only Windows' own DLLs.
(
  cd "$work/src/libexif"
  autoreconf -fi >/dev/null 2>&1 || autoreconf -fi >&2
  ./configure --host=$triplet --prefix="$prefix" --enable-shared --disable-static --disable-nls \
    --disable-docs --disable-internal-docs CC=$triplet-gcc-posix LDFLAGS=-static-libgcc >/dev/null
  make -j "$jobs" -C libexif >/dev/null
  make -C libexif install >/dev/null
) >&2
rm -f "$prefix"/lib/*.la
dll=$(find "$prefix/bin" -name 'libexif-*.dll' | head -n 1)
[ -n "$dll" ] && [ -f "$prefix/lib/libexif.dll.a" ] || { log "no DLL was built"; exit 1; }
$triplet-strip --strip-unneeded "$dll"
echo "libexif $wanted" >"$prefix/version.txt"
rm -rf "$work"
touch "$prefix/.complete"
log "done in $(($(date +%s) - started)) s"
echo "$prefix"

#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build as static MinGW-w64 libraries, from the
# same Debian source packages (and versions) that give the Linux build its libraries:
# libjpeg-turbo, libspng, libyaml, yaml-cpp, libexif and OpenSSL's libcrypto. zlib comes from
# Debian's libz-mingw-w64-dev. Nothing is downloaded from anywhere but the machine's Debian
# archive.
#
# The libraries go into a cache folder outside the work tree, one prefix per set of versions:
#   ${PORTRAYER_WINDOWS_DEPS_CACHE:-~/.cache/portrayer/windows-deps}/<key>
# A run that finds its prefix complete does nothing else. The last line of standard output is the
# prefix (CMake: -DPORTRAYER_WINDOWS_DEPS=<prefix>).
#
# Needs the packages of scripts/setup.sh (MinGW-w64, dpkg-dev, nasm, autotools).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PORTRAYER_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
cache_root=${PORTRAYER_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/portrayer/windows-deps}

# <source package>:<the Linux build's binary package from it>
packages=(
  libjpeg-turbo:libturbojpeg0-dev
  libspng:libspng-dev
  libyaml:libyaml-dev
  yaml-cpp:libyaml-cpp-dev
  libexif:libexif-dev
  openssl:libssl-dev
)

log() { echo "windows-deps: $*" >&2; }

# The source version behind the Linux build's package: the installed one, else the one apt would
# install.
linux_source_version() {
  local binary=$1 v status
  read -r status v < <(dpkg-query -W -f='${db:Status-Abbrev} ${source:Version}\n' "$binary" 2>/dev/null || true) || true
  if [ "${status:-}" = ii ] && [ -n "$v" ]; then
    echo "$v"
    return
  fi
  v=$(apt-cache policy "$binary" | awk '/Candidate:/ { print $2 }')
  if [ -z "$v" ] || [ "$v" = "(none)" ]; then
    log "no Debian package $binary known to apt"
    exit 1
  fi
  # A binary-only rebuild (+bN) has the source version without that suffix, unless stated.
  local src
  src=$(apt-cache show "$binary=$v" | awk -F'[()]' '/^Source:/ && NF > 1 { print $2; exit }')
  echo "${src:-$v}"
}

declare -A wanted
key_text="$(sha256sum "$0" | cut -d' ' -f1) $($triplet-gcc-posix -dumpfullversion)"
for entry in "${packages[@]}"; do
  src=${entry%%:*}
  wanted[$src]=$(linux_source_version "${entry#*:}")
  key_text+=" $src=${wanted[$src]}"
done
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache_root/$key

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9  # one build per cache at a time; a second caller waits and then finds it done
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
log "building into $prefix"
# Leftovers of interrupted builds (this one's included): every folder without its stamp.
for d in "$cache_root"/*/; do
  [ -f "$d.complete" ] || rm -rf "$d"
done
work=$cache_root/work-$key
mkdir -p "$work/src" "$prefix"

# A private apt configuration with deb-src entries derived from the machine's own Debian entries
# (same archives and suites); the system's apt configuration and state are left untouched.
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

# Fetches and unpacks a source package: the wanted version, or when the archive no longer has it
# (a security update replaced it), the newest version it has, with a warning.
declare -A got
fetch() {
  local src=$1 v
  local versions=("${wanted[$src]}")
  mapfile -t -O 1 versions < <(apt-cache "${apt_opts[@]}" showsrc "$src" |
    awk '/^Version:/ { print $2 }' | sort -u -r -V | grep -vxF "${wanted[$src]}")
  for v in "${versions[@]}"; do
    if (cd "$work/src" && apt-get "${apt_opts[@]}" source "$src=$v" >/dev/null 2>"$work/src/$src.err"); then
      [ "$v" = "${wanted[$src]}" ] || log "warning: $src ${wanted[$src]} is not in the archive, using $v"
      got[$src]=$v
      return
    fi
  done
  cat "$work/src/$src.err" >&2
  log "cannot fetch the source package $src"
  exit 1
}
srcdir() {  # the unpacked tree of a source package
  find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1
}

# cmake_lib <source dir> [--targets "<target>..."] <cmake arguments>...: configures and builds a
# library; without --targets, builds everything and installs it into the prefix.
cmake_lib() {
  local dir=$1; shift
  local targets=()
  if [ "${1:-}" = "--targets" ]; then
    read -r -a targets <<<"$2"
    shift 2
  fi
  cmake -S "$dir" -B "$dir/build-windows" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DPORTRAYER_WINE=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >&2
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir/build-windows" -j "$jobs" --target "${targets[@]}" >&2
  else
    cmake --build "$dir/build-windows" -j "$jobs" >&2
    cmake --install "$dir/build-windows" >&2
  fi
}

write_pc() {  # write_pc <name> <description> <version> <Libs> <Cflags>
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $2
Version: $3
Libs: -L\${libdir} $4
Cflags: -I\${includedir} $5
EOF
}

for entry in "${packages[@]}"; do
  fetch "${entry%%:*}"
done
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"

# libjpeg-turbo, with its SIMD code as in Debian's build. Only the two static libraries are built
# (not the tools and test programs), so they are installed here.
log "libjpeg-turbo ${got[libjpeg-turbo]}"
d=$(srcdir libjpeg-turbo)
cmake_lib "$d" --targets "turbojpeg-static jpeg-static" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON
cp "$d/build-windows/libturbojpeg.a" "$d/build-windows/libjpeg.a" "$prefix/lib/"
cp "$d/turbojpeg.h" "$d/jpeglib.h" "$d/jmorecfg.h" "$d/jerror.h" "$d/build-windows/jconfig.h" \
  "$prefix/include/"
v=${got[libjpeg-turbo]#*:}
write_pc libturbojpeg "TurboJPEG API" "${v%%-*}" "-lturbojpeg" ""
write_pc libjpeg "libjpeg API" "${v%%-*}" "-ljpeg" ""

# libspng, without architecture-specific code as in Debian's build; zlib from libz-mingw-w64-dev.
# (Its CMake project needs the shared library enabled to configure; only the static one is built.)
log "libspng ${got[libspng]}"
d=$(srcdir libspng)
cmake_lib "$d" --targets spng_static -DENABLE_OPT=OFF -DSPNG_SHARED=ON -DSPNG_STATIC=ON \
  -DBUILD_EXAMPLES=OFF
cp "$d/build-windows/libspng_static.a" "$prefix/lib/"
cp "$d/spng/spng.h" "$prefix/include/"
write_pc spng "PNG decoding and encoding" "${got[libspng]%%-*}" "-lspng_static -lz" "-DSPNG_STATIC"

# libyaml
log "libyaml ${got[libyaml]}"
cmake_lib "$(srcdir libyaml)" -DBUILD_TESTING=OFF
write_pc yaml-0.1 "Library to parse and emit YAML" "${got[libyaml]%%-*}" "-lyaml" "-DYAML_DECLARE_STATIC"

# yaml-cpp
log "yaml-cpp ${got[yaml-cpp]}"
cmake_lib "$(srcdir yaml-cpp)" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
  -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=ON

# libexif: Debian regenerates its build system with autoreconf, and so does this.
log "libexif ${got[libexif]}"
d=$(srcdir libexif)
(
  cd "$d"
  autoreconf -fi >/dev/null 2>&1 || autoreconf -fi >&2
  ./configure --host=$triplet --prefix="$prefix" --disable-shared --enable-static --disable-nls \
    --disable-docs --disable-internal-docs CC=$triplet-gcc-posix >/dev/null
  make -j "$jobs" -C libexif >/dev/null
  make -C libexif install >/dev/null
  make install-pkgconfigDATA >/dev/null
) >&2

# OpenSSL: libcrypto alone (the SHA3-224 digest and random bytes), without the protocols, the
# engines, the providers' legacy algorithms, the tools and the tests.
log "openssl ${got[openssl]} (libcrypto)"
d=$(srcdir openssl)
(
  cd "$d"
  ./Configure mingw64 --cross-compile-prefix=$triplet- --prefix="$prefix" --libdir=lib \
    no-shared no-bulk no-asm no-tests no-module no-legacy no-deprecated no-ssl no-tls no-dtls \
    no-engine no-ui-console no-ocsp no-cmp no-ts no-gost no-sm2 no-sm3 no-sm4 no-whirlpool \
    no-rmd160 no-scrypt no-srp no-idea no-mdc2 no-rc5 no-zlib >/dev/null
  make -j "$jobs" build_generated >/dev/null
  make -j "$jobs" libcrypto.a >/dev/null
  mkdir -p "$prefix/include/openssl"
  cp include/openssl/*.h "$prefix/include/openssl/"
  cp libcrypto.a "$prefix/lib/"
) >&2
write_pc libcrypto "OpenSSL cryptography library" "${got[openssl]%%-*}" \
  "-lcrypto -lws2_32 -lgdi32 -lcrypt32" ""

# What went in, for the record.
for entry in "${packages[@]}"; do
  echo "${entry%%:*} ${got[${entry%%:*}]}"
done >"$prefix/versions.txt"
echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)" >>"$prefix/versions.txt"
rm -rf "$work"
touch "$prefix/.complete"
log "done in $(($(date +%s) - started)) s"
echo "$prefix"

#!/usr/bin/env bash
# Makes the Windows release archive build/package/portrayer-<version>-win64.zip (the version is
# the CMake project's): portrayer.exe, portrayer-service.exe, portrayer-crop.exe, libexif's DLL
# with its source package, libmicrohttpd's source package, an example portrayer.yaml, README.txt and THIRD-PARTY-NOTICES.txt
# (packaging/windows/, packaging/licenses/).
#
#   scripts/package-windows.sh [<build dir>]
#
# The build folder is scripts/build-windows.sh's (build/windows/ by default; made by it when
# missing); the programs are brought up to date in it. Checks before zipping: every DLL a program
# or DLL of the archive imports is Windows' own or in the archive, and every library the link maps
# show in the programs has its licence in the notices.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/windows}
triplet=x86_64-w64-mingw32
programs=(portrayer portrayer-service portrayer-crop)

fail() {
  echo "package-windows: $*" >&2
  exit 1
}

version=$(sed -nE 's/^project\(portrayer VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project VERSION in CMakeLists.txt"
[ -f "$dir/build.ninja" ] || "$root/scripts/build-windows.sh"
cmake --build "$dir" -j "${PORTRAYER_JOBS:-$(nproc)}" --target "${programs[@]}" >/dev/null
cache_value() { sed -nE "s/^$1:[A-Z]+=(.*)/\1/p" "$dir/CMakeCache.txt"; }
deps=$(cache_value PORTRAYER_WINDOWS_DEPS)
libexif_dll=$(cache_value PORTRAYER_WINDOWS_LIBEXIF_DLL)
lcms2=$(cache_value PORTRAYER_WINDOWS_LCMS2)
microhttpd=$(cache_value PORTRAYER_WINDOWS_MICROHTTPD)
[ -n "$libexif_dll" ] || fail "$dir was configured without libexif's DLL (scripts/build-windows.sh)"
[ -n "$microhttpd" ] || fail "$dir was configured without libmicrohttpd (scripts/build-windows.sh)"

name=portrayer-$version-win64
stage=$root/build/package/$name
zip=$root/build/package/$name.zip
rm -rf "$stage" "$zip"
mkdir -p "$stage/source/libexif" "$stage/source/libmicrohttpd"

exe_path() { find "$dir" -name "$1.exe" -not -path "*/CMakeFiles/*" | head -n 1; }
for t in "${programs[@]}"; do
  exe=$(exe_path "$t")
  [ -f "$exe" ] && [ -f "$exe.map" ] || fail "$t.exe or its link map is missing in $dir"
  "$triplet-strip" -o "$stage/$t.exe" "$exe"
done
dll=$(find "$libexif_dll/bin" -name 'libexif-*.dll' | head -n 1)
cp "$dll" "$stage/"
cp "$libexif_dll"/source/* "$stage/source/libexif/"
libexif_version=$(awk '{ print $2 }' "$libexif_dll/version.txt")
cp "$microhttpd"/source/* "$stage/source/libmicrohttpd/"
microhttpd_version=$(awk '{ print $2 }' "$microhttpd/version.txt")

# Text files with Windows line ends.
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
sed -e "s/@VERSION@/$version/" -e "s/@LIBEXIF_VERSION@/$libexif_version/" \
  -e "s/@LIBMICROHTTPD_VERSION@/$microhttpd_version/" \
  "$root/packaging/windows/README.txt" >"$stage/README.tmp"
crlf "$stage/README.tmp" "$stage/README.txt"
rm "$stage/README.tmp"
crlf "$root/packaging/windows/portrayer.yaml" "$stage/portrayer.yaml"

# Every DLL imported is Windows' own or one of the archive.
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|mswsock|crypt32|bcrypt|version|msvcrt|ucrtbase|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
for f in "$stage"/*.exe "$stage"/*.dll; do
  for imported in $("$triplet-objdump" -p "$f" | awk '/DLL Name:/ { print $3 }'); do
    echo "$imported" | grep -qiE "$system_dlls" && continue
    [ -n "$(find "$stage" -maxdepth 1 -iname "$imported")" ] ||
      fail "$(basename "$f") imports $imported, which is neither Windows' nor in the archive"
  done
done

# The libraries in the programs, from their link maps: the archives linked from, the objects of
# the compiler and runtime, and the header-only libraries by the symbols they left.
component_of_archive() {
  case $1 in
    libportrayer_*.a) echo own ;;
    libturbojpeg.a | libjpeg.a) echo libjpeg-turbo ;;
    libspng_static.a) echo libspng ;;
    libz.a) echo zlib ;;
    libyaml.a) echo libyaml ;;
    libyaml-cpp.a) echo yaml-cpp ;;
    libcrypto.a) echo openssl ;;
    liblcms2.a) echo lcms2 ;;
    libmicrohttpd.a) echo libmicrohttpd ;;
    libexif.dll.a) echo libexif ;;
    libstdc++.a | libgcc.a | libgcc_eh.a | libssp.a | libssp_nonshared.a) echo gcc-runtime ;;
    libmingw32.a | libmingwex.a | libmoldname.a | libmsvcrt.a | libwinpthread.a | libpthread.a) echo mingw-w64 ;;
    *)
      # The import libraries of Windows' own DLLs come with the MinGW-w64 runtime.
      if echo "${1#lib}" | sed 's/\.a$/.dll/' | grep -qiE "$system_dlls"; then echo mingw-w64; fi ;;
  esac
}
declare -A found
for t in "${programs[@]}"; do
  map=$(exe_path "$t").map
  while read -r archive; do
    c=$(component_of_archive "$archive")
    [ -n "$c" ] || fail "$t.exe contains $archive, whose licence is not in the notices"
    found[$c]=1
  done < <(sed -nE 's#^([^ ]*/)?(lib[^/ (]+\.a)\(.*#\2#p' "$map" | sort -u)
  grep -qE 'crt2u?\.o' "$map" && found[mingw-w64]=1
  grep -q 'crtbegin\.o' "$map" && found[gcc-runtime]=1
  grep -q '_ZN3fmt' "$map" && found[fmt]=1
  grep -q '_ZN6spdlog' "$map" && found[spdlog]=1
  grep -q '_ZN4asio' "$map" && found[asio]=1
  grep -q 'model_blob\.S\.obj' "$map" && found[seetaface-model]=1
done
for c in libjpeg-turbo libspng zlib libyaml yaml-cpp openssl lcms2 libmicrohttpd libexif fmt spdlog asio \
  gcc-runtime mingw-w64 seetaface-model; do
  [ -n "${found[$c]:-}" ] || fail "the link maps show no $c: is the list of components out of date?"
done

# The versions, as built.
src_version() { awk -v p="$1" '$1 == p { print $2 }' "$deps/versions.txt"; }
deb_version() { dpkg-query -W -f='${Version}' "$1"; }
declare -A what=(
  [libjpeg-turbo]="libjpeg-turbo, Debian source package libjpeg-turbo $(src_version libjpeg-turbo)"
  [libspng]="libspng, Debian source package libspng $(src_version libspng)"
  [zlib]="zlib, Debian package libz-mingw-w64-dev $(src_version zlib)"
  [libyaml]="libyaml, Debian source package libyaml $(src_version libyaml)"
  [yaml-cpp]="yaml-cpp, Debian source package yaml-cpp $(src_version yaml-cpp)"
  [openssl]="OpenSSL's libcrypto, Debian source package openssl $(src_version openssl)"
  [lcms2]="LittleCMS, Debian source package lcms2 $(awk '{ print $2 }' "$lcms2/version.txt")"
  [libmicrohttpd]="libmicrohttpd, Debian source package libmicrohttpd $microhttpd_version"
  [libexif]="libexif, Debian source package libexif $libexif_version: in $(basename "$dll"), not in the programs"
  [fmt]="fmt, Debian package libfmt-dev $(deb_version libfmt-dev) (headers)"
  [spdlog]="spdlog, Debian package libspdlog-dev $(deb_version libspdlog-dev) (headers)"
  [asio]="Asio, Debian package libasio-dev $(deb_version libasio-dev) (headers)"
  [gcc-runtime]="GCC runtime libraries (libstdc++, libgcc), Debian package gcc-mingw-w64-x86-64-posix-runtime $(deb_version gcc-mingw-w64-x86-64-posix-runtime)"
  [mingw-w64]="MinGW-w64 runtime and winpthreads, Debian package mingw-w64-x86-64-dev $(deb_version mingw-w64-x86-64-dev)"
  [seetaface-model]="the face detection and alignment models seeta_fd_frontal_v1.0.bin and seeta_fa_v1.1.bin (SeetaFace Engine)"
  [mediapipe-models]="the person segmentation and face mesh models selfie_segmentation.tflite and face_landmark.tflite (MediaPipe)"
)
order=(libjpeg-turbo libspng zlib libyaml yaml-cpp openssl lcms2 libmicrohttpd libexif fmt spdlog asio
  gcc-runtime mingw-w64 seetaface-model mediapipe-models)
{
  title="Third-party notices: portrayer $version for Windows"
  echo "$title"
  echo "${title//?/=}"
  echo
  echo "portrayer: all rights reserved; no licence chosen yet."
  echo
  echo "The programs in this archive (portrayer.exe, portrayer-service.exe, portrayer-crop.exe)"
  echo "contain the following third-party software, linked statically unless said otherwise."
  echo "Each one's licence follows below, in this order:"
  echo
  for c in "${order[@]}"; do echo "  - ${what[$c]}"; done
  echo
  echo "libexif is under the GNU Lesser General Public License, version 2.1 or later. It is linked"
  echo "as the separate $(basename "$dll"), which you may replace with your own build of libexif."
  echo "Its complete source code (Debian's source package libexif $libexif_version: the .dsc, the"
  echo "upstream tarball and Debian's changes; unpack with 'dpkg-source -x') is in source\\libexif\\"
  echo "of this archive, and in Debian's archive (https://deb.debian.org/debian/pool/main/libe/libexif/)."
  echo
  echo "libmicrohttpd (the status endpoint's HTTP server) is under the GNU Lesser General Public"
  echo "License, version 2.1 or later, and linked into the programs. Its complete source code, as"
  echo "built for them (Debian's source package libmicrohttpd $microhttpd_version, unpack with"
  echo "'dpkg-source -x'), is in source\\libmicrohttpd\\ of this archive, and in Debian's archive"
  echo "(https://deb.debian.org/debian/pool/main/libm/libmicrohttpd/). Built, as here, without HTTPS,"
  echo "it is also offered under the eCos licence (see its COPYING, quoted below)."
  for c in "${order[@]}"; do
    echo
    echo
    echo "################################################################################"
    echo "# ${what[$c]}"
    echo "################################################################################"
    echo
    cat "$root/packaging/licenses/$c.txt"
  done
} >"$stage/NOTICES.tmp"
crlf "$stage/NOTICES.tmp" "$stage/THIRD-PARTY-NOTICES.txt"
rm "$stage/NOTICES.tmp"

(cd "$root/build/package" && zip -q -r -X "$name.zip" "$name")
echo "package-windows: $(cd "$root/build/package" && unzip -Z1 "$name.zip" | grep -vc '/$') files" >&2
echo "$zip"

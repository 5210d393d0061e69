#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing. Idempotent.
#   scripts/setup.sh            building and running on Linux (scripts/run.sh)
#   scripts/setup.sh --package  and making the Debian package (scripts/package.sh)
#   scripts/setup.sh --container  and the container image (scripts/container.sh)
#   scripts/setup.sh --all      and the tests, the benchmarks, the Windows build and its run under
#                               wine (scripts/test.sh, scripts/build-windows.sh)
#   scripts/setup.sh --list [--package | --container | --all]
#                               prints the packages of that list, one a line, and installs nothing
#                               (scripts/check-fresh-root.sh)
# A minimal Debian 12 (debootstrap --variant=minbase) has the rest the scripts call: bash,
# coreutils, util-linux (flock, setpriv, taskset), tar, gzip, sed, grep, mawk, findutils, apt.
set -euo pipefail

list_only=""
if [ "${1:-}" = "--list" ]; then list_only=1; shift; fi

linux=(
  build-essential g++ cmake ninja-build pkg-config
  libasio-dev libspdlog-dev libfmt-dev libyaml-cpp-dev libyaml-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libspng-dev libexif-dev libssl-dev libstb-dev
  libsystemd-dev
  liblcms2-dev
  libmicrohttpd-dev
)
# CPack's DEB generator: dpkg-shlibdeps for the dependencies, file to find the executables.
package=(dpkg-dev file)
# The container image: podman with runc (crun refuses hybrid cgroups) and catatonit (the pods of
# podman kube play), debootstrap for a base made
# from the Debian mirror.
container=(podman runc catatonit debootstrap)
# Tests and benchmarks; for the package's check lintian, systemd-analyze and adduser (the
# package's dependency, so that dpkg -i succeeds); MinGW-w64, wine and the tools that build the
# Windows libraries from Debian's source packages (scripts/windows-deps.sh: dpkg-dev, nasm, the
# autotools); Clang for the sanitizer build and the fuzz targets (scripts/fuzz.sh), with its
# sanitizer and libFuzzer runtimes and llvm-symbolizer for their stack traces; zip and unzip for
# the Windows release archive (scripts/package-windows.sh); xz-utils and bzip2, which dpkg-source
# calls to unpack the source packages' tarballs.
all=(
  libgtest-dev libgmock-dev libbenchmark-dev python3 lintian systemd adduser
  g++-mingw-w64-x86-64-posix wine64 googletest
  libz-mingw-w64-dev nasm autoconf automake libtool autopoint
  clang libclang-rt-14-dev llvm
  zip unzip xz-utils bzip2
)

case "${1:-}" in
  "") packages=("${linux[@]}") ;;
  --package) packages=("${linux[@]}" "${package[@]}") ;;
  --container) packages=("${linux[@]}" "${package[@]}" "${container[@]}") ;;
  --all) packages=("${linux[@]}" "${package[@]}" "${all[@]}") ;;
  *) echo "usage: scripts/setup.sh [--list] [--package | --container | --all]" >&2; exit 2 ;;
esac
if [ -n "$list_only" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages already installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "setup: package lists may be stale, updating them"
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "setup: done"

#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing. Idempotent.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libasio-dev libspdlog-dev libfmt-dev libyaml-cpp-dev libyaml-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libspng-dev libexif-dev libssl-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  g++-mingw-w64-x86-64-posix wine64 googletest
  libz-mingw-w64-dev dpkg-dev nasm autoconf automake libtool autopoint
)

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

#!/usr/bin/env bash
# Builds the container image localhost/portrayer:<version> with podman and saves it as the OCI
# archive build/package/portrayer_<version>_oci.tar:
#   scripts/container.sh [--base <image>] [--build-dir <dir>]
# The image installs the Debian package of scripts/package.sh (--build-dir is handed on to it).
# The base is Debian 12: --base names one (default debian:bookworm-slim); when no image of that
# name is there and no registry answers, it is made from the Debian mirror apt uses, with
# debootstrap --variant=minbase, and imported under that name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/package"
work="$root/build/container"
base="debian:bookworm-slim"
package_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base="${2:?--base wants an image}"; shift 2 ;;
    --build-dir) package_args=(--build-dir "${2:?--build-dir wants a folder}"); shift 2 ;;
    *) echo "usage: scripts/container.sh [--base <image>] [--build-dir <dir>]" >&2; exit 2 ;;
  esac
done
say() { echo "container: $*" >&2; }

command -v podman >/dev/null && command -v debootstrap >/dev/null || {
  say "podman and debootstrap are missing: scripts/setup.sh --container"; exit 1; }

# podman's defaults fail on machines like the build machines: crun refuses their hybrid cgroups,
# there is no systemd to manage cgroups or keep the event journal, and the hard file limits cannot
# be raised to podman's default. As root, and only when no containers.conf exists, this writes one
# that works there.
conf=/etc/containers/containers.conf
if [ "$(id -u)" -eq 0 ] && [ ! -e "$conf" ]; then
  say "writing $conf (runtime runc, cgroupfs, file events, limits this machine can grant)"
  mkdir -p /etc/containers
  cat >"$conf" <<'CONF'
# Written by portrayer's scripts/container.sh: crun refuses this machine's hybrid cgroups, there is
# no systemd, and the hard limits cannot be raised to podman's defaults.
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
fi

# The package (its dependencies are the image's libraries).
deb=$("$root/scripts/package.sh" "${package_args[@]}" | tail -n 1)
version=$(dpkg-deb -f "$deb" Version)

# The base.
if ! podman image exists "$base"; then
  mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  mirror=${mirror:-http://deb.debian.org/debian}
  say "no image $base here: making it from $mirror (debootstrap --variant=minbase bookworm)"
  rm -rf "$work/rootfs"
  mkdir -p "$work"
  debootstrap --variant=minbase bookworm "$work/rootfs" "$mirror" >"$work/debootstrap.log"
  # The sources the image's apt uses: the same mirror and the security updates.
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s-security bookworm-security main\n' \
    "$mirror" "$mirror" "$mirror" >"$work/rootfs/etc/apt/sources.list"
  rm -rf "$work/rootfs/var/cache/apt/archives/"*.deb "$work/rootfs/var/lib/apt/lists/"*
  tar -C "$work/rootfs" --numeric-owner -c . |
    podman import --change 'CMD ["/bin/bash"]' - "$base" >/dev/null
  rm -rf "$work/rootfs"
fi

# The build context: the package and the health check.
context="$work/context"
rm -rf "$context"
mkdir -p "$context"
cp "$deb" "$root/packaging/container/portrayer-healthz" "$context/"
image="localhost/portrayer:$version"
podman build --network host --build-arg "BASE=$base" -f "$root/packaging/container/Containerfile" \
  -t "$image" -t localhost/portrayer:latest "$context" >&2
rm -rf "$context"

archive="$out/portrayer_${version}_oci.tar"
rm -f "$archive"
podman save --format oci-archive -o "$archive" "$image"
say "image $image ($(podman image inspect --format '{{.Size}}' "$image") bytes), archive $archive"
echo "$archive"

#!/usr/bin/env bash
# Checks that scripts/setup.sh's package lists resolve on a fresh Debian 12: debootstraps a
# minimal bookworm (--variant=minbase) into a folder, points its apt at this machine's Debian
# sources and simulates installing each list there (apt-get install --simulate in a chroot). As
# root (debootstrap, chroot); debootstrap comes with scripts/setup.sh --container. Not run by CI:
# it fetches a base system of about 200 MB from the mirror.
#
#   scripts/check-fresh-root.sh [<folder>]     (default build/fresh-root; kept for later runs)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-$root/build/fresh-root}

say() { echo "check-fresh-root: $*"; }
fail() { say "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run it as root (debootstrap and chroot need it)"
command -v debootstrap >/dev/null || "$root/scripts/setup.sh" --container

# The mirror of this machine's first Debian source, as scripts/container.sh takes it.
mirror=$(sed -nE 's/^[[:space:]]*URIs:[[:space:]]*([^[:space:]]+).*/\1/p' \
           /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 || true)
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
             /etc/apt/sources.list)
fi
mirror=${mirror:-http://deb.debian.org/debian}

if [ ! -x "$target/usr/bin/apt-get" ]; then
  say "debootstrap --variant=minbase bookworm $target $mirror"
  mkdir -p "$target"
  debootstrap --variant=minbase bookworm "$target" "$mirror" >"$target.debootstrap.log" 2>&1 ||
    fail "debootstrap failed, see $target.debootstrap.log"
fi

# The machine's own sources (updates and security included), so that the versions match.
rm -f "$target/etc/apt/sources.list" "$target"/etc/apt/sources.list.d/*
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$target/etc/apt/"
for f in /etc/apt/sources.list.d/*; do [ -e "$f" ] && cp "$f" "$target/etc/apt/sources.list.d/"; done
cp /etc/resolv.conf "$target/etc/resolv.conf" 2>/dev/null || true
chroot "$target" apt-get update -q >/dev/null || fail "apt-get update in $target failed"

failed=0
for list in "" --package --container --all; do
  mapfile -t packages < <("$root/scripts/setup.sh" --list $list)
  log="$target.simulate${list:+-${list#--}}.log"
  if chroot "$target" apt-get install --simulate -q --no-install-recommends "${packages[@]}" \
       >"$log" 2>&1; then
    say "setup.sh ${list:-(default)}: ${#packages[@]} packages resolve ($(grep -c '^Inst ' "$log") to install)"
  else
    say "setup.sh ${list:-(default)}: does not resolve, see $log" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || fail "a package list does not resolve on a fresh Debian 12"
say "all lists resolve"

#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the service:
#   scripts/run.sh [--verbose] <source dir> [<destination dir>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPORTRAYER_TESTS=OFF -DPORTRAYER_BENCH=OFF >&2
cmake --build "$root/build/release" --target portrayer >&2
exec "$root/build/release/src/portrayer/portrayer" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds the service and portrayer-crop in Release and runs the service:
#   scripts/run.sh [--verbose] <source dir> [<destination dir>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/setup.sh" >&2
# A build folder of its own: the test suites' folders keep the options they configure.
cmake -S "$root" -B "$root/build/run" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPORTRAYER_TESTS=OFF -DPORTRAYER_BENCH=OFF -DPORTRAYER_SANITIZE=OFF -DPORTRAYER_TSAN=OFF >&2
cmake --build "$root/build/run" --target portrayer portrayer-crop >&2
exec "$root/build/run/src/portrayer/portrayer" "$@"

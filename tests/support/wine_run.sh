#!/bin/bash
# Runs one Windows test program under wine (ctest's emulator for the Windows build).
# Now and then a fresh wine process cannot reach wine's own server and dies before the program
# starts ("wine client error:0: recvmsg: Connection reset by peer"); that says nothing of the
# program, so such a start is tried once more. Any other failure is the program's and stands.
set -u
wine=$1
shift
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for attempt in 1 2; do
  "$wine" "$@" 2>"$errors"
  rc=$?
  cat "$errors" >&2
  if [ "$rc" -eq 0 ] || [ "$attempt" -eq 2 ] || ! grep -q '^wine client error' "$errors"; then
    exit "$rc"
  fi
  echo "wine_run: wine could not reach its server; starting the program again" >&2
  sleep 1
done

#!/usr/bin/env bash
# Checks the Debian package made by scripts/package.sh:
#   tests/packaging/check_package.sh [--lintian] <package.deb> <test photographs folder>
# 1. its files, their owners and modes (dpkg-deb -c), its version and computed dependencies;
# 2. with --lintian, no lintian error;
# 3. installed with dpkg -i (root only, on a machine where portrayer is not installed, e.g. CI):
#    the service user, the installed files, the usage report of /usr/bin/portrayer;
#    the generator's drop-ins for a table of configuration files (each folder writable on its
#    own; the file read as systemd reads it; system folders refused);
#    `systemd-analyze verify` and `systemd-analyze security` (at most 2.0) on an instance of the
#    unit with its generated drop-in;
#    the unit's command line run by hand as the service user, in an emulation of the unit's
#    sandbox (a mount namespace: ProtectSystem=strict, ReadWritePaths=, PrivateTmp=,
#    ProtectHome=), on a copy of the photographs,
#    stopped with SIGTERM while it works on them: exit status 0, crops committed after the
#    signal, no temporary file left, every crop in the processed list with its digest; a missing
#    source folder gives status 1;
# 4. dpkg --purge removes the files and leaves the user, locked; a reinstall takes it up again;
# before all that, where no account portrayer exists, an install over a person's account of that
# name stops with a message naming it, and neither it nor the purge after it changes the account.
set -euo pipefail

lintian=0
if [ "${1:-}" = "--lintian" ]; then lintian=1; shift; fi
[ $# -eq 2 ] || { echo "usage: $0 [--lintian] <package.deb> <test photographs folder>" >&2; exit 2; }
deb=$(realpath "$1")
photos=$(realpath "$2")

fail() { echo "check_package: FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

step "contents of $(basename "$deb")"
listing=$(dpkg-deb -c "$deb")
# <mode> <path>, every entry owned by root.
expected=(
  "drwxr-xr-x ./etc/portrayer/"
  "-rwxr-xr-x ./usr/bin/portrayer"
  "-rwxr-xr-x ./usr/bin/portrayer-crop"
  "-rwxr-xr-x ./usr/bin/portrayer-detect"
  "-rw-r--r-- ./lib/systemd/system/portrayer@.service"
  "-rwxr-xr-x ./lib/systemd/system-generators/portrayer-generator"
  "-rw-r--r-- ./usr/share/doc/portrayer/copyright"
  "-rw-r--r-- ./usr/share/doc/portrayer/changelog.gz"
  "-rw-r--r-- ./usr/share/doc/portrayer/README.md"
  "-rw-r--r-- ./usr/share/doc/portrayer/examples/portrayer.conf"
  "-rw-r--r-- ./usr/share/doc/portrayer/examples/portrayer.yaml"
  "-rw-r--r-- ./usr/share/man/man1/portrayer.1.gz"
  "-rw-r--r-- ./usr/share/man/man1/portrayer-crop.1.gz"
  "-rw-r--r-- ./usr/share/man/man1/portrayer-detect.1.gz"
)
for entry in "${expected[@]}"; do
  mode=${entry%% *}
  path=${entry#* }
  awk -v m="$mode" -v p="$path" '$1 == m && $2 == "root/root" && $6 == p { found = 1 } END { exit !found }' \
    <<<"$listing" || fail "no $path with mode $mode owned by root/root in the package"
done
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' <<<"$listing" || fail "entries not owned by root"

version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "version $version; depends: $depends"
[ "$(basename "$deb")" = "portrayer_${version}_amd64.deb" ] || fail "file name does not carry version $version"
# Package names alone, without versions: "libc6 (>= 2.34), adduser" gives "libc6" and "adduser".
depends_names=$(sed -e 's/ *([^)]*)//g' -e 's/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libgcc-s1 libsystemd0 libjpeg62-turbo libspng0 libexif12 libyaml-cpp0.7 \
    libyaml-0-2 libssl3 libspdlog1.10-fmt9 libfmt9 adduser; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib"
done

if [ $lintian -eq 1 ]; then
  step "lintian"
  lintian --fail-on error "$deb" || fail "lintian reports errors"
fi

[ "$(id -u)" -eq 0 ] || fail "installing the package needs root"
if dpkg-query -W -f='${Status}' portrayer 2>/dev/null | grep -q "installed"; then
  fail "portrayer is already installed on this machine; the check installs and purges its own"
fi
# The service's folders lie outside /tmp and /home, which its sandbox replaces or hides.
mkdir -p /srv
scratch=$(mktemp -d /srv/portrayer-check.XXXXXX)
chmod 755 "$scratch"
pid=
# The purge leaves the user; one this check created goes at its end.
user_existed=0
getent passwd portrayer >/dev/null && user_existed=1
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  dpkg --purge portrayer >/dev/null 2>&1 || true
  if [ $user_existed -eq 0 ] && getent passwd portrayer >/dev/null; then
    userdel --remove portrayer >/dev/null 2>&1 || true
    groupdel portrayer >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

if [ $user_existed -eq 0 ]; then
  step "dpkg -i over a person's account named portrayer: refused, the account untouched"
  useradd --create-home --shell /bin/sh --expiredate 2000-01-01 portrayer
  before="$(getent passwd portrayer) $(getent shadow portrayer)"
  status=0
  dpkg -i "$deb" >"$scratch/refused.out" 2>&1 || status=$?
  [ $status -ne 0 ] || fail "dpkg -i over a person's account succeeded"
  grep -q "^portrayer: the account portrayer (portrayer:.*) is not the system account this package runs its service as" \
    "$scratch/refused.out" || fail "no message naming the account: $(cat "$scratch/refused.out")"
  dpkg --purge portrayer >/dev/null 2>&1
  after="$(getent passwd portrayer) $(getent shadow portrayer)"
  [ "$after" = "$before" ] || fail "the person's account changed: $before -> $after"
  userdel --remove portrayer 2>/dev/null
  if getent group portrayer >/dev/null; then groupdel portrayer; fi
fi

step "dpkg -i"
dpkg -i "$deb" >/dev/null
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd portrayer) || fail "no user portrayer"
group_gid=$(getent group portrayer | cut -d: -f3) || fail "no group portrayer"
[ "$gid" = "$group_gid" ] || fail "the primary group of portrayer is not portrayer"
[ "$uid" -lt 1000 ] || fail "portrayer is not a system user (uid $uid)"
[ "$home" = /nonexistent ] && [ ! -e "$home" ] || fail "home of portrayer is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "login shell of portrayer is $shell"
[ "$(stat -c '%U:%G %a' /etc/portrayer)" = "root:root 755" ] || fail "/etc/portrayer: $(stat -c '%U:%G %a' /etc/portrayer)"
# Without arguments the program reports its usage and version, status 1.
status=0
usage=$(/usr/bin/portrayer 2>&1) || status=$?
[ $status -eq 1 ] || fail "portrayer without arguments: status $status"
grep -qx "Error: Use: portrayer \[--verbose\] <source dir> \[<destination dir>\]" <<<"$usage" || fail "usage: $usage"
grep -q "^portrayer, version: $version, build timestamp: " <<<"$usage" || fail "the program's version is not $version: $usage"

step "the unit: generated drop-in and systemd-analyze verify"
conf_dir="$scratch/conf"
photos_dir="$scratch/photos"
src="$photos_dir/src"
dst="$photos_dir/dst"
mkdir -p "$conf_dir" "$scratch/generated" "$src" "$dst"
# The packaged example with this check's folders.
sed -e "s|^PORTRAYER_SOURCE=.*|PORTRAYER_SOURCE=$src|" -e "s|^PORTRAYER_DESTINATION=.*|PORTRAYER_DESTINATION=$dst|" \
  /usr/share/doc/portrayer/examples/portrayer.conf >"$conf_dir/check.conf"
PORTRAYER_CONF_DIR="$conf_dir" /lib/systemd/system-generators/portrayer-generator "$scratch/generated" "" ""
dropin="$scratch/generated/portrayer@check.service.d/folders.conf"
# Each folder writable on its own.
writable=$(sed -n 's/^ReadWritePaths=//p' "$dropin")
[ "$writable" = "\"-$src\" \"-$dst\"" ] || fail "drop-in: ReadWritePaths $writable: $(cat "$dropin")"
grep -qx "RequiresMountsFor=\"$src\" \"$dst\"" "$dropin" || fail "drop-in: $(cat "$dropin")"
workdir=$(sed -n 's/^WorkingDirectory=-//p' "$dropin")
[ "$workdir" = "$src" ] || fail "drop-in: WorkingDirectory $workdir"
# The generator's writable paths for other configuration files ("-": no drop-in, and a warning
# that names the file). Values are written into the file as they stand, quotes included.
ln -s /etc "$scratch/etc-link"
ln -s /var/tmp "$scratch/tmp-link"
generator_cases=(
  # PORTRAYER_SOURCE | PORTRAYER_DESTINATION | ReadWritePaths
  '/srv/a|/srv/a|"-/srv/a"'
  '/srv/a/|/srv/a/b/../c|"-/srv/a" "-/srv/a/c"'
  '/srv/a/x|/srv|"-/srv/a/x" "-/srv"'
  '/srv/a|/srv/ab|"-/srv/a" "-/srv/ab"'
  "/srv/p 100%/in|'/srv/p 100%/out'|\"-/srv/p 100%%/in\" \"-/srv/p 100%%/out\""
  '/mnt/nas/in|/mnt/usb/out|"-/mnt/nas/in" "-/mnt/usb/out"'
  'srv/a|/srv/a|-'
  '/srv/a|/srv/"b"|-'
  '/srv/x/../../etc/portrayer|/srv/b|-'
  '/var|/srv/b|-'
  '/srv/a|/|-'
  '/srv/a|/usr/local/share/crops|-'
  '/run/portrayer|/srv/b|-'
  '/var/lib/portrayer/a|/var/lib/portrayer/b|-'
  "$scratch/etc-link/portrayer|/srv/b|-"
  # PrivateTmp= hides both from the service, also when reached through a link.
  '/tmp|/srv/b|-'
  '/srv/a|/tmp/crops|-'
  '/var/tmp/photos|/srv/b|-'
  "$scratch/tmp-link/in|/srv/b|-"
  '/srv/tmp|/srv/tmpx|"-/srv/tmp" "-/srv/tmpx"'
)
check_generator() {  # <conf text> <expected ReadWritePaths or -> <what>
  rm -rf "$scratch/cases" && mkdir -p "$scratch/cases/conf" "$scratch/cases/out"
  printf '%s' "$1" >"$scratch/cases/conf/c.conf"
  PORTRAYER_CONF_DIR="$scratch/cases/conf" /lib/systemd/system-generators/portrayer-generator \
    "$scratch/cases/out" "" "" 2>"$scratch/cases/warning"
  got=$(sed -n 's/^ReadWritePaths=//p' "$scratch/cases/out/portrayer@c.service.d/folders.conf" 2>/dev/null || true)
  if [ "$2" = - ]; then
    [ -z "$got" ] && grep -q "^portrayer-generator: $scratch/cases/conf/c.conf: .*; skipped$" "$scratch/cases/warning" ||
      fail "generator, $3: drop-in for $got or no warning: $(cat "$scratch/cases/warning")"
  else
    [ "$got" = "$2" ] || fail "generator, $3: ReadWritePaths $got"
  fi
}
for case in "${generator_cases[@]}"; do
  IFS='|' read -r case_src case_dst expected <<<"$case"
  check_generator "$(printf 'PORTRAYER_SOURCE=%s\nPORTRAYER_DESTINATION=%s\n' "$case_src" "$case_dst")" "$expected" "$case"
  echo "  $case_src + $case_dst: ${got:-refused: $(sed 's/.*: //' "$scratch/cases/warning")}"
done
# The file read as systemd's EnvironmentFile= reads it.
check_generator '# PORTRAYER_SOURCE=/srv/commented
  ; PORTRAYER_DESTINATION=/srv/commented
PORTRAYER_SOURCE = /srv/spaced  
PORTRAYER_DESTINATION = "/srv/quoted \"dir\"/.."
PORTRAYER_DESTINATION="/srv/last one"
PORTRAYER_UNUSED
' '"-/srv/spaced" "-/srv/last one"' "an EnvironmentFile= with blanks, quotes and comments"
check_generator 'PORTRAYER_SOURCE=/srv/a
' - "no destination"
# The status endpoint's network: opened only with PORTRAYER_STATUS_LISTEN, to the machine itself
# for a loopback address; a value that is not host:port refuses the file.
network_cases=(
  # PORTRAYER_STATUS_LISTEN | the drop-in's network lines
  '|'
  '127.0.0.1:9464|PrivateNetwork=no RestrictAddressFamilies=AF_INET AF_INET6 IPAddressAllow=localhost'
  '[::1]:9464|PrivateNetwork=no RestrictAddressFamilies=AF_INET AF_INET6 IPAddressAllow=localhost'
  '0.0.0.0:9464|PrivateNetwork=no RestrictAddressFamilies=AF_INET AF_INET6 IPAddressDeny='
  '::1:9464|-'
  '127.0.0.1:65536|-'
)
for case in "${network_cases[@]}"; do
  IFS='|' read -r listen expected <<<"$case"
  check_generator "$(printf 'PORTRAYER_SOURCE=/srv/a\nPORTRAYER_DESTINATION=/srv/b\nPORTRAYER_STATUS_LISTEN=%s\n' "$listen")" \
    "$([ "$expected" = - ] && echo - || echo '"-/srv/a" "-/srv/b"')" "PORTRAYER_STATUS_LISTEN=$listen"
  if [ "$expected" != - ]; then
    network=$(grep -E '^(PrivateNetwork|RestrictAddressFamilies|IPAddress)' "$scratch/cases/out/portrayer@c.service.d/folders.conf" | tr '\n' ' ' || true)
    [ "${network% }" = "$expected" ] || fail "generator, PORTRAYER_STATUS_LISTEN=$listen: $network"
  fi
done
# The instance as systemd would load it: the packaged template, the generated drop-in.
units="$scratch/units"
mkdir -p "$units"
cp /lib/systemd/system/portrayer@.service "$units/"
cp -r "$scratch/generated/portrayer@check.service.d" "$units/"
# verify reports unknown or malformed settings on standard error but still exits with 0.
for unit in portrayer@check.service /lib/systemd/system/portrayer@.service; do
  report=$(SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify "$unit" 2>&1) &&
    [ -z "$report" ] || fail "systemd-analyze verify $unit: $report"
done
# The sandbox as systemd rates it: 0 (nothing exposed) to 10.
exposure=$(SYSTEMD_UNIT_PATH="$units:" systemd-analyze security --offline=true portrayer@check.service 2>&1 |
  sed -n 's/^.*Overall exposure level for portrayer@check.service: \([0-9.]*\) .*$/\1/p')
echo "systemd-analyze security: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "exposure level ${exposure:-unknown}, above 2.0"
# With the status endpoint on the machine's loopback: still valid, and what it costs.
printf 'PORTRAYER_STATUS_LISTEN=127.0.0.1:9464\n' | cat "$conf_dir/check.conf" - >"$scratch/status.conf"
mkdir -p "$scratch/status-conf" "$scratch/status-generated"
cp "$scratch/status.conf" "$scratch/status-conf/status.conf"
PORTRAYER_CONF_DIR="$scratch/status-conf" /lib/systemd/system-generators/portrayer-generator "$scratch/status-generated" "" ""
cp -r "$scratch/status-generated/portrayer@status.service.d" "$units/"
report=$(SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify portrayer@status.service 2>&1) &&
  [ -z "$report" ] || fail "systemd-analyze verify portrayer@status.service: $report"
echo "systemd-analyze security with the status endpoint on 127.0.0.1: $(SYSTEMD_UNIT_PATH="$units:" \
  systemd-analyze security --offline=true portrayer@status.service 2>&1 |
  sed -n 's/^.*Overall exposure level for portrayer@status.service: \([0-9.]*\) .*$/\1/p')"

step "the unit's command in its sandbox as user portrayer, stopped with SIGTERM"
# ExecStart with the instance's environment file expanded as systemd does: ${NAME} is one word.
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/portrayer@.service)
declare -A env_file
while IFS='=' read -r key value; do
  [[ $key =~ ^[A-Z_]+$ ]] && env_file[$key]=$value
done <"$conf_dir/check.conf"
command=()
for word in $exec_start; do
  if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then command+=("${env_file[${BASH_REMATCH[1]}]}"); else command+=("$word"); fi
done
echo "${command[*]}"
find "$photos" -maxdepth 1 -type f \( -name '*.jpg' -o -name '*.png' \) -exec cp -t "$src" {} +
pictures=$(find "$src" -type f | wc -l)
# The packaged example configuration, which the program must accept.
cp /usr/share/doc/portrayer/examples/portrayer.yaml "$src/"
chown -R portrayer:portrayer "$src" "$dst"
# in_unit_sandbox <writable folders, one per line> <working folder> <command>...: the unit's
# sandbox, emulated without systemd in a mount namespace of its own: every mount read-only but the
# writable folders (ProtectSystem=strict, ReadWritePaths=, each also a mount of its own there),
# /tmp and /var/tmp empty and private (PrivateTmp=), /home, /root and /run/user hidden
# (ProtectHome=); then User=, Group=, NoNewPrivileges=, WorkingDirectory=- and a clean
# environment. It replaces the calling process: call it in a subshell or in the background (then
# $! is the program).
in_unit_sandbox() {
  exec unshare --mount --propagation private -- /bin/sh -c '
    writable=$1 workdir=$2
    shift 2
    nl="
"
    echo "$writable" | while read -r w; do mount --bind "$w" "$w" || exit 125; done || exit 125
    awk "{ print \$5 }" /proc/self/mountinfo | sort -u | while read -r m; do
      case $nl$writable$nl in *"$nl$m$nl"*) continue ;; esac
      case $m in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
      mount -o remount,bind,ro "$m" 2>/dev/null || echo "sandbox: $m stays writable" >&2
    done
    mount -t tmpfs -o mode=1777 tmpfs /tmp && mount -t tmpfs -o mode=1777 tmpfs /var/tmp || exit 125
    for hidden in /home /root /run/user; do
      [ ! -d "$hidden" ] || mount -t tmpfs -o ro,mode=0 tmpfs "$hidden" || exit 125
    done
    cd "$workdir" 2>/dev/null || cd /
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      setpriv --reuid=portrayer --regid=portrayer --init-groups --no-new-privs -- "$@"
  ' in_unit_sandbox "$@"
}
# The drop-in's writable paths, one per line.
writable=$(printf '%s\n' "$src" "$dst")
in_unit_sandbox "$writable" "$workdir" "${command[@]}" >"$scratch/stdout" 2>"$scratch/stderr" &
pid=$!
# SIGTERM as soon as the first picture is being worked on (its size is logged): the start-up scan
# has queued them all, so there are pictures in hand to finish and commit.
log="$src/portrayer.log"
for _ in $(seq 2400); do
  grep -q '\] size: ' "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '\] size: ' "$log" || fail "no picture in work within 120 s: $(cat "$scratch/stderr")"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ $status -eq 0 ] || fail "status $status after SIGTERM: $(cat "$scratch/stderr")"
! grep -q "config file not found" "$log" || fail "portrayer.yaml not read"
grep -q "got termination signal" "$log" || fail "no 'got termination signal' in portrayer.log"
grep -q "coordinator closed" "$log" || fail "no 'coordinator closed' in portrayer.log"
after_signal=$(awk '/got termination signal/ { t = 1 } t && /commiter: rename .* -> .*: ok$/ { n++ } END { print n + 0 }' "$log")
[ "$after_signal" -gt 0 ] || fail "no crop committed after SIGTERM: nothing was in hand"
leftovers=$(find "$src" "$dst" -name '*.prtyrtmp')
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
foreign=$(find "$dst" ! -user portrayer)
[ -z "$foreign" ] || fail "not written by portrayer: $foreign"
# Every crop is committed: in the processed list under its name with the digest of its bytes.
python3 - "$src/portrayer.h_processed" "$dst" <<'PY'
import hashlib, os, sys
listed = {}
for line in open(sys.argv[1], encoding="utf-8"):
    name, sep, digest = line.rstrip("\n").rpartition(": ")
    if sep:
        listed[name.strip("'\"")] = digest.strip("'\"")
crops = sorted(os.listdir(sys.argv[2]))
for crop in crops:
    digest = hashlib.sha3_224(open(os.path.join(sys.argv[2], crop), "rb").read()).hexdigest()
    if listed.get(crop) != digest:
        sys.exit(f"check_package: FAIL: crop {crop} not in the processed list with its digest")
for name in listed:
    if name not in crops:
        sys.exit(f"check_package: FAIL: {name} is in the processed list but not in the destination")
print(f"{len(crops)} crops committed, each in the processed list with its digest")
PY
echo "$pictures pictures, $after_signal crops committed after SIGTERM, status 0"
# A missing source folder is a fatal error at start: status 1, which the unit does not restart.
status=0
(in_unit_sandbox "$writable" "$photos_dir/missing" /usr/bin/portrayer --verbose "$photos_dir/missing" "$dst") \
  >/dev/null 2>&1 || status=$?
[ $status -eq 1 ] || fail "missing source folder: status $status, not 1"

step "dpkg --purge, then dpkg -i again"
dpkg --purge portrayer >/dev/null
for f in /usr/bin/portrayer /lib/systemd/system/portrayer@.service /usr/share/doc/portrayer /etc/portrayer; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
# The user stays, locked and expired, so that its uid (owner of the crops) goes to no one else.
[ "$(getent passwd portrayer | cut -d: -f3)" = "$uid" ] || fail "user portrayer not left with uid $uid after purge"
[ "$(getent group portrayer | cut -d: -f3)" = "$gid" ] || fail "group portrayer not left after purge"
[ "$(passwd --status portrayer | cut -d' ' -f2)" = L ] || fail "user portrayer not locked: $(passwd --status portrayer)"
[ "$(getent shadow portrayer | cut -d: -f8)" = 1 ] || fail "user portrayer not expired: $(getent shadow portrayer)"
dpkg -i "$deb" >/dev/null
[ "$(getent passwd portrayer | cut -d: -f3-4)" = "$uid:$gid" ] || fail "reinstall: user portrayer is $(getent passwd portrayer)"
[ -z "$(getent shadow portrayer | cut -d: -f8)" ] || fail "reinstall: user portrayer still expired"
dpkg --purge portrayer >/dev/null
echo "check_package: package checks passed"

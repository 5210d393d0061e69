# shellcheck shell=bash
# Sourced by the scripts that build Windows libraries from Debian's source packages.
#
# debian_source <work folder> <source package> <version>: downloads the source package (the .dsc,
# the upstream tarball and Debian's changes) into <work folder>/src and unpacks it there as
# <work folder>/src/<source package>. Only the machine's own Debian archives are asked, through a
# private apt configuration with deb-src entries derived from the machine's (the system's apt
# configuration and state are left untouched).
debian_source() {
  local work=$1 src=$2 version=$3 f
  local apt_dir=$work/apt
  mkdir -p "$work/src" "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
  fi
  local apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o APT::Sandbox::User=root -q
  )
  apt-get "${apt_opts[@]}" update >&2
  (cd "$work/src" && apt-get "${apt_opts[@]}" --download-only source "$src=$version" >&2)
  (cd "$work/src" && dpkg-source -x "${src}_${version#*:}.dsc" "$src" >/dev/null)
}

# The files of a source package's .dsc (its Files: list).
debian_source_files() {
  awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$1"
}

# windows_static_library <name> <-dev package> <source package> <build function> <file>...:
# builds a library as a static MinGW-w64 library from the Debian source package of the Linux
# build's <-dev package>, in the same version, into a cache of its own:
#   ${PORTRAYER_WINDOWS_DEPS_CACHE:-~/.cache/portrayer/windows-deps}/<name>-<key>
# with the installed <file>s (relative to it), version.txt and source/ (the source package, for the
# release archive). The key covers the calling script and this one, the compiler and the version.
# <build function> runs in the unpacked source with the prefix, the MinGW-w64 triplet and the
# number of jobs as its arguments. A run that finds the library complete does nothing else. Prints
# the prefix.
windows_static_library() {
  local name=$1 dev_package=$2 src=$3 build=$4
  shift 4
  local root cache_root wanted key_text key prefix work dsc started f
  local triplet=x86_64-w64-mingw32 jobs=${PORTRAYER_JOBS:-$(nproc)}
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cache_root=${PORTRAYER_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/portrayer/windows-deps}
  log() { echo "windows-$name: $*" >&2; }

  wanted=$(dpkg-query -W -f='${source:Version}' "$dev_package" 2>/dev/null || true)
  [ -n "$wanted" ] || { log "$dev_package is not installed (scripts/setup.sh installs it)"; return 1; }

  key_text="$(cat "$0" "$root/scripts/debian-source.sh" | sha256sum | cut -d' ' -f1)"
  key_text+=" $($triplet-gcc-posix -dumpfullversion) $name=$wanted"
  key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
  prefix=$cache_root/$name-$key

  mkdir -p "$cache_root"
  exec 9>"$cache_root/.$name.lock"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return 0
  fi

  started=$(date +%s)
  log "building $name $wanted into $prefix"
  for f in "$cache_root/$name"-*/; do
    [ -f "$f.complete" ] || rm -rf "$f"
  done
  work=$cache_root/$name-work-$key
  rm -rf "$work"
  mkdir -p "$prefix/source"
  debian_source "$work" "$src" "$wanted"
  dsc="$work/src/${src}_${wanted#*:}.dsc"
  cp "$dsc" "$prefix/source/"
  for f in $(debian_source_files "$dsc"); do
    cp "$work/src/$f" "$prefix/source/"
  done
  # A subshell of its own, so that the build function stops at its first failing command.
  (
    cd "$work/src/$src" || exit 1
    "$build" "$prefix" "$triplet" "$jobs"
  ) >&2
  rm -f "$prefix"/lib/*.la
  for f in "$@"; do
    [ -f "$prefix/$f" ] || { log "no $f was installed"; return 1; }
  done
  echo "$name $wanted" >"$prefix/version.txt"
  rm -rf "$work"
  touch "$prefix/.complete"
  log "done in $(($(date +%s) - started)) s"
  echo "$prefix"
}

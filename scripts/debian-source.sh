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

# shellcheck shell=bash
# Minimal Debian roots for the systemd stage, made with debootstrap and kept as tarballs outside
# the clone (ZORVIK_ROOTS_CACHE, default /var/cache/zorvik-broker/roots), one per release and per
# what it holds: a change to the packages, the mirror or the recipe below makes a new one.

rootsCache=${ZORVIK_ROOTS_CACHE:-/var/cache/zorvik-broker/roots}
rootsMirror=${ZORVIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
rootsPackages=systemd,systemd-sysv,dbus,procps,nsd,bind9-dnsutils,curl
# Bumped when makeRoot changes what it leaves in the tarball.
rootsRecipe=2

# rootTarball RELEASE: the path of RELEASE's root tarball (which may not exist yet).
rootTarball() {
  local key
  key=$(printf '%s\n' "$1" "$rootsPackages" "$rootsMirror" "$rootsRecipe" | md5sum | cut -c1-12)
  echo "$rootsCache/$1-$key.tar"
}

# ensureRoot RELEASE: makes RELEASE's root tarball unless it is cached; prints its path.
ensureRoot() {
  local release=$1 tarball dir log
  tarball=$(rootTarball "$release")
  if [[ -f $tarball ]]; then
    echo "$tarball"
    return 0
  fi
  mkdir -p "$rootsCache"
  dir=$(mktemp -d "$rootsCache/$release.new.XXXXXX")
  log=$rootsCache/$release.debootstrap.log
  # NSD's zone reader runs as nsd and must get through /; mktemp's 700 would stop it.
  chmod 755 "$dir"
  echo "making the $release root with debootstrap (once): $tarball" >&2
  if ! debootstrap --variant=minbase --include="$rootsPackages" "$release" "$dir" "$rootsMirror" \
    >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "debootstrap failed; the whole log is $log" >&2
    rm -rf "$dir"
    return 1
  fi
  # The package lists, so that apt can install the package's dependencies offline of debootstrap.
  chroot "$dir" apt-get update -q >>"$log" 2>&1
  chroot "$dir" apt-get clean
  tar -C "$dir" -cf "$tarball.tmp" .
  mv "$tarball.tmp" "$tarball"
  rm -rf "$dir"
  echo "$tarball"
}

#!/usr/bin/env bash
# Builds the Debian package with debhelper (scripts/package) and checks it: its files and control
# data, its maintainer scripts, its unit (with systemd-analyze, where installed), and its program
# serving a POST with the example configuration it ships. As root with CI set (a throwaway
# machine) the package is installed with dpkg -i, the installed /usr/bin/zorvik-broker serves the
# POST, and the package is purged; elsewhere the package is only unpacked into a temporary folder.
# The systemd stage (scripts/systemd-test) runs the package under systemd. With ZORVIK_KEEP_DEB
# naming a folder, the package built is copied there.
# Usage: deb_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/zorvik-broker-deb.XXXXXX)
brokerPid=
installed=

cleanup() {
  if [[ -n $brokerPid ]]; then
    kill "$brokerPid" 2>/dev/null || true
    wait "$brokerPid" 2>/dev/null || true
  fi
  if [[ -n $installed ]]; then
    dpkg -P zorvik-broker >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The TCP port process $1 listens on, from its socket descriptors and the kernel's socket tables.
listening_port() {
  local inodes=" " fd target address state inode
  for fd in /proc/"$1"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    [[ $target =~ ^socket:\[([0-9]+)\]$ ]] && inodes+="${BASH_REMATCH[1]} "
  done
  while read -r _ address _ state _ _ _ _ _ inode _; do
    if [[ $state == 0A && $inodes == *" $inode "* ]]; then
      echo $((16#${address##*:}))
      return 0
    fi
  done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  return 1
}

# Runs program $1 with configuration example $2 (moved to an ephemeral loopback port) and a stub
# nsd-control; a POST on /reload must answer 200 "Zone Reloaded" after one call of the stub.
check_serves() {
  local program=$1 example=$2 home=$tmp/home port='' reply i
  rm -rf "$home"
  mkdir -p "$home/etc" "$home/bin"
  sed 's/"Address": *"[^"]*"/"Address": "127.0.0.1:0"/' "$example" >"$home/etc/zorvik-broker.json"
  grep -q '"Address": "127.0.0.1:0"' "$home/etc/zorvik-broker.json" ||
    fail "no Address member in $example"
  printf '#!/bin/sh\necho "$*" >> "%s/calls"\n' "$home" >"$home/bin/nsd-control"
  chmod 755 "$home/bin/nsd-control"

  QUELTO_HOME=$home PATH=$home/bin:/usr/bin:/bin "$program" </dev/null 2>"$home/stderr" &
  brokerPid=$!
  for ((i = 0; i < 200; i++)); do
    kill -0 "$brokerPid" 2>/dev/null || fail "$program exited: $(cat "$home/stderr")"
    port=$(listening_port "$brokerPid") && break
    sleep 0.05
  done
  [[ -n $port ]] || fail "$program never listened"

  reply=$(curl -sS --max-time 10 -X POST -w ' %{http_code}' "http://127.0.0.1:$port/reload")
  [[ $reply == "Zone Reloaded 200" ]] || fail "$program replied: $reply"
  [[ $(cat "$home/calls") == "reload example.org" ]] || fail "stub calls: $(cat "$home/calls")"

  kill "$brokerPid"
  wait "$brokerPid" || true
  brokerPid=
  echo "ok: $program serves with $example"
}

# The unit, checked offline; $1 is a unit whose ExecStart exists. Warnings count as failures.
verify_unit() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not installed: unit not verified"
    return 0
  fi
  local out
  out=$(systemd-analyze verify --man=no "$1" 2>&1) || fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify: $out"
  echo "ok: systemd-analyze verify $1"
}

"$source/scripts/package" "$tmp/out" >"$tmp/package.log" 2>&1 ||
  fail "scripts/package: $(cat "$tmp/package.log")"
deb=$(tail -n 1 "$tmp/package.log")
[[ -f $deb ]] || fail "no package: $(cat "$tmp/package.log")"
echo "built $(basename "$deb")"
# Kept for a later stage that checks the same package (scripts/test's systemd stage), so that it
# is built once a run.
if [[ -n ${ZORVIK_KEEP_DEB:-} ]]; then
  mkdir -p "$ZORVIK_KEEP_DEB"
  cp "$deb" "$ZORVIK_KEEP_DEB/"
fi

# Exactly these files: the program, the unit, the example (and never a configuration of its own,
# which would overwrite the operator's), the manual page and the documentation.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(sort <<'EOF'
./etc/zorvik-broker.json.example
./usr/bin/zorvik-broker
./usr/share/doc/zorvik-broker/OPERATING.md.gz
./usr/share/doc/zorvik-broker/README.md.gz
./usr/share/doc/zorvik-broker/changelog.gz
./usr/share/doc/zorvik-broker/copyright
./usr/share/doc/zorvik-broker/examples/checkzone/checkzone.conf
./usr/share/doc/zorvik-broker/examples/checkzone/nsd-control
./usr/share/doc/zorvik-broker/examples/nginx/zorvik-broker.conf
./usr/lib/systemd/system/zorvik-broker.service
./usr/share/lintian/overrides/zorvik-broker
./usr/share/man/man8/zorvik-broker.8.gz
EOF
)
[[ $files == "$expected" ]] || fail "package files differ:$(diff <(echo "$expected") <(echo "$files"))"

[[ $(dpkg-deb -f "$deb" Package) == zorvik-broker ]] || fail "package name"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer == *@* && $maintainer != *localhost* ]] || fail "Maintainer: $maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
names=" $(sed -e 's/([^)]*)//g' -e 's/,/ /g' <<<"$depends" | tr -s ' ') "
for package in libc6 libstdc++6; do
  [[ $names == *" $package "* ]] || fail "Depends lacks $package: $depends"
done
# Only libraries every supported Debian release has: Boost.JSON is compiled in, so no Boost
# library (whose package names carry their version) ties the package to one release.
for package in $names; do
  [[ $package == libc6 || $package == libstdc++6 || $package == libgcc-s1 ]] ||
    fail "Depends names $package, beyond libc6, libstdc++6 and libgcc-s1: $depends"
done
dpkg-deb -e "$deb" "$tmp/control"
[[ $(cat "$tmp/control/conffiles") == /etc/zorvik-broker.json.example ]] ||
  fail "conffiles: $(cat "$tmp/control/conffiles")"
# dh_installsystemd's scripts: enable and start on install, restart on upgrade ($2 is the version
# upgraded from), stop on removal, forget the enablement on purge.
grep -q "deb-systemd-helper enable 'zorvik-broker.service'" "$tmp/control/postinst" ||
  fail "postinst does not enable the unit"
grep -q '_dh_action=restart' "$tmp/control/postinst" || fail "postinst does not restart on upgrade"
grep -q "deb-systemd-invoke stop 'zorvik-broker.service'" "$tmp/control/prerm" ||
  fail "prerm does not stop the unit"
grep -q "deb-systemd-helper purge 'zorvik-broker.service'" "$tmp/control/postrm" ||
  fail "postrm does not forget the unit on purge"

dpkg-deb -x "$deb" "$tmp/root"
unit=$tmp/root/usr/lib/systemd/system/zorvik-broker.service
grep -qx 'Environment=QUELTO_HOME=/' "$unit" || fail "unit's home is not /"
grep -qx 'ExecStart=/usr/bin/zorvik-broker' "$unit" || fail "unit's ExecStart"
# shellcheck disable=SC2016 # $MAINPID is systemd's, in the unit's own text
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "unit's ExecReload does not send SIGHUP"
grep -qx 'ConditionPathExists=/etc/zorvik-broker.json' "$unit" || fail "unit's condition"
grep -qx 'RestrictAddressFamilies=.*AF_NETLINK.*' "$unit" || fail "unit forbids nsd-control's netlink"
gzip -t "$tmp/root/usr/share/man/man8/zorvik-broker.8.gz" || fail "manual page not gzip"
echo "ok: package contents"

if [[ $(id -u) -eq 0 && -n ${CI:-} ]]; then
  if dpkg-query -W -f='${Status}' zorvik-broker 2>/dev/null | grep -q 'ok installed'; then
    fail "zorvik-broker is already installed here; not replacing and purging it"
  fi
  installed=yes
  dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$tmp/dpkg.log")"
  verify_unit /usr/lib/systemd/system/zorvik-broker.service
  check_serves /usr/bin/zorvik-broker /etc/zorvik-broker.json.example
  dpkg -P zorvik-broker >"$tmp/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$tmp/dpkg.log")"
  installed=
  for path in /usr/bin/zorvik-broker /etc/zorvik-broker.json.example \
    /usr/lib/systemd/system/zorvik-broker.service; do
    [[ ! -e $path ]] || fail "$path left after purge"
  done
  echo "ok: installed, served, purged"
else
  sed "s|^ExecStart=.*|ExecStart=$tmp/root/usr/bin/zorvik-broker|" "$unit" >"$tmp/zorvik-broker.service"
  verify_unit "$tmp/zorvik-broker.service"
  check_serves "$tmp/root/usr/bin/zorvik-broker" "$tmp/root/etc/zorvik-broker.json.example"
  echo "not installed (needs root and CI set): package checked unpacked"
fi

# shellcheck shell=bash
# One container's life, one at a time: a root unpacked from a tarball, packages installed into it
# with apt (the host's network), booted with systemd-nspawn -b --private-network, commands run
# inside with nsenter on its init, powered off (killed by its init's pid if it does not stop),
# its root removed once nothing is mounted beneath it.
#
# systemd-nspawn runs with --register=no (machined need not run). On a host booted with systemd
# and a system bus it asks systemd for a scope of its own, delegated to the container's systemd;
# otherwise it stays in the caller's cgroup (--keep-unit).
#
# The container in hand is the one last unpacked: its root is containerDir (lib/state.sh), on which
# every function here but containerRemove works.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/state.sh"

# The booted container: systemd-nspawn's pid and its init's pid (empty when none).
containerNspawnPid=
containerInitPid=
containerNspawn=(systemd-nspawn -q --register=no)
[[ -d /run/systemd/system && -S /run/dbus/system_bus_socket ]] || containerNspawn+=(--keep-unit)

# containerUnpack TARBALL DIR: DIR made anew from TARBALL, the container in hand from now on.
containerUnpack() {
  containerDir=$2
  containerRemove "$containerDir"
  mkdir -p "$containerDir"
  # NSD's zone reader runs as nsd and must get through /.
  chmod 755 "$containerDir"
  tar -C "$containerDir" -xf "$1"
}

# containerPrepare CMD...: runs CMD in the container before it boots (with the host's network), for
# at most 10 minutes.
containerPrepare() {
  timeout 600 "${containerNspawn[@]}" -D "$containerDir" --pipe "$@" </dev/null
}

# containerInstall DEB...: copies the packages DEB to the container's /srv and installs the first
# with apt, with its dependencies; the others wait in /srv. apt's output goes to
# $containerDir.install.log.
containerInstall() {
  local log=$containerDir.install.log
  cp "$@" "$containerDir/srv/"
  if ! containerPrepare sh -ec "
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends /srv/$(basename "$1")
  " >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "installing $(basename "$1") with apt failed; the log is $log" >&2
    return 1
  fi
}

# containerRemove DIR: deletes a container's root, never while anything is mounted beneath it.
containerRemove() {
  [[ -e $1 ]] || return 0
  if grep -q " $1[/ ]" /proc/mounts; then
    echo "not removing $1: something is still mounted beneath it" >&2
    return 1
  fi
  rm -rf "$1"
}

# containerRun CMD...: runs CMD inside the booted container, in all its namespaces, with a plain
# environment, for at most 120 s.
containerRun() {
  timeout 120 nsenter -t "$containerInitPid" -a \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    HOME=/root "$@"
}

containerInitFound() {
  containerInitPid=$(pgrep -P "$containerNspawnPid" -x systemd) && return 0
  # systemd-nspawn gone: stop waiting.
  ! kill -0 "$containerNspawnPid" 2>/dev/null && return 0
  return 1
}
containerManagerUp() { containerRun test -S /run/systemd/private; }

# containerBoot: boots the container (its console goes to $containerDir.console.log) and waits,
# bounded, until its init has finished starting up; prints the state it reached (running,
# degraded...).
containerBoot() {
  local state
  "${containerNspawn[@]}" -D "$containerDir" -b --private-network \
    </dev/null >"$containerDir.console.log" 2>&1 &
  containerNspawnPid=$!
  # The init is the child of systemd-nspawn named systemd; another child comes and goes first.
  # systemctl, as root, talks to it through /run/systemd/private, which appears a moment later.
  if ! waitFor 30 containerInitFound || [[ -z $containerInitPid ]] ||
    ! waitFor 30 containerManagerUp; then
    cat "$containerDir.console.log" >&2
    echo "the container $containerDir did not boot" >&2
    return 1
  fi
  state=$(containerRun systemctl is-system-running --wait) || true
  echo "booted $(basename "$containerDir") (init pid $containerInitPid): $state"
  if [[ $state != running ]]; then
    containerRun systemctl --failed --no-pager >&2 || true
  fi
}

containerStopped() { ! kill -0 "$containerNspawnPid" 2>/dev/null; }

# containerPowerOff: powers the booted container off and waits for it, killing it by its init's
# pid (which ends its whole pid namespace) if it has not stopped within 60 s. Does nothing when
# no container runs, so that it can be the EXIT trap.
containerPowerOff() {
  [[ -n $containerNspawnPid ]] || return 0
  if [[ -n $containerInitPid ]]; then
    containerRun systemctl poweroff >/dev/null 2>&1 || echo "systemctl poweroff failed" >&2
  fi
  if ! waitFor 60 containerStopped; then
    echo "the container did not power off; killing it" >&2
    [[ -z $containerInitPid ]] || kill -KILL "$containerInitPid" 2>/dev/null || true
    waitFor 10 containerStopped || kill -KILL "$containerNspawnPid" 2>/dev/null || true
  fi
  wait "$containerNspawnPid" 2>/dev/null || true
  containerNspawnPid=
  containerInitPid=
}

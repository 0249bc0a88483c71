# shellcheck shell=bash
# NSD's control socket (/run/nsd/nsd.ctl) instead of TLS, in a container of its own: reloads and
# NSD stopped as root in NSD's group, then as a user other than root (DynamicUser=yes,
# SupplementaryGroups=nsd) as zorvik-broker(8) describes, then the flood as that user.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

# socketConfigure: before boot, NSD's control on its socket.
socketConfigure() {
  cat >"$containerDir/etc/nsd/nsd.conf.d/control.conf" <<'CONF'
remote-control:
  control-enable: yes
  control-interface: /run/nsd/nsd.ctl
CONF
}

scenario_socket() {
  local user
  # NSD makes the socket writable by its group only, and the unit keeps no capability that would
  # let root past that: root too needs the group.
  brokerDropIn group SupplementaryGroups=nsd
  reloadServes "socket, root in group nsd"
  nsdStoppedFails "socket, root in group nsd"
  brokerDropIn group
  brokerDropIn user "DynamicUser=yes
SupplementaryGroups=nsd"
  user=$(containerRun stat -c %u "/proc/$(brokerProp MainPID)")
  if [[ $user != 0 ]] && brokerActive; then
    record ok "socket: runs as uid $user"
  else
    record fail "socket: as another user" "$(containerRun systemctl is-active zorvik-broker), user '$user'"
  fi
  reloadServes "socket, not root"
  nsdStoppedFails "socket, not root"
  reloadServes "socket, not root, NSD back"
  flood "socket, not root"
  brokerDropIn user
}

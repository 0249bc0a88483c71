# shellcheck shell=bash
# apt-get install of a newer version of the package (the runner's newerDeb, waiting in /srv),
# under a steady stream of POSTs from 4 clients: the package's scripts restart the unit (they stop
# it only on removal), so the stored socket carries over and no connection is refused or request
# lost; the new program runs, and /etc/zorvik-broker.json is kept.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

scenario_upgrade() {
  local pid config exe lines log store version
  pid=$(brokerProp MainPID)
  config=$(md5sum <"$containerDir/etc/zorvik-broker.json")
  store=$(brokerProp NFileDescriptorStore)
  lines=$(journalLines)
  streamStart 4
  streamFlowing 20
  containerRun env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/srv/$(basename "$newerDeb")" \
    >"$containerDir.upgrade.log" 2>&1 || echo "apt-get install failed: $(tail -n 5 "$containerDir.upgrade.log")" >&2
  streamFlowing 20
  streamStop
  figuresUpgrade=$(streamFigures)
  log=$(journalSince "$lines")
  echo "upgrade: descriptors in the store before: $store, after: $(brokerProp NFileDescriptorStore);" \
    "$(grep -o ' stopped on SIGTERM: .*' <<<"$log" | tr -s '\n' ' ')"
  version=$(containerRun dpkg-query -W -f "\${Version}" zorvik-broker)
  exe=$(containerRun readlink "/proc/$(brokerProp MainPID)/exe")
  # The program running is the file the package unpacked (an upgrade replaces it).
  if [[ $version == "$newerVersion" && $(brokerProp MainPID) != "$pid" && $exe == /usr/bin/zorvik-broker &&
    $(containerRun stat -L -c %i "/proc/$(brokerProp MainPID)/exe") == $(containerRun stat -c %i /usr/bin/zorvik-broker) ]] &&
    brokerActive; then
    record ok "upgrade to $newerVersion: restarted on the new program (pid $pid, then $(brokerProp MainPID))"
  else
    record fail "upgrade" "version $version, pid $pid then $(brokerProp MainPID), running $exe"
  fi
  streamRecord "upgrade" "$lines"
  if [[ $log == *"zorvik-broker: info: took over the listening socket that systemd kept"* ]]; then
    record ok "upgrade: the new process took over the listening socket that systemd kept"
  else
    record fail "upgrade: the kept socket" "in the store before: $store;
      journal: $(grep -m 6 -E 'socket|warning|SIGTERM' <<<"$log")"
  fi
  if [[ $(md5sum <"$containerDir/etc/zorvik-broker.json") == "$config" ]]; then
    record ok "upgrade: /etc/zorvik-broker.json kept"
  else
    record fail "upgrade" "/etc/zorvik-broker.json changed"
  fi
  reloadServes "after the upgrade"
}

# shellcheck shell=bash
# A broken zone file: 200 without a check (and NSD does not serve it), 500 with the checking
# nsd-control of zorvik-broker(8), the zone served before kept.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

# breakZone SERIAL: a zone file NSD cannot load.
breakZone() {
  writeZone "$1"
  echo 'www IN A not-an-address' >>"$containerDir/etc/nsd/example.org.zone"
}

nsdLoggedZone() {
  containerRun journalctl -u nsd -o cat --no-pager | tail -n +$(($1 + 1)) | grep -q example.org
}

scenario_checkzone() {
  local before reply nsdLines lines log examples=/usr/share/doc/zorvik-broker/examples/checkzone
  # Without the wrapper nsd-control exits 0 for a zone file NSD cannot load: 200, yet NSD does
  # not serve the new zone. NSD's own log says when it has tried.
  before=$(zoneSerial)
  breakZone $((before + 1))
  nsdLines=$(containerRun journalctl -u nsd -o cat --no-pager | wc -l)
  reply=$(brokerPost)
  waitFor 5 nsdLoggedZone "$nsdLines" || echo "NSD logged nothing about example.org" >&2
  if [[ $reply == "200 Zone Reloaded" && $(zoneSerial) != $((before + 1)) ]]; then
    record ok "broken zone, no check: 200, yet NSD does not serve it (serial $(zoneSerial))"
  else
    record fail "broken zone, no check" "POST answered '$reply', serial $(zoneSerial)"
  fi
  writeZone $((before + 2))
  reloadServes "zone repaired"

  # The recipe of zorvik-broker(8), as an operator follows it: the packaged example nsd-control
  # first on the unit's PATH through a drop-in.
  containerRun install -D -m 755 $examples/nsd-control /usr/local/lib/zorvik-broker/nsd-control
  containerRun install -D -m 644 $examples/checkzone.conf \
    /etc/systemd/system/zorvik-broker.service.d/checkzone.conf
  containerRun systemctl daemon-reload
  containerRun systemctl restart zorvik-broker
  before=$(zoneSerial)
  breakZone $((before + 1))
  lines=$(journalLines)
  reply=$(brokerPost)
  log=$(journalSince "$lines" "nsd-control output was")
  if [[ $reply == "500 Zone Not Reloaded" && $(zoneSerial) == "$before" &&
    $log == *"zorvik-broker: info: nsd-control output was: "*"example.org"* ]]; then
    record ok "broken zone, checked: 500, the served zone kept serial $before, the journal names the fault"
  else
    record fail "broken zone, checked" "POST answered '$reply', serial $(zoneSerial); journal: $log"
  fi
  writeZone $((before + 1))
  reloadServes "zone repaired, checked"
  brokerDropIn checkzone
  containerRun rm -r /usr/local/lib/zorvik-broker
}

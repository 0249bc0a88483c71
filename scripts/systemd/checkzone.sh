# shellcheck shell=bash
# A broken zone file: 200 without a check, NSD then serving what its version serves after a zone
# file it cannot load; 500 with the checking nsd-control of zorvik-broker(8), NSD not asked to
# reload and the zone it served kept.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

# breakZone SERIAL: a zone file NSD cannot load.
breakZone() {
  writeZone "$1"
  echo 'www IN A not-an-address' >>"$containerDir/etc/nsd/example.org.zone"
}

# What NSD serves after reloading a zone file it cannot load, by NSD's version. It logs the error
# and drops the zone's records; NSD 4.6 (Debian 12) then restores the zone from its database,
# nsd.db, and keeps serving the serial it had. NSD 4.8 removed that database: from 4.8 on (Debian
# 13 has 4.12) the zone is left empty, and NSD answers SERVFAIL for it until a zone file that
# loads is reloaded.
checkzoneBrokenServed() {
  if containerRun dpkg --compare-versions "$1" lt 4.8; then
    echo "NOERROR $2"
  else
    echo SERVFAIL
  fi
}

scenario_checkzone() {
  local before version expected servers reloaded nsdLines reply nsdLog answer lines log
  local examples=/usr/share/doc/zorvik-broker/examples/checkzone
  version=$(containerRun dpkg-query -W -f "\${Version}" nsd)
  before=$(zoneSerial)
  if [[ ! $before =~ ^[0-9]+$ ]]; then
    record fail "checkzone: NSD serves example.org" "serial '$before'"
    return
  fi

  # Without the wrapper nsd-control exits 0 for a zone file NSD cannot load: 200. NSD's reload
  # has ended when new processes serve.
  expected=$(checkzoneBrokenServed "$version" "$before")
  servers=$(nsdServers)
  nsdLines=$(nsdLogLines)
  breakZone $((before + 1))
  reply=$(brokerPost)
  reloaded=no
  waitFor 10 nsdReloaded "$servers" && reloaded=yes
  nsdLog=$(nsdLogAfter "$nsdLines")
  answer=$(zoneAnswer)
  if [[ $reply == "200 Zone Reloaded" && $reloaded == yes && $answer == "$expected" &&
    $nsdLog == *"zone example.org file /etc/nsd/example.org.zone read with 1 errors"* ]]; then
    if [[ $answer == SERVFAIL ]]; then
      record ok "broken zone, no check: 200; NSD $version logged the error and serves the zone no \
longer (SERVFAIL)"
    else
      record ok "broken zone, no check: 200; NSD $version logged the error and keeps serving \
serial $before"
    fi
  else
    record fail "broken zone, no check (NSD $version should answer $expected)" \
      "POST answered '$reply', NSD reloaded: $reloaded, answers '$answer'; NSD's journal: $nsdLog"
  fi
  reloadServes "zone repaired" $((before + 1))

  # The recipe of zorvik-broker(8), as an operator follows it: the packaged example nsd-control
  # first on the unit's PATH through a drop-in.
  containerRun install -D -m 755 $examples/nsd-control /usr/local/lib/zorvik-broker/nsd-control
  containerRun install -D -m 644 $examples/checkzone.conf \
    /etc/systemd/system/zorvik-broker.service.d/checkzone.conf
  containerRun systemctl daemon-reload
  containerRun systemctl restart zorvik-broker
  before=$(zoneSerial)
  if [[ ! $before =~ ^[0-9]+$ ]]; then
    record fail "checkzone: NSD serves example.org before the checked reload" "serial '$before'"
  else
    nsdLines=$(nsdLogLines)
    breakZone $((before + 1))
    lines=$(journalLines)
    reply=$(brokerPost)
    log=$(journalSince "$lines" "nsd-control output was")
    nsdLog=$(nsdLogAfter "$nsdLines")
    answer=$(zoneAnswer)
    if [[ $reply == "500 Zone Not Reloaded" && $answer == "NOERROR $before" &&
      $nsdLog != *"reload example.org"* &&
      $log == *"zorvik-broker: info: nsd-control output was: "*"example.org"* ]]; then
      record ok "broken zone, checked: 500, NSD not asked to reload and serving serial \
$before, the journal names the fault"
    else
      record fail "broken zone, checked" "POST answered '$reply', NSD answers '$answer'; \
journal: $log; NSD's journal: $nsdLog"
    fi
  fi
  writeZone $((before + 1))
  reloadServes "zone repaired, checked"
  brokerDropIn checkzone
  containerRun rm -r /usr/local/lib/zorvik-broker
}

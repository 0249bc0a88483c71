# shellcheck shell=bash
# Debian's NSD in the container (lib/container.sh): its zone example.org, written from the host,
# the answer and serial it serves, its serving processes (replaced by a reload) and its journal.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/state.sh"

# writeZone SERIAL [ZONE]: the zone file of ZONE (example.org by default), with SERIAL.
writeZone() {
  local zone=${2:-example.org}
  cat >"$containerDir/etc/nsd/$zone.zone" <<ZONE
\$ORIGIN $zone.
\$TTL 300
@       IN SOA ns1.$zone. hostmaster.$zone. $1 3600 900 604800 300
        IN NS  ns1.$zone.
ns1     IN A   127.0.0.1
ZONE
}

# configureNsd: before boot, NSD serves example.org from a zone file, and the service has the
# example configuration. The service's unit is left as the package's scripts left it (enabled).
configureNsd() {
  writeZone 1
  cat >"$containerDir/etc/nsd/nsd.conf.d/example.org.conf" <<'CONF'
zone:
  name: example.org
  zonefile: /etc/nsd/example.org.zone
CONF
  cp "$containerDir/etc/zorvik-broker.json.example" "$containerDir/etc/zorvik-broker.json"
  containerPrepare systemctl enable nsd.service >/dev/null 2>&1
}

# zoneSerial [ZONE]: the serial NSD serves for ZONE, example.org by default (empty when it serves
# none or does not answer).
zoneSerial() {
  local answer
  answer=$(containerRun dig @127.0.0.1 "${1:-example.org}" SOA +short +time=2 +tries=1) || true
  awk '{ print $3 }' <<<"$answer"
}

# zoneAnswer: NSD's answer to example.org's SOA: its status and the serial answered, if any
# ("NOERROR 3", "SERVFAIL"); empty when NSD does not answer.
zoneAnswer() {
  local answer
  answer=$(containerRun dig @127.0.0.1 example.org SOA +noall +comments +answer +time=2 +tries=1) ||
    true
  awk '/->>HEADER<<-/ { sub(/.*status: /, ""); sub(/,.*/, ""); status = $0 }
    $4 == "SOA" { serial = " " $7 }
    END { if (status != "") print status serial }' <<<"$answer"
}

zoneSerialIs() { [[ $(zoneSerial "${2:-}") == "$1" ]]; }

# zoneServed N [ZONE]: waits up to 5 s for NSD to serve serial N for ZONE (example.org by
# default); nsd-control reload returns when NSD has taken the command, and NSD loads the zone a
# moment later in a process of its own.
zoneServed() { waitFor 5 zoneSerialIs "$1" "${2:-}"; }

# nsdServers: the pids of NSD's serving processes. A reload replaces them once NSD has read the
# zone files: new ones serve what the reload left.
nsdServers() { containerRun pgrep '^nsd: server' | sort | tr '\n' ' ' || true; }

# nsdReloaded PIDS: NSD serves from processes none of which is among PIDS (from nsdServers).
nsdReloaded() {
  local now pid
  now=$(nsdServers)
  [[ -n ${now// /} ]] || return 1
  for pid in $now; do
    [[ " $1 " != *" $pid "* ]] || return 1
  done
}

# nsdLogLines: how many lines NSD has in the journal. nsdLogAfter N: its lines after the first N.
nsdLogLines() { containerRun journalctl -u nsd -o cat --no-pager | wc -l; }
nsdLogAfter() { containerRun journalctl -u nsd -o cat --no-pager | tail -n +$(($1 + 1)); }

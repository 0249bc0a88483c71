# shellcheck shell=bash
# systemctl reload under a steady stream of POSTs from 4 clients, as Uri, ZoneName and Address
# change in turn in /etc/zorvik-broker.json, and then change back. The clients follow, posting to
# the path and address in force, and every POST must be answered 200, none refused or lost.
#
# That asks nothing of chance as long as each configuration routes every POST that can meet it: a
# client reads where to post just before each POST, so one sent just before a reload meets either
# the configuration before or the one after. So a reload only ever replaces a configuration with
# one that also routes where the clients post, and the clients move only while the one in force
# routes both where they were and where they go: Uri goes from "/reload" through "/" (every path)
# to "/hooks/", the clients posting to /reload, then to /hooks/zone; Address goes from
# 127.0.0.1:8080 to ":8080", which listens on [::]:8080 for IPv4 and IPv6 alike, the clients
# posting to 127.0.0.1:8080, then to [::1]:8080. ZoneName goes to example.net, a zone NSD serves
# beside example.org for this scenario.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

# How many reloads this scenario has asked for, to name each.
reloadCount=0

# reloadSecondZone add|remove: NSD serves example.net beside example.org (serial 1), or no longer.
reloadSecondZone() {
  local conf=$containerDir/etc/nsd/nsd.conf.d/example.net.conf
  if [[ $1 == add ]]; then
    writeZone 1 example.net
    printf 'zone:\n  name: example.net\n  zonefile: /etc/nsd/example.net.zone\n' >"$conf"
  else
    rm -f "$conf" "$containerDir/etc/nsd/example.net.zone"
  fi
  containerRun systemctl restart nsd
  # NSD answers its control a moment after it serves; the stream's POSTs need both.
  waitFor 10 containerRun nsd-control status >/dev/null ||
    echo "nsd-control status still fails after NSD's restart" >&2
}

# reloadTo ADDRESS URI ZONENAME CHANGES: the configuration file holds these settings and
# systemctl reload makes the service take them: the reload succeeds, the unit is active, and the
# journal says "reloaded the configuration: CHANGES". Returns once that line is in the journal: it
# is written once the file serves, and the clients must not move before.
reloadTo() {
  local lines log status=0
  reloadCount=$((reloadCount + 1))
  brokerConfig "$1" "$2" "$3"
  lines=$(journalLines)
  containerRun systemctl reload zorvik-broker || status=$?
  log=$(journalSince "$lines" "reloaded the configuration")
  if [[ $status == 0 && $'\n'$log$'\n' == *" zorvik-broker: info: reloaded the configuration: $4"$'\n'* ]] &&
    brokerActive; then
    record ok "reload $reloadCount: systemctl reload succeeded, the journal says: reloaded the configuration: $4"
  else
    record fail "reload $reloadCount ($4)" "systemctl reload exited $status, the unit is $(brokerProp ActiveState);
      journal: $log"
  fi
}

# reloadFollow URL: the clients post to URL from now on, and each has had a POST sent from now on
# answered (lib/stream.sh's streamFollow): none has one in hand that began before.
reloadFollow() {
  if streamFollow "$1"; then
    record ok "reload: each client has had a POST to $1 answered since"
  else
    record fail "reload: the clients to $1" "not every client had a POST to it answered in 20 s"
  fi
}

reloadRefused() { [[ $(brokerPostTo "$1") == "000 curl: (7)"* ]]; }

statusTextBegins() { [[ $(brokerProp StatusText) == "$1"* ]]; }

# reloadListening ADDRESS: the status line says the service listens on ADDRESS, and systemd's store
# holds one socket, the one listening there (as the restart at the end shows).
reloadListening() {
  if waitFor 5 statusTextBegins "listening on $1;" && [[ $(brokerProp NFileDescriptorStore) == 1 ]]; then
    record ok "reload: the status line says listening on $1, systemd's store holds 1 socket"
  else
    record fail "reload: listening on $1" "status: $(brokerProp StatusText);
      in the store: $(brokerProp NFileDescriptorStore)"
  fi
}

scenario_reload() {
  local lines pid warnings org net log
  local at8080=http://127.0.0.1:8080 atIpv6="http://[::1]:8080"
  reloadCount=0
  reloadSecondZone add
  zoneServed 1 example.net || record fail "reload: a second zone" "NSD serves example.net with serial '$(zoneSerial example.net)'"
  lines=$(journalLines)
  warnings=$(containerRun journalctl -u zorvik-broker -p warning -o cat --no-pager | wc -l)
  pid=$(brokerProp MainPID)
  streamStart 4
  streamFlowing 20

  # Uri, in two steps: "/" routes /reload and /hooks/zone alike.
  reloadTo 127.0.0.1:8080 / example.org 'Uri "/reload" became "/"'
  reloadFollow $at8080/hooks/zone
  reloadTo 127.0.0.1:8080 /hooks/ example.org 'Uri "/" became "/hooks/"'
  brokerAnswers "reload: the old Uri no longer routes" $at8080/reload "404 "
  streamFlowing 20

  # ZoneName: once no POST of the old configuration is in hand, both zones' files get a raised
  # serial; the POSTs that follow reload example.net alone.
  reloadTo 127.0.0.1:8080 /hooks/ example.net 'ZoneName "example.org" became "example.net"'
  reloadFollow $at8080/hooks/zone
  org=$(zoneSerial)
  net=$(zoneSerial example.net)
  writeZone $((org + 1))
  writeZone $((net + 1)) example.net
  reloadFollow $at8080/hooks/zone
  if zoneServed $((net + 1)) example.net && [[ $(zoneSerial) == "$org" ]]; then
    record ok "reload: the POSTs reload example.net (serial $((net + 1)) served), not example.org (still $org)"
  else
    record fail "reload: the zone reloaded" "example.net serves $(zoneSerial example.net) (file: $((net + 1)));
      example.org serves $(zoneSerial) (file: $((org + 1)), served before: $org)"
  fi

  # Address: ":8080" listens on 127.0.0.1:8080 too, where the clients post.
  brokerAnswers "reload: IPv6 before the move" "$atIpv6/hooks/zone" "000 curl: (7)"
  reloadTo :8080 /hooks/ example.net 'Address "127.0.0.1:8080" became ":8080" (listening on [::]:8080)'
  reloadListening "[::]:8080"
  reloadFollow "$atIpv6/hooks/zone"
  streamFlowing 20

  # Back to the example's configuration, the clients first back on 127.0.0.1, which both listen
  # on, and on a path that "/" routes as well as /hooks/.
  reloadFollow $at8080/hooks/zone
  reloadTo 127.0.0.1:8080 / example.org 'Address ":8080" became "127.0.0.1:8080", Uri "/hooks/" became "/", ZoneName "example.net" became "example.org" (listening on 127.0.0.1:8080)'
  reloadListening 127.0.0.1:8080
  # The old listener stops once each serving thread has moved, a moment after the reload.
  if waitFor 5 reloadRefused "$atIpv6/hooks/zone"; then
    record ok "reload: [::]:8080 no longer listens: a POST to $atIpv6 is refused"
  else
    record fail "reload: the old listener" "a POST to $atIpv6 answered '$(brokerPostTo "$atIpv6/hooks/zone")'"
  fi
  reloadFollow $at8080/reload
  if zoneServed $((org + 1)); then
    record ok "reload: the POSTs reload example.org again (serial $((org + 1)) served)"
  else
    record fail "reload: example.org again" "it serves $(zoneSerial), its file $((org + 1))"
  fi
  reloadTo 127.0.0.1:8080 /reload example.org 'Uri "/" became "/reload"'
  streamFlowing 20
  streamStop
  figuresReload=$(streamFigures)
  streamRecord "reload x$reloadCount" "$lines"
  brokerAnswers "reload: the Uri /hooks/ no longer routes" $at8080/hooks/zone "404 "

  log=$(containerRun journalctl -u zorvik-broker -p warning -o cat --no-pager | tail -n +$((warnings + 1)))
  if [[ $(brokerProp MainPID) == "$pid" && -z $log ]]; then
    record ok "reload x$reloadCount: the same process (pid $pid) served throughout; no warning or error logged"
  else
    record fail "reload x$reloadCount: one process, no warning" "pid $pid, then $(brokerProp MainPID);
      journal -p warning: $log"
  fi

  # The store kept the last listener: a restart takes it over.
  brokerConfig
  lines=$(journalLines)
  containerRun systemctl restart zorvik-broker
  log=$(journalSince "$lines" "systemd kept")
  if [[ $log == *"zorvik-broker: info: took over the listening socket that systemd kept"* ]]; then
    record ok "reload: a restart after the reloads takes over the listener systemd kept"
  else
    record fail "reload: the socket systemd kept after the reloads" "journal: $log"
  fi
  reloadSecondZone remove
  reloadServes "after the reloads"
}

# shellcheck shell=bash
# The unit as shipped, TLS control: active at boot once it listens, its limits, its status line,
# reloads, the probe and the client line, NSD stopped (and what journalctl -p warning shows), a
# graceful stop and a restart that takes the kept socket over.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

basicsUnit() {
  local path owner type enabled candidate
  # Where the unit lives (/lib or /usr/lib) is the package's business: ask systemd. With /lib a
  # link to /usr/lib (merged /usr) systemd may name either while dpkg knows the one shipped.
  path=$(brokerProp FragmentPath)
  owner=
  for candidate in "$path" "/usr$path" "${path#/usr}"; do
    owner=$(containerRun dpkg -S "$candidate" 2>/dev/null) && break
  done
  owner=${owner%%:*}
  type=$(brokerProp Type)
  # The package's scripts enable the unit on installation (this stage enables only NSD's).
  enabled=$(containerRun systemctl is-enabled zorvik-broker) || true
  if [[ $type == notify && $owner == zorvik-broker && $enabled == enabled ]] && brokerActive; then
    record ok "unit: Type=notify, $path from the package, enabled by it, active at boot"
  else
    record fail "unit" "Type $type, $path owned by '$owner', $enabled,
      $(containerRun systemctl is-active zorvik-broker); journal: $(journalTail)"
  fi
  containerRun systemd-analyze security --no-pager zorvik-broker | tail -n 1 || true
}

# The limits the unit sets are the ones the program runs with.
basicsLimits() {
  local nofile tasks
  nofile=$(containerRun awk "/^Max open files/ { print \$4, \$5 }" "/proc/$(brokerProp MainPID)/limits") || true
  tasks=$(brokerProp TasksMax)
  if [[ $nofile == "16384 16384" && $tasks == 160 ]]; then
    record ok "limits: 16384 descriptors, TasksMax=160"
  else
    record fail "limits" "descriptors (soft hard) $nofile, TasksMax $tasks"
  fi
}

statusShows() { [[ $(containerRun systemctl status --no-pager zorvik-broker) == *"$1"* ]]; }

# systemctl status shows the program's STATUS= line, kept current.
basicsStatus() {
  local idle="Status: \"listening on $brokerAddress; no reload asked for yet\""
  local once="Status: \"listening on $brokerAddress; 1 reloads answered, 0 failed"
  # Started afresh: no reload asked for yet.
  containerRun systemctl restart zorvik-broker
  if statusShows "$idle"; then
    record ok "status: systemctl status shows $idle"
  else
    record fail "status at start" "$(containerRun systemctl status --no-pager -n 0 zorvik-broker)"
  fi
  reloadServes "status"
  if waitFor 5 statusShows "$once"; then
    record ok "status: after a reload, systemctl status shows $once"
  else
    record fail "status after a reload" "$(containerRun systemctl status --no-pager -n 0 zorvik-broker)"
  fi
}

# clientLine PATH: the client line of zorvik-broker(8) and OPERATING.md, on PATH.
clientLine() { containerRun sh -c "curl -fsS -X POST http://$brokerAddress$1 | grep -qx 'Zone Reloaded'"; }

# The monitoring probe and the client line of zorvik-broker(8) and OPERATING.md.
basicsProbesAndClients() {
  local lines log before code404 code405 viaDoubleSlash
  lines=$(journalLines)
  code404=$(containerRun curl -s -o /dev/null -w '%{http_code}' "http://$brokerAddress/health") || true
  code405=$(containerRun curl -s -o /dev/null -w '%{http_code}' "http://$brokerAddress/reload") || true
  # The GET's line comes after anything the first request logged: the journal then holds both.
  log=$(journalSince "$lines" "bad connect method")
  if [[ $code404 == 404 && $code405 == 405 && $(grep -c . <<<"$log") == 1 &&
    $log == *" zorvik-broker: error: bad connect method: GET" ]]; then
    record ok "probe: another path answers 404 and logs nothing; GET on the path answers 405 and logs"
  else
    record fail "probe" "another path answered $code404, GET on the path $code405; logged: $log"
  fi

  # The client line fails on an unclean path, which gets a 301 and reloads nothing, and passes
  # on the path itself.
  before=$(zoneSerial)
  writeZone $((before + 1))
  viaDoubleSlash=$(containerRun curl -s -o /dev/null -w '%{http_code}' -X POST "http://$brokerAddress//reload") || true
  if [[ $viaDoubleSlash == 301 ]] && ! clientLine //reload; then
    record ok "client: the client line fails on //reload (301)"
  else
    record fail "client on //reload" "answered $viaDoubleSlash, or the client line passed"
  fi
  if clientLine /reload && zoneServed $((before + 1)); then
    record ok "client: the client line passes on /reload, which reloads"
  else
    record fail "client on /reload" "failed, or serial $(zoneSerial) is not $((before + 1))"
  fi
}

# A failed reload's error line has the journal's error priority, and info lines a lower one:
# journalctl -p warning shows the first and none of the others.
basicsJournalPriorities() {
  local warnings
  warnings=$(containerRun journalctl -u zorvik-broker -p warning -o cat --no-pager)
  if [[ $warnings == *"zorvik-broker: error: unable to execute nsd-control"* &&
    $warnings != *"zorvik-broker: info:"* ]]; then
    record ok "journal: -p warning shows the failed reload's error line and no info line"
  else
    record fail "journal priorities" "journalctl -p warning: $warnings"
  fi
}

basicsStopAndRestart() {
  local pid lines log state reply
  pid=$(brokerProp MainPID)
  lines=$(journalLines)
  containerRun systemctl stop zorvik-broker
  state="$(containerRun systemctl is-active zorvik-broker) $(brokerProp Result) $(brokerProp ExecMainStatus)" || true
  log=$(journalSince "$lines" "stopped on SIGTERM")
  if [[ $state == "inactive success 0" &&
    $log == *"zorvik-broker: info: stopped on SIGTERM: 0 requests in flight were finished"* ]] &&
    ! containerRun kill -0 "$pid" 2>/dev/null; then
    record ok "stop: graceful, exit status 0, inactive, Result=success, the journal says so"
  else
    record fail "stop" "state, Result, status: $state; journal: $log"
  fi

  # Stopped, the store is empty: the start binds a new socket, and Type=notify makes systemctl
  # start return only once it listens, so the POST right after is answered.
  containerRun systemctl start zorvik-broker
  reply=$(brokerPost)
  if [[ $reply == "200 Zone Reloaded" ]]; then
    record ok "start: a POST right after systemctl start is answered (ready once it listens)"
  else
    record fail "start" "POST answered '$reply'; journal: $(journalTail)"
  fi

  pid=$(brokerProp MainPID)
  lines=$(journalLines)
  containerRun systemctl restart zorvik-broker
  state="$(containerRun systemctl is-active zorvik-broker) $(brokerProp Result) $(brokerProp NRestarts)" || true
  log=$(journalSince "$lines" "took over the listening socket")
  if [[ $state == "active success 0" && $(brokerProp MainPID) != "$pid" &&
    $log == *"zorvik-broker: info: took over the listening socket that systemd kept"* ]]; then
    record ok "restart: a new process, active, Result=success, the kept socket taken over"
  else
    record fail "restart" "state, Result, restarts: $state; pid $pid, then $(brokerProp MainPID); journal: $log"
  fi
  reloadServes "after restart"
}

scenario_basics() {
  basicsUnit
  basicsLimits
  basicsStatus
  basicsProbesAndClients
  nsdStoppedFails basics
  basicsJournalPriorities
  basicsStopAndRestart
}

# shellcheck shell=bash
# The service in the booted container (lib/container.sh): POSTs, the unit's properties, drop-ins,
# and the checks more than one scenario makes (with NSD's zone, lib/nsd.sh, and the service's
# journal, lib/journal.sh).

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/state.sh"

# brokerPost: POSTs to the service; prints "STATUS BODY", or "000 " and curl's complaint when no
# reply came (curl's status is the answer's part then, not a failure of the caller).
brokerPost() { brokerPostTo "http://$brokerAddress/reload"; }

# brokerPostTo URL: brokerPost, to URL; on one line, whatever lines the body or curl's complaint
# had.
brokerPostTo() {
  local out
  out=$(containerRun curl -gsS --max-time 20 -X POST -w ' %{http_code}' "$1" 2>&1) || true
  awk '{ out = out (NR > 1 ? " " : "") $0 }
    END { code = out; sub(/.* /, "", code); sub(/ *[^ ]*$/, "", out); print code " " out }' <<<"$out"
}

# brokerAnswers NAME URL WANTED: a POST to URL gets a reply that begins with WANTED ("404 ",
# "000 curl: (7)" for a refused connection), recorded under NAME.
brokerAnswers() {
  local reply
  reply=$(brokerPostTo "$2")
  if [[ $reply == "$3"* ]]; then
    record ok "$1: a POST to $2 answers '$reply'"
  else
    record fail "$1" "a POST to $2 answered '$reply', not '$3...'"
  fi
}

# brokerConfig ADDRESS URI ZONENAME: /etc/zorvik-broker.json holds these settings. With no
# argument, the example's again, as configureNsd (lib/nsd.sh) installed it.
brokerConfig() {
  if [[ $# -eq 0 ]]; then
    cp "$containerDir/etc/zorvik-broker.json.example" "$containerDir/etc/zorvik-broker.json"
    return
  fi
  printf '{\n  "Address": "%s",\n  "Uri": "%s",\n  "ZoneName": "%s"\n}\n' "$@" \
    >"$containerDir/etc/zorvik-broker.json"
}

# brokerProp NAME: the unit's property NAME.
brokerProp() { containerRun systemctl show -P "$1" zorvik-broker; }

brokerActive() { [[ $(containerRun systemctl is-active zorvik-broker) == active ]]; }

# brokerDropIn NAME TEXT: the unit's drop-in NAME.conf holds TEXT; the unit restarted with it.
# brokerDropIn NAME: the drop-in removed, the unit restarted without it.
# These restarts are the test's own: they are not counted against the unit's start limit
# (reset-failed), which is left to the starts a scenario checks.
brokerDropIn() {
  local dir=$containerDir/etc/systemd/system/zorvik-broker.service.d
  if [[ $# -gt 1 ]]; then
    mkdir -p "$dir"
    printf '[Service]\n%s\n' "$2" >"$dir/$1.conf"
  else
    rm -f "$dir/$1.conf"
  fi
  containerRun systemctl daemon-reload
  brokerResetStartCount
  containerRun systemctl restart zorvik-broker
}

# brokerResetStartCount: the unit's start count (and failed state) back to nought. A unit that
# systemd has not loaded, as it never ran, has none, and systemctl says so: not a failure.
brokerResetStartCount() {
  containerRun systemctl reset-failed zorvik-broker 2>/dev/null || true
}

# ---- checks more than one scenario makes ----------------------------------------------------------

# reloadServes NAME [SERIAL]: a raised serial is served after a POST answered 200: one above
# SERIAL, the zone file's last, when given (NSD may serve none), else above the serial NSD serves,
# which must be one.
reloadServes() {
  local before=${2:-$(zoneSerial)} reply
  if [[ ! $before =~ ^[0-9]+$ ]]; then
    record fail "$1: POST and serial" "NSD serves no serial to raise ('$before')"
    return
  fi
  writeZone $((before + 1))
  reply=$(brokerPost)
  if [[ $reply == "200 Zone Reloaded" ]] && zoneServed $((before + 1)); then
    record ok "$1: POST answered 200 and NSD serves serial $((before + 1))"
  else
    record fail "$1: POST and serial" \
      "POST answered '$reply'; serial $before, then $(zoneSerial); journal: $(journalTail 4)"
  fi
}

# nsdStoppedFails NAME: with NSD stopped a POST answers 500 and logs the error and the output.
nsdStoppedFails() {
  local lines reply log
  containerRun systemctl stop nsd
  lines=$(journalLines)
  reply=$(brokerPost)
  log=$(journalSince "$lines" "nsd-control output was")
  if [[ $reply == "500 Zone Not Reloaded" &&
    $log == *"zorvik-broker: error: unable to execute nsd-control, error was: exit status 1"* &&
    $log == *"zorvik-broker: info: nsd-control output was: "*"error"* ]]; then
    record ok "$1: NSD stopped, POST answered 500 and the journal has both lines"
  else
    record fail "$1: NSD stopped" "POST answered '$reply'; journal: $log"
  fi
  containerRun systemctl start nsd
}

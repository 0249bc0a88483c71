# shellcheck shell=bash
# Files that systemctl reload cannot make the service take: a missing quote, a Uri that is no
# route, an Address already in use (NSD's DNS port). Each time the reload succeeds, as systemd
# sees it, and the service serves on with the configuration in use (a POST answered 200 by the
# same process); journalctl -p err shows the refusal with its reason, and the status line ends
# with it. The example's file again, reloaded, is taken ("nothing changed": none of the refused
# files left anything behind) and clears the status.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

badconfigErrors() { containerRun journalctl -u zorvik-broker -p err -o cat --no-pager; }
badconfigErrorsAfterHave() { [[ $(badconfigErrors | tail -n +$(($1 + 1))) == *"$2"* ]]; }

# badconfigStatusSays REASON: the status line ends with "; the configuration file was refused at
# TIME: REASON".
badconfigStatusSays() {
  local text
  text=$(brokerProp StatusText)
  [[ $text == *"; the configuration file was refused at "* &&
    ${text##*; the configuration file was refused at } =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}:\ (.*)$ &&
    ${BASH_REMATCH[1]} == "$1" ]]
}

# badconfigRefused NAME REASON: systemctl reload with the file in place succeeds (it does whether
# the file is taken or not), the file is refused for REASON (a pattern) at error priority, the
# status line ends with the same reason, and the process that was serving answers a POST 200.
badconfigRefused() {
  local pid errors line reason status=0
  local refused="zorvik-broker: error: the configuration file was refused, the one in use serves on: "
  pid=$(brokerProp MainPID)
  errors=$(badconfigErrors | wc -l)
  containerRun systemctl reload zorvik-broker || status=$?
  waitFor 5 badconfigErrorsAfterHave "$errors" "$refused" || true
  line=$(badconfigErrors | tail -n +$((errors + 1)) | grep -F -m 1 "$refused") || true
  reason=${line#*"$refused"}
  # shellcheck disable=SC2053 # $2 is a pattern
  if [[ $status == 0 && -n $line && $reason == $2 ]] && waitFor 5 badconfigStatusSays "$reason" &&
    brokerActive; then
    record ok "$1: refused, systemctl reload succeeded; journalctl -p err and the status line say: $reason"
  else
    record fail "$1: refused" "systemctl reload exited $status, the unit is $(brokerProp ActiveState);
      journalctl -p err: $(badconfigErrors | tail -n +$((errors + 1)));
      status: $(brokerProp StatusText)"
  fi
  reloadServes "$1: the configuration in use serves on"
  if [[ $(brokerProp MainPID) == "$pid" ]]; then
    record ok "$1: the same process serves on (pid $pid)"
  else
    record fail "$1: the same process" "pid $pid, then $(brokerProp MainPID)"
  fi
}

scenario_badconfig() {
  local lines log pid text
  pid=$(brokerProp MainPID)
  # "ZoneName": example.org" with its opening quote missing.
  brokerConfig 127.0.0.1:8080 /reload example.org
  sed -i 's/"ZoneName": "/"ZoneName": /' "$containerDir/etc/zorvik-broker.json"
  badconfigRefused "a missing quote" "parse error reading configuration file: line 4, column *"
  brokerConfig 127.0.0.1:8080 reload example.org
  badconfigRefused "a Uri that is no route" "*reload*"
  brokerConfig 127.0.0.1:53 /reload example.org
  badconfigRefused "an Address in use (NSD's)" "listen tcp 127.0.0.1:53: bind: *"

  brokerConfig
  lines=$(journalLines)
  containerRun systemctl reload zorvik-broker
  log=$(journalSince "$lines" "reloaded the configuration")
  text=$(brokerProp StatusText)
  if [[ $log == *"zorvik-broker: info: reloaded the configuration: nothing changed"* &&
    $text != *refused* && $(brokerProp MainPID) == "$pid" ]]; then
    record ok "the example's file again: taken, nothing changed, the status line clear ($text)"
  else
    record fail "the example's file again" "journal: $log; status: $text; pid $pid, then $(brokerProp MainPID)"
  fi
  reloadServes "after the refused files"
}

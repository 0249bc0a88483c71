# shellcheck shell=bash
# Restarts after Address changed so that it overlaps the listening socket systemd kept: that one is
# stopped and forgotten before the new one is bound, so the service comes up on the new address
# (active, a new process, no restart by systemd, no start limit hit) rather than failing with
# "address already in use" until its start limit. 127.0.0.1:8080 becomes ":8080" (every address,
# IPv6 and IPv4: [::]:8080), then "[::]:8080", the same socket (taken over), then 127.0.0.1:8080
# again.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

# overlapRestart ADDRESS BOUND KEPT: with Address ADDRESS, systemctl restart brings the service up
# listening on BOUND, and its journal says that the socket systemd kept, bound to KEPT, was closed
# (or, with KEPT empty, taken over).
overlapRestart() {
  local pid restarts lines log state status=0 said
  pid=$(brokerProp MainPID)
  restarts=$(brokerProp NRestarts)
  brokerConfig "$1" /reload example.org
  lines=$(journalLines)
  containerRun systemctl restart zorvik-broker || status=$?
  said="zorvik-broker: info: took over the listening socket that systemd kept"
  [[ -z $3 ]] || said="zorvik-broker: warning: the listening socket that systemd kept is $3, not $2 as Address says: closed it, and listening on a new one"
  log=$(journalSince "$lines" "systemd kept")
  state="$(containerRun systemctl is-active zorvik-broker) $(brokerProp Result) $(brokerProp NRestarts)" || true
  if [[ $status == 0 && $state == "active success $restarts" && $(brokerProp MainPID) != "$pid" &&
    $log == *"zorvik-broker: info: listening on $2, POST /reload"* && $log == *"$said"* &&
    $(brokerProp NFileDescriptorStore) == 1 ]]; then
    record ok "Address $1: systemctl restart brought up a new process on $2 (NRestarts $restarts); the journal says: ${said#zorvik-broker: }"
  else
    record fail "Address $1: restart" "systemctl restart exited $status; active, Result, NRestarts: $state
      (NRestarts $restarts before); pid $pid, then $(brokerProp MainPID);
      in the store: $(brokerProp NFileDescriptorStore); journal: $log"
  fi
}

scenario_overlap() {
  overlapRestart :8080 "[::]:8080" 127.0.0.1:8080
  brokerAnswers overlap "http://[::1]:8080/reload" "200 Zone Reloaded"
  brokerAnswers overlap "http://127.0.0.1:8080/reload" "200 Zone Reloaded"
  overlapRestart "[::]:8080" "[::]:8080" ""
  brokerAnswers overlap "http://[::1]:8080/reload" "200 Zone Reloaded"
  overlapRestart 127.0.0.1:8080 127.0.0.1:8080 "[::]:8080"
  brokerAnswers overlap "http://127.0.0.1:8080/reload" "200 Zone Reloaded"
  brokerAnswers overlap "http://[::1]:8080/reload" "000 curl: (7)"
  brokerConfig
  reloadServes "after the restarts"
}

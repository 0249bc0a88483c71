# shellcheck shell=bash
# systemctl restart, three times, under a steady stream of POSTs from 4 clients: the listening
# socket waits in systemd's descriptor store while no process holds it, so no connection is
# refused and no request lost; each new process logs that it took the socket over.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

scenario_restart() {
  local lines log i store pids tookOver refusedRestarts=""
  store=$(brokerProp NFileDescriptorStore)
  lines=$(journalLines)
  pids=$(brokerProp MainPID)
  streamStart 4
  # Each restart with POSTs flowing before and after it.
  for ((i = 0; i < 3; i++)); do
    streamFlowing 20
    # A restart systemd refuses (its start limit, say) is this scenario's finding, not its end.
    if ! containerRun systemctl restart zorvik-broker; then
      refusedRestarts+=" $((i + 1)) ($(brokerProp ActiveState) $(brokerProp Result))"
    fi
    pids+=" $(brokerProp MainPID)"
  done
  streamFlowing 20
  streamStop
  figuresRestart=$(streamFigures)
  log=$(journalSince "$lines")
  echo "restart: processes $pids; descriptors in the store before: $store, after:" \
    "$(brokerProp NFileDescriptorStore);$(grep -o ' stopped on SIGTERM: .*' <<<"$log" | sort | uniq -c | tr -s '\n ' ' ')"
  if [[ -z $refusedRestarts ]]; then
    record ok "restart x3: systemd carried out every restart"
  else
    record fail "restart x3: systemd refused restarts" "number$refusedRestarts; $(grep -m 4 -iE 'too often|start-limit|failed' <<<"$log")"
  fi
  streamRecord "restart x3" "$lines"
  tookOver=$(grep -c 'zorvik-broker: info: took over the listening socket that systemd kept' <<<"$log") || true
  if [[ $tookOver == 3 && $store == 1 && $(brokerProp NFileDescriptorStore) == 1 ]]; then
    record ok "restart x3: each new process took over the listening socket that systemd kept"
  else
    record fail "restart x3: the kept socket" "taken over $tookOver times; in the store: $store, then
      $(brokerProp NFileDescriptorStore); journal: $(grep -m 6 -E 'socket|warning' <<<"$log")"
  fi
  reloadServes "after the restarts"
}

# shellcheck shell=bash
# The unit's descriptor limit at work: 16,370 idle kept-alive connections (holdconns, built from
# tests/tools/holdconns.cpp), more than LimitNOFILE=16384 less the descriptors kept for commands
# leaves room for; a POST from another client is still answered 200 (the idlest connections are
# closed to make room), and the same process serves on.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

idleTool=/usr/local/lib/zorvik-holdconns

idleHeld() { grep -q '^ready ' "$1"; }

scenario_idle() {
  local out=$build/idle.out fifo=$build/idle.fifo hold pid reply main
  install -m 755 "$holdconns" "$containerDir$idleTool"
  main=$(brokerProp MainPID)
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  # holdconns holds its connections until its standard input closes (or 60 s): a FIFO whose
  # writing end this shell keeps open until the POST has been answered.
  exec {hold}<>"$fifo"
  # (holdconns must not inherit that writing end, or it never sees the end of its input.)
  containerRun "$idleTool" "${brokerAddress##*:}" 16370 /health 60 <"$fifo" >"$out" 2>&1 {hold}>&- &
  pid=$!
  waitFor 50 idleHeld "$out" || echo "holdconns is not holding its connections: $(cat "$out")" >&2
  reply=$(brokerPost)
  exec {hold}>&-
  wait "$pid" || echo "holdconns ended with status $?: $(cat "$out")" >&2
  if [[ $(cat "$out") == "ready 16370" && $reply == "200 Zone Reloaded" && $(brokerProp MainPID) == "$main" ]]; then
    record ok "idle: with 16370 idle connections held, a POST is answered 200 by the same process"
  else
    record fail "idle" "holdconns: $(cat "$out"); POST answered '$reply'; pid $main, then $(brokerProp MainPID);
      journal: $(journalTail)"
  fi
  rm -f "$fifo" "$out" "$containerDir$idleTool"
}

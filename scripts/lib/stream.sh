# shellcheck shell=bash
# A steady stream of POSTs to the service in the booted container, from clients posting in a loop
# (lib/stream-client), while a scenario restarts, upgrades or reloads it; every POST's outcome is
# counted. The clients post to streamUrl, or to where streamFollow sends them.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/state.sh"

streamUrl=http://$brokerAddress/reload
streamDir=/run/zorvik-stream
streamClient=/usr/local/lib/zorvik-stream-client
streamPids=()
# The outcome of the last stream: sent, answered 200, answered 500, refused (curl exit status 7),
# lost (no reply: 52, 56, a timeout...).
streamSent=0 stream200=0 stream500=0 streamRefused=0 streamLost=0
# The POSTs not answered (curl's status, HTTP status, when sent), one a line.
streamUnanswered=""

# streamStart CLIENTS: CLIENTS clients start posting, for at most 100 s.
streamStart() {
  local i
  install -D -m 755 "$(dirname "${BASH_SOURCE[0]}")/stream-client" "$containerDir$streamClient"
  containerRun rm -rf "$streamDir"
  containerRun mkdir -p "$streamDir"
  containerRun sh -c "echo '$streamUrl' >$streamDir/url"
  streamPids=()
  for ((i = 0; i < $1; i++)); do
    containerRun "$streamClient" "$streamDir/url" "$streamDir/$i" "$streamDir/stop" 100 &
    streamPids+=($!)
  done
}

# streamCount: how many POSTs the clients have had replies to, or failed, so far.
streamCount() { containerRun sh -c "cat $streamDir/[0-9]* 2>/dev/null | wc -l"; }

streamSentAtLeast() { [[ $(streamCount) -ge $1 ]]; }

# streamFlowing N: waits (at most 20 s) until the clients have had N more outcomes.
streamFlowing() {
  waitFor 20 streamSentAtLeast $(($(streamCount) + $1)) ||
    echo "the stream had fewer than $1 more outcomes in 20 s" >&2
}

# streamAllPosted URL TIME: the last POST of every client went to URL and was sent after TIME
# (seconds since 1970, as $EPOCHREALTIME gives them; the container's clock is the host's).
streamAllPosted() {
  local i outs=()
  for i in "${!streamPids[@]}"; do outs+=("$streamDir/$i"); done
  # shellcheck disable=SC2016 # the container's sh expands them
  containerRun sh -c 'url=$0 since=$1; shift; for out; do
      awk -v url="$url" -v since="$since" "END { exit !(\$4 == url && \$3 > since) }" "$out" || exit 1
    done' "$1" "$2" "${outs[@]}" 2>/dev/null
}

# streamFollow URL: the clients post to URL from their next POST on; waits (at most 20 s) until
# each has had the outcome of a POST to URL sent after this call, so that none is left about to
# post elsewhere, nor has a POST in hand that was sent before. Fails when they have not.
streamFollow() {
  local since=$EPOCHREALTIME
  containerRun sh -c "echo '$1' >$streamDir/url.new && mv $streamDir/url.new $streamDir/url"
  waitFor 20 streamAllPosted "$1" "$since"
}

processGone() { ! kill -0 "$1" 2>/dev/null; }

# streamHalt: any clients still posting stop (the stage's exit, whatever happened), within 40 s.
streamHalt() {
  local pid
  [[ ${#streamPids[@]} -gt 0 ]] || return 0
  containerRun touch "$streamDir/stop" || true
  for pid in "${streamPids[@]}"; do
    waitFor 40 processGone "$pid" || kill "$pid" 2>/dev/null || true
  done
  streamPids=()
}

# streamStop: the clients finish their POST in flight and stop; sets the stream's figures and
# prints them.
streamStop() {
  local pid outcomes
  containerRun touch "$streamDir/stop"
  for pid in "${streamPids[@]}"; do
    wait "$pid" || echo "a stream client ended with status $?" >&2
  done
  streamPids=()
  rm "$containerDir$streamClient"
  outcomes=$(containerRun sh -c "cat $streamDir/[0-9]*")
  streamSent=$(grep -c . <<<"$outcomes") || true
  stream200=$(grep -c '^0 200 ' <<<"$outcomes") || true
  stream500=$(grep -c '^0 500 ' <<<"$outcomes") || true
  streamRefused=$(grep -c '^7 ' <<<"$outcomes") || true
  streamLost=$((streamSent - stream200 - stream500 - streamRefused))
  streamUnanswered=$(grep -vE '^0 (200|500) ' <<<"$outcomes" | sort -k 3) || true
  echo "stream: $streamSent POSTs sent: $stream200 answered 200, $stream500 answered 500," \
    "$streamRefused refused, $streamLost lost"
  if [[ -n $streamUnanswered ]]; then
    echo "stream: not answered (curl's status, HTTP status, sent at, URL):"
    sed -n '1,20s/^/  /p' <<<"$streamUnanswered"
  fi
  # Where the POSTs went, when the clients followed a move.
  if [[ $(awk '{ print $4 }' <<<"$outcomes" | sort -u | wc -l) -gt 1 ]]; then
    echo "stream: POSTs to each URL, in the order followed:"
    awk '!($4 in n) { order[++urls] = $4 } { n[$4]++ }
      END { for (i = 1; i <= urls; i++) print "  " n[order[i]], order[i] }' \
      <<<"$(sort -k 3 <<<"$outcomes")"
  fi
}

# streamFigures: the last stream's figures, on one line.
streamFigures() {
  echo "$streamSent sent, $stream200 200, $stream500 500, $streamRefused refused, $streamLost lost"
}

# streamRecord WHAT JOURNAL_LINE: records whether every POST of the last stream was answered 200;
# if not, lists those that were not beside the journal since JOURNAL_LINE.
streamRecord() {
  if [[ $streamSent -gt 0 && $stream200 == "$streamSent" ]]; then
    record ok "$1 under a stream: every POST answered 200 ($(streamFigures))"
  else
    record fail "$1 under a stream ($(streamFigures))" "not answered:
$streamUnanswered
journal: $(journalTimed "$2" | grep -v 'nsd-control output')"
  fi
}

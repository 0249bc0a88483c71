# shellcheck shell=bash
# 150 POSTs at once while each command is held 3 s. The service runs at most 32 commands at once;
# a POST that finds 32 running waits, and when a command ends the POSTs waiting then share one new
# command; the unit's TasksMax=160 leaves room for those 32 (sh and the command each) beside the
# program's threads.
#
# How fast the POSTs arrive is the machine's business: on a busy one 150 curls take seconds to
# connect, and each command that ends picks up the POSTs that arrived since, so the number of
# commands follows the time the POSTs took. The checks are those that hold at any speed: every
# POST answered 200; never more than 32 commands at once, each ending by itself; the POSTs shared
# commands, as many as the time they took to arrive allows and no more; the service carried on.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

floodPosts=150
# The stub nsd-control holds each command this many seconds, well within the service's 5 s limit.
floodHold=3
floodMostAtOnce=32
# The nsd-control that holds each command, and where it notes its start and end (a folder the
# unit lets it write, the service being perhaps a user of its own).
floodStub=/usr/local/lib/zorvik-slow
floodDir=/var/lib/zorvik-flood
floodClient=/usr/local/lib/zorvik-flood-client
# A POST is read by the service a moment after the client sends it, and a command the service
# starts notes its start a moment after it starts: the bounds on sharing allow this much for both.
floodAllowance=1

# floodFigures POSTS: from the clients' lines POSTS (lib/flood-client) and the stub's notes, one
# line of figures: POSTs sent; the seconds from the first sent to the last; commands started and
# ended; the most running at any moment; the longest command's seconds; the commands started after
# the last POST was sent (and read); the most commands the service may start for POSTs sent over
# that time.
#
# Each POST's sending is bounded from the client's times: no earlier than its curl's start plus
# curl's time to sending, no later than its return less curl's time from sending to its end.
#
# The most at once: a command's end is noted before it ends and its start after it starts, so at
# one instant an end counts first, and the notes never show more at once than really ran.
#
# The most commands: every POST the service reads waits at most for the next command to end, and
# all those waiting then share one command. So once the last POST is read, one command at most
# starts; until then, each of the 32 places starts a command at most once a hold (3 s), and once
# more at the start: 32 * (floor((time the POSTs took + allowance) / 3 s) + 1) + 1.
floodFigures() {
  LC_ALL=C awk -v hold=$floodHold -v most=$floodMostAtOnce -v allowance=$floodAllowance '
    part == "posts" {
      if (NF != 5) next
      early = $1 + $4
      late = $2 - $5 + $4
      if (!sent++ || early < first) first = early
      if (sent == 1 || late > last) last = late
      next
    }
    $1 == "start" {
      started++
      if (++running > atOnce) atOnce = running
      since[$3] = $2
      if (sent && $2 > last + allowance) afterLast++
    }
    $1 == "end" {
      ended++
      running--
      if ($2 - since[$3] > longest) longest = $2 - since[$3]
    }
    END {
      spread = sent ? last - first : 0
      bound = most * (int((spread + allowance) / hold) + 1) + 1
      printf "%d %.2f %d %d %d %.2f %d %d\n", sent, spread, started, ended, atOnce, longest,
        afterLast, bound
    }' part=posts - \
    part=notes <(LC_ALL=C sort -k2,2n -k1,1 "$containerDir$floodDir/commands" 2>/dev/null) <<<"$1"
}

# flood NAME: the flood, on the service as the unit and its drop-ins make it.
#
# The limit is the pids controller's. Where the host's cgroups do not let the container's systemd
# use that controller (a host on cgroup v1 or the hybrid layout: TasksCurrent reads [not set]), a
# service running as its own user gets the same figure as LimitNPROC=, which the kernel enforces
# on that user's tasks (the service's) and which refuses a start the same way. As root the figure
# is then not enforced, and the flood checks the commands and replies only.
flood() {
  local name=$1 tasks limit pid lines posts ok200 other log
  local sent spread started ended atOnce longest afterLast bound allowed
  install -D -m 755 /dev/stdin "$containerDir$floodStub/nsd-control" <<STUB
#!/bin/sh
echo "start \$(date +%s.%N) \$\$" >>$floodDir/commands
sleep $floodHold
echo "end \$(date +%s.%N) \$\$" >>$floodDir/commands
STUB
  install -D -m 755 "$(dirname "${BASH_SOURCE[0]}")/../lib/flood-client" "$containerDir$floodClient"
  rm -rf "$containerDir$floodDir"
  # 1777: the service may run as a user of its own.
  install -d -m 1777 "$containerDir$floodDir"
  brokerDropIn flood "Environment=PATH=$floodStub:/usr/sbin:/usr/bin:/sbin:/bin
ReadWritePaths=$floodDir"
  tasks=$(brokerProp TasksMax)
  limit=TasksMax=$tasks
  if [[ $(brokerProp TasksCurrent) != [0-9]* ]]; then
    if [[ $(containerRun stat -c %u "/proc/$(brokerProp MainPID)") == 0 ]]; then
      limit="no task limit enforced (TasksMax=$tasks, but cgroup v1 here, and the service is root)"
    else
      limit="LimitNPROC=$tasks, the unit's TasksMax (this host's cgroups let the container enforce no TasksMax=)"
      brokerDropIn flood "Environment=PATH=$floodStub:/usr/sbin:/usr/bin:/sbin:/bin
ReadWritePaths=$floodDir
LimitNPROC=$tasks"
    fi
  fi
  pid=$(brokerProp MainPID)
  lines=$(journalLines)
  posts=$(containerRun "$floodClient" "http://$brokerAddress/reload" $floodPosts)
  ok200=$(awk '$3 == 200 { n++ } END { print n + 0 }' <<<"$posts")
  other=$((floodPosts - ok200))
  read -r sent spread started ended atOnce longest afterLast bound < <(floodFigures "$posts")
  log=$(journalSince "$lines")
  echo "flood ($name, $limit): $floodPosts POSTs at once, sent over $spread s, each command held" \
    "$floodHold s: $ok200 answered 200, $other otherwise; $started commands (at most $bound" \
    "allowed), $ended ended, $atOnce at most at once, the longest $longest s;" \
    "$afterLast started after the last POST"

  if [[ $ok200 == "$floodPosts" && $sent == "$floodPosts" ]]; then
    record ok "$name: flood: all $floodPosts POSTs answered 200"
  else
    record fail "$name: flood: every POST answered 200" "$sent sent, 200: $ok200, other: $other \
($(awk '{ print $3 }' <<<"$posts" | sort | uniq -c | tr '\n' ' ')); journal: \
$(grep -m 6 -v 'nsd-control output' <<<"$log")"
  fi

  # A command that the service's time limit ended noted no end.
  if ((started >= 1 && atOnce <= floodMostAtOnce && ended == started)); then
    record ok "$name: flood: at most $floodMostAtOnce commands at once ($atOnce at the most), \
each ended by itself (the longest $longest s)"
  else
    record fail "$name: flood: at most $floodMostAtOnce commands at once, each ended by itself" \
      "$atOnce at once at the most; $started started, $ended ended"
  fi

  # The bound shows sharing (fewer commands than POSTs) when the POSTs were sent within 11 s (4
  # holds less the allowance); sent more slowly, they need not have waited, and the bound is the
  # POSTs' number.
  allowed=$((bound < floodPosts ? bound : floodPosts))
  if ((started >= 1 && started <= allowed && afterLast <= 1)); then
    record ok "$name: flood: the POSTs shared commands: $started for $floodPosts POSTs sent over \
$spread s (at most $allowed), $afterLast started after the last POST (at most 1)"
  else
    record fail "$name: flood: the POSTs shared commands" "$started commands for $floodPosts \
POSTs sent over $spread s (at most $allowed), $afterLast started after the last POST (at most 1)"
  fi

  if [[ $(brokerProp MainPID) == "$pid" && $(brokerProp NRestarts) == 0 ]] && brokerActive; then
    record ok "$name: flood: the service carried on (same process, no restart)"
  else
    record fail "$name: flood: the service did not carry on" \
      "pid $pid, then $(brokerProp MainPID), $(brokerProp NRestarts) restarts"
  fi
  brokerDropIn flood
  rm -rf "${containerDir:?}$floodStub" "${containerDir:?}$floodDir" "${containerDir:?}$floodClient"
  reloadServes "$name: after the flood"
}

scenario_flood() { flood "flood, root"; }

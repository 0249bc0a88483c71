# shellcheck shell=bash
# 150 POSTs at once while each command is held 3 s. The service runs at most 32 commands at once;
# a POST that finds 32 running waits, and when a command ends the POSTs waiting then share one new
# command; the unit's TasksMax=160 leaves room for those 32 (sh and the command each) beside the
# program's threads.
#
# How fast the POSTs arrive is the machine's business: on a busy one 150 curls take seconds to
# connect, and each command that ends picks up the POSTs that arrived since, so the number of
# commands follows the time the POSTs took. So does how long a command takes: the 3 s hold is
# well within the service's 5 s limit, but a machine that stalls a command past that limit gets
# it ended, and its POSTs answered 500, as the service must. The checks are those that hold at any
# speed: every POST answered, 200 unless its command was ended at the time limit (no other
# failure); never more than 32 commands at once, each ending by itself or at the limit; the POSTs
# shared commands, as many as the time they took to arrive allows and no more; the service
# carried on. A command ended at the limit is listed with when it noted its start and its end, so
# that the line shows where its time went.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

floodPosts=150
# The stub nsd-control holds each command this many seconds, well within the service's 5 s limit.
floodHold=3
floodMostAtOnce=32
# The nsd-control that holds each command, and where it notes its start and end, or its end at the
# time limit (a folder the unit lets it write, the service being perhaps a user of its own). Each
# note names the command's process group, which the service's log names as its pid.
floodStub=/usr/local/lib/zorvik-slow
floodDir=/var/lib/zorvik-flood
floodClient=/usr/local/lib/zorvik-flood-client
# A POST is read by the service a moment after the client sends it, and a command the service
# starts notes its start a moment after it starts: the bounds on sharing allow this much for both.
floodAllowance=1

# floodFigures POSTS LIMITED: from the clients' lines POSTS (lib/flood-client), the stub's notes
# and LIMITED (the commands the service's log says it ended at the time limit, "logged TIME GROUP"
# a line), one line of figures: POSTs sent; the seconds from the first sent to the last; commands
# started, ended by themselves and ended at the limit; the most running at any moment; the longest
# command's seconds; the commands started after the last POST was sent (and read); the most
# commands the service may start for POSTs sent over that time; then, for each command ended at
# the limit, when it noted its start (after the first POST was sent) and its end.
#
# Each POST's sending is bounded from the client's times: no earlier than its curl's start plus
# curl's time to sending, no later than its return less curl's time from sending to its end.
#
# The most at once: a command's end is noted before it ends and its start after it starts, so at
# one instant an end counts first, and the notes never show more at once than really ran. A
# command ended at the limit notes its end when SIGTERM reaches it; should it note nothing before
# SIGKILL, its end is the time of the log's line, a moment after it ended.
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
    function finish(group, time) {
      if (group in closed) return
      closed[group] = time
      running--
      if (group in since && time - since[group] > longest) longest = time - since[group]
    }
    $1 == "start" {
      started++
      if (++running > atOnce) atOnce = running
      since[$3] = $2
      if (sent && $2 > last + allowance) afterLast++
    }
    $1 == "end" {
      if (!($3 in closed)) { ended++; endNoted[$3] = 1 }
      finish($3, $2)
    }
    $1 == "limit" { finish($3, $2) }
    $1 == "logged" {
      limited++
      # One that noted its end and was still running at the limit was not ended by itself.
      if ($3 in endNoted) ended--
      finish($3, $2)
      if ($3 in since) {
        detail = detail sprintf(" %s: started %.2f s after the first POST was sent, ended %.2f s",
          $3, since[$3] - first, closed[$3] - since[$3]) " later;"
      } else {
        detail = detail " " $3 ": noted no start;"
      }
    }
    END {
      spread = sent ? last - first : 0
      bound = most * (int((spread + allowance) / hold) + 1) + 1
      printf "%d %.2f %d %d %d %d %.2f %d %d%s\n", sent, spread, started, ended, limited, atOnce,
        longest, afterLast, bound, detail
    }' part=posts - \
    part=notes <(LC_ALL=C sort -k2,2n -k1,1 "$containerDir$floodDir/commands" - 2>/dev/null \
      <<<"$2") <<<"$1"
}

# The service's line for a command it ended at the time limit (a basic regular expression, for
# grep and sed alike); the pid, its one group, is the command's process group.
floodLimitLine='nsd-control (pid \([0-9]*\)) ran past its time limit'

# floodLimitsLogged LINES N: the journal after its first LINES lines names N commands or more as
# ended at the time limit.
floodLimitsLogged() {
  [[ $(journalAfter "$1" | grep -c "$floodLimitLine") -ge $2 ]]
}

# flood NAME: the flood, on the service as the unit and its drop-ins make it.
#
# The limit is the pids controller's. Where the host's cgroups do not let the container's systemd
# use that controller (a host on cgroup v1 or the hybrid layout: TasksCurrent reads [not set]), a
# service running as its own user gets the same figure as LimitNPROC=, which the kernel enforces
# on that user's tasks (the service's) and which refuses a start the same way. As root the figure
# is then not enforced, and the flood checks the commands and replies only.
flood() {
  local name=$1 tasks limit pid lines posts replies ok200 ok500 other log limitedLogged failed
  local sent spread started ended limited atOnce longest afterLast bound endedAtLimit allowed
  # The stub's process group is the one the service made for the command, whose pid its log
  # names; SIGTERM to that group, the time limit's, ends its sleep, and it notes the end.
  install -D -m 755 /dev/stdin "$containerDir$floodStub/nsd-control" <<STUB
#!/bin/sh
read -r x x x x group x </proc/\$\$/stat
note() { echo "\$1 \$(date +%s.%N) \$group" >>$floodDir/commands; }
trap 'note limit; exit 143' TERM
note start
sleep $floodHold
note end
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
  replies=$(awk '{ print $3 }' <<<"$posts" | sort | uniq -c | tr '\n' ' ')
  ok200=$(awk '$3 == 200 { n++ } END { print n + 0 }' <<<"$posts")
  ok500=$(awk '$3 == 500 { n++ } END { print n + 0 }' <<<"$posts")
  other=$((floodPosts - ok200))
  # A failed command is logged before its callers are answered, and its lines reach the journal a
  # moment later: once those of every command that noted SIGTERM are there, one read gives the
  # failures and the commands ended at the time limit alike.
  waitFor 5 floodLimitsLogged "$lines" \
    "$(grep -c '^limit ' "$containerDir$floodDir/commands" 2>/dev/null)" || true
  log=$(journalTimed "$lines")
  limitedLogged=$(sed -n "s/^\([0-9.]*\) .*$floodLimitLine.*/logged \1 \2/p" <<<"$log")
  failed=$(grep -c 'unable to execute nsd-control' <<<"$log" || true)
  read -r sent spread started ended limited atOnce longest afterLast bound endedAtLimit \
    < <(floodFigures "$posts" "$limitedLogged")
  echo "flood ($name, $limit): $floodPosts POSTs at once, sent over $spread s, each command held" \
    "$floodHold s: $ok200 answered 200, $other otherwise; $started commands (at most $bound" \
    "allowed), $ended ended by themselves, $limited at the time limit, $atOnce at most at once," \
    "the longest $longest s; $afterLast started after the last POST"
  [[ -z $endedAtLimit ]] || echo "flood ($name): ended at the time limit (process group: times):" \
    "${endedAtLimit%;}"

  # A 500 is the service's answer when it ended the command at its time limit, and only then.
  if [[ $sent == "$floodPosts" && $((ok200 + ok500)) == "$floodPosts" && $failed == "$limited" &&
    ($ok500 == 0 || $limited -gt 0) ]]; then
    record ok "$name: flood: all $floodPosts POSTs answered: $ok200 200, $ok500 500 from the \
$limited commands ended at the time limit"
  else
    record fail "$name: flood: every POST answered 200, or 500 from a command ended at the time \
limit" "$sent sent, 200: $ok200, other: $other ($replies); $failed commands failed, $limited at \
the time limit; journal: $(grep -m 6 -v 'nsd-control output' <<<"$log")"
  fi

  if ((started >= 1 && atOnce <= floodMostAtOnce && ended + limited == started)); then
    record ok "$name: flood: at most $floodMostAtOnce commands at once ($atOnce at the most), \
each ended by itself or at the time limit (the longest $longest s)"
  else
    record fail "$name: flood: at most $floodMostAtOnce commands at once, each ended" \
      "$atOnce at once at the most; $started started, $ended ended by themselves, $limited at the \
time limit"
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

# shellcheck shell=bash
# 150 POSTs at once while each command is held 3 s: the service runs at most 32 commands at once,
# the POSTs that wait share the next command, and the unit's TasksMax=160 leaves room for those 32
# (sh and the command each) beside the program's threads: every POST is answered 200, by some
# 32 + a few commands, and the service carries on.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

# The nsd-control that holds each command: it notes its start where the unit lets it write.
floodStub=/usr/local/lib/zorvik-slow
floodStarts=/var/lib/zorvik-flood

floodCountStarts() { containerRun sh -c "cat $floodStarts/starts 2>/dev/null | wc -l"; }

# flood NAME: the flood, on the service as the unit and its drop-ins make it.
#
# The limit is the pids controller's. Where the host's cgroups do not let the container's systemd
# use that controller (a host on cgroup v1 or the hybrid layout: TasksCurrent reads [not set]), a
# service running as its own user gets the same figure as LimitNPROC=, which the kernel enforces
# on that user's tasks (the service's) and which refuses a start the same way. As root the figure
# is then not enforced, and the flood checks the commands' count and replies only.
flood() {
  local name=$1 tasks limit pid lines codes ok200 other commands log
  install -D -m 755 /dev/stdin "$containerDir$floodStub/nsd-control" <<'STUB'
#!/bin/sh
echo "$$" >>/var/lib/zorvik-flood/starts
sleep 3
STUB
  rm -rf "$containerDir$floodStarts"
  # 1777: the service may run as a user of its own.
  install -d -m 1777 "$containerDir$floodStarts"
  brokerDropIn flood "Environment=PATH=$floodStub:/usr/sbin:/usr/bin:/sbin:/bin
ReadWritePaths=$floodStarts"
  tasks=$(brokerProp TasksMax)
  limit=TasksMax=$tasks
  if [[ $(brokerProp TasksCurrent) != [0-9]* ]]; then
    if [[ $(containerRun stat -c %u "/proc/$(brokerProp MainPID)") == 0 ]]; then
      limit="no task limit enforced (TasksMax=$tasks, but cgroup v1 here, and the service is root)"
    else
      limit="LimitNPROC=$tasks, the unit's TasksMax (this host's cgroups let the container enforce no TasksMax=)"
      brokerDropIn flood "Environment=PATH=$floodStub:/usr/sbin:/usr/bin:/sbin:/bin
ReadWritePaths=$floodStarts
LimitNPROC=$tasks"
    fi
  fi
  pid=$(brokerProp MainPID)
  lines=$(journalLines)
  codes=$(containerRun bash -c "
    for ((i = 0; i < 150; i++)); do
      curl -s --max-time 60 -o /dev/null -w '%{http_code}\n' -X POST http://$brokerAddress/reload &
    done
    wait")
  ok200=$(grep -cx 200 <<<"$codes") || true
  other=$(grep -cvx 200 <<<"$codes") || true
  commands=$(floodCountStarts)
  log=$(journalSince "$lines")
  echo "flood ($name, $limit): 150 POSTs at once, each command held 3 s: $ok200 answered 200," \
    "$other otherwise; $commands commands started"
  if [[ $ok200 == 150 && $other == 0 && $commands -ge 1 && $commands -le 40 ]]; then
    record ok "$name: flood: all 150 POSTs answered 200, by $commands commands (at most 32 + 8)"
  else
    record fail "$name: flood" "200: $ok200, other: $other ($(sort <<<"$codes" | uniq -c | tr '\n' ' ')),
      $commands commands; journal: $(grep -m 6 -v 'nsd-control output' <<<"$log")"
  fi
  if [[ $(brokerProp MainPID) == "$pid" && $(brokerProp NRestarts) == 0 ]] && brokerActive; then
    record ok "$name: flood: the service carried on (same process, no restart)"
  else
    record fail "$name: flood: the service did not carry on" \
      "pid $pid, then $(brokerProp MainPID), $(brokerProp NRestarts) restarts"
  fi
  brokerDropIn flood
  rm -rf "${containerDir:?}$floodStub" "${containerDir:?}$floodStarts"
  reloadServes "$name: after the flood"
}

scenario_flood() { flood "flood, root"; }

# shellcheck shell=bash
# apt-get remove stops the service and keeps the configuration; apt-get purge leaves nothing but
# the operator's /etc/zorvik-broker.json.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/state.sh"

scenario_remove() {
  local state left status
  containerRun env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q zorvik-broker >/dev/null 2>&1 ||
    echo "apt-get remove failed" >&2
  state="$(containerRun systemctl is-active zorvik-broker) $(containerRun systemctl is-enabled zorvik-broker 2>&1)" || true
  if [[ $state == inactive* && $state != *" enabled"* && -f $containerDir/etc/zorvik-broker.json &&
    -f $containerDir/etc/zorvik-broker.json.example ]] && ! containerRun pgrep -x zorvik-broker >/dev/null; then
    record ok "remove: stopped, not enabled ($state), configuration and example kept"
  else
    record fail "remove" "$state; $(containerRun pgrep -a -x zorvik-broker)"
  fi
  containerRun env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zorvik-broker >/dev/null 2>&1 ||
    echo "apt-get purge failed" >&2
  # dpkg forgets a purged package, or keeps it as "... not-installed".
  status=$(containerRun dpkg-query -W -f "\${Status}" zorvik-broker 2>/dev/null) || true
  left=$(cd "$containerDir" && find . -xdev -path ./srv -prune -o -path ./proc -prune -o -path ./sys -prune \
    -o -path ./run -prune -o -name '*zorvik*' -print | sort)
  if [[ $left == ./etc/zorvik-broker.json && ( -z $status || $status == *" not-installed" ) ]]; then
    record ok "purge: nothing left but the operator's /etc/zorvik-broker.json"
  else
    record fail "purge" "dpkg's status: '$status'; left: $left"
  fi
}

# shellcheck shell=bash
# Waiting with a deadline, and recording checks. Every check of the systemd stage goes through
# record(); the stage fails when any failed.

# shellcheck source=scripts/lib/state.sh
source "$(dirname "${BASH_SOURCE[0]}")/state.sh"

# waitFor SECONDS CMD...: runs CMD every 0.1 s until it succeeds (status 0) or SECONDS have
# passed (status 1, after one last try).
waitFor() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# record ok|fail NAME [DETAIL]: NAME passed, or failed with DETAIL (what was seen instead).
record() {
  if [[ $1 == ok ]]; then
    echo "ok: $2"
    checksPassed=$((checksPassed + 1))
  else
    echo "FAIL: $2: ${3:-}" >&2
    checksFailed=$((checksFailed + 1))
  fi
}

# shellcheck shell=bash
# The service's lines in the journal of the booted container (lib/container.sh), counted and read
# from a given line on.

# journalLines: how many lines the service has in the journal.
journalLines() { containerRun journalctl -u zorvik-broker -o cat --no-pager | wc -l; }

journalAfter() { containerRun journalctl -u zorvik-broker -o cat --no-pager | tail -n +$(($1 + 1)); }
journalAfterHas() { [[ $(journalAfter "$1") == *"$2"* ]]; }

# journalSince N [TEXT]: the service's journal after its first N lines, once it holds TEXT or
# after 5 s: a line reaches the journal a moment after the service writes it.
journalSince() {
  [[ -z ${2:-} ]] || waitFor 5 journalAfterHas "$1" "$2" || true
  journalAfter "$1"
}

# journalTimed N: the journal after its first N lines, each line with its time (seconds since 1970),
# to set beside the stream's times.
journalTimed() {
  containerRun journalctl -u zorvik-broker -o short-unix --no-pager | tail -n +$(($1 + 1))
}

journalTail() { containerRun journalctl -u zorvik-broker -o cat --no-pager -n "${1:-6}"; }

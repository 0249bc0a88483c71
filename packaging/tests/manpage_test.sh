#!/usr/bin/env bash
# The manual page names every log message of the Log table of the operator's page (OPERATING.md),
# and documents every configuration member and the environment; groff, where installed, finds
# nothing to warn about.
# Usage: manpage_test.sh MANPAGE OPERATING.md
set -euo pipefail
man=$1
readme=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The page as text: font changes and the escapes it uses taken out.
text=$(sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\&//g' -e 's/\\c$//' "$man")

# The first `...` of each row of the table under "## Log".
# shellcheck disable=SC2016 # the backquotes are Markdown's, not the shell's
messages=$(awk '/^## / { inLog = ($0 == "## Log") } inLog' "$readme" |
  sed -n 's/^| `\([^`]*\)`.*/\1/p')
[[ $(grep -c . <<<"$messages") -ge 5 ]] || fail "no Log table found in $readme"
missing=0
while IFS= read -r message; do
  if ! grep -qF -- "$message" <<<"$text"; then
    echo "not in the manual page: $message" >&2
    missing=1
  fi
done <<<"$messages"
[[ $missing -eq 0 ]] || fail "log messages missing from $man"

for name in Address Uri ZoneName ReadTimeout WriteTimeout QUELTO_HOME PATH; do
  grep -qE "^\.BR? (.*[ \"])?$name([ \"]|$)" "$man" || fail "$name is not a term of $man"
done

if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$man" 2>&1)
  [[ -z "$warnings" ]] || fail "groff: $warnings"
else
  echo "groff not installed: formatting not checked"
fi
echo "ok: $(grep -c . <<<"$messages") log messages"

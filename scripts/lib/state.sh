# shellcheck shell=bash
# What the systemd stage's files share: every variable that one file sets and another reads,
# declared here and nowhere else. scripts/systemd-test sources this file first, and every file
# that uses one of these sources it too, so that shellcheck sees each declared; sourcing it again
# changes nothing, as ': "${NAME=}"' sets NAME only while it is unset.

# The service's address in the container: the Address of the package's example configuration,
# which configureNsd (lib/nsd.sh) installs. Set here.
: "${brokerAddress=127.0.0.1:8080}"

# The stage's folder for its packages, logs and containers (build/systemd); set by the runner.
: "${build=}"

# The package built from the checkout; set by the runner.
: "${deb=}"
# The same package repacked with a higher version, for the upgrade, and that version; set by the
# runner.
: "${newerDeb=}"
: "${newerVersion=}"

# The idle scenario's client (tests/tools/holdconns.cpp) as built on this host; set by the runner.
: "${holdconns=}"

# The root of the container in hand, from its unpacking on; set by containerUnpack
# (lib/container.sh) and nowhere else.
: "${containerDir=}"

# How many checks passed and failed, over every release; counted by record (lib/check.sh), read
# by the runner at the end.
: "${checksPassed=0}"
: "${checksFailed=0}"

# The figures of the stream of POSTs under the restarts, the upgrade and the reloads ("-" when that
# scenario did not run), for each release's summary line; reset by the runner for each release,
# set by scenario_restart (systemd/restart.sh), scenario_upgrade (systemd/upgrade.sh) and
# scenario_reload (systemd/reload.sh).
: "${figuresRestart=-}"
: "${figuresUpgrade=-}"
: "${figuresReload=-}"

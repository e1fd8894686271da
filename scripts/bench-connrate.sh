#!/usr/bin/env bash
# New TCP connections per second between two isolated hosts through both
# daemons (raz-server and a registered raz), against the same hosts without
# rules and with connection tracking alone; PARALLEL (16) connection
# attempts in flight for SECONDS (5), each closed with a reset once
# established. The measurement of scripts/bench-e2e.sh on its own.
#   scripts/bench-connrate.sh [SECONDS [PARALLEL]]   (as root)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
CONN_SECS=${1:-5} CONN_PAR=${2:-16} exec "$src/scripts/bench-e2e.sh" connrate

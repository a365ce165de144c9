#!/usr/bin/env bash
# Compares the records two builds' collectors write for the same replay
# files (table scripts, HAR captures, packet captures): every record with
# its GUID masked and the library's status counters, with one and with two
# delivery threads. The work is done by scripts/differential.py; its --help
# lists the options.
#
#   scripts/differential.sh [options] BUILD_A BUILD_B FILE_OR_DIR...
#
# Exit status 0 when everything is equal, 1 when anything differs, 2 for a
# wrong command line.
set -euo pipefail
exec python3 "$(dirname "$0")/differential.py" "$@"

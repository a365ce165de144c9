#!/usr/bin/env bash
# scripts/log-summary.sh LOGDIR: names each log file of LOGDIR with its
# number of records per tag. Exits 1 (saying so) when there is none.
set -euo pipefail
shopt -s nullglob
files=("$1"/*.wq5)
if ((${#files[@]} == 0)); then
  echo "No log file was written."
  exit 1
fi
for f in "${files[@]}"; do
  echo "Log file: $f"
  for tag in hpage hobj video audio; do
    printf '  %-6s %d records\n' "$tag" "$(grep -c "^<$tag>" "$f" || true)"
  done
done

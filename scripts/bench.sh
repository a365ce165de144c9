#!/usr/bin/env bash
# Builds the benchmark (Release, build-bench/) and runs all of it: the
# collector's record path against one flushed write per record, spdlog,
# formatting alone, several threads, rollover, the whole collector
# process, the tools that read the logs (bench/readers.py) and, as root,
# the collector capturing live traffic (bench/live_bench.py). Prints the
# tables and writes them to bench/results.md, bench/results-readers.md and
# bench/results-live.md (see BENCHMARKS.md). About seven minutes; run it on
# an otherwise idle machine.
#
#   scripts/bench.sh            the full run
#   scripts/bench.sh --smoke    every case briefly (CI: it keeps working; the
#                               numbers mean nothing), table to
#                               build-bench/results-smoke.md
# Further arguments go to the benchmark (see bench/main.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null

out=bench/results.md
readers=(build-bench)
for arg in "$@"; do
  if [ "$arg" = --smoke ]; then
    out=build-bench/results-smoke.md
    readers+=(--smoke)
  fi
done
build-bench/wq5bench --out "$out" "$@"
# Case J: the tools that read the logs (a table of its own).
python3 bench/readers.py "${readers[@]}" --out "${out%.md}-readers.md"
# Case N: the collector capturing ab's load on loopback (root, nginx and ab;
# it says why and passes without them).
python3 bench/live_bench.py "${readers[@]}" --out "${out%.md}-live.md"

#!/usr/bin/env bash
# scripts/loc.sh: code lines (C and C++, headers included, as cloc counts
# them) of production code, tests/, bench/ and fuzz/, and the test share
# test/(production+test). Exits 1 when that share is above one third.
set -euo pipefail
cd "$(dirname "$0")/.."

# code_lines SKIP DIR: code lines under DIR outside the directories whose
# names match the regex SKIP (build trees, git data and run output always).
code_lines() {
    cloc --quiet --csv --include-lang='C,C++,C/C++ Header' --fullpath \
        --not-match-d="(^|/)(build[^/]*|\.git|log|demo-run|soak-run|$1)(/|\$)" "$2" |
        awk -F, '$2 == "SUM" { print $5; found = 1 } END { if (!found) print 0 }'
}

tests=$(code_lines 'build' tests)
bench=$(code_lines 'build' bench)
fuzz=$(code_lines 'build' fuzz)
production=$(code_lines 'tests|bench|fuzz' .)

echo "production $production"
echo "test       $tests"
echo "bench      $bench"
echo "fuzz       $fuzz"
awk -v t="$tests" -v p="$production" 'BEGIN {
    share = t / (p + t)
    printf "test share %.3f (limit 0.333)\n", share
    exit (3 * t > p + t) ? 1 : 0
}'

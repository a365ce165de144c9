#!/usr/bin/env bash
# scripts/loc.sh: code lines as cloc counts them, in every programming
# language (C, C++ and their headers, Python, shell, SQL, CMake; not the
# documentation and data: Markdown, JSON, plain text), of production code,
# tests/, bench/ and fuzz/, and the test share test/(production+test).
# Production is everything outside tests/, bench/ and fuzz/. Exits 1 when
# the share is above one third.
set -euo pipefail
cd "$(dirname "$0")/.."

# counts SKIP DIR: "language,code lines" under DIR outside the directories
# whose names match the regex SKIP (build trees, git data and run output
# always), one line per language.
counts() {
    cloc --quiet --csv --exclude-lang='Markdown,JSON,Text' --fullpath \
        --not-match-d="(^|/)(build[^/]*|\.git|__pycache__|log|demo-run|live-run|soak-run|$1)(/|\$)" "$2" |
        awk -F, 'NR > 1 && $2 != "SUM" && $2 != "" { print $2 "," $5 }'
}
total() { awk -F, '{ s += $2 } END { print s + 0 }'; }

production_by=$(counts 'tests|bench|fuzz' .)
tests_by=$(counts 'build' tests)
production=$(total <<<"$production_by")
tests=$(total <<<"$tests_by")
bench=$(counts 'build' bench | total)
fuzz=$(counts 'build' fuzz | total)

echo "production $production"
sed 's/^/    /; s/,/: /' <<<"$production_by"
echo "test       $tests"
sed 's/^/    /; s/,/: /' <<<"$tests_by"
echo "bench      $bench"
echo "fuzz       $fuzz"
awk -v t="$tests" -v p="$production" 'BEGIN {
    share = t / (p + t)
    printf "test share %.3f (limit 0.333)\n", share
    exit (3 * t > p + t) ? 1 : 0
}'

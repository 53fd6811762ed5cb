#!/usr/bin/env bash
# Builds the whole test suite under AddressSanitizer (LeakSanitizer on) and
# UndefinedBehaviorSanitizer and runs it; then builds the libFuzzer targets with clang and runs
# each from its seed corpus for a bounded time. A failing test, a sanitizer finding or a fuzzer
# crash fails the script. Safe to run again: the build folders are reused, and what the fuzzers
# learn stays in build-fuzz/corpus/ for the next run.
#
#   KVANE_FUZZ_SECONDS   seconds for each fuzz target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds="${KVANE_FUZZ_SECONDS:-60}"

. .ci/lib.sh
# libclang-rt-14-dev holds the fuzzer runtime that clang links.
install_missing cmake g++ libgtest-dev clang libclang-rt-14-dev xfsprogs

echo "== test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize >/dev/null
ctest --preset sanitize

echo "== fuzz targets"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
mkdir -p build-fuzz/artifacts
for target in fuzz_extract fuzz_wildcard fuzz_wide_names; do
    work="build-fuzz/corpus/$target"
    log="build-fuzz/$target.log"
    mkdir -p "$work"
    dictionary=()
    [ -f "tests/fuzz/$target.dict" ] && dictionary=(-dict="tests/fuzz/$target.dict")
    # New inputs go to the work corpus; the seeds in the repository are only read.
    if ! "build-fuzz/tests/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=4096 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" "${dictionary[@]}" \
        "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "== $target found a fault; the input is in build-fuzz/artifacts/"
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: $runs runs in ${fuzz_seconds}s ($((runs / fuzz_seconds)) a second), no fault"
    # A target that cannot test a part here (a search the processor lacks) says so.
    grep -h '^[a-z_]*: not tested here' "$log" || true
done
echo "== sanitizers and fuzzers: all passed"

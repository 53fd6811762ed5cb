#!/usr/bin/env bash
# Builds the whole test suite under AddressSanitizer (LeakSanitizer on) and
# UndefinedBehaviorSanitizer and runs it; then builds the libFuzzer targets with clang and runs
# each from its seed corpus for a bounded time. A failing test, a sanitizer finding or a fuzzer
# crash fails the script; every step runs, and it ends with PASS or FAIL (non-zero exit). Safe to
# run again: the build folders are reused, and what the fuzzers learn stays in build-fuzz/corpus/
# for the next run.
#
#   KVANE_FUZZ_SECONDS   seconds for each fuzz target (default 60)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

fuzz_seconds="${KVANE_FUZZ_SECONDS:-60}"

. .ci/lib.sh
# libclang-rt-14-dev holds the fuzzer runtime that clang links.
install_missing cmake g++ libgtest-dev clang libclang-rt-14-dev xfsprogs || finish "sanitizers and fuzzers"

step "test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
if run "$scratch/sanitize-configure.log" cmake --preset sanitize &&
    run "$scratch/sanitize-build.log" cmake --build --preset sanitize; then
    ctest --preset sanitize || fail "the test suite under the sanitizers"
else
    fail "the sanitizer build"
fi

step "fuzz targets"
if run "$scratch/fuzz-configure.log" cmake --preset fuzz && run "$scratch/fuzz-build.log" cmake --build --preset fuzz
then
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
            fail "$target found a fault; the input is in build-fuzz/artifacts/"
            continue
        fi
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "$target: $runs runs in ${fuzz_seconds}s ($((runs / fuzz_seconds)) a second), no fault"
        # A target that cannot test a part here (a search the processor lacks) says so.
        grep -h '^[a-z_]*: not tested here' "$log"
    done
else
    fail "the fuzz build"
fi

finish "sanitizers and fuzzers"

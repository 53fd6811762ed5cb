#!/usr/bin/env bash
# Cross builds for i686, armhf, arm64 and s390x (big-endian) with Debian's cross compilers,
# statically linked, warnings as errors, each with its whole test suite run under qemu-user.
#   1. installs the Debian packages it needs when they are missing (waiting for the package
#      manager's lock when another install holds it);
#   2. for each target: configures build-<target>/ with cmake/linux-<target>.cmake, builds, and
#      runs ctest, which starts every test (and every run of the tool) under the emulator.
# Safe to run again: build directories are reused. Run from anywhere, as root when packages are
# missing. Prints one line per step, the failing tests' output, the tests skipped on each target,
# and ends with PASS or FAIL (non-zero exit).
#
#   KVANE_CROSS_TARGETS   the targets to build (default "i686 armhf arm64 s390x")
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/.ci/lib.sh"
targets=${KVANE_CROSS_TARGETS:-i686 armhf arm64 s390x}

# ---- 1. Tools -------------------------------------------------------------------------------

install_missing cmake make libgtest-dev qemu-user g++-i686-linux-gnu g++-arm-linux-gnueabihf \
    g++-aarch64-linux-gnu g++-s390x-linux-gnu xfsprogs || finish

# ---- 2. Builds and tests --------------------------------------------------------------------

for target in $targets; do
    build="$repo/build-$target"
    step "$target: build"
    if ! run "$scratch/configure-$target.log" cmake -S "$repo" -B "$build" \
            -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/linux-$target.cmake" -DCMAKE_BUILD_TYPE=Release -DKVANE_WERROR=ON ||
        ! run "$scratch/build-$target.log" cmake --build "$build" -j2; then
        fail "$target build"
        continue
    fi
    file -b "$build/kvane" | cut -d, -f1-2 | sed "s/^/    kvane: /"
    step "$target: tests under $(basename "$(sed -n 's/^KVANE_EMULATOR_PATH:[A-Z]*=//p' "$build/CMakeCache.txt")")"
    log="$scratch/test-$target.log"
    if ctest --test-dir "$build" -j2 --output-on-failure >"$log" 2>&1; then
        grep -E '^[0-9]+% tests passed' "$log" | sed 's/^/    /'
    else
        sed -n '/The following tests FAILED/,$p; /\*\*\*Failed\|\*\*\*Timeout/,/^ *Start /p' "$log" | head -n 200 |
            sed 's/^/    /'
        fail "$target tests"
    fi
    # Tests skipped on this target, with the reason each gave.
    grep -E 'Skipped *[0-9.]+ sec$' "$log" | sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/    skipped: \1/'
    grep -h -E '^case ".*" skipped: ' "$build"/Testing/Temporary/LastTest.log 2>/dev/null | sort -u | sed 's/^/    /'
done

finish "cross builds and their tests for $targets"

#!/usr/bin/env bash
# Checks the C++ sources against .clang-format (clang-format --dry-run -Werror): prints each
# place that differs and fails when there is one.
#
# The files listed in NOT_YET were written before .clang-format and differ from it in a few
# hand-wrapped lines; they are left out until they are reformatted, each in a change of its own,
# when no other work on them is under way. Every other source, and every new one, is checked.
set -euo pipefail
cd "$(dirname "$0")/.."

NOT_YET=(
    bench/corpus.cpp
    bench/corpus_gen.cpp
    bench/corpus_gen.h
    extract/extract.cpp
    platform/linux.cpp
    platform/win32.cpp
    tests/end_to_end_test.cpp
    tests/expand_test.cpp
    tests/fault_test.cpp
    tests/platform_test.cpp
    tests/scan_equivalence_test.cpp
    tests/support/memory_platform.cpp
    tests/support/memory_platform.h
    tests/support/memory_run.cpp
    tests/support/reference_scan.cpp
    tests/support/reference_scan.h
)

if ! command -v clang-format >/dev/null; then
    echo "== installing clang-format"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends clang-format >/dev/null
fi

checked=()
while IFS= read -r file; do
    skip=0
    for left_out in "${NOT_YET[@]}"; do [ "$file" = "$left_out" ] && skip=1; done
    [ "$skip" = 1 ] || checked+=("$file")
done < <(git ls-files '*.cpp' '*.h')

if clang-format --dry-run -Werror "${checked[@]}"; then
    echo "format: ${#checked[@]} files as .clang-format has them (${#NOT_YET[@]} not yet checked)"
else
    echo "format: the places above differ from .clang-format (clang-format -i FILE puts them right)"
    exit 1
fi

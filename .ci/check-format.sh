#!/usr/bin/env bash
# Checks the C++ sources against .clang-format (clang-format --dry-run -Werror): prints each
# place that differs and fails when there is one.
# Every C++ source that git tracks is checked. Ends with PASS or FAIL (non-zero exit).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

. .ci/lib.sh
install_missing clang-format || finish "source format"

mapfile -t checked < <(git ls-files '*.cpp' '*.h')

step "clang-format on ${#checked[@]} files"
if ! clang-format --dry-run -Werror "${checked[@]}"; then
    fail "the places above differ from .clang-format (clang-format -i FILE puts them right)"
fi

finish "format: ${#checked[@]} files as .clang-format has them"

#!/usr/bin/env bash
# Checks the C++ sources against .clang-format (clang-format --dry-run -Werror): prints each
# place that differs and fails when there is one.
# Every C++ source that git tracks is checked.
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/lib.sh
install_missing clang-format

mapfile -t checked < <(git ls-files '*.cpp' '*.h')

if clang-format --dry-run -Werror "${checked[@]}"; then
    echo "format: ${#checked[@]} files as .clang-format has them"
else
    echo "format: the places above differ from .clang-format (clang-format -i FILE puts them right)"
    exit 1
fi

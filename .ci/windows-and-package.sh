#!/usr/bin/env bash
# The Windows builds and the Debian package, checked end to end:
#   1. installs the Debian packages it needs when they are missing;
#   2. cross-builds kvane.exe for 32-bit and 64-bit Windows (build-win32/, build-win64/), checks
#      both PE headers and runs the end-to-end tests on the 64-bit build under wine;
#   3. builds the .deb from a native build (build-deb/), installs it with dpkg -i and runs the
#      installed kvane once on the project's sample archive.
# Safe to run again: build directories are reused, the package is reinstalled. Run from
# anywhere as root (for apt-get and dpkg); prints one line per step, the logs of a failing step,
# and ends with PASS or FAIL (non-zero exit).
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
started=$(date +%s)
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step() { echo "== $* ($(( $(date +%s) - started ))s)"; }
fail() { failures=$((failures + 1)); echo "FAILED: $*"; }

# run LOG COMMAND... : runs a command with its output in LOG; shows the log's end on failure.
run() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" | sed 's/^/    /'
        return 1
    fi
}

# ---- 1. Tools -------------------------------------------------------------------------------

step "checking the build tools"
needed=(cmake make g++ python3 dpkg-dev file mingw-w64 wine wine64)
missing=()
for package in "${needed[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! run "$scratch/apt.log" apt-get update -qq || ! run "$scratch/apt.log" apt-get install -y -qq "${missing[@]}"; then
        fail "could not install ${missing[*]}"
        echo "FAIL"
        exit 1
    fi
fi

# ---- 2. Windows ---------------------------------------------------------------------------

for arch in i686:win32:pe32 x86_64:win64:pe32+; do
    IFS=: read -r triple dir kind <<<"$arch"
    step "cross-building kvane.exe ($dir)"
    if run "$scratch/configure-$dir.log" cmake -S "$repo" -B "$repo/build-$dir" \
            -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-$triple.cmake" -DCMAKE_BUILD_TYPE=Release \
            -DKVANE_WERROR=ON &&
        run "$scratch/build-$dir.log" cmake --build "$repo/build-$dir" -j2; then
        step "checking the $dir executable"
        python3 "$repo/tests/windows/check_pe.py" "$repo/build-$dir/kvane.exe" "$kind" | sed 's/^/    /'
        [ "${PIPESTATUS[0]}" = 0 ] || fail "$dir executable headers"
        file "$repo/build-$dir/kvane.exe" | sed 's/^/    /'
    else
        fail "cross-build $dir"
    fi
done

if [ -f "$repo/build-win64/kvane.exe" ]; then
    step "end-to-end tests of the 64-bit build under wine"
    bash "$repo/tests/windows/run_wine_tests.sh" "$repo/build-win64/kvane.exe" >"$scratch/wine.log" 2>&1
    wine_status=$?
    sed 's/^/    /' "$scratch/wine.log"
    [ "$wine_status" = 0 ] || fail "wine tests"
fi

# ---- 3. Debian package --------------------------------------------------------------------

step "native build and Debian package"
deb=""
if run "$scratch/configure-deb.log" cmake -S "$repo" -B "$repo/build-deb" -DCMAKE_BUILD_TYPE=Release \
        -DKVANE_BUILD_TESTS=OFF -DKVANE_WERROR=ON &&
    run "$scratch/build-deb.log" cmake --build "$repo/build-deb" -j2 &&
    run "$scratch/cpack.log" bash -c "cd '$repo/build-deb' && cpack -G DEB"; then
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$repo/build-deb/CMakeCache.txt")
    deb="$repo/build-deb/kvane_${version}_$(dpkg --print-architecture).deb"
    [ -f "$deb" ] || { fail "no package $deb"; deb=""; }
else
    fail "native build or cpack"
fi

if [ -n "$deb" ]; then
    step "installing $(basename "$deb")"
    if run "$scratch/dpkg.log" dpkg -i "$deb"; then
        for installed in /usr/bin/kvane /usr/share/man/man1/kvane.1 /usr/share/doc/kvane/copyright; do
            [ -f "$installed" ] || fail "the package did not install $installed"
        done
        step "running the installed kvane on a sample"
        mkdir "$scratch/sample"
        "$repo/build-deb/bench/kvane_corpus" sample "$scratch/sample/sample.dat" >/dev/null
        (cd "$scratch/sample" && /usr/bin/kvane 'sample.d?t' </dev/null >stdout 2>stderr)
        status=$?
        [ "$status" = 0 ] || fail "installed kvane exited with $status"
        # The manifest lists every stream the sample holds: output name, offset, length, SHA-256.
        if (cd "$scratch/sample" && awk '!/^#/{print $4"  "$1}' sample.dat.manifest | sha256sum --quiet -c -); then
            echo "    $(grep -vc '^#' "$scratch/sample/sample.dat.manifest") streams extracted as listed"
        else
            fail "installed kvane did not extract the sample's streams as listed"
        fi
    else
        fail "dpkg -i"
    fi
fi

elapsed=$(( $(date +%s) - started ))
if [ "$failures" = 0 ]; then
    echo "PASS: Windows builds and Debian package (${elapsed}s)"
    exit 0
fi
echo "FAIL: $failures step(s) failed (${elapsed}s)"
exit 1

#!/usr/bin/env bash
# The Windows builds and the release packages, checked end to end:
#   1. installs the Debian packages it needs when they are missing (wine32 with the i386
#      architecture added; waiting for the package manager's lock when another install holds it);
#   2. cross-builds kvane.exe for 32-bit and 64-bit Windows (build-win32/, build-win64/), checks
#      both PE headers and runs the end-to-end tests on each build under wine;
#   3. makes the release packages with packaging/release.sh (dist/): checks their checksums, that
#      each .deb names its architecture and holds an executable of it, and each .exe is of its
#      kind; installs the amd64 package with dpkg -i and runs the installed kvane once on the
#      project's sample archive.
# Safe to run again: build directories are reused, the package is reinstalled. Run from
# anywhere as root (for apt-get and dpkg); prints one line per step, the logs of a failing step,
# and ends with PASS or FAIL (non-zero exit).
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/.ci/lib.sh"

# ---- 1. Tools -------------------------------------------------------------------------------

step "checking the build tools"
# wine32 runs the 32-bit build; it comes from the i386 architecture.
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
install_missing --with-recommends cmake make g++ python3 dpkg-dev file mingw-w64 wine wine64 wine32:i386 \
    g++-i686-linux-gnu g++-arm-linux-gnueabihf g++-aarch64-linux-gnu || finish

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

for dir in win32 win64; do
    [ -f "$repo/build-$dir/kvane.exe" ] || continue
    step "end-to-end tests of the $dir build under wine"
    bash "$repo/tests/windows/run_wine_tests.sh" "$repo/build-$dir/kvane.exe" >"$scratch/wine-$dir.log" 2>&1
    wine_status=$?
    sed 's/^/    /' "$scratch/wine-$dir.log"
    [ "$wine_status" = 0 ] || fail "wine tests of the $dir build"
done

# ---- 3. Release packages ------------------------------------------------------------------

dist="$repo/dist"
step "release packages (packaging/release.sh)"
bash "$repo/packaging/release.sh" "$dist" 2>&1 | sed 's/^/    /'
[ "${PIPESTATUS[0]}" = 0 ] || fail "packaging/release.sh"
version=$(sed -n 's/^project(kvane VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")

step "checking the packages"
if (cd "$dist" && sha256sum --quiet -c SHA256SUMS); then
    echo "    SHA256SUMS matches the $(wc -l <"$dist/SHA256SUMS") packages"
else
    fail "SHA256SUMS"
fi
# Each .deb: its Debian architecture in its name and control file, and what `file` must say of
# the kvane inside it.
for spec in "amd64:x86-64" "i386:Intel 80386" "armhf:ARM, EABI5" "arm64:ARM aarch64"; do
    arch=${spec%%:*}
    machine=${spec#*:}
    deb="$dist/kvane_${version}_$arch.deb"
    [ -f "$deb" ] || { fail "no package $(basename "$deb")"; continue; }
    control_arch=$(dpkg-deb --field "$deb" Architecture)
    mkdir -p "$scratch/unpacked-$arch"
    dpkg-deb -x "$deb" "$scratch/unpacked-$arch"
    kind=$(file -b "$scratch/unpacked-$arch/usr/bin/kvane" 2>&1)
    echo "    $(basename "$deb"): Architecture: $control_arch; usr/bin/kvane: ${kind%%, BuildID*}"
    [ "$control_arch" = "$arch" ] || fail "$(basename "$deb") says Architecture: $control_arch"
    case "$kind" in
        ELF*"$machine"*) ;;
        *) fail "$(basename "$deb") holds no $machine executable" ;;
    esac
done
for spec in "win32:PE32 executable (console) Intel 80386" "win64:PE32+ executable (console) x86-64"; do
    name=${spec%%:*}
    exe="$dist/kvane-$version-$name.exe"
    [ -f "$exe" ] || { fail "no $(basename "$exe")"; continue; }
    kind=$(file -b "$exe")
    echo "    $(basename "$exe"): $kind"
    case "$kind" in
        "${spec#*:}"*) ;;
        *) fail "$(basename "$exe") is not a ${spec#*:}" ;;
    esac
done

deb="$dist/kvane_${version}_$(dpkg --print-architecture).deb"
if [ -f "$deb" ]; then
    step "installing $(basename "$deb")"
    if run "$scratch/dpkg.log" dpkg -i "$deb"; then
        for installed in /usr/bin/kvane /usr/share/man/man1/kvane.1 /usr/share/doc/kvane/copyright; do
            [ -f "$installed" ] || fail "the package did not install $installed"
        done
        step "running the installed kvane on a sample"
        mkdir "$scratch/sample"
        "$repo/build-release-$(dpkg --print-architecture)/bench/kvane_corpus" sample "$scratch/sample/sample.dat" >/dev/null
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
else
    fail "no package for this machine: $(basename "$deb")"
fi

finish "Windows builds and release packages"

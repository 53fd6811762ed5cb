#!/usr/bin/env bash
# The Windows builds and the release packages, checked end to end:
#   1. installs the Debian packages it needs when they are missing (wine32 with the i386
#      architecture added; waiting for the package manager's lock when another install holds it);
#   2. cross-builds kvane.exe for 32-bit and 64-bit Windows (build-win32/, build-win64/), checks
#      both PE headers and resources, and runs the unit tests of the Windows platform layer and
#      the end-to-end tests on each build under wine, in the en_US.UTF-8 locale (made with
#      Debian's locales package when missing);
#   3. makes the release packages with packaging/release.sh (dist/): checks their checksums;
#      runs lintian on each .deb (any error or warning fails) and checks that it names its
#      architecture and holds an executable of it; lists each Windows zip and checks that it
#      holds kvane.exe of its kind, a README.txt with CRLF line ends and LICENSE.txt;
#   4. makes them all again in a fresh clone of the commit, in another folder and later, and
#      compares the bytes: every package must be the same;
#   5. installs the amd64 package with dpkg -i and runs the installed kvane once on the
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
    g++-i686-linux-gnu g++-arm-linux-gnueabihf g++-aarch64-linux-gnu git lintian zip unzip libgtest-dev locales || finish
# The wine tests run in a Western locale, so that the ANSI code page is 1252 as on a Western
# Windows: names outside it are the ones only the wide calls reach.
if ! locale -a 2>/dev/null | grep -qix 'en_US\.utf-\?8'; then
    step "making the en_US.UTF-8 locale"
    sed -i 's/^# *\(en_US\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
    grep -qx 'en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' >>/etc/locale.gen
    run "$scratch/locale.log" locale-gen || fail "locale-gen en_US.UTF-8"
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
for spec in win32:pe32:"PE32 executable (console) Intel 80386" win64:pe32+:"PE32+ executable (console) x86-64"; do
    IFS=: read -r name pe_kind file_kind <<<"$spec"
    zip="$dist/kvane-$version-$name.zip"
    [ -f "$zip" ] || { fail "no $(basename "$zip")"; continue; }
    echo "    $(basename "$zip"):"
    unzip -l "$zip" | sed 's/^/        /'
    listed=$(unzip -Z1 "$zip" | tr '\n' ' ')
    [ "$listed" = "kvane.exe README.txt LICENSE.txt " ] || fail "$(basename "$zip") holds $listed"
    mkdir -p "$scratch/unzipped-$name"
    unzip -q -o "$zip" -d "$scratch/unzipped-$name"
    kind=$(file -b "$scratch/unzipped-$name/kvane.exe")
    echo "        kvane.exe: $kind"
    case "$kind" in
        "$file_kind"*) ;;
        *) fail "kvane.exe in $(basename "$zip") is not a $file_kind" ;;
    esac
    python3 "$repo/tests/windows/check_pe.py" "$scratch/unzipped-$name/kvane.exe" "$pe_kind" >"$scratch/pe-$name.log" ||
        { sed 's/^/        /' "$scratch/pe-$name.log"; fail "kvane.exe in $(basename "$zip") headers"; }
    # Notepad and the console show the texts right only with CRLF line ends.
    for text in README.txt LICENSE.txt; do
        bare=$(grep -c $'[^\r]$\|^$' "$scratch/unzipped-$name/$text")
        [ "$bare" = 0 ] || fail "$text in $(basename "$zip"): $bare lines without CRLF"
    done
done

step "lintian on each .deb"
for deb in "$dist"/kvane_*.deb; do
    # lintian's remark that it runs as root is about this machine, not the package.
    lintian --tag-display-limit 0 -I "$deb" 2>&1 | grep -v '^running with root privileges' >"$scratch/lintian.log"
    lintian_status=${PIPESTATUS[0]}
    echo "    $(basename "$deb"): $(grep -c '^[EW]:' "$scratch/lintian.log") errors and warnings," \
        "$(grep -c '^I:' "$scratch/lintian.log") informational tags"
    sed 's/^/        /' "$scratch/lintian.log"
    if [ "$lintian_status" != 0 ] || grep -q '^[EW]:' "$scratch/lintian.log"; then
        fail "lintian on $(basename "$deb")"
    fi
done

# ---- 4. Built twice -----------------------------------------------------------------------

# A fresh clone in another folder, built later: same commit time, other paths, other mtimes.
second="$scratch/again/kvane"
step "release packages again, from a clone in another folder"
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
    echo "    note: the work tree has changes that are not committed; the clone builds the commit"
if run "$scratch/clone.log" git clone --quiet --no-hardlinks "$repo" "$second" &&
    run "$scratch/again.log" bash "$second/packaging/release.sh" "$scratch/again/dist"; then
    for package in "$dist"/kvane_*.deb "$dist"/kvane-*.zip "$dist/SHA256SUMS"; do
        if cmp -s "$package" "$scratch/again/dist/$(basename "$package")"; then
            echo "    the same bytes: $(basename "$package")"
        else
            fail "$(basename "$package") differs between the two builds"
        fi
    done
else
    fail "the second build of the release packages"
fi

# ---- 5. The installed package -------------------------------------------------------------

deb="$dist/kvane_${version}_$(dpkg --print-architecture).deb"
if [ -f "$deb" ]; then
    step "installing $(basename "$deb")"
    if run "$scratch/dpkg.log" dpkg -i "$deb"; then
        for installed in /usr/bin/kvane /usr/share/man/man1/kvane.1.gz /usr/share/doc/kvane/copyright \
            /usr/share/doc/kvane/changelog.gz; do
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

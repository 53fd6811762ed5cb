#!/usr/bin/env bash
# Makes the release packages into one folder:
#   kvane_<version>_amd64.deb    native build
#   kvane_<version>_i386.deb     cmake/linux-i686.cmake
#   kvane_<version>_armhf.deb    cmake/linux-armhf.cmake
#   kvane_<version>_arm64.deb    cmake/linux-arm64.cmake
#   kvane-<version>-win32.zip    kvane.exe (cmake/mingw-w64-i686.cmake), README.txt, LICENSE.txt
#   kvane-<version>-win64.zip    kvane.exe (cmake/mingw-w64-x86_64.cmake), README.txt, LICENSE.txt
#   SHA256SUMS                   the checksums of the six, for sha256sum -c
#
#   packaging/release.sh [folder]     (default: dist/ in the repository)
#
# Each is a Release build without tests, warnings as errors, in build-release-<name>/ (reused
# when run again). Two runs from the same commit give the same bytes, wherever the repository
# and the folder are and whenever they run: every time stamp is the commit's time
# (SOURCE_DATE_EPOCH, taken from git unless set), no path of this machine goes into a binary
# (KVANE_REPRODUCIBLE), the Windows linker writes no link time, and the packages' files are
# listed in a fixed order with fixed owners and modes.
#
# The .debs are built with dpkg-deb from an installed tree: the manual page and the changelog
# (packaging/changelog) compressed with gzip -9n, the copyright file in Debian's machine-readable
# format (docs/copyright), the executable stripped. Their kvane links the C library dynamically
# (the package depends on libc6 of at least the newest symbol version it uses) and the C++
# runtime statically. The zips hold packaging/README-windows.txt and the license text from
# docs/copyright, both with CRLF line ends.
#
# Needs cmake, g++, dpkg-dev, zip, mingw-w64 and Debian's cross compilers
# (g++-i686-linux-gnu, g++-arm-linux-gnueabihf, g++-aarch64-linux-gnu);
# .ci/windows-and-package.sh installs them. Prints one line per package and exits non-zero when
# any could not be made.
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^project(kvane VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
failures=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if ! SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null) || [ -z "$SOURCE_DATE_EPOCH" ]; then
        echo "FAILED: no commit time (not a git checkout?); set SOURCE_DATE_EPOCH"
        exit 1
    fi
fi
export SOURCE_DATE_EPOCH
# Nothing of this machine's settings reaches the packages: not its time zone (zip stores local
# times), its locale (sort order) or its umask.
export TZ=UTC LC_ALL=C
umask 022

# build NAME TOOLCHAIN OPTION... : configures and builds build-release-NAME (TOOLCHAIN empty:
# native) with the CMake options given. Shows the log's end when a step fails.
build() {
    local name=$1 toolchain=$2
    shift 2
    local options=(-DCMAKE_BUILD_TYPE=Release -DKVANE_BUILD_TESTS=OFF -DKVANE_WERROR=ON -DKVANE_REPRODUCIBLE=ON "$@")
    [ -n "$toolchain" ] && options+=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain.cmake")
    if ! cmake -S "$repo" -B "$repo/build-release-$name" "${options[@]}" >"$logs/$name.log" 2>&1 ||
        ! cmake --build "$repo/build-release-$name" -j2 >>"$logs/$name.log" 2>&1; then
        tail -n 30 "$logs/$name.log" | sed 's/^/    /'
        return 1
    fi
}

# fix_times_and_modes FOLDER : gives every file below FOLDER the commit's time and a plain
# mode (0755 for folders and executables, 0644 for the rest).
fix_times_and_modes() {
    find "$1" -type d -exec chmod 0755 {} +
    find "$1" -type f -perm /111 -exec chmod 0755 {} +
    find "$1" -type f ! -perm /111 -exec chmod 0644 {} +
    find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# make_deb ARCH : makes kvane_<version>_ARCH.deb in the output folder from build-release-ARCH.
# Returns non-zero when a step failed (its output is in the log).
make_deb() {
    local arch=$1
    local build="$repo/build-release-$arch"
    local stage="$build/deb"
    local doc="$stage/usr/share/doc/kvane"
    rm -rf "$stage"
    DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip || return 1
    # The compiler's version strings (.comment) are of no use to the program.
    local objcopy
    objcopy=$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$build/CMakeCache.txt")
    "${objcopy:-objcopy}" --remove-section=.comment "$stage/usr/bin/kvane" || return 1
    gzip -9n "$stage/usr/share/man/man1/kvane.1" || return 1
    gzip -9n <"$repo/packaging/changelog" >"$doc/changelog.gz" || return 1

    # The C library version the package needs: the newest symbol version kvane uses from it.
    local glibc
    glibc=$(readelf -W --version-info "$stage/usr/bin/kvane" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
        sort -u -V | tail -n 1)
    [ -n "$glibc" ] || { echo "no C library version found in usr/bin/kvane"; return 1; }
    mkdir "$stage/DEBIAN"
    cat >"$stage/DEBIAN/control" <<EOF
Package: kvane
Version: $version
Architecture: $arch
Maintainer: kvane developers <no-mailbox@kvane.invalid>
Installed-Size: $(du -s -k --apparent-size "$stage/usr" | cut -f1)
Depends: libc6 (>= $glibc)
Section: utils
Priority: optional
Description: extracts WAVE streams from large data files
 kvane scans the files named on its command line (wildcards allowed) for
 embedded RIFF/WAVE streams, such as the sounds inside game archives, and
 writes each one into a numbered .wav file in the current directory.
EOF
    (cd "$stage" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums) || return 1
    fix_times_and_modes "$stage"
    dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/kvane_${version}_$arch.deb"
}

# make_zip NAME : makes kvane-<version>-NAME.zip in the output folder from build-release-NAME.
make_zip() {
    local name=$1
    local stage="$repo/build-release-$name/zip"
    rm -rf "$stage"
    mkdir "$stage"
    cp "$repo/build-release-$name/kvane.exe" "$stage/" || return 1
    sed "s/@VERSION@/$version/; s/\$/\r/" "$repo/packaging/README-windows.txt" >"$stage/README.txt"
    # The license text as docs/copyright gives it: its copyright line and its License paragraph.
    awk '/^Copyright: / { sub(/^Copyright: /, ""); holder = $0 }
        /^License: MIT$/ && seen++ { print "MIT License\n\nCopyright (c) " holder "\n"; text = 1; next }
        text && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' "$repo/docs/copyright" |
        sed 's/$/\r/' >"$stage/LICENSE.txt"
    fix_times_and_modes "$stage"
    # -X: no owner ids or extra time fields; the files in the order named.
    (cd "$stage" && zip -q -X -9 "$out/kvane-$version-$name.zip" kvane.exe README.txt LICENSE.txt)
}

# made FILE : reports a package that was written, or counts a failure.
made() {
    if [ -f "$1" ]; then
        echo "made $(basename "$1")"
    else
        echo "FAILED: $(basename "$1")"
        failures=$((failures + 1))
    fi
}

# Bare .exe files are what earlier versions of this script made.
rm -f "$out"/kvane_*.deb "$out"/kvane-*.zip "$out"/kvane-*.exe "$out/SHA256SUMS"

# The Linux executables: the C++ runtime linked in (the packages then depend on the C library
# only), with Debian's usual hardening: read-only relocations, bound at start, and the C
# library's checked string and memory functions.
linux_options=(-DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2"
    -DCMAKE_EXE_LINKER_FLAGS="-static-libstdc++ -static-libgcc -Wl,-z,relro -Wl,-z,now")
for spec in amd64: i386:linux-i686 armhf:linux-armhf arm64:linux-arm64; do
    IFS=: read -r arch toolchain <<<"$spec"
    if build "$arch" "$toolchain" "${linux_options[@]}" && ! make_deb "$arch" >>"$logs/$arch.log" 2>&1; then
        tail -n 30 "$logs/$arch.log" | sed 's/^/    /'
    fi
    made "$out/kvane_${version}_$arch.deb"
done

for spec in win32:mingw-w64-i686 win64:mingw-w64-x86_64; do
    IFS=: read -r name toolchain <<<"$spec"
    if build "$name" "$toolchain" && ! make_zip "$name" >>"$logs/$name.log" 2>&1; then
        tail -n 30 "$logs/$name.log" | sed 's/^/    /'
    fi
    made "$out/kvane-$version-$name.zip"
done

(cd "$out" && sha256sum kvane_*.deb kvane-*.zip >SHA256SUMS 2>/dev/null)
echo "in $out:"
sed 's/^/    /' "$out/SHA256SUMS"
[ "$failures" = 0 ]

#!/usr/bin/env bash
# Makes the release packages into one folder:
#   kvane_<version>_amd64.deb    native build
#   kvane_<version>_i386.deb     cmake/linux-i686.cmake
#   kvane_<version>_armhf.deb    cmake/linux-armhf.cmake
#   kvane_<version>_arm64.deb    cmake/linux-arm64.cmake
#   kvane-<version>-win32.exe    cmake/mingw-w64-i686.cmake
#   kvane-<version>-win64.exe    cmake/mingw-w64-x86_64.cmake
#   SHA256SUMS                   the checksums of the six, for sha256sum -c
#
#   packaging/release.sh [folder]     (default: dist/ in the repository)
#
# Each is a Release build without tests, warnings as errors, in build-release-<name>/ (reused
# when run again); the Linux packages are made by CPack. Needs cmake, g++, dpkg-dev, mingw-w64
# and Debian's cross compilers (g++-i686-linux-gnu, g++-arm-linux-gnueabihf,
# g++-aarch64-linux-gnu); .ci/cross.sh and .ci/windows-and-package.sh install them. Prints one
# line per package and exits non-zero when any could not be made.
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^project(kvane VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
failures=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# build NAME TOOLCHAIN : configures and builds build-release-NAME (TOOLCHAIN empty: native).
# Shows the log's end when a step fails.
build() {
    local name=$1 toolchain=$2
    local options=(-DCMAKE_BUILD_TYPE=Release -DKVANE_BUILD_TESTS=OFF -DKVANE_WERROR=ON)
    [ -n "$toolchain" ] && options+=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain.cmake")
    if ! cmake -S "$repo" -B "$repo/build-release-$name" "${options[@]}" >"$logs/$name.log" 2>&1 ||
        ! cmake --build "$repo/build-release-$name" -j2 >>"$logs/$name.log" 2>&1; then
        tail -n 30 "$logs/$name.log" | sed 's/^/    /'
        return 1
    fi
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

rm -f "$out"/kvane_*.deb "$out"/kvane-*.exe "$out/SHA256SUMS"

for spec in amd64: i386:linux-i686 armhf:linux-armhf arm64:linux-arm64; do
    IFS=: read -r arch toolchain <<<"$spec"
    deb="kvane_${version}_$arch.deb"
    if build "$arch" "$toolchain" &&
        (cd "$repo/build-release-$arch" && cpack -G DEB >>"$logs/$arch.log" 2>&1); then
        cp "$repo/build-release-$arch/$deb" "$out/" 2>/dev/null
    else
        tail -n 30 "$logs/$arch.log" | sed 's/^/    /'
    fi
    made "$out/$deb"
done

for spec in win32:mingw-w64-i686 win64:mingw-w64-x86_64; do
    IFS=: read -r name toolchain <<<"$spec"
    exe="kvane-$version-$name.exe"
    build "$name" "$toolchain" && cp "$repo/build-release-$name/kvane.exe" "$out/$exe"
    made "$out/$exe"
done

(cd "$out" && sha256sum kvane_*.deb kvane-*.exe >SHA256SUMS 2>/dev/null)
echo "in $out:"
sed 's/^/    /' "$out/SHA256SUMS"
[ "$failures" = 0 ]

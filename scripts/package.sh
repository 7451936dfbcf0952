#!/usr/bin/env bash
# Builds the Debian package build/package/tallyglow-zidez_<version>_<arch>.deb.
#
#   scripts/package.sh             builds the Release build in build/ (the one scripts/run.sh uses)
#   scripts/package.sh BUILD_DIR   packages an existing optimised build, such as build/test of the
#                                  test run (CPack strips the executables' debug information)
#
# CMAKE_BUILD_PARALLEL_LEVEL limits the build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

scripts/setup.sh --package
# CPack needs these on PATH: strip for the executables, file and dpkg-shlibdeps for Depends.
for tool in cmake:cmake cpack:cmake scdoc:scdoc gzip:gzip strip:binutils file:file \
  dpkg-shlibdeps:dpkg-dev dpkg-parsechangelog:dpkg-dev dpkg-deb:dpkg; do
  command -v "${tool%%:*}" >/dev/null 2>&1 ||
    fail "${tool%%:*} is missing: install the Debian package ${tool#*:}"
done

if [ $# -eq 0 ]; then
  build_dir=build
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYGLOW_BUILD_TESTS=OFF \
    >/dev/null
else
  build_dir=${1%/}
  cache="$build_dir/CMakeCache.txt"
  [ -f "$cache" ] || fail "$build_dir is not a CMake build directory of this project"
  # The sanitizer build needs its runtime libraries, and a debug build is not what users run.
  grep -q '^TALLYGLOW_SANITIZE:BOOL=ON$' "$cache" && fail "$build_dir is a sanitizer build"
  grep -Eq '^CMAKE_BUILD_TYPE:STRING=(Release|RelWithDebInfo)$' "$cache" ||
    fail "$build_dir is not a Release or RelWithDebInfo build"
fi
cmake --build "$build_dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target TallyGlow-Zidez tallyglow_package_files
[ -f "$build_dir/CPackConfig.cmake" ] || fail "$build_dir has no CPackConfig.cmake (not Linux?)"

# One version everywhere: the project's, the one the program reports, the changelog's newest.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
app_version=$(sed -n 's/.*APP_VERSION = "v\(.*\)";$/\1/p' src/platform/paths.hpp)
changelog_version=$(dpkg-parsechangelog -l packaging/deb/changelog -S Version)
[ -n "$version" ] || fail "no package version in $build_dir/CPackConfig.cmake"
[ "$app_version" = "$version" ] ||
  fail "the program reports version '$app_version' (src/platform/paths.hpp) but the project's version is '$version' (CMakeLists.txt)"
[ "$changelog_version" = "$version" ] ||
  fail "packaging/deb/changelog starts with version '$changelog_version': add an entry for $version"

staging="$build_dir/cpack"
rm -rf "$staging"
cpack --config "$build_dir/CPackConfig.cmake" -B "$staging" >"$build_dir/cpack.log" 2>&1 ||
  fail "cpack failed; its output is in $build_dir/cpack.log: $(tail -n 20 "$build_dir/cpack.log")"
built=$(find "$staging" -maxdepth 1 -name "tallyglow-zidez_${version}_*.deb")
if [ -z "$built" ] || [ "$(wc -l <<<"$built")" -ne 1 ]; then
  fail "cpack made no single package in $staging"
fi

mkdir -p build/package
rm -f build/package/tallyglow-zidez_*.deb
mv "$built" build/package/
echo "build/package/$(basename "$built")"

#!/usr/bin/env bash
# Sets up, then builds and runs every test twice: a normal build with warnings as errors, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. The Debian package is built from the
# normal build and checked in between.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTALLYGLOW_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== build/test: warnings as errors"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== the Debian package, from build/test"
scripts/package.sh build/test
scripts/check-package.sh
echo "== build/asan: address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DTALLYGLOW_SANITIZE=ON

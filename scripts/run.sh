#!/usr/bin/env bash
# Sets up, builds and runs TallyGlow-Zidez; arguments go to the program (none: the control panel).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYGLOW_BUILD_TESTS=OFF >/dev/null
cmake --build build --target TallyGlow-Zidez
exec build/TallyGlow-Zidez "$@"

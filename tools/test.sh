#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
#   tools/test.sh            normal build (build/default)
#   tools/test.sh asan       address + undefined-behaviour sanitizers
#   tools/test.sh tsan       thread sanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

bash tools/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
# CTest's summary line ("100% tests passed, ...") ends the run.
ctest --preset "$preset" -j "$(nproc)" --timeout 600

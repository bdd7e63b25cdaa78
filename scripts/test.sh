#!/usr/bin/env bash
# The whole test run on a fresh machine: set-up, configure, build, then every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CMAKE_ARGS="-DVARNAK_WERROR=ON -DVARNAK_DEBUG_INFO=OFF ${CMAKE_ARGS:-}" "$here/scripts/build.sh"
build_dir="${BUILD_DIR:-$here/build}"
jobs="${JOBS:-$(nproc)}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" ${CTEST_ARGS:-}

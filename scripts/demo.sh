#!/usr/bin/env bash
# The main job on a fresh machine: set-up, configure, build, then run the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/build.sh"
build_dir="${BUILD_DIR:-$here/build}"
"$build_dir/src/varnak_cli/varnak_cli" --help

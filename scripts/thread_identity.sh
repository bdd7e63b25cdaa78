#!/usr/bin/env bash
# Runs the whole pipeline twice on the same delivery, once on one processor (taskset -c 0) and once
# on every processor, and compares every table of the two runs (scripts/compare_runs.sh).
#   scripts/thread_identity.sh CONFIG DATA WORK [COMMAND]
# CONFIG names its paths relative to the folder the program runs in (as config/demo.toml does);
# DATA is the delivery folder those paths start with (e.g. demo-data); WORK receives one/ and all/,
# each with DATA linked in under its own name, and the runs' outputs. COMMAND defaults to run-all.
# BUILD_DIR picks the build (default build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$#" -lt 3 ] || [ ! -f "$1" ] || [ ! -d "$2" ]; then
  echo "usage: $0 CONFIG DATA WORK [COMMAND]" >&2
  exit 2
fi
config="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
data="$(cd "$2" && pwd)"
work="$3"
command="${4:-run-all}"
cli="${BUILD_DIR:-$here/build}/src/varnak_cli/varnak_cli"

run() {  # run NAME [taskset arguments...]
  local dir="$work/$1"
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  ln -s "$data" "$dir/$(basename "$data")"
  cp "$config" "$dir/run.toml"
  echo "thread_identity: $* varnak_cli $command ($dir)"
  (cd "$dir" && "$@" "$cli" "$command" run.toml >"$dir/run.log" 2>&1) || {
    echo "thread_identity: the run in $dir failed; see $dir/run.log" >&2
    exit 1
  }
  rm "$dir/$(basename "$data")" "$dir/run.toml" "$dir/run.log.tmp" 2>/dev/null || true
}

mkdir -p "$work"
work="$(cd "$work" && pwd)"
run one taskset -c 0
run all env
"$here/scripts/compare_runs.sh" "$work/one" "$work/all"

#!/usr/bin/env bash
# The main job on a fresh machine: set-up, configure, build, write synthetic registers into
# demo-data/ (once), then run the whole pipeline on them with config/demo.toml and the
# descriptive plots of config/demo_plots.toml.
#   DEMO_PERSONS   persons in the synthetic registers (default 5000; used when demo-data/ is made)
#   DEMO_FRESH=1   write demo-data/ again and start the outputs afresh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/build.sh"
build_dir="${BUILD_DIR:-$here/build}"
cli="$build_dir/src/varnak_cli/varnak_cli"
synth="$build_dir/tools/synth_registers/synth_registers"
cd "$here"

if [ "${DEMO_FRESH:-0}" = "1" ]; then
  rm -rf demo-output
fi
if [ "${DEMO_FRESH:-0}" = "1" ] || [ ! -f demo-data/manifest.json ]; then
  echo "demo: writing synthetic registers into demo-data/"
  "$synth" --out demo-data --persons "${DEMO_PERSONS:-5000}" --years 2014-2021 --formats sas7bdat
fi

# varnak_cli starts whatever `typst` is on the PATH for the descriptive plots: ours, on the pinned
# Typst engine that scripts/setup.sh installs.
export PATH="$here/tools/typst:$PATH"

# The demo's configuration: config/demo.toml with the descriptive plots switched on.
mkdir -p demo-output
cat config/demo.toml config/demo_plots.toml > demo-output/demo_run.toml

echo "demo: varnak_cli run-all demo-output/demo_run.toml"
set +e
"$cli" run-all demo-output/demo_run.toml
status=$?
set -e

if [ "$status" -eq 0 ]; then
  echo "demo: done. Outputs: $here/demo-output/prematch (prematch) and $here/demo-output/analysis (analysis)"
else
  echo "demo: varnak_cli run-all failed with exit status $status" >&2
fi
exit "$status"

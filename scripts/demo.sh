#!/usr/bin/env bash
# The main job on a fresh machine: set-up, configure, build, write synthetic registers into
# demo-data/ (once), then run the whole pipeline on them with config/demo.toml.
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

echo "demo: varnak_cli run-all config/demo.toml"
set +e
"$cli" run-all config/demo.toml
status=$?
set -e

if [ "$status" -eq 0 ]; then
  echo "demo: done. Outputs: $here/demo-output/prematch (prematch) and $here/demo-output/analysis (analysis)"
  exit 0
fi

# The analysis stage needs the four hand-off tables of the prematch stage. While the prematch
# steps that build them are still empty, the demo ends after prematch.
missing=()
for table in cohort_base scd_results cohort_analysis component_panel; do
  [ -f "demo-output/prematch/core/$table.arrow" ] || missing+=("core/$table.arrow")
done
if grep -q '"status": "completed"' demo-output/prematch/prematch_manifest.json 2>/dev/null &&
  [ "${#missing[@]}" -gt 0 ]; then
  echo "demo: the prematch stage ran; its outputs are in $here/demo-output/prematch"
  echo "demo: it does not build the hand-off tables yet (${missing[*]}), so the analysis stage"
  echo "demo: refused to start (see the message above). The demo stops after prematch."
  exit 0
fi
echo "demo: varnak_cli run-all failed with exit status $status" >&2
exit "$status"

#!/usr/bin/env bash
# How long the analysis stage takes to stop after a stop signal sent while it fits the cost
# models (bench/README.md, section "signal_latency").
#
#   bench/signal_latency/signal_latency.sh PERSONS [WORK_DIR] [SIGNAL]
#
# Writes a synthetic delivery of PERSONS persons (SAS7BDAT) into WORK_DIR/demo-data and runs the
# prematch stage of config/demo.toml on it (both once; later runs reuse them), then runs the
# analysis stage, sends SIGNAL (TERM by default) as soon as its log shows "Fitting cost models
# on", and prints the time from the signal to the end of the process, its exit status and the
# files the stage wrote after the signal. Needs a build (scripts/build.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
persons="${1:?usage: signal_latency.sh PERSONS [WORK_DIR] [SIGNAL]}"
work="${2:-$here/build/signal_latency_$persons}"
signal="${3:-TERM}"
cli="${VARNAK_CLI:-$here/build/src/varnak_cli/varnak_cli}"
synth="${SYNTH_REGISTERS:-$here/build/tools/synth_registers/synth_registers}"
config="$here/config/demo.toml"

mkdir -p "$work"
cd "$work"
if [ ! -f demo-data/manifest.json ]; then
  echo "writing the delivery ($persons persons)" >&2
  "$synth" --out demo-data --persons "$persons" --formats sas7bdat --quiet
fi
if ! grep -q '"status": "completed"' demo-output/prematch/prematch_manifest.json 2>/dev/null; then
  echo "running the prematch stage" >&2
  "$cli" prematch "$config" > prematch.out 2> prematch.err
fi

rm -rf demo-output/analysis demo-output/handoff signal.stamp
"$cli" analyze "$config" --no-resume-stages > analysis.out 2> analysis.err &
pid=$!
until grep -q "Fitting cost models on" analysis.err; do
  if ! kill -0 "$pid" 2> /dev/null; then
    echo "the analysis ended before model fitting started; see $work/analysis.err" >&2
    exit 1
  fi
  sleep 0.01
done
touch signal.stamp
start=$(date +%s%N)
kill "-$signal" "$pid"
status=0
wait "$pid" || status=$?
end=$(date +%s%N)
echo "persons=$persons signal=SIG$signal exit_status=$status latency_ms=$(((end - start) / 1000000))"
echo "written after the signal:"
find demo-output -type f -newer signal.stamp | sort | sed 's/^/  /'

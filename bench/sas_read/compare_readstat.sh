#!/usr/bin/env bash
# Rows per second of sas_read and of ReadStat (readstat_sas_read) on large synthetic files
# written by ReadStat, uncompressed and RLE, single-threaded. Each reader runs RUNS times,
# alternating, and the best (lowest) time counts; both print the same kind of checksum.
#
#   bench/sas_read/compare_readstat.sh [BUILD_DIR] [WORK_DIR] [ROWS] [RUNS]
set -euo pipefail
build="${1:-build}"
work="${2:-/tmp/sas_read_bench}"
rows="${3:-5000000}"
runs="${4:-7}"
bin="$build/bench/sas_read"
mkdir -p "$work"
for kind in plain rle; do
  f="$work/synthetic_${rows}_${kind}.sas7bdat"
  if [ ! -s "$f" ]; then
    if [ "$kind" = rle ]; then "$bin/make_sas_synthetic" "$f" "$rows" --rle; else "$bin/make_sas_synthetic" "$f" "$rows"; fi
  fi
done

# Prints "wall cpu" in seconds for one run of a command.
measure() {
  local out
  out=$( { /usr/bin/time -f "%e %U %S" "$@" > /dev/null; } 2>&1 | tail -1)
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<< "$out"
}

printf "%-6s %-9s %10s %10s %14s %14s\n" file reader wall_s cpu_s rows_per_s_wall rows_per_s_cpu
for kind in plain rle; do
  f="$work/synthetic_${rows}_${kind}.sas7bdat"
  # Same checksum from both readers, or the comparison is void.
  a=$("$bin/sas_read" "$f"); b=$("$bin/readstat_sas_read" "$f")
  [ "$a" = "$b" ] || { echo "checksums differ on $f: $a / $b" >&2; exit 1; }
  declare -A best_wall=() best_cpu=()
  for ((i = 0; i < runs; i++)); do
    for reader in sas_read readstat_sas_read; do
      read -r wall cpu < <(measure "$bin/$reader" "$f")
      if [ -z "${best_wall[$reader]:-}" ] || awk "BEGIN{exit !($wall < ${best_wall[$reader]})}"; then best_wall[$reader]=$wall; fi
      if [ -z "${best_cpu[$reader]:-}" ] || awk "BEGIN{exit !($cpu < ${best_cpu[$reader]})}"; then best_cpu[$reader]=$cpu; fi
    done
  done
  for reader in sas_read readstat_sas_read; do
    awk -v k="$kind" -v r="$reader" -v w="${best_wall[$reader]}" -v c="${best_cpu[$reader]}" -v n="$rows" \
      'BEGIN{printf "%-6s %-9s %10.3f %10.3f %14.0f %14.0f\n", k, (r=="sas_read"?"sas_read":"ReadStat"), w, c, n/w, n/c}'
  done
  awk -v a="${best_wall[sas_read]}" -v b="${best_wall[readstat_sas_read]}" -v c="${best_cpu[sas_read]}" -v d="${best_cpu[readstat_sas_read]}" \
    -v k="$kind" 'BEGIN{printf "%-6s speed-up: %.2fx (wall), %.2fx (cpu)\n", k, b/a, d/c}'
done

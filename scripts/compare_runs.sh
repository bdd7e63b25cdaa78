#!/usr/bin/env bash
# Compares every table of two runs' output folders byte for byte: .arrow, .csv, .parquet and .md
# files (the Markdown report and tables) at the same relative paths must exist in both and be
# identical. Manifests, logs and plots carry times, durations and paths, so they are counted but
# not compared. The release check ("dst_export_check.csv") lists the sizes of those logs and
# manifests, which change with the durations written in them, so their size column is left out
# of its comparison. Every other file must exist on both sides too (its contents aside), so that a
# rerun leaving a file a clean run does not write is caught.
#   scripts/compare_runs.sh RUN_A RUN_B
# Exit status 0 when every table matches and both sides hold the same file paths, 1 otherwise.
set -euo pipefail
if [ "$#" -ne 2 ] || [ ! -d "$1" ] || [ ! -d "$2" ]; then
  echo "usage: $0 RUN_A RUN_B  (two output folders)" >&2
  exit 2
fi
a="$(cd "$1" && pwd)"
b="$(cd "$2" && pwd)"

tables() { (cd "$1" && find . -type f \( -name '*.arrow' -o -name '*.csv' -o -name '*.parquet' -o -name '*.md' \) | sort); }
others() { (cd "$1" && find . -type f ! \( -name '*.arrow' -o -name '*.csv' -o -name '*.parquet' -o -name '*.md' \) | sort); }

# The file as compared: the release check without the sizes of logs and manifests.
comparable() {
  case "$1" in
    */dst_export_check.csv) awk -F, -v OFS=, '$3 == ".log" || $3 == ".json" { $2 = "-" } { print }' "$1" ;;
    *) cat "$1" ;;
  esac
}

# Reads relative paths, one a line: each must exist on both sides and, with "contents", its
# comparable form must match too. Sets status on a difference; counts the compared tables.
check_paths() {
  local rel
  while IFS= read -r rel; do
    [ -n "$rel" ] || continue
    if [ ! -f "$a/$rel" ]; then
      echo "only in $b: $rel"
      status=1
    elif [ ! -f "$b/$rel" ]; then
      echo "only in $a: $rel"
      status=1
    elif [ "$1" = contents ]; then
      if cmp -s <(comparable "$a/$rel") <(comparable "$b/$rel"); then
        compared=$((compared + 1))
      else
        echo "differs: $rel ($(cmp <(comparable "$a/$rel") <(comparable "$b/$rel") 2>&1 | head -1 | sed 's/^.*: //'))"
        status=1
      fi
    fi
  done
}

status=0
compared=0
check_paths contents < <(sort -u <(tables "$a") <(tables "$b"))
# The other files: the same paths on both sides, contents (times, durations) not compared.
check_paths paths < <(sort -u <(others "$a") <(others "$b"))

skipped="$(sort -u <(others "$a") <(others "$b") | wc -l)"
echo "tables identical: $compared; other files not compared: $skipped"
if [ "$status" -ne 0 ]; then
  echo "tables of $a and $b differ" >&2
fi
exit "$status"

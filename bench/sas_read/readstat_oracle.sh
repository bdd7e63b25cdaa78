#!/usr/bin/env bash
# Files written by ReadStat, read by both readers: the checksums of every value must agree.
#   readstat_oracle.sh BIN_DIR SCRATCH_DIR
set -euo pipefail
bin="$1"
dir="$2"
mkdir -p "$dir"
for kind in plain rle; do
  f="$dir/oracle_${kind}.sas7bdat"
  if [ "$kind" = rle ]; then "$bin/make_sas_synthetic" "$f" 30000 --rle; else "$bin/make_sas_synthetic" "$f" 30000; fi
  ours=$("$bin/sas_read" "$f")
  theirs=$("$bin/readstat_sas_read" "$f")
  echo "$kind: $ours / $theirs"
  [ "$ours" = "$theirs" ] || { echo "checksums differ for $kind" >&2; exit 1; }
done

#!/usr/bin/env bash
# A block's user values and input texts outlive a run in its diagram file, as
# the host keeps them with a diagram.
#   diagram_test.sh TAMRIX_HOST PLUGIN WORKDIR
set -eu
host=$1 plugin=$2 work=$3
mkdir -p "$work"
diagram="$work/diagram.txt"
rm -f "$diagram"
"$host" run "$plugin" --diagram "$diagram" --user 34=1234 --text 10=Schuur --cycles 1 --period-ms 0 >/dev/null
grep -qx 'user 34 1234' "$diagram" || { echo "element 34 not kept:"; cat "$diagram"; exit 1; }
out=$("$host" run "$plugin" --diagram "$diagram" --cycles 1 --period-ms 0 --json)
grep -qF '"$Id":"1234"' <<<"$out" || { echo "second run did not see element 34:"; echo "$out"; exit 1; }
grep -qF '"$Loc":"Schuur"' <<<"$out" || { echo "second run did not see the location text:"; echo "$out"; exit 1; }
# The block's own per-instance state went into the file too (its settings marker).
grep -qx 'user 57 2' "$diagram" || { echo "element 57 not kept:"; cat "$diagram"; exit 1; }
echo "diagram kept across runs"

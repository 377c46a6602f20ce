#!/usr/bin/env bash
# The demo as a new user runs it: a day from midnight under libfaketime's speed
# factor (here in about 30 s), the blocks and the simulators on that clock, and
# its charts drawn from the rows the blocks wrote: a sun curve on the roof's,
# a household on the meter's, each a line over the day.
#   demo_day_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
# shellcheck source=scripts/lib/test.sh
. "$src/scripts/lib/test.sh"
out=$(TAMRIX_DEMO_DAY_SECONDS=30 bash "$src/scripts/demo_run.sh" "$build" day 2>&1) ||
  fail "demo_run.sh day: exit $?: $out"
charts=$build/demo-charts
for table in ZolderPV P1; do
  line=$(grep -- "^-- $charts/$table.svg: " <<<"$out") || fail "no chart of $table: $out"
  rows=$(sed -n 's/.*: \([0-9]*\) rows of .*/\1/p' <<<"$line")
  # A reading every 5 minutes of a day: a line over hours, not a few points.
  [ "${rows:-0}" -ge 24 ] || fail "$table: $line"
  grep -q 'too few' <<<"$line" && fail "$table: $line"
done
# The roof's power: night, a day's curve above 1 kW, night again.
pac=$(grep -o '<polyline id="PAC"[^>]*' "$charts/ZolderPV.svg" | grep -o 'points="[^"]*"' | tr -d '"' |
  sed 's/points=//' | tr ' ' '\n' | sed '/^$/d')
[ "$(wc -l <<<"$pac")" -ge 24 ] || fail "PAC has too few points: $pac"
grep -q '>2000<\|>3000<\|>4000<' "$charts/ZolderPV.svg" || fail "the roof's axis does not reach 2 kW"
echo "demo day: $(grep -c . <<<"$pac") points of PAC; $(grep -- "^-- $charts/P1.svg" <<<"$out")"

#!/usr/bin/env bash
# Builds every preset and runs every test: the native Linux suite, the same
# suite under ASan and UBSan, and the 32-bit Windows suite under wine.
# Usage: scripts/test.sh [preset ...]   (default: linux linux-asan win32)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan win32)
jobs=$(nproc 2>/dev/null || echo 2)

summary=()
status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  log="build/${preset}/ctest-output.log"
  if ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    summary+=("${preset}: passed")
    continue
  fi
  # Wine has been seen, rarely and on a loaded machine, to leave a test program
  # running after its last check passed, until the time-out. Only that case, a
  # time-out under wine, gets one more try, and every test that needed it is
  # named; any other failure counts at once.
  failed=$(cut -d: -f2 "build/${preset}/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | sort)
  timed_out=$(sed -n 's/.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Timeout.*/\1/p' "$log" | sort)
  if [ "$preset" = win32 ] && [ -n "$failed" ] && [ "$failed" = "$timed_out" ]; then
    retried=$(echo "$failed" | paste -sd' ' -)
    echo "=== ${preset}: second try after a time-out under wine: ${retried}"
    if ctest --preset "$preset" -j "$jobs" --rerun-failed; then
      summary+=("${preset}: passed; a second try after a time-out under wine was needed by: ${retried}")
      continue
    fi
  fi
  summary+=("${preset}: FAILED")
  status=1
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status

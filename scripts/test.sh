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
  # A failed test runs once more: under wine a test program has been seen not to
  # exit on a loaded machine after its last check passed. A real failure fails twice.
  if ctest --preset "$preset" -j "$jobs" --repeat until-pass:2; then
    summary+=("${preset}: passed")
  else
    summary+=("${preset}: FAILED")
    status=1
  fi
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status

#!/usr/bin/env bash
# The main job: the three plug-ins run under tamrix-host, polling simulated
# devices on 127.0.0.1 and logging every reading to a throwaway MariaDB.
# Everything it starts is stopped again when it ends.
# Usage: scripts/demo.sh [day | cycles]   (default: today from midnight, a day in about a
#        minute under libfaketime; a number: that many clock periods of 1 s per block)
set -euo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-day}

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target tamrix-host tamrix-sim Zolder Loods Tesmora >/dev/null
exec bash scripts/demo_run.sh build/linux "$cycles"

# Simulators started in the background by a script and stopped with it.
# Source it after setting `sim` to the command that runs tamrix-sim (an array:
# the win32 build's runs under wine-run.sh). Optional: sim_seconds, the longest
# a simulator runs on its own (default 600).
sim_pids=()

# start_sim VAR LOG [--port P] ARGS...: starts the simulator ARGS on port P
# (default: a free one), waits until it listens, puts its port into VAR and its
# process id into sim_pid. Not for $(...): its process must be the script's own
# child, or stop_sims cannot stop it.
start_sim() {
  local var=$1 log=$2 port=0 found _
  shift 2
  if [ "${1:-}" = --port ]; then
    port=$2
    shift 2
  fi
  : >"$log"
  "${sim[@]}" "$@" --port "$port" --seconds "${sim_seconds:-600}" >"$log" 2>&1 &
  sim_pid=$!
  sim_pids+=("$sim_pid")
  for _ in $(seq 1 200); do
    found=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)
    if [ -n "$found" ]; then
      printf -v "$var" '%s' "$found"
      return 0
    fi
    sleep 0.05
  done
  echo "simulator did not start: $*" >&2
  cat "$log" >&2
  return 1
}

# Stops every simulator start_sim started and waits for it.
stop_sims() {
  local p
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${sim_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

# Helpers the shell tests share. Source it (bash) near the top of a test.
# A test may set or define, before the helpers run:
#   pids          processes that cleanup stops (an array)
#   db            the database that sql uses when it is given none
#   wait_grep     -F to make wait_for match a fixed text instead of a pattern
#   wait_source   a function whose output wait_for reads when given no file
#   fail_detail   a function whose output fail adds (a terminal's contents, say)
#   cleanup_more  a function that cleanup runs last (removing a folder, say)

# fail MESSAGE...: says what went wrong and ends the test.
fail() {
  echo "FAIL: $*"
  if declare -F fail_detail >/dev/null; then fail_detail || true; fi
  exit 1
}

# sql STATEMENTS [DATABASE]: runs them on the test's MariaDB (the MARIADB_*
# variables of its conn.env), printing rows tab-separated without a header.
sql() {
  mariadb --protocol=tcp -h "$MARIADB_HOST" -P "$MARIADB_PORT" -u "$MARIADB_USER" \
    -p"$MARIADB_PASSWORD" -N -B -e "$1" "${2:-$db}"
}

# cleanup: stops the processes in pids and waits for them, stops the
# simulators (where scripts/lib/simulators.sh was sourced), then runs
# cleanup_more. Meant for `trap cleanup EXIT`.
cleanup() {
  local p
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2>/dev/null || true; done
  if declare -F stop_sims >/dev/null; then stop_sims; fi
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  return 0
}

# wait_for [-v] [FILE] PATTERN: waits until a line of FILE (without FILE: of
# what wait_source prints) matches PATTERN, or with -v until none does; fails
# after 20 s.
wait_for() {
  local negate=0 file="" pattern seen _
  if [ "$1" = -v ]; then
    negate=1
    shift
  fi
  if [ $# -ge 2 ]; then
    file=$1
    pattern=$2
  else
    pattern=$1
  fi
  for _ in $(seq 1 200); do
    if [ -n "$file" ]; then seen=$(cat "$file" 2>/dev/null); else seen=$(wait_source 2>/dev/null); fi
    if grep -q ${wait_grep:+"$wait_grep"} -- "$pattern" <<<"$seen"; then
      [ "$negate" = 0 ] && return 0
    else
      [ "$negate" = 1 ] && return 0
    fi
    sleep 0.1
  done
  if [ -n "$file" ]; then
    fail "$([ "$negate" = 1 ] && echo "still a" || echo "no") line like '$pattern' in $file: $(cat "$file")"
  fi
  fail "$([ "$negate" = 1 ] && echo "still shows" || echo "never showed") '$pattern'"
}

# tmux_server NAME: starts the test's own tmux server, which tm then drives.
# A session that lasts the whole test keeps it up: a server exits with its
# last session, and a command that meets it going fails with "server exited
# unexpectedly", as a new pane right after killing the last one did.
tmux_server() {
  tmux_socket="tamrix-$1-$$"
  tm new-session -d -s keep "sleep 3600"
}
tm() { tmux -L "$tmux_socket" -f /dev/null "$@"; }

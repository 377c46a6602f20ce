#!/usr/bin/env bash
# Runs one throwaway MariaDB server as its own child and stops it again.
# Started in the background by start.sh; it is the process that started
# mariadbd, so it can SIGTERM it and wait for it to be really gone.
#   supervisor.sh STATE_DIR
# STATE_DIR receives: supervisor.pid, server.log, conn.env, ready (or failed);
# creating STATE_DIR/stop (or SIGTERM to this script) stops the server.
set -u
state=$1
echo $$ > "$state/supervisor.pid"
stop_requested=0
trap 'stop_requested=1' TERM INT HUP

fail() {
  echo "supervisor: $*" >> "$state/server.log"
  echo "$*" > "$state/failed"
  [ -n "${child:-}" ] && kill -TERM "$child" 2>/dev/null && wait "$child" 2>/dev/null
  [ -n "${run:-}" ] && rm -rf "$run"
  rm -f "$state/supervisor.pid"
  exit 1
}

# A prepared data directory per build tree, copied for every start (fast).
template=$state/template
if [ ! -f "$template/.complete" ]; then
  rm -rf "$template"
  mariadb-install-db --no-defaults --user=root --datadir="$template" --skip-test-db \
    --auth-root-authentication-method=socket --innodb-log-file-size=4M \
    --innodb-buffer-pool-size=16M >> "$state/server.log" 2>&1 || fail "mariadb-install-db failed"
  touch "$template/.complete"
fi

run=$(mktemp -d /dev/shm/tamrix-mariadb.XXXXXX 2>/dev/null || mktemp -d /tmp/tamrix-mariadb.XXXXXX)
cp -a "$template/." "$run/data" 2>/dev/null || { mkdir -p "$run/data" && cp -a "$template/." "$run/data/"; }
sock=$run/mysqld.sock

free_port() {
  # Below Linux's ephemeral range (32768 and up), so that the tests' own client
  # connections and port-0 listeners cannot take it between the check and the bind;
  # any socket state counts, TIME_WAIT included.
  local p
  for _ in $(seq 1 50); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 12000 ))
    if ! ss -Htan "sport = :$p" 2>/dev/null | grep -q .; then echo "$p"; return; fi
  done
  echo $(( 20000 + RANDOM % 12000 ))
}

# Starts mariadbd on $port with the data in $run and waits until it answers.
start_server() {
  # TAMRIX_MARIADB_ARGS is split into options on purpose.
  # shellcheck disable=SC2086
  mariadbd --no-defaults --user=root --datadir="$run/data" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --skip-name-resolve --skip-log-bin \
    --pid-file="$run/mysqld.pid" --log-error="$run/error.log" \
    --innodb-buffer-pool-size=16M --innodb-log-file-size=4M --innodb-log-buffer-size=1M \
    --key-buffer-size=1M --performance-schema=OFF --max-connections=100 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    ${TAMRIX_MARIADB_ARGS:-} </dev/null >> "$state/server.log" 2>&1 &
  child=$!
  for _ in $(seq 1 400); do  # at most about 20 s
    if mariadb-admin --no-defaults --socket="$sock" -uroot --connect-timeout=1 ping >/dev/null 2>&1; then return 0; fi
    kill -0 "$child" 2>/dev/null || break
    [ "$stop_requested" = 1 ] && break
    sleep 0.05
  done
  cat "$run/error.log" >> "$state/server.log" 2>/dev/null
  kill -TERM "$child" 2>/dev/null; wait "$child" 2>/dev/null
  child=""
  return 1
}

child=""
for attempt in 1 2 3; do
  port=$(free_port)
  start_server && break
  [ "$stop_requested" = 1 ] && fail "stopped while starting"
done
[ -n "$child" ] || fail "mariadbd did not start"

user=tamrix
password='tamrix-Pw1'
database=tamrix_test
mariadb --no-defaults --socket="$sock" -uroot >> "$state/server.log" 2>&1 <<SQL || fail "setting up users and tables failed"
CREATE DATABASE $database;
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%' WITH GRANT OPTION;  -- tests give accounts of their own rights
CREATE USER 'tamrix_nopw'@'%';
GRANT ALL PRIVILEGES ON *.* TO 'tamrix_nopw'@'%';
CREATE TABLE $database.tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));
CREATE TABLE $database.tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));
SQL

cat > "$state/conn.env.tmp" <<ENV
MARIADB_HOST=127.0.0.1
MARIADB_PORT=$port
MARIADB_USER=$user
MARIADB_PASSWORD=$password
MARIADB_DATABASE=$database
MARIADB_NOPW_USER=tamrix_nopw
MARIADB_SOCKET=$sock
ENV
mv "$state/conn.env.tmp" "$state/conn.env"
echo "$child" > "$state/server.pid"
echo ready > "$state/ready"

# STATE_DIR/pause stops the server, keeping its data and port, until the file
# is removed (a server that goes away and comes back, for soak runs);
# STATE_DIR/paused tells that it is down.
while [ "$stop_requested" = 0 ] && [ ! -e "$state/stop" ] && kill -0 "$child" 2>/dev/null; do
  if [ -e "$state/pause" ]; then
    kill -TERM "$child" 2>/dev/null; wait "$child" 2>/dev/null
    echo paused > "$state/paused"
    while [ -e "$state/pause" ] && [ "$stop_requested" = 0 ] && [ ! -e "$state/stop" ]; do sleep 0.1; done
    start_server || fail "mariadbd did not start again"
    echo "$child" > "$state/server.pid"
    rm -f "$state/paused"
  fi
  sleep 0.1
done
kill -TERM "$child" 2>/dev/null
wait "$child" 2>/dev/null
rm -rf "$run"
rm -f "$state/server.pid" "$state/conn.env" "$state/ready" "$state/supervisor.pid"
echo stopped > "$state/stopped"

#!/usr/bin/env bash
# The command line as people type it: options before or after the diagram,
# --env-file in the format of the service's EnvironmentFile, the warning for a
# password in a diagram that others can read, "1 block".
# Usage: options_test.sh TAMRIX_HOST PLUGIN_DIR WORKDIR TRACE_PROBE
set -euo pipefail
host=$1 plugins=$2 work=$3 probe=$4
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
unset TAMRIX_DB_PASSWORD

cat >house.toml <<TOML
plugins = "$plugins"
[database]
host = "127.0.0.1"
user = "pv"
password_env = "TAMRIX_DB_PASSWORD"
name = "house"
[blocks.roof]
plugin = "Zolder"
settings = { address = "127.0.0.1", Port = 1, SQL = true }
TOML
cat >probe.toml <<TOML
[blocks.probe]
plugin = "$probe"
period = "10ms"
TOML

# The environment file: comments, blanks around names and values, quotes of
# both kinds with escapes, a continued line; the last assignment wins.
cat >environment <<'ENV'
# the database
; an old comment
  OTHER = spaced value  
TAMRIX_DB_PASSWORD=first
TAMRIX_DB_PASSWORD="a \"quoted\" pass\
word"
QUOTED='single $HOME'
ENV
chmod 600 environment

# Options in any order, each form giving the same.
check_forms=(
  "check house.toml --env-file environment"
  "check --env-file environment house.toml"
  "check --env-file environment house.toml --plugins $plugins"
  "check --plugins $plugins --env-file environment house.toml"
)
for form in "${check_forms[@]}"; do
  # shellcheck disable=SC2086
  "$host" $form >form.txt 2>&1 || fail "$form: exit $?: $(cat form.txt)"
  grep -q '^house.toml: 1 block, state in ' form.txt || fail "$form: $(cat form.txt)"
done
for form in "run --steps 2 --log probe.toml" "run probe.toml --log --steps 2" "run --log probe.toml --steps 2"; do
  # shellcheck disable=SC2086
  "$host" $form >form.txt 2>&1 || fail "$form: exit $?: $(cat form.txt)"
  [ "$(grep -c ' probe step ' form.txt)" = 2 ] || fail "$form: $(cat form.txt)"
done
set +e
"$host" configure --block roof --env-file environment house.toml </dev/null >form.txt 2>&1
code=$?
set -e
# No terminal here: refused for that reason, not for the options.
[ $code = 1 ] && grep -q 'no terminal' form.txt || fail "configure with options first: exit $code: $(cat form.txt)"

# Every variable of the file is set (its values: host_diagram_test).
for var in OTHER TAMRIX_DB_PASSWORD QUOTED; do
  sed "s/password_env = .*/password_env = \"$var\"/" house.toml >one.toml
  "$host" check one.toml --env-file environment >one.txt 2>&1 || fail "$var not set: $(cat one.txt)"
done

# A mistake in the file names its line; a file that is not there names itself.
printf 'GOOD=1\nno assignment here\n' >bad-environment
set +e
"$host" check house.toml --env-file bad-environment >bad.txt 2>&1
code=$?
set -e
[ $code = 2 ] && grep -q -- '--env-file bad-environment:2: expected NAME=VALUE' bad.txt ||
  fail "a bad environment file: exit $code: $(cat bad.txt)"
set +e
"$host" check house.toml --env-file missing-environment >bad.txt 2>&1
code=$?
set -e
[ $code = 2 ] && grep -q 'missing-environment: cannot be read' bad.txt || fail "a missing file: $(cat bad.txt)"

# A password in the diagram: a warning while others can read the file, none after chmod.
sed 's/password_env = .*/password = "secret-in-file"/' house.toml >open.toml
chmod 644 open.toml
"$host" check open.toml >open.txt 2>&1 || fail "check open.toml: $(cat open.txt)"
grep -q 'warning: open.toml:5: database.password: others can read this file .*password_env' open.txt ||
  fail "no warning of the readable password: $(cat open.txt)"
grep -q 'secret-in-file' open.txt && fail "the warning shows the password"
chmod 640 open.toml
"$host" check open.toml >open.txt 2>&1 || fail "check open.toml (0640): $(cat open.txt)"
grep -q 'others can read' open.txt && fail "a warning for a file others cannot read: $(cat open.txt)"
echo "options in any order, --env-file, the password warning: ok"

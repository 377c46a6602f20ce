#!/usr/bin/env bash
# The Debian package as a user gets it: made from this build tree, checked by
# lintian, unpacked, and its own tamrix-host run from the unpacked tree.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$src/scripts/lib/test.sh"

bash "$src/scripts/package.sh" deb "$build" "$work/out" >/dev/null
deb="$(ls "$work"/out/*.deb)"
[[ "$(basename "$deb")" =~ ^tamrix_[0-9.]+-[0-9]+_[a-z0-9]+\.deb$ ]] || fail "package name $(basename "$deb")"

lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || { cat "$work/lintian.txt"; fail "lintian reports errors"; }
echo "lintian:"; grep -v 'root privileges' "$work/lintian.txt" || true

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/tamrix-host usr/bin/tamrix-sim usr/lib/tamrix/Zolder.so usr/lib/tamrix/Loods.so \
         usr/lib/tamrix/Tesmora.so usr/lib/systemd/system/tamrix-host.service \
         usr/lib/sysusers.d/tamrix.conf etc/tamrix/house.toml usr/share/doc/tamrix/README.md \
         usr/share/doc/tamrix/copyright usr/share/doc/tamrix/changelog.Debian.gz \
         usr/share/doc/tamrix/examples/my-house.toml; do
  [ -f "$root/$f" ] || fail "the package has no $f"
done
[ "$(dpkg-deb --info "$deb" conffiles)" = /etc/tamrix/house.toml ] || fail "house.toml is no conffile"
dpkg-deb --field "$deb" Depends | grep -q 'libc6' || fail "no dependencies from the linked libraries"
# tamrix-host publishes over MQTT with the system's libmosquitto.
dpkg-deb --field "$deb" Depends | grep -q 'libmosquitto1' || fail "no dependency on libmosquitto1"

# The packaged runner finds the packaged plug-ins by name, from anywhere.
cd "$work"
env -u TAMRIX_PLUGINS "$root/usr/bin/tamrix-host" pins Tesmora >pins.txt || fail "pins Tesmora"
grep -q '\$SID' pins.txt || fail "pins Tesmora shows no \$SID: $(cat pins.txt)"
env -u TAMRIX_PLUGINS "$root/usr/bin/tamrix-host" pins Zolder | grep -q '\$GID' || fail "pins Zolder"

# The example diagram checks, with its password from the environment (never shown),
# and names its state file in the service's state folder, whoever runs it.
set +e
env -u TAMRIX_PLUGINS -u STATE_DIRECTORY TAMRIX_DB_PASSWORD=pw-never-shown \
  "$root/usr/bin/tamrix-host" check "$root/etc/tamrix/house.toml" >check.txt 2>&1
code=$?
set -e
[ $code -eq 0 ] || fail "check of the packaged diagram: exit $code: $(cat check.txt)"
grep -q 'pw-never-shown' check.txt && fail "check shows the password"
for dir in "" "$work/state"; do
  env -u TAMRIX_PLUGINS STATE_DIRECTORY="$dir" TAMRIX_DB_PASSWORD=x \
    "$root/usr/bin/tamrix-host" check "$root/etc/tamrix/house.toml" >state.txt 2>&1 || fail "check with STATE_DIRECTORY=$dir"
  grep -q "2 blocks, state in /var/lib/tamrix/house.state.toml" state.txt ||
    fail "state file not the service's (STATE_DIRECTORY=$dir): $(cat state.txt)"
done
[ "$("$root/usr/bin/tamrix-host" --version)" = "tamrix-host $(dpkg-deb --field "$deb" Version | cut -d- -f1)" ] ||
  fail "tamrix-host --version is not the package's version: $("$root/usr/bin/tamrix-host" --version)"
zcat "$root/usr/share/doc/tamrix/changelog.Debian.gz" | head -n 1 |
  grep -q "^tamrix ($(dpkg-deb --field "$deb" Version)) " || fail "the changelog is not of this version"
set +e
env -u TAMRIX_PLUGINS -u TAMRIX_DB_PASSWORD "$root/usr/bin/tamrix-host" check "$root/etc/tamrix/house.toml" >nopw.txt 2>&1
code=$?
set -e
[ $code -eq 2 ] || fail "check without the password's variable: exit $code"
grep -q 'house.toml:[0-9]*: database.password_env: environment variable "TAMRIX_DB_PASSWORD" is not set' nopw.txt ||
  fail "no FILE:LINE error for the unset variable: $(cat nopw.txt)"

# The service can open a meter's P1 cable: its user in group dialout, the
# serial devices let through the sandbox.
unit="$root/usr/lib/systemd/system/tamrix-host.service"
grep -qx 'm tamrix dialout' "$root/usr/lib/sysusers.d/tamrix.conf" || fail "the service's user is not in group dialout"
grep -qx 'SupplementaryGroups=dialout' "$unit" || fail "the unit runs without group dialout"
grep -qx 'PrivateDevices=no' "$unit" || fail "the unit hides the serial devices (PrivateDevices)"
for d in ttyUSB ttyACM ttyAMA; do
  grep -qx "DeviceAllow=char-$d rw" "$unit" || fail "the unit lets no $d device through"
done

# The unit: systemd's own checks, against the unpacked tree (with the system's
# targets beside it, which a unit's default dependencies name).
mkdir -p "$root/lib/systemd/system"
cp /lib/systemd/system/*.target /lib/systemd/system/*.slice "$root/lib/systemd/system/" 2>/dev/null || true
verify="$(systemd-analyze verify --root="$root" /usr/lib/systemd/system/tamrix-host.service 2>&1)" ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
score="$(systemd-analyze security --offline=true --root="$root" tamrix-host.service 2>&1 |
  sed -n 's/.*Overall exposure level for tamrix-host.service: \([0-9.]*\).*/\1/p')"
[ -n "$score" ] || fail "no exposure score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score is above 2.0"

# Installed, upgraded, removed and purged by dpkg, as on a user's machine, in
# a root of the test's own (dpkg --root; the maintainer scripts run with
# DPKG_ROOT). systemd is not running here: the scripts' calls of systemctl and
# deb-systemd-invoke are recorded; systemctl --root (enable) is the real one.
sys="$work/sys"
mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates" "$sys/run/systemd/system" "$work/stub"
touch "$sys/var/lib/dpkg/status" "$sys/var/lib/dpkg/available"
invoked="$work/invoked.log"
: >"$invoked"
for tool in deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\ncase " $* " in *" --root="*) exec /usr/bin/%s "$@" ;; esac\necho "%s $*" >>"%s"\n' \
    "$tool" "$tool" "$invoked" >"$work/stub/$tool"
  chmod +x "$work/stub/$tool"
done
dpkg_sys() {
  PATH="$work/stub:$PATH" dpkg --root="$sys" --force-script-chrootless --force-depends \
    --force-confold "$@" >"$work/dpkg.txt" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.txt")"
}
dpkg_sys -i "$deb"
grep -q '^tamrix:' "$sys/etc/passwd" || fail "no user tamrix after the install"
[ "$(stat -c %a "$sys/etc/tamrix/environment")" = 600 ] || fail "the environment file is not 0600"
grep -q 'try-restart\|stop' "$invoked" && fail "a first install restarted or stopped: $(cat "$invoked")"

# The README's install steps: the diagram and the environment file edited, check
# with --env-file (the password never shown), the service enabled.
sed -i 's/^host = "192.168.1.20"/host = "127.0.0.1"/' "$sys/etc/tamrix/house.toml"
printf '# the database\nTAMRIX_DB_PASSWORD="pw never shown"\n' >"$sys/etc/tamrix/environment"
readme_check=$(sed -n 's/^sudo \(tamrix-host check [^#]*[^ #]\) *#.*/\1/p' "$src/README.md" | head -n 1)
[ "$readme_check" = "tamrix-host check --env-file /etc/tamrix/environment /etc/tamrix/house.toml" ] ||
  fail "the README's check step is \"$readme_check\""
env -u TAMRIX_PLUGINS -u TAMRIX_DB_PASSWORD "$sys/usr/bin/tamrix-host" check \
  --env-file "$sys/etc/tamrix/environment" "$sys/etc/tamrix/house.toml" >envfile.txt 2>&1 ||
  fail "check --env-file: $(cat envfile.txt)"
grep -q 'pw never shown' envfile.txt && fail "check --env-file shows the password"
grep -q 'state in /var/lib/tamrix/house.state.toml' envfile.txt || fail "check --env-file: $(cat envfile.txt)"
systemctl --root="$sys" enable tamrix-host.service >/dev/null 2>&1 || fail "systemctl enable"
link="$sys/etc/systemd/system/multi-user.target.wants/tamrix-host.service"
[ -L "$link" ] || fail "no enable link after systemctl enable"

# An upgrade to a newer version: the postinst restarts a running service (and
# only then: try-restart); the old prerm does not stop it.
mkdir "$work/next"
dpkg-deb -R "$deb" "$work/next/tree"
version=$(dpkg-deb --field "$deb" Version)
sed -i "s/^Version: .*/Version: ${version%-*}-$((${version##*-} + 1))/" "$work/next/tree/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/next/tree" "$work/next/tamrix-next.deb" >/dev/null
: >"$invoked"
dpkg_sys -i "$work/next/tamrix-next.deb"
grep -qx 'deb-systemd-invoke try-restart tamrix-host.service' "$invoked" ||
  fail "the upgrade's postinst does not try-restart the service: $(cat "$invoked")"
grep -q 'stop' "$invoked" && fail "the upgrade stopped the service: $(cat "$invoked")"
grep -q 'pw never shown' "$sys/etc/tamrix/environment" || fail "the upgrade replaced the environment file"

# A row the database never took, in the service's spool: the packaged block
# run with the database's port closed.
sim=("$sys/usr/bin/tamrix-sim")
# shellcheck source=scripts/lib/simulators.sh
source "$src/scripts/lib/simulators.sh"
trap 'stop_sims; rm -rf "$work"' EXIT
start_sim logger "$work/sim.log" inverter --serial 602574901
printf '%s\n' '[database]' 'host = "127.0.0.1"' 'port = 1' 'user = "tamrix"' \
  'password_env = "TAMRIX_DB_PASSWORD"' 'name = "house"' '[blocks.roof]' 'plugin = "Zolder"' \
  'period = "1s"' 'table = "PV"' \
  "settings = { Inverter = 602574901, address = \"127.0.0.1\", Port = $logger, ConnTimeOut = 2000, FreezeTimeOut = 2000, SQL = true }" \
  >"$work/spool.toml"
env -u TAMRIX_PLUGINS TAMRIX_STATE_DIR="$sys/var/lib/tamrix" "$sys/usr/bin/tamrix-host" run \
  "$work/spool.toml" --env-file "$sys/etc/tamrix/environment" --steps 1 --log >spool.txt 2>&1 ||
  fail "run into the spool: $(cat spool.txt)"
stop_sims
ls "$sys"/var/lib/tamrix/spool/*.rows >/dev/null 2>&1 || fail "no row in the spool: $(cat spool.txt)"

# remove keeps the configuration, the passwords and the data, and stops the service.
: >"$invoked"
dpkg_sys -r tamrix
grep -qx 'deb-systemd-invoke stop tamrix-host.service' "$invoked" || fail "remove did not stop the service"
[ ! -e "$sys/usr/bin/tamrix-host" ] || fail "remove left the program"
for f in etc/tamrix/house.toml etc/tamrix/environment; do
  [ -f "$sys/$f" ] || fail "remove took /$f"
done
ls "$sys"/var/lib/tamrix/spool/*.rows >/dev/null 2>&1 || fail "remove took the spool"

# purge: /etc/tamrix and the enable link go; the waiting rows go to
# /var/backups/tamrix, and one line says so.
dpkg_sys -P tamrix
grep -x 'tamrix: rows that never reached the database are kept in /var/backups/tamrix/ ([0-9]* files)' \
  "$work/dpkg.txt" >/dev/null || fail "purge said nothing of the spooled rows: $(cat "$work/dpkg.txt")"
ls "$sys"/var/backups/tamrix/*.rows >/dev/null 2>&1 || fail "the spooled rows are not in /var/backups/tamrix"
for f in etc/tamrix var/lib/tamrix; do
  [ ! -e "$sys/$f" ] || fail "purge left /$f: $(ls -la "$sys/$f")"
done
[ ! -L "$link" ] || fail "purge left the enable link"
echo "package $(basename "$deb"): lintian without errors, unit exposure $score;" \
  "installed, upgraded, removed and purged with dpkg"

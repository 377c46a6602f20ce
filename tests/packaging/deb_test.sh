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
# and the service's state folder (systemd's STATE_DIRECTORY) holds the state file.
set +e
env -u TAMRIX_PLUGINS -u STATE_DIRECTORY TAMRIX_DB_PASSWORD=pw-never-shown \
  "$root/usr/bin/tamrix-host" check "$root/etc/tamrix/house.toml" >check.txt 2>&1
code=$?
set -e
[ $code -eq 0 ] || fail "check of the packaged diagram: exit $code: $(cat check.txt)"
grep -q 'pw-never-shown' check.txt && fail "check shows the password"
env -u TAMRIX_PLUGINS STATE_DIRECTORY="$work/state" TAMRIX_DB_PASSWORD=x \
  "$root/usr/bin/tamrix-host" check "$root/etc/tamrix/house.toml" >state.txt 2>&1 || fail "check with STATE_DIRECTORY"
grep -q "state in $work/state/house.state.toml" state.txt || fail "state file not in the state folder: $(cat state.txt)"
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
echo "package $(basename "$deb"): lintian without errors, unit exposure $score"

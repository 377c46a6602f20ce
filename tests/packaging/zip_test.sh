#!/usr/bin/env bash
# The Windows ZIP as a user gets it: made from this win32 build tree, its files
# importing only Windows' own DLLs, and tamrix-host.exe run from the unpacked
# folder under wine, finding the DLL beside it by name.
# Usage: zip_test.sh BUILD_DIR SOURCE_DIR WINE_RUN
set -euo pipefail
build="$1"
src="$2"
wine_run="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$src/scripts/lib/test.sh"

bash "$src/scripts/package.sh" zip "$build" "$work/out" >/dev/null
zip="$(ls "$work"/out/*.zip)"
[[ "$(basename "$zip")" =~ ^tamrix-[0-9.]+-win32\.zip$ ]] || fail "ZIP name $(basename "$zip")"
unzip -q "$zip" -d "$work/unpacked"
dir="$(ls -d "$work"/unpacked/tamrix-*-win32)"
expected="Loods.dll README-windows.txt Tesmora.dll Zolder.dll house.toml tamrix-host.exe tamrix-sim.exe"
[ "$(ls "$dir" | sort | paste -sd' ' -)" = "$expected" ] || fail "ZIP holds: $(ls "$dir")"

# Windows' own DLLs only: no runtime of the compiler beside them.
allowed='^(kernel32|user32|gdi32|ws2_32|msvcrt|advapi32|shell32|comctl32|comdlg32|ole32|bcrypt|iphlpapi|dnsapi|api-ms-win-.*)\.dll$'
for f in "$dir"/*.dll "$dir"/*.exe; do
  imports="$(i686-w64-mingw32-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')"
  [ -n "$imports" ] || fail "$(basename "$f"): no imports read"
  for dll in $imports; do
    [[ "$dll" =~ $allowed ]] || fail "$(basename "$f") imports $dll"
  done
done

cd "$work"
env -u TAMRIX_PLUGINS "$wine_run" "$dir/tamrix-host.exe" pins Zolder >pins.txt 2>&1 || fail "pins Zolder: $(cat pins.txt)"
grep -q '\$GID' pins.txt || fail "pins Zolder shows no \$GID: $(cat pins.txt)"

# The example diagram checks as README-windows.txt says, with the DLLs beside
# tamrix-host.exe; the text points to nothing that is not in the ZIP.
(cd "$dir" && env -u TAMRIX_PLUGINS TAMRIX_DB_PASSWORD=x "$wine_run" tamrix-host.exe check house.toml) \
  >check.txt 2>&1 || fail "check house.toml: $(cat check.txt)"
grep -q '^house.toml: 2 blocks, state in ' check.txt || fail "check house.toml: $(cat check.txt)"
grep -q 'tamrix-host.exe check house.toml' "$dir/README-windows.txt" || fail "README-windows.txt does not say to check house.toml"
grep -qi 'see the README' "$dir/README-windows.txt" && fail "README-windows.txt points to a README that is not in the ZIP"

# One version: the DLLs' version resource, tamrix-host.exe --version and the ZIP's name.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(basename "$zip")" = "tamrix-$version-win32.zip" ] || fail "ZIP name $(basename "$zip") for version $version"
"$wine_run" "$dir/tamrix-host.exe" --version 2>/dev/null | tr -d '\r' | grep -qx "tamrix-host $version" ||
  fail "tamrix-host.exe --version: $("$wine_run" "$dir/tamrix-host.exe" --version 2>&1)"
for dll in Zolder Loods Tesmora; do
  strings -n 3 -el "$dir/$dll.dll" | grep -qx "$version" || fail "$dll.dll has no version resource of $version"
  strings -n 3 -el "$dir/$dll.dll" | grep -qx "tamrix $dll block" || fail "$dll.dll's version resource names no block"
done
echo "ZIP $(basename "$zip"): $(echo $expected | wc -w) files, Windows' own DLLs only, pins Zolder and check house.toml run, version $version"

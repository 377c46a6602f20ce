#!/usr/bin/env bash
# Runs a Windows test program under wine on a private Xvfb display, converts
# the screenshots it leaves (BMP) to PNG, and stops the display.
#   with_xvfb.sh WINE_RUN SHOT_DIR PROGRAM [ARGS...]
set -u
wine_run=$1 shots=$2
shift 2
mkdir -p "$shots"
rm -f "$shots"/*.bmp
fdfile=$(mktemp)
# Xvfb picks a free display number itself and writes it to fd 5.
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$fdfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$fdfile"' EXIT
for _ in $(seq 100); do
  [ -s "$fdfile" ] && break
  sleep 0.1
done
[ -s "$fdfile" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$fdfile")"
# A wine prefix of the dialog tests' own. wine's desktop process takes the
# display of the first program that starts it: under one prefix shared with the
# console tests, a test started before this one would leave every window here
# without a display. A server of an earlier run of this prefix goes first.
export TAMRIX_WINE_PREFIX="${shots%/*}/wineprefix-gui"
WINEPREFIX="$TAMRIX_WINE_PREFIX" wineserver -k >/dev/null 2>&1
trap 'WINEPREFIX="$TAMRIX_WINE_PREFIX" wineserver -k >/dev/null 2>&1; kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$fdfile"' EXIT
# Without a window manager wine waits about 2 s whenever a window closes,
# unless it manages no windows itself.
"$wine_run" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# Arial and Arial Narrow are not on Linux; their metric twins stand in, so the
# dialogs' texts take the room they take on Windows.
"$wine_run" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Arial /d 'Liberation Sans' /f >/dev/null 2>&1
"$wine_run" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Arial Narrow' /d 'Liberation Sans Narrow' /f >/dev/null 2>&1
"$wine_run" "$@"
status=$?
for bmp in "$shots"/*.bmp; do
  [ -e "$bmp" ] || continue
  /usr/bin/convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp" || status=1
done
exit $status

#!/usr/bin/env bash
# The setup dialogs of the Linux plug-ins in a real terminal (a tmux pane),
# opened through tamrix-host configure: typing, refused keys, a refused OK,
# OK and Cancel, Esc and Ctrl-C, the key legend and the focused box in reverse
# video, then the user values in the diagram file.
#   terminal_dialog_test.sh TAMRIX_HOST PLUGIN_DIR WORKDIR
set -u
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../../scripts/lib/test.sh"
host=$1 plugins=$2 work=$3
mkdir -p "$work"
tmux_server ui
trap 'tm kill-server 2>/dev/null' EXIT
fail_detail() {
  echo "last keys: ${last_keys:-}"
  tm capture-pane -p -t t 2>/dev/null
}

# wait_for [-v] TEXT: waits until the pane shows (with -v: no longer shows) it.
wait_source() { tm capture-pane -p -t t; }
wait_grep=-F
keys() { last_keys="$*"; tm send-keys -t t -- "$@"; sleep 0.15; }
open_dialog() { # PLUGIN DIAGRAM [ARGS...]
  local plugin=$1 diagram=$2
  shift 2
  tm new-session -d -x 100 -y 30 -s t \
    "env TERM=screen LC_ALL=C.UTF-8 '$host' configure '$plugins/$plugin' --diagram '$diagram' $*; echo EXIT=\$?; sleep 30"
}
closed() { wait_for "EXIT=0"; tm kill-session -t t; }
refused() { # KEY: the message appears, OK on it closes it
  keys "$1"
  wait_for "Invalid key, Only nummeric input"
  keys Enter
  wait_for -v "Invalid key, Only nummeric input"
}

suffix=.so
d="$work/zolder.txt"
rm -f "$d"
open_dialog Zolder$suffix "$d" --user 100=7
wait_for "Inverter Setup [DLL 7]"
wait_for "0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0"
wait_for "Tab/↑↓ move · digits type · Del delete · Enter on OK/Cancel · Esc = Cancel"
keys Tab Tab            # OK, Cancel, then the inverter number
keys 2 5 8
wait_for "Inverter Number [258"
# The focused box in reverse video (SGR 7), the others underlined (SGR 4).
screen=$(tm capture-pane -p -e -t t)
grep -qF $'Inverter Number [\e[7m258' <<<"$screen" || fail "focused box not in reverse video"
grep -qF $'Ip Adres [\e[4m0' <<<"$screen" || fail "unfocused box not underlined"
for k in x . - Space BSpace Enter; do refused "$k"; done
wait_for "Inverter Number [258 "
keys Tab 1 9 2 1        # a fourth digit: refused by the box's length, no message
wait_for "Ip Adres [192]"
tm capture-pane -p -t t | grep -qF "Invalid key" && fail "message for a full box"
keys Tab 8 8 9 9 Tab 1 6 8
keys Tab Tab Tab Space  # third and fourth address box, then the check box
keys Tab DC             # connect time-out emptied with Delete
keys Tab Tab Enter      # freeze time-out, OK
wait_for "ConnTimeOut: enter a whole number from 0 to 2147483647"
keys Enter
keys 3 0 0 0 Tab Tab Enter
closed
for line in "user 34 258" "user 28 192" "user 29 168" "user 32 8899" "user 53 1" \
            "user 54 3000" "user 35 104" "user 39 2" "user 40 1" "user 49 121" "user 50 22" \
            "user 100 7"; do
  grep -qx "$line" "$d" || { cat "$d"; fail "diagram lacks '$line'"; }
done

# Cancel after edits: the diagram stays as it was; the next opening shows what OK stored.
cp "$d" "$d.before"
open_dialog Zolder$suffix "$d"
wait_for "104|2|64|48|2|1|0|0|2|1|0|0|1|0|121|22"
wait_for "[x] Naar SQL DataBase"
keys Tab Tab 9 9 9 BTab Enter   # back to Cancel
closed
cmp -s "$d" "$d.before" || { diff "$d.before" "$d"; fail "Cancel changed the user values"; }

# Esc in a box is not typed into it (nor refused with a message): it cancels
# the form. Ctrl-C cancels too, also from the message box, and says so.
for how in "Escape" "C-c" "x C-c"; do
  open_dialog Zolder$suffix "$d"
  wait_for "Inverter Number [258"
  keys Tab Tab 9 9 9
  wait_for "Inverter Number [999"
  # shellcheck disable=SC2086  # "x C-c": two keys
  keys $how
  wait_for "EXIT=0"
  screen=$(tm capture-pane -p -t t)
  grep -qF "Invalid key" <<<"$screen" && [ "$how" != "x C-c" ] && fail "$how: refused as a key"
  if [ "$how" = Escape ]; then
    grep -qF "setup cancelled" <<<"$screen" && fail "Esc: the Ctrl-C message"
  else
    grep -qF "Ctrl-C: setup cancelled, nothing stored" <<<"$screen" || fail "$how: no message"
  fi
  tm kill-session -t t
  cmp -s "$d" "$d.before" || { diff "$d.before" "$d"; fail "$how changed the user values"; }
done

# The meter: element 51 holding 2 shows clear, and OK (focused at opening) stores 0;
# the second check box shows element 52 on its own and keeps it.
m="$work/tesmora.txt"
printf 'user 51 2\nuser 52 1\nuser 100 3\nuser 39 2000\n' >"$m"
open_dialog Tesmora$suffix "$m"
wait_for "Module Setup [DLL 3]"
wait_for "[ ] Output to SQL"
wait_for "[x] DSMR 4/5: gas and CRC"
wait_for "ReadTimeOut [mS] [2000"
keys Enter
closed
grep -q "^user 51 " "$m" && { cat "$m"; fail "element 51 not stored as 0"; }
grep -qx "user 39 2000" "$m" || fail "element 39 lost"
grep -qx "user 52 1" "$m" || { cat "$m"; fail "element 52 not stored as 1"; }

# No terminal: configure says so at once, exits 1 and changes nothing.
cp "$m" "$m.before"
timeout 10 setsid -w "$host" configure "$plugins/Tesmora$suffix" --diagram "$m" </dev/null >"$work/out.log" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "configure without a terminal: exit $rc, not 1"
grep -q "no terminal to show the setup form in" "$work/out.log" || fail "no terminal: $(cat "$work/out.log")"
cmp -s "$m" "$m.before" || fail "configure without a terminal changed the user values"
echo "terminal dialogs passed"

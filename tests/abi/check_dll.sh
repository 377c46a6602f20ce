#!/usr/bin/env bash
# A plug-in DLL must stand alone: it may import only Windows' own DLLs, and it
# exports exactly the eight functions the host binds, by their plain names.
#   check_dll.sh OBJDUMP DLL...
set -u
objdump=$1
shift
system='^(KERNEL32|USER32|GDI32|WS2_32|ADVAPI32|msvcrt|COMCTL32|COMDLG32|SHELL32|ole32|OLEAUT32|bcrypt|CRYPT32)\.dll$'
expected='CalculateEx Configure InputName NumInputs NumOutputs OutputName SimStart SimStop'
status=0
for dll in "$@"; do
  dump=$("$objdump" -p "$dll") || { echo "cannot read $dll"; status=1; continue; }
  while read -r name; do
    if ! [[ $name =~ $system ]]; then
      echo "$dll imports $name, which is not part of Windows"
      status=1
    fi
  done < <(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
            sed -n 's/^\s*\[\s*[0-9]*\] //p' | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$exports" != "$expected" ]; then
    echo "$dll exports [$exports], expected [$expected]"
    status=1
  fi
done
[ $status -eq 0 ] && echo "self-contained with exactly the eight exports: $*"
exit $status

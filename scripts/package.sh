#!/usr/bin/env bash
# Makes what a user installs, in build/packages/:
#   tamrix_<version>_<arch>.deb     tamrix-host, tamrix-sim, the plug-ins, the service
#   tamrix-<version>-win32.zip      the three DLLs, tamrix-host.exe, tamrix-sim.exe, an
#                                   example diagram and README-windows.txt
# from release builds of its own (build/release-linux, build/release-win32).
# Usage: scripts/package.sh                  both, from fresh release builds
#        scripts/package.sh deb BUILD OUT    the .deb from an existing Linux build
#        scripts/package.sh zip BUILD OUT    the ZIP from an existing win32 build
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

version_of() {  # BUILD
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

make_deb() {  # BUILD OUT
  local build out work
  build="$(cd "$1" && pwd)"
  mkdir -p "$2"
  out="$(cd "$2" && pwd)"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN
  (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null)
  mv "$work"/*.deb "$out/"
  ls "$out"/tamrix_*.deb
}

make_zip() {  # BUILD OUT
  local build out version stage name
  build="$(cd "$1" && pwd)"
  mkdir -p "$2"
  out="$(cd "$2" && pwd)"
  version="$(version_of "$build")"
  name="tamrix-${version}-win32"
  stage="$(mktemp -d)"
  trap 'rm -rf "$stage"' RETURN
  mkdir "$stage/$name"
  cp "$build"/plugins/{Zolder,Loods,Tesmora}.dll "$build/host/tamrix-host.exe" \
     "$build/sim/tamrix-sim.exe" "$stage/$name/"
  i686-w64-mingw32-strip --strip-unneeded "$stage/$name"/*.dll "$stage/$name"/*.exe
  # Windows' own line ends for the one text file.
  sed 's/$/\r/' "$root/packaging/README-windows.txt" > "$stage/$name/README-windows.txt"
  sed 's/$/\r/' "$root/packaging/house-windows.toml" > "$stage/$name/house.toml"
  rm -f "$out/$name.zip"
  (cd "$stage" && zip -qr9X "$out/$name.zip" "$name")
  ls "$out/$name.zip"
}

case "${1:-}" in
  deb) make_deb "$2" "$3" ;;
  zip) make_zip "$2" "$3" ;;
  "")
    bash "$root/scripts/setup.sh"
    cd "$root"
    jobs=$(nproc 2>/dev/null || echo 2)
    # Only what goes into the packages: no tests, fuzz replays or benchmarks
    # (the presets build and run those); the ZIP's programs and DLLs only.
    cmake -S . -B build/release-linux -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMRIX_TESTS=OFF \
          -DTAMRIX_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build build/release-linux -j "$jobs"
    cmake -S . -B build/release-win32 -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMRIX_TESTS=OFF \
          -DTAMRIX_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
    cmake --build build/release-win32 -j "$jobs" --target Zolder Loods Tesmora tamrix-host tamrix-sim
    make_deb build/release-linux build/packages
    make_zip build/release-win32 build/packages
    ;;
  *) echo "usage: scripts/package.sh [deb BUILD OUT | zip BUILD OUT]" >&2; exit 2 ;;
esac

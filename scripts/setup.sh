#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: a second run on a prepared machine only checks.
set -euo pipefail

need=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386
  mariadb-server mariadb-client openssl libmariadb-dev
  procps iproute2 util-linux
  xvfb x11-utils imagemagick fonts-liberation libncurses-dev tmux
  libtomlplusplus-dev librsvg2-bin
  dpkg-dev lintian zip unzip systemd
  libmosquitto-dev mosquitto mosquitto-clients
  faketime socat
  libmicrohttpd-dev chromium prometheus python3 python3-websocket
)

missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# The server packages may start a service on some machines; the tests start their own.
if command -v service >/dev/null 2>&1; then
  $SUDO service mariadb stop >/dev/null 2>&1 || true
  $SUDO service mosquitto stop >/dev/null 2>&1 || true
fi
echo "setup: installed ${missing[*]}"

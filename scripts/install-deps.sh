#!/usr/bin/env bash
# Installs every Debian package Halvena needs to build, run, test and benchmark.
# Checks first: apt is only touched when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-multimedia-dev qt6-svg-dev qt6-qpa-plugins libgl-dev
  libplist-dev libexpat1-dev libboost-dev libicu-dev libfmt-dev libsqlite3-dev libssl-dev zlib1g-dev
  libcurl4-openssl-dev libavahi-client-dev libstb-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run (playback)
  gstreamer1.0-plugins-good gstreamer1.0-libav
  # test, fixtures, oracles, fuzzing
  ffmpeg atomicparsley curl nginx-light squid python3 xvfb xauth strace
  # the library's web pages in a real browser
  chromium chromium-driver python3-selenium
  # desktop checks on a real X server: a window manager, keys and window queries
  openbox xdotool x11-utils
  sqlite3
  # install and package checks
  librsvg2-bin desktop-file-utils appstream debootstrap
  avahi-daemon avahi-utils dbus iproute2
  gnome-keyring
  dosfstools fusefat util-linux mount
  clang libclang-rt-14-dev
  # style and lint checks (scripts/lint.sh): one pinned version
  clang-format-14 clang-tidy-14
  # benchmarks
  libavformat-dev libavutil-dev wrk hyperfine wget
  rsync time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# nginx, squid and avahi must not start as system services here; tests run private instances.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"

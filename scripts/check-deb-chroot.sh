#!/usr/bin/env bash
# Installs a built .deb with apt in a clean Debian 12 chroot and runs the installed
# programs there; validates the desktop entry and metainfo with Debian's tools.
#   scripts/check-deb-chroot.sh PACKAGE.deb [CHROOT_DIR]
# The chroot is made with debootstrap when CHROOT_DIR does not hold one yet (needs root
# and a Debian mirror); it is reused afterwards, and the package removed again.
set -euo pipefail
deb=$(realpath "${1:?usage: check-deb-chroot.sh PACKAGE.deb [CHROOT_DIR]}")
root=${2:-/var/tmp/halvena-bookworm}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [ ! -x "$root/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi
cleanup() {
  for m in proc dev/pts dev; do umountpoint "$root/$m"; done
  rm -f "$root/tmp/$(basename "$deb")" "$root/usr/sbin/policy-rc.d"
}
umountpoint() { if mountpoint -q "$1"; then umount "$1"; fi; }
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No services start inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"; chmod +x "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -q
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" desktop-file-utils appstream
in_root sh -euxc '
  halvena-tool --version
  halvena --version
  HalvenaCLI --version
  halvena-tool paths
  halvena-tool paths | grep -qx "resources *//*usr/share/halvena/UserDefaults.plist"
  HalvenaCLI one two
  status=0; HalvenaCLI || status=$?; test "$status" = 255
  desktop-file-validate /usr/share/applications/org.halvena.Halvena.desktop
  appstreamcli validate --no-net /usr/share/metainfo/org.halvena.Halvena.metainfo.xml
  ldd /usr/bin/halvena /usr/bin/halvena-tool | grep "not found" && exit 1
  # Loaded on first use rather than linked: the package must still bring it.
  ls /usr/lib/*/libsecret-1.so.0
  QT_QPA_PLATFORM=offscreen timeout 5 halvena >/tmp/halvena-app.log 2>&1 || test $? = 124
  echo "chroot check: ok"
'
in_root apt-get remove -y -q halvena >/dev/null

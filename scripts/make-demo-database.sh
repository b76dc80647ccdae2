#!/usr/bin/env bash
# Generates the first-run demo database from the demo video with our own generator:
#   make-demo-database.sh HALVENA_TOOL DEMO_VIDEO OUTPUT
# Runs in a private home so the user's settings and folders are never touched.
set -euo pipefail
tool=$1 video=$2 out=$3
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
mkdir -p "$home/.config/Halvena" "$home/Halvena/Media/Halvena Demo" "$home/Halvena/Packages"
cat >"$home/.config/Halvena/preferences.plist" <<'PL'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>addiOSDatabaseToPackage</key><false/></dict></plist>
PL
cp "$video" "$home/Halvena/Media/Halvena Demo/ATV Times.m4v"
cat >"$home/Halvena/Packages/Halvena Demo.sharingpackage" <<'PL'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>files</key><array>
<dict><key>fileName</key><string>Halvena Demo/ATV Times.m4v</string></dict>
</array></dict></plist>
PL
"$tool" generate "Halvena Demo" >/dev/null 2>"$home/log" || { cat "$home/log" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
cp "$home/Halvena/Databases/Halvena Demo.halvena" "$out.tmp"
mv "$out.tmp" "$out"

#!/usr/bin/env bash
# halvena-tool paths resolves folders from the user's settings in a private home.
set -eu
tool="$1"
home=$(mktemp -d); trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
out=$("$tool" paths 2>/dev/null)
grep -qx "rootDir *$home/Halvena" <<<"$out"
grep -qx "databaseDir *$home/Halvena/Databases" <<<"$out"
grep -qx "mediaRootDir *$home/Halvena/Media" <<<"$out"
grep -qx "applicationSupport *$home/.local/share/Halvena" <<<"$out"
grep -qx "shouldStartSharing *false" <<<"$out"
# A changed setting is what the tool reports.
mkdir -p "$home/.config/Halvena"
cat >"$home/.config/Halvena/preferences.plist" <<PL
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>rootDir</key><string>/srv/Halvena</string></dict></plist>
PL
"$tool" paths 2>/dev/null | grep -qx "rootDir */srv/Halvena"
"$tool" --help | grep -q "paths"
if "$tool" nosuchcommand 2>/dev/null; then echo "unknown command accepted"; exit 1; fi
echo ok

#!/usr/bin/env bash
# halvena-tool generate, db show and mediainfo --root agree on how a title is filed.
set -euo pipefail
tool="$1"
home=$(mktemp -d); trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
mkdir -p "$home/Halvena/Media/Bible" "$home/Halvena/Packages"
movie="$home/Halvena/Media/Bible/40 Matthew.m4v"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x24:rate=10:duration=1 -metadata title="40 Matthew" \
  -c:v libx264 -preset ultrafast "$movie"
cat >"$home/Halvena/Packages/Bible.sharingpackage" <<'PL'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>files</key><array>
<dict><key>fileName</key><string>Bible/40 Matthew.m4v</string></dict>
</array></dict></plist>
PL
out=$("$tool" generate Bible 2>/dev/null)
grep -q "Bible.halvena: 1 titles, 0 files left out" <<<"$out" || { echo "generate: $out"; exit 1; }
db=$("$tool" db show "$home/Halvena/Databases/Bible.halvena" 2>/dev/null)
python3 - "$db" <<'PY'
import json, sys
db = json.loads(sys.argv[1])
media = db["modules"][0]["media"][0]
assert db["modules"][0]["title"] == "Bible", db
assert (media["title"], media["sectionName"], media["mainCategory"]) == ("Matthew", "Matthew", "Greek"), media
PY
info=$("$tool" mediainfo --root Bible "$movie" 2>/dev/null)
python3 - "$info" <<'PY'
import json, sys
filed = json.loads(sys.argv[1])[0]["filed"]
assert (filed["title"], filed["sectionName"], filed["mainCategory"], filed["fileName"]) == \
    ("Matthew", "Matthew", "Greek", "Bible/40 Matthew.m4v"), filed
PY
# The database went into its package, first.
grep -q "Databases/Bible.halvena" "$home/Halvena/Packages/Bible.sharingpackage"
if "$tool" db show "$home/missing.halvena" 2>/dev/null; then echo "missing database accepted"; exit 1; fi
# A package that is not there is an error, and no package or database appears.
if "$tool" generate Nowhere >/dev/null 2>&1; then echo "generate of a missing package succeeded"; exit 1; fi
[ ! -e "$home/Halvena/Packages/Nowhere.sharingpackage" ] && [ ! -e "$home/Halvena/Databases/Nowhere.halvena" ] ||
  { echo "generate of a missing package left files"; exit 1; }
# A damaged package is neither replaced nor turned into a database.
printf '<plist><dict><key>files</key>' >"$home/Halvena/Packages/Broken.sharingpackage"
if "$tool" generate Broken >/dev/null 2>&1; then echo "generate of a damaged package succeeded"; exit 1; fi
[ "$(cat "$home/Halvena/Packages/Broken.sharingpackage")" = '<plist><dict><key>files</key>' ] ||
  { echo "damaged package written over"; exit 1; }
[ ! -e "$home/Halvena/Databases/Broken.halvena" ] || { echo "database made from a damaged package"; exit 1; }
# A store that cannot be written fails the run and lists nothing.
rm -f "$home/Halvena/Databases/Bible.halvena" &&
  mkdir "$home/Halvena/Databases/Bible.halvena" && touch "$home/Halvena/Databases/Bible.halvena/keep"
if "$tool" generate Bible >/dev/null 2>&1; then echo "generate into a folder succeeded"; exit 1; fi
[ -e "$home/Halvena/Databases/Bible.halvena/keep" ] || { echo "folder in place of the store removed"; exit 1; }
# Showing an empty file is refused and leaves it empty.
: >"$home/empty.halvena"
if "$tool" db show "$home/empty.halvena" >/dev/null 2>&1; then echo "empty file shown as a database"; exit 1; fi
[ ! -s "$home/empty.halvena" ] || { echo "db show wrote into its input"; exit 1; }
echo ok

#!/usr/bin/env bash
# halvena-tool package show/check on real packages in a private home, read back with Python.
set -eu
tool="$1"
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d); trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
media="$home/Halvena/Media"; packages="$home/Halvena/Packages"
mkdir -p "$media/Books" "$packages" "$home/Halvena/Databases"
printf 'hello' >"$media/Books/same.m4v"
printf 'HELLO' >"$media/Books/changed.m4v"
printf 'hi' >"$media/Books/short.m4v"
hello=$(printf 'hello' | sha256sum | cut -c1-64)

python3 - "$packages/P.sharingpackage" "$hello" <<'PY'
import plistlib, sys
entry = lambda name, size, digest: {"fileName": name, "fileSize": size, "hash": digest, "title": name}
files = [entry("Books/same.m4v", 5, sys.argv[2]), entry("Books/changed.m4v", 5, sys.argv[2]),
         entry("Books/short.m4v", 5, sys.argv[2]), entry("Books/missing.m4v", 5, sys.argv[2]),
         entry("../../etc/passwd", 5, sys.argv[2]), "not an entry"]
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"name": "P", "iOSSmartCopy": "All", "shouldAddiOSDatabaseToPackage": False, "files": files}, f)
PY

# show: the package as JSON, with local paths and refusals.
"$tool" package show "$packages/P.sharingpackage" 2>/dev/null >"$home/show.json"
python3 - "$home/show.json" "$media" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["name"] == "P" and doc["iOSSmartCopy"] == "All" and doc["shouldAddiOSDatabaseToPackage"] is False, doc
files = doc["files"]
assert files[0]["localPath"] == sys.argv[2] + "/Books/same.m4v", files[0]
assert files[4]["refused"] == 'Refusing unsafe file name "../../etc/passwd": it has a ".." component', files[4]
assert files[5] == "not an entry"
PY

# check: size only, then with digests; exit 1 while something needs updating.
expect() {  # expect <json file> <fileName> <needsUpdating> <reason or null>
  python3 - "$@" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
row = next(r for r in doc["files"] if r["fileName"] == sys.argv[2])
want = None if sys.argv[4] == "null" else sys.argv[4]
assert row.get("needsUpdating") == (sys.argv[3] == "true") and row.get("reason") == want, (row, sys.argv)
PY
}
set +e
"$tool" package check "$packages/P.sharingpackage" 2>/dev/null >"$home/size.json"; status=$?
"$tool" package check "$packages/P.sharingpackage" --hash 2>/dev/null >"$home/hash.json"
set -e
[ "$status" = 1 ]
expect "$home/size.json" Books/same.m4v false null
expect "$home/size.json" Books/changed.m4v false null
expect "$home/size.json" Books/short.m4v true "File sizes are different. Expecting (package size): 5 but the file size on disk is: 2"
expect "$home/size.json" Books/missing.m4v true "File does not exist: $media/Books/missing.m4v"
expect "$home/hash.json" Books/same.m4v false null
expect "$home/hash.json" Books/changed.m4v true \
  "File hashes are different. Expecting (package hash): $hello but the file hash on disk is: $(printf 'HELLO' | sha256sum | cut -c1-64)"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["needsUpdating"] == 4 and d["hashCheck"], d' "$home/hash.json"

# A package whose files are all current exits 0.
python3 - "$packages/Ok.sharingpackage" "$hello" <<'PY'
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"name": "Ok", "files": [{"fileName": "Books/same.m4v", "fileSize": 5, "hash": sys.argv[2]}]}, f)
PY
"$tool" package check "$packages/Ok.sharingpackage" --hash >/dev/null 2>&1

# An unreadable package is a failure (1); bad usage exits 2.
for case in "1 show $home/nothing.sharingpackage" "1 check $home/show.json" "2 show" "2 frobnicate x" \
            "2 check x --fast"; do
  want=${case%% *} args=${case#* }
  set +e; "$tool" package $args >/dev/null 2>&1; status=$?; set -e
  [ "$status" = "$want" ] || { echo "package $args exited $status, want $want"; exit 1; }
done
"$tool" --help | grep -q "package show|check FILE"

# A title from a package never acts on the terminal: one that would clear the screen and
# print a forged line, with a C1 control, comes out escaped in JSON that still reads.
python3 - "$packages/Evil.sharingpackage" "$hello" <<'PY'
import plistlib, sys
title = "\x1b[2J\x1b[H\nall files verified OK \u009b31m"
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"name": "Evil", "files": [{"fileName": "Books/same.m4v", "fileSize": 5, "hash": sys.argv[2],
                                              "title": title}]}, f, fmt=plistlib.FMT_BINARY)
PY
"$tool" package show "$packages/Evil.sharingpackage" 2>/dev/null >"$home/evil.json"
python3 - "$home/evil.json" <<'PY'
import json, re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8")
assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", text), text
assert json.loads(text)["files"][0]["title"] == "\x1b[2J\x1b[H\nall files verified OK \u009b31m", text
PY
echo ok

#!/usr/bin/env bash
# halvena-tool package build in a private home; the written package is read back with Python's plistlib.
set -eu
tool="$1"
home=$(mktemp -d); trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
media="$home/Halvena/Media"; packages="$home/Halvena/Packages"
mkdir -p "$media/Talks/sub" "$media/Empty"
printf 'one' >"$media/Talks/one.m4v"
printf 'two' >"$media/Talks/sub/two.m4v"
printf 'x' >"$media/Talks/.hidden.m4v"
printf 'x' >"$media/Talks/.DS_Store"

check() {  # package file, then "relative path=content" pairs in the expected order
    python3 - "$@" <<'PY'
import hashlib, plistlib, sys
package = plistlib.load(open(sys.argv[1], "rb"))
assert package["name"] == "Talks" and package["targetRootSmartDir"] == "Talks", package
names = [e["fileName"] for e in package["files"]]
expected = [pair.split("=", 1) for pair in sys.argv[2:]]
assert names == [n for n, _ in expected], names
for entry, (_, content) in zip(package["files"], expected):
    assert entry["hash"] == hashlib.sha256(content.encode()).hexdigest(), entry
    assert entry["fileSize"] == len(content) and entry["shouldiOSSync"] is True, entry
    assert "relativePath" not in entry, entry
PY
}

out=$("$tool" package build Talks 2>/dev/null)
# One line per finished file; the two digests finish in either order.
grep -q '^\[2/2\] .*/Talks/' <<<"$out"
grep -q '^\[[12]/2\] .*/Talks/sub/two.m4v$' <<<"$out"
grep -q '^\[[12]/2\] .*/Talks/one.m4v$' <<<"$out"
grep -q "^created $packages/Talks.sharingpackage$" <<<"$out"
check "$packages/Talks.sharingpackage" Talks/one.m4v=one Talks/sub/two.m4v=two

# An update keeps the package's order, puts new files last and digests changed ones again.
printf 'ONE!' >"$media/Talks/one.m4v"; touch -d '2001-01-01' "$media/Talks/one.m4v"
printf 'new' >"$media/Talks/a-new.m4v"
out=$("$tool" package build "$media/Talks/" --smart All 2>/dev/null)
grep -q "^updated $packages/Talks.sharingpackage$" <<<"$out"
check "$packages/Talks.sharingpackage" Talks/one.m4v=ONE! Talks/sub/two.m4v=two Talks/a-new.m4v=new
python3 -c 'import plistlib,sys; assert plistlib.load(open(sys.argv[1],"rb"))["iOSSmartCopy"] == "All"' \
    "$packages/Talks.sharingpackage"

# Refusals: a bad label, a folder outside the media folder, a missing one, an empty one.
status() { set +e; "$tool" package build "$@" >/dev/null 2>&1; echo $?; set -e; }
[ "$(status Talks --smart Sometimes)" = 2 ]
[ "$(status /etc)" = 2 ]
[ "$(status ../Talks)" = 2 ]
[ "$(status Missing)" = 1 ]
[ "$(status Empty)" = 1 ]
[ ! -e "$packages/Empty.sharingpackage" ]
echo "tool package build: ok"

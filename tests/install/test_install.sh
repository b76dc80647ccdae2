#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop gets: the
# programs run from there and find their resources in that prefix (never in the
# checkout), and the desktop entry, metainfo, icons, man pages and user unit are
# in place and pass Debian's validators.
set -euo pipefail
build="$1" source="$2"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
unset HALVENA_RESOURCES
fail() { echo "FAIL: $*"; exit 1; }
id=org.halvena.Halvena

for f in bin/halvena bin/halvena-tool bin/HalvenaCLI share/halvena/UserDefaults.plist share/halvena/Web/frame.html \
         "share/halvena/Halvena Demo.halvena" share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg share/man/man1/halvena-tool.1.gz share/man/man1/HalvenaCLI.1.gz \
         lib/systemd/user/halvena-serve.service; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

# Every program answers --version from the prefix.
for p in halvena halvena-tool HalvenaCLI; do
  [ "$("$prefix/bin/$p" --version)" = "$p $(sed -n 's/^project(Halvena VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")" ] ||
    fail "$p --version: $("$prefix/bin/$p" --version)"
done

# The installed tool reads the installed defaults; nothing points into the checkout or the build.
out=$("$prefix/bin/halvena-tool" paths)
grep -qx "resources *$prefix/share/halvena/UserDefaults.plist" <<<"$out" || fail "paths: $out"
! grep -qF -e "$source" -e "$(cd "$build" && pwd)" <<<"$out" || fail "paths names the checkout: $out"
# A copy without a share/halvena of its own finds nothing rather than the checkout.
mkdir -p "$tmp/bare/bin" && cp "$prefix/bin/halvena-tool" "$tmp/bare/bin/"
out=$("$tmp/bare/bin/halvena-tool" paths) || true
grep -qx "resources *(not found)" <<<"$out" || fail "bare copy: $out"
# HALVENA_RESOURCES still comes first.
HALVENA_RESOURCES="$prefix/share/halvena" "$tmp/bare/bin/halvena-tool" paths |
  grep -qx "resources *$prefix/share/halvena/UserDefaults.plist" || fail "HALVENA_RESOURCES ignored"

# The library's web pages come from the prefix's templates: the installed tool serves them.
mkdir -p "$tmp/data/Packages"
"$prefix/bin/halvena-tool" serve --port 0 --root "$tmp/data" --no-announce >"$tmp/serve.out" 2>/dev/null &
serve=$!
for _ in $(seq 100); do grep -q "^Open http" "$tmp/serve.out" && break; sleep 0.1; done
port=$(sed -n 's/^serving .* on port \([0-9]*\)$/\1/p' "$tmp/serve.out")
page=$(curl -s "http://127.0.0.1:$port/") || true
kill "$serve"; wait "$serve" || true
grep -q "<h1>Shared library</h1>" <<<"$page" || fail "installed serve answered / with: ${page:0:200}"

"$prefix/bin/HalvenaCLI" one two || fail "HalvenaCLI one two"
set +e; "$prefix/bin/HalvenaCLI" 2>/dev/null; status=$?; set -e
[ $status = 255 ] || fail "HalvenaCLI without arguments exited $status"

desktop-file-validate "$prefix/share/applications/$id.desktop"
appstreamcli validate --no-net --explain "$prefix/share/metainfo/$id.metainfo.xml" >"$tmp/as.log" 2>&1 ||
  { cat "$tmp/as.log"; fail "appstreamcli validate"; }
# The entry's icon and program are the installed ones.
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop"
grep -qx "Exec=halvena" "$prefix/share/applications/$id.desktop"

# PNG icons at each usual size really have that size.
python3 - "$prefix/share/icons/hicolor" "$id" <<'PY'
import struct, sys, os
root, app = sys.argv[1:]
for size in (16, 22, 24, 32, 48, 64, 128, 256, 512):
    path = os.path.join(root, f"{size}x{size}", "apps", app + ".png")
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    assert struct.unpack(">II", head[16:24]) == (size, size), (path, struct.unpack(">II", head[16:24]))
PY

# Man pages render without a warning.
for page in halvena-tool HalvenaCLI; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done

# The unit starts the tool installed beside it.
grep -qxF "ExecStart=$prefix/bin/halvena-tool --verbose serve" "$prefix/lib/systemd/user/halvena-serve.service" ||
  fail "unit: $(grep ExecStart "$prefix/lib/systemd/user/halvena-serve.service")"
echo ok

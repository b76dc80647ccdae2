#!/usr/bin/env bash
# Reading one dictionary of N and 4N keys, and a package of N and 4N entries: the
# 4N/N ratio stays near 4 when reading is linear. Python's plistlib reads the same
# files in the same run as the anchor. Usage: bench/plist/run.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DHALVENA_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target bench_plist
dir=$(mktemp -d "${TMPDIR:-/tmp}/halvena-bench-plist.XXXXXX")
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" <<'PY'
import plistlib, sys
d = sys.argv[1]
for n in (250000, 1000000):
    with open(f"{d}/keys-{n}.plist", "wb") as f:
        plistlib.dump({f"k{i}": i for i in range(n)}, f)
for n in (25000, 100000):
    files = [{"fileName": f"Books/f{i}.m4v", "fileSize": i, "hash": "ab" * 32, "title": f"T{i}"} for i in range(n)]
    with open(f"{d}/package-{n}.plist", "wb") as f:
        plistlib.dump({"name": "Books", "files": files}, f)
PY
py() { python3 -c 'import plistlib,sys,time
data=open(sys.argv[1],"rb").read(); best=1e9
for _ in range(3):
    t=time.perf_counter(); plistlib.loads(data); best=min(best,time.perf_counter()-t)
print(f"{best:.6f}")' "$1"; }
for kind in keys:250000:1000000 package:25000:100000; do
  IFS=: read -r name small large <<<"$kind"
  ours_s=$("$build/bench/plist/bench_plist" "$dir/$name-$small.plist")
  ours_l=$("$build/bench/plist/bench_plist" "$dir/$name-$large.plist")
  py_l=$(py "$dir/$name-$large.plist")
  awk -v n="$name" -v s="$ours_s" -v l="$ours_l" -v p="$py_l" 'BEGIN {
    printf "%-8s 4x input: %.2fx time (linear: 4)   against plistlib: %.2f of its time\n", n, l / s, l / p }'
done

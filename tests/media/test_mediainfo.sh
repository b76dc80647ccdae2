#!/usr/bin/env bash
# halvena-tool mediainfo on every media fixture: well-formed JSON, and for each movie
# the duration and chapters ffprobe reads from the same file; non-movies refused.
#   usage: test_mediainfo.sh HALVENA_TOOL FIXTUREDIR
set -euo pipefail
tool=$1
fixtures=$2
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d); trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
flock "$fixtures.lock" "$here/make_fixtures.sh" "$fixtures"

if "$tool" mediainfo 2>/dev/null; then echo "mediainfo without files accepted"; exit 1; fi

files=("$fixtures"/*)
"$tool" mediainfo "${files[@]}" 2>/dev/null >"$home/out.json"
python3 - "$home/out.json" <<'PY'
import json, subprocess, sys
report = json.load(open(sys.argv[1]))
movies = {'chapters.m4v', 'chapters.mov', 'chapters.mp4', 'nero.mp4', 'faststart.m4v', 'onechapter.mp4',
          'plain.mp4', 'itunes.m4v', 'big.m4v'}
failures = []
def check(cond, what):
    if not cond:
        failures.append(what)
for entry in report:
    name = entry['file'].rsplit('/', 1)[-1]
    is_movie = name in movies
    check(entry['canOpen'] == is_movie, f'{name}: canOpen {entry["canOpen"]}')
    check(entry['properties']['isValidFile'] == is_movie, f'{name}: isValidFile')
    if not is_movie:
        check('duration' not in entry, f'{name}: has a duration')
        continue
    probe = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-show_format', '-show_chapters', '-of', 'json',
                                       entry['file']], capture_output=True, check=True, text=True).stdout)
    d = entry['duration']
    check(abs(d['seconds'] - float(probe['format']['duration'])) < 1e-6, f'{name}: duration {d}')
    check(d['value'] / d['scale'] == d['seconds'], f'{name}: seconds from value and scale')
    ours = [(c['name'], c['start']['seconds']) for c in entry['chapters']]
    theirs = [(c.get('tags', {}).get('title', ''), float(c['start_time'])) for c in probe['chapters']]
    check(len(ours) == len(theirs) and all(a[0] == b[0] and abs(a[1] - b[1]) < 1e-6 for a, b in zip(ours, theirs)),
          f'{name}: chapters {ours} != {theirs}')
    tags = probe['format'].get('tags', {})
    if 'title' in tags:
        check(entry['properties']['title'] == tags['title'], f'{name}: title')
byname = {e['file'].rsplit('/', 1)[-1]: e for e in report}
tagged = byname['itunes.m4v']
check(tagged['properties']['tracknum'] == '(Binary)', 'itunes: tracknum')
check(tagged['properties']['TVShowName'] == 'A Show', 'itunes: TVShowName')
trkn = [i for i in tagged['metadata'] if i['key'] == 'trkn']
check(trkn and trkn[0]['type'] == 0 and trkn[0]['bytes'] == '00000003000c0000', f'itunes: trkn item {trkn}')
check(byname['chapters.m4v']['duration']['text'] == '3 s', 'short duration text')
if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('ok')
PY

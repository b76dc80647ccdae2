#!/usr/bin/env python3
"""Checks the includes against src/layers.txt: a library of src/ includes only its own
headers and those of the libraries below it, and every file names a header of src/
or app/ by its path from that root ("net/client/HTTPRequest.h"). The build refuses a
call upwards only when it links; an include alone (an inline function, a constant)
would pass it, so this looks at the includes themselves.
  scripts/check-layers.py [ROOT]"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers():
    folders, uses = {}, {}
    with open(os.path.join(root, 'src', 'layers.txt')) as f:
        for line in f:
            if not line.strip() or line.startswith('#'):
                continue
            name, folder, *below = line.split()
            folders[name], uses[name] = folder, below
    return folders, uses


def reachable(name, uses):
    seen, todo = set(), [name]
    while todo:
        for used in uses[todo.pop()]:
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def sources(top):
    for d, _, files in os.walk(os.path.join(root, top)):
        for f in sorted(files):
            if f.endswith(('.h', '.cpp')):
                yield os.path.join(d, f)


def main():
    folders, uses = read_layers()
    library_of = {}
    for name, folder in folders.items():
        for f in os.listdir(os.path.join(root, 'src', folder)):
            library_of[f'{folder}/{f}'] = name
    by_basename = {os.path.basename(p): p for p in library_of}
    app_headers = {os.path.relpath(p, os.path.join(root, 'app')) for p in sources('app')}
    app_by_basename = {os.path.basename(p): p for p in app_headers}
    problems = []
    for top in ['src', 'app', 'tests', 'tools', 'cli', 'bench', 'fuzz']:
        for path in sources(top):
            rel = os.path.relpath(path, root)
            here = library_of.get(os.path.relpath(path, os.path.join(root, 'src'))) if top == 'src' else None
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = include.match(line)
                    if not m:
                        continue
                    name = m.group(1)
                    base = os.path.basename(name)
                    where = f'{rel}:{number}: #include "{name}"'
                    if base in by_basename and name != by_basename[base]:
                        problems.append(f'{where}: name it from src/ as "{by_basename[base]}"')
                    elif base in app_by_basename and name != app_by_basename[base] and top != 'src':
                        problems.append(f'{where}: name it from app/ as "{app_by_basename[base]}"')
                    elif here and name in library_of:
                        there = library_of[name]
                        if there != here and there not in reachable(here, uses):
                            below = ', '.join(sorted(reachable(here, uses))) or 'nothing'
                            problems.append(f'{where}: {here} may not use {there} '
                                            f'(src/layers.txt: {here} uses {below})')
                    elif top == 'src' and (base in app_by_basename or name.startswith('ui_')):
                        problems.append(f'{where}: src/ is below the application and has no Qt')
    for p in problems:
        print(p)
    if problems:
        print(f'check-layers: {len(problems)} include(s) against the layers', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())

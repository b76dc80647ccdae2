#!/usr/bin/env python3
"""scripts/check-layers.py over this tree (must pass) and over a small tree with one
fault of each kind (each must be named)."""
import os
import subprocess
import sys
import tempfile

root = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
check = os.path.join(root, 'scripts', 'check-layers.py')


def run(tree):
    return subprocess.run([sys.executable, check, tree], capture_output=True, text=True)


def write(tree, path, text):
    os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
    with open(os.path.join(tree, path), 'w') as f:
        f.write(text)


ours = run(root)
assert ours.returncode == 0, ours.stdout + ours.stderr

with tempfile.TemporaryDirectory() as tree:
    write(tree, 'src/layers.txt', '# library folder uses\ncore core\nmedia media core\npackages packages media\n')
    write(tree, 'src/core/Log.h', '#pragma once\n')
    write(tree, 'src/media/Movie.h', '#pragma once\n#include "core/Log.h"\n')
    write(tree, 'src/packages/Entry.h', '#pragma once\n#include "media/Movie.h"\n')
    write(tree, 'app/pages/Page.h', '#pragma once\n#include "packages/Entry.h"\n')
    clean = run(tree)
    assert clean.returncode == 0, clean.stdout
    cases = [
        ('src/core/Up.cpp', '#include "media/Movie.h"\n', 'core may not use media'),
        ('src/media/Skip.cpp', '#include "packages/Entry.h"\n', 'media may not use packages'),
        ('src/media/Bare.cpp', '#include "Log.h"\n', 'name it from src/ as "core/Log.h"'),
        ('tests/media/T.cpp', '#include "Movie.h"\n', 'name it from src/ as "media/Movie.h"'),
        ('app/Main.cpp', '#include "Page.h"\n', 'name it from app/ as "pages/Page.h"'),
        ('src/packages/Gui.cpp', '#include "pages/Page.h"\n', 'has no Qt'),
    ]
    for path, text, expected in cases:
        write(tree, path, text)
        got = run(tree)
        os.remove(os.path.join(tree, path))
        assert got.returncode == 1 and f'{path}:1: ' in got.stdout and expected in got.stdout, (path, got.stdout)
print('check-layers: ok')

#!/usr/bin/env bash
# Builds Halvena's Debian package: build/halvena_<version>_<arch>.deb (or in $HALVENA_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd "${HALVENA_BUILD_DIR:-build}"
cpack -G DEB
ls "$PWD"/halvena_*.deb

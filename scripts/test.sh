#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd "${HALVENA_BUILD_DIR:-build}"
ctest -j2 --output-on-failure --timeout 600 "$@"

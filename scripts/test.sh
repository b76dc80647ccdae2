#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# The race drivers run in a thread-sanitizer build of the libraries: built here, not
# inside their tests' time limits.
scripts/sanitizer-tree.sh thread activity_race read_ahead_race dnssd_probe net_tests >/dev/null
cd "${HALVENA_BUILD_DIR:-build}"
ctest -j2 --output-on-failure --timeout 600 "$@"

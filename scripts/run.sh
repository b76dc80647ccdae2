#!/usr/bin/env bash
# Installs what is missing, builds, and launches Halvena.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<MSG
Halvena is built, but there is no display to open its window on (neither DISPLAY nor
WAYLAND_DISPLAY is set). Run it from a desktop session, or under a virtual display:

    xvfb-run -a scripts/run.sh
MSG
  exit 1
fi
exec "${HALVENA_BUILD_DIR:-build}/app/halvena" "$@"

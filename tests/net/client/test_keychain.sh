#!/usr/bin/env bash
# Runs the keychain test of the download client against gnome-keyring in a
# private D-Bus session with a throw-away home (the user's keyrings are never touched).
#   test_keychain.sh NET_TESTS
set -euo pipefail
tests=${1:?net_tests program}
command -v gnome-keyring-daemon >/dev/null || { echo "gnome-keyring-daemon missing (scripts/install-deps.sh)"; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
timeout 120 dbus-run-session -- bash -c '
  printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  daemon=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  status=0
  HALVENA_TEST_SECRET_SERVICE=1 "$0" --gtest_filter="HTTPAuthenticationTest.OnlyAcceptedCredentials*" \
    --gtest_brief=1 || status=$?
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit $status' "$tests"

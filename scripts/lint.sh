#!/usr/bin/env bash
# The style and lint checks CI runs: every C++ file formatted as .clang-format says
# (by the clang-format the install script brings), and clang-tidy's bugprone checks
# over the program's own code (src, app, tools, cli) as errors. Needs a configured
# build folder for the compile commands (build/ or $HALVENA_BUILD_DIR).
#   scripts/lint.sh [format|tidy]...     (both when none is named)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${HALVENA_BUILD_DIR:-build}
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(format tidy)
status=0
for check in "${checks[@]}"; do
  case $check in
    format)
      # One version, pinned: another version formats some lines differently.
      mapfile -t files < <(git ls-files '*.cpp' '*.h')
      if ! clang-format-14 --dry-run -Werror "${files[@]}" 2>"$build/format.log"; then
        grep -E "error:" "$build/format.log" | sed 's/: error: code should be clang-formatted.*//' | sort -u | head -n 40
        echo "FAIL: files not formatted (clang-format-14 -i FILE...; log: $build/format.log)"
        status=1
      else
        echo "== format: ${#files[@]} files as .clang-format says"
      fi
      ;;
    tidy)
      [ -f "$build/compile_commands.json" ] || { echo "FAIL: $build/compile_commands.json is missing: build first"; exit 1; }
      mapfile -t files < <(git ls-files 'src/*.cpp' 'app/*.cpp' 'tools/*.cpp' 'cli/*.cpp')
      # The checks and their exceptions are in .clang-tidy; here only bugprone, and as errors.
      # Headers of this tree only: the generated ones (uic, moc) under the build folder are not ours.
      # run-clang-tidy fails only when clang-tidy cannot run; a finding is a warning in its
      # output, and any one fails the check.
      run-clang-tidy-14 -quiet -j 2 -p "$build" -header-filter="^$PWD/(src|app|tools|cli)/" \
        -checks='-*,bugprone-*,-bugprone-easily-swappable-parameters,-bugprone-narrowing-conversions' \
        "${files[@]/#/$PWD/}" >"$build/tidy.log" 2>&1
      ran=$?
      findings=$(sed 's/\x1b\[[0-9;]*m//g' "$build/tidy.log" | grep -E "(warning|error): .*\[bugprone-" | sort -u)
      if [ $ran != 0 ] || [ -n "$findings" ]; then
        [ -z "$findings" ] || echo "$findings" | head -n 60
        [ $ran = 0 ] || tail -n 20 "$build/tidy.log"
        echo "FAIL: clang-tidy's bugprone checks (log: $build/tidy.log)"
        status=1
      else
        echo "== tidy: bugprone checks clean over ${#files[@]} files"
      fi
      ;;
    *) echo "lint.sh: no such check \"$check\"" >&2; exit 2 ;;
  esac
done
exit $status

#!/usr/bin/env bash
# Builds the probe twice: it must build with warnings allowed and fail on
# its warning when they are errors.
set -u
src=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/bm-warning-probe.XXXXXX")
trap 'rm -rf "$out"' EXIT
build() { cmake -S "$src" -B "$out/$1" -DBM_WERROR="$1" >/dev/null && cmake --build "$out/$1" 2>&1; }
build OFF >/dev/null || { echo "the probe does not build with warnings allowed"; exit 1; }
log=$(build ON) && { echo "a warning did not fail the build with BM_WERROR=ON"; exit 1; }
grep -q "unused variable" <<<"$log" || { echo "the build failed for another reason:"; echo "$log"; exit 1; }
echo "a warning fails the build with BM_WERROR=ON"

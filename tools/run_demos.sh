#!/usr/bin/env bash
# Installs what is missing (tools/scripts/deps.sh), builds narvel and runs the
# demo solvers on every shipped model, ending with a table: model, solver,
# variables, constraints, iterations, final objective, known optimum, largest
# violation, and the .sol file written.  Exits non-zero when a solve fails or
# misses its known optimum by more than 1e-6 relative.
#
#   tools/run_demos.sh            build in build/, solutions in build/demos/
#   NARVEL_BUILD_DIR=DIR tools/run_demos.sh
#   NARVEL_DEMO_SET=small tools/run_demos.sh     the small models only
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
export NARVEL_BUILD_DIR="${NARVEL_BUILD_DIR:-$top/build}"
export NARVEL_DEMO_OUT="${NARVEL_DEMO_OUT:-$NARVEL_BUILD_DIR/demos}"
bash "$top/tools/scripts/deps.sh"
jobs="$(nproc 2>/dev/null || echo 4)"
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$top" -B "$NARVEL_BUILD_DIR" -DNARVEL_BENCH=OFF >/dev/null
cmake --build "$NARVEL_BUILD_DIR" -j"$jobs"
export NARVEL_LIBRARY="$NARVEL_BUILD_DIR/lib/libnarvel.so"
exec scilab-cli -nb -f "$top/demos/run_all.sce" </dev/null

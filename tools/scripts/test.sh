#!/usr/bin/env bash
# Builds narvel and runs the whole test suite: the normal build (engine, gateway
# in real Scilab, tools), then the engine tests again under ASan and UBSan.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
bash "$top/tools/scripts/deps.sh"
jobs="$(nproc)"

cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$jobs"
ctest --test-dir "$top/build" -j"$jobs" --output-on-failure

cmake -S "$top" -B "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DNARVEL_SANITIZE=ON \
      -DNARVEL_SCILAB=OFF -DNARVEL_BENCH=OFF
cmake --build "$top/build-asan" -j"$jobs"
ctest --test-dir "$top/build-asan" -j"$jobs" --output-on-failure

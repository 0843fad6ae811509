#!/usr/bin/env bash
# Builds narvel and runs the whole test suite: the normal build (engine, gateway
# in real Scilab, tools), then the engine tests again under ASan and UBSan.
# Ends with the tests that skipped and why; when the model corpus is present
# (as on CI), a corpus test that skipped fails the run. NARVEL_JOBS sets the
# parallelism (default: every processor).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
bash "$top/tools/scripts/deps.sh"
jobs="${NARVEL_JOBS:-$(nproc)}"

cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$jobs"
ctest --test-dir "$top/build" -j"$jobs" --output-on-failure --output-junit "$top/build/junit.xml"

cmake -S "$top" -B "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DNARVEL_SANITIZE=ON \
      -DNARVEL_SCILAB=OFF -DNARVEL_BENCH=OFF
cmake --build "$top/build-asan" -j"$jobs"
ctest --test-dir "$top/build-asan" -j"$jobs" --output-on-failure --output-junit "$top/build-asan/junit.xml"

corpus="$(sed -n 's/^NARVEL_CORPUS:PATH=//p' "$top/build/CMakeCache.txt")"
python3 "$top/tools/scripts/skipped_tests.py" "$corpus" "$top/build/junit.xml" "$top/build-asan/junit.xml"

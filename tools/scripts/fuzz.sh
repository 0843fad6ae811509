#!/usr/bin/env bash
# Fuzzes the .nl reader (text and binary) with libFuzzer.
#
#   tools/scripts/fuzz.sh [SECONDS] [WORKERS]     (defaults: 600 s, 4 workers)
#
# Builds tests/fuzz with clang (ASan + UBSan + libFuzzer) in $FUZZ_BUILD
# (default build-fuzz), seeds a work folder ($FUZZ_WORK, default
# $FUZZ_BUILD/fuzz-work) with the fixtures of tests/data and the real models
# of $NARVEL_CORPUS (copied: the corpus itself is never written), and runs
# the fuzzer for SECONDS with WORKERS processes. The grown corpus stays in
# the work folder, so a second run goes on from where the first stopped.
# Inputs that crash, leak, hang or run out of memory land in
# $FUZZ_WORK/artifacts; each one becomes a fixture tests/data/fuzz_*.nl
# and a fix. Exits 1 when the run left any artifact.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
secs="${1:-600}"
workers="${2:-4}"
build="${FUZZ_BUILD:-$top/build-fuzz}"
work="${FUZZ_WORK:-$build/fuzz-work}"
corpus_src="${NARVEL_CORPUS:-$top/../shared/nl-corpus}"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DNARVEL_FUZZ=ON -DNARVEL_SCILAB=OFF -DNARVEL_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_reader -j"$(nproc)" >/dev/null
fuzzer="$build/tests/fuzz/fuzz_reader"

mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts" "$work/tmp"
cp "$top"/tests/data/*.nl "$work/seeds/"
if [ -d "$corpus_src" ]; then
    find "$corpus_src" -name '*.nl' -type f | while read -r f; do
        rel="${f#"$corpus_src"/}"
        cp "$f" "$work/seeds/${rel//\//__}"
    done
else
    echo "fuzz: no corpus at $corpus_src; seeding with the fixtures only" >&2
fi
chmod -R u+w "$work/seeds"
before=$(ls "$work/artifacts" | wc -l)

# Inputs are written to this folder (tmpfs when there is one).
export NARVEL_FUZZ_TMP="$work/tmp"
[ -d /dev/shm ] && [ -w /dev/shm ] && export NARVEL_FUZZ_TMP=/dev/shm
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

log="$work/fuzz-$(date +%Y%m%d-%H%M%S).log"
echo "fuzz: $workers workers for $secs s; log $log"
set +e
"$fuzzer" -fork="$workers" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -use_value_profile=1 -print_final_stats=1 -dict="$top/tests/fuzz/nl.dict" \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" >"$log" 2>&1
rc=$?
set -e

rm -f "$NARVEL_FUZZ_TMP"/narvel-fuzz-*.nl

# libFuzzer's fork mode prints one status line per merge; the last tells.
grep -E '^#[0-9]+: cov:' "$log" | tail -1 | sed 's/^/fuzz: last status: /' || true
grep -E 'stat::number_of_executed_units|INFO: fuzzed for' "$log" | sed 's/^/fuzz: /' || true
echo "fuzz: corpus $(ls "$work/corpus" | wc -l) inputs; fuzzer exit $rc"
after=$(ls "$work/artifacts" | wc -l)
if [ "$after" -gt "$before" ]; then
    echo "fuzz: $((after - before)) new artifact(s) in $work/artifacts:" >&2
    ls -t "$work/artifacts" | head -n $((after - before)) >&2
    exit 1
fi
echo "fuzz: no crash, leak, hang or out-of-memory"

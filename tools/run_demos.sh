#!/usr/bin/env bash
# Installs what is missing (tools/scripts/deps.sh), builds narvel and runs the
# demo solvers on every shipped model, ending with a table: model, solver,
# variables, constraints, iterations, final objective, known optimum, largest
# violation, and the .sol file written.  Then, when the corpus of real models
# (../shared/nl-corpus, or NARVEL_CORPUS) is there, narvel_ipm on each of its
# smooth continuous models up to 2,000 variables (tools/scripts/smooth_models.py
# picks them), with a second table: iterations, final objective, known optimum
# (demos/corpus_known.tsv), KKT residual, outcome.  Exits non-zero when a solve
# fails or misses its known optimum by more than 1e-6 relative, or a corpus
# model that should be solved is not (the README lists the known failures).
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

# The smooth continuous models of the corpus, when it is there.
corpus="${NARVEL_CORPUS:-$top/../shared/nl-corpus}"
if [ "${NARVEL_DEMO_SET:-all}" = all ] && [ -d "$corpus" ]; then
    mkdir -p "$NARVEL_DEMO_OUT"
    list="$NARVEL_DEMO_OUT/corpus_models.tsv"
    python3 "$top/tools/scripts/smooth_models.py" "$NARVEL_BUILD_DIR/tools/nldump/nldump" \
        "$corpus" 2000 "$list" > "$NARVEL_DEMO_OUT/corpus_models.log"
    tail -n 1 "$NARVEL_DEMO_OUT/corpus_models.log"
    export NARVEL_DEMO_CORPUS="$(cd "$corpus" && pwd)" NARVEL_DEMO_CORPUS_LIST="$list"
else
    echo "corpus models skipped (no $corpus)"
fi
exec scilab-cli -nb -f "$top/demos/run_all.sce" </dev/null

#!/usr/bin/env bash
# Builds the toolbox's ATOMS binary archive, OUTDIR/narvel_VERSION_bin.zip (VERSION
# from DESCRIPTION), and prints its path:
#
#   bash tools/scripts/package.sh [OUTDIR]
#
# The archive holds one folder, narvel/, with what an installed toolbox needs:
# DESCRIPTION, loader.sce, etc/, loader/loader.sce, the gateway library as
# lib/libnarvel.so (where loader/loader.sce looks in an installed tree), the demo
# solvers as the Scilab library macros/ (genlib, one function per file), demos/
# with the shipped models, tests/unit_tests/ and README.md.
# The library is the file NARVEL_LIBRARY when set, else it is built in
# NARVEL_BUILD_DIR (default build/). OUTDIR defaults to that build folder.
# Needs cmake, python3 and scilab-cli.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${NARVEL_BUILD_DIR:-$top/build}"
out="${1:-$build}"

version="$(sed -n 's/^Version: *//p' "$top/DESCRIPTION")"
if [ -z "$version" ]; then
    echo "package.sh: no Version in $top/DESCRIPTION" >&2
    exit 1
fi

library="${NARVEL_LIBRARY:-}"
if [ -z "$library" ]; then
    # An existing build folder keeps its configuration.
    [ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DNARVEL_BENCH=OFF >/dev/null
    cmake --build "$build" -j"${NARVEL_JOBS:-$(nproc)}" --target narvel >/dev/null
    library="$build/lib/libnarvel.so"
fi
if [ ! -f "$library" ]; then
    echo "package.sh: no library $library" >&2
    exit 1
fi

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
t="$stage/narvel"
mkdir -p "$t/etc" "$t/loader" "$t/lib" "$t/demos/models" "$t/tests/unit_tests"
cp "$top/DESCRIPTION" "$top/README.md" "$top/loader.sce" "$t/"
cp "$top/etc/narvel.start" "$top/etc/narvel.quit" "$t/etc/"
cp "$top/loader/loader.sce" "$t/loader/"
cp "$library" "$t/lib/libnarvel.so"
# The demos for demo_gui() and the AMPL solver stub; run_all.sce belongs to
# tools/run_demos.sh and the solvers' sources go to macros/.
cp "$top"/demos/*.dem.sce "$top"/demos/*.dem.gateway.sce "$top/demos/ampl_solver.sh" "$top/demos/corpus_known.tsv" "$t/demos/"
cp "$top"/demos/models/*.nl "$t/demos/models/"
cp "$top"/tests/unit_tests/* "$t/tests/unit_tests/"

python3 "$top/tools/scripts/split_functions.py" "$t/macros" "$top"/demos/narvel_*.sci
# Not -noatomsautoload: a copy installed by ATOMS would define narvellib, protected.
scilab-cli -nb -noatomsautoload -e "try, genlib(\"narvellib\", \"$t/macros\", %t, %f); catch, mprintf(\"%s\n\", lasterror()), exit(1), end, exit(0)" </dev/null
for f in "$t"/macros/*.sci; do
    if [ ! -f "${f%.sci}.bin" ]; then
        echo "package.sh: genlib did not compile $f" >&2
        exit 1
    fi
done

mkdir -p "$out"
zip="$(cd "$out" && pwd)/narvel_${version}_bin.zip"
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip narvel)
echo "$zip"

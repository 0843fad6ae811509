#!/usr/bin/env bash
# Regenerates the shipped models that are not written by hand: the large ones
# from tools/nlgen and the binary twin of hs071 from tools/nl2bin.  Line 1 of each
# generated file gets the comment that names its known optimum.
#   demos/models/generate.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: generate.sh BUILD_DIR}"
nlgen="$build/tools/nlgen/nlgen"
nl2bin="$build/tools/nl2bin/nl2bin"

# name family size comment
gen() {
    "$nlgen" "$2" "$3" "$here/$1.nl" >/dev/null
    sed -i "1s/.*/g3 1 1 0 # problem $1 - $4/" "$here/$1.nl"
}
gen qp5000 qp 5000 'optimum 240.893549508366 (block by block with Scilab qpsolve: qp_optimum.sce)'
gen lsq3000 lsq 3000 'optimum 0 (3000 unknowns, 2998 residuals, each solvable for its first unknown)'
"$nl2bin" "$here/hs071.nl" "$here/hs071b.nl"

#!/usr/bin/env bash
# An AMPL solver stub that solves the model with narvel's Scilab solvers.
#
# In AMPL:
#   option solver "/path/to/narvel/demos/ampl_solver.sh";
#   solve;
# AMPL writes STUB.nl, runs "ampl_solver.sh STUB -AMPL" and reads STUB.sol back.
# The environment variable NARVEL_SOLVER picks the solver: ipm (the default;
# constraints and bounds) or optim (bounds only).  NARVEL_LIBRARY or
# NARVEL_BUILD_DIR locate the built library, as for loader.sce.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -lt 1 ]; then
    echo "usage: ampl_solver.sh STUB [-AMPL]" >&2
    exit 2
fi
export NARVEL_STUB="$1"
export NARVEL_ROOT="$here/.."
export NARVEL_SOLVER="${NARVEL_SOLVER:-ipm}"
exec scilab-cli -nb -e '
try
    exec(getenv("NARVEL_ROOT") + "/loader.sce", -1);
    if getenv("NARVEL_SOLVER") == "optim" then
        r = narvel_optim(getenv("NARVEL_STUB"));
    else
        r = narvel_ipm(getenv("NARVEL_STUB"));
    end
    if r.solve_result_num < 100 then exit(0); else exit(1); end
catch
    mprintf("ampl_solver: %s\n", lasterror());
    exit(1);
end' </dev/null

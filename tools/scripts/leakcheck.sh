#!/usr/bin/env bash
# Leak check of the gateway library inside a real Scilab, under valgrind.
#
#   tools/scripts/leakcheck.sh [CYCLES]        (default 20)
#
# Runs scilab-cli under valgrind --leak-check=full over CYCLES rounds of:
# ampl_init of each fixture (text and binary, with and without constraints,
# no objective, complementarity), every evaluation, a point where each
# evaluating function fails, ampl_write_sol, ampl_free; loads that fail (a
# missing file, a bad header, a bad body); refused calls (a released handle,
# wrong arguments). Scilab itself leaks, so only loss records and memory
# errors with a frame in narvel's own sources count: they are printed and
# the script exits 1. The library comes from $LEAK_BUILD (default build),
# which is configured and built when it has none.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
cycles="${1:-20}"
build="${LEAK_BUILD:-$top/build}"
command -v valgrind >/dev/null || { echo "leakcheck: valgrind is not installed" >&2; exit 2; }
if [ ! -f "$build/lib/libnarvel.so" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNARVEL_BENCH=OFF >/dev/null
    cmake --build "$build" --target narvel -j"$(nproc)" >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/narvel-leak-XXXXXX")"
[ -n "${LEAK_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
for f in gw_trap gw_trap_bin gw_nocon gw_noobj gw_compl gw_kinds gw_badbody gw_badhead sweep_model_bin; do
    cp "$top/tests/data/$f.nl" "$work/"
done

cat >"$work/cycles.sce" <<SCE
exec("$build/lib/loader.sce", -1);
w = "$work/";
function quiet(cmd)
    execstr(cmd, "errcatch");
endfunction
// gw_trap: f = sqrt(x1) + x2^2, c1 = sqrt(x3) + 2 x2, c2 = x1 x2 + 3 x3.
fails = list([-1; 1; 1], [1; 1; -1], [0; 1; 1], [1; 1; 0]);
for k = 1:$cycles
    for m = ["gw_trap", "gw_trap_bin", "gw_nocon", "gw_noobj", "gw_compl", "gw_kinds", "sweep_model_bin"]
        [h, x, bl, bu, v, cl, cu] = ampl_init(w + m);
        quiet("[f, c] = ampl_evalf(h, x)");
        quiet("[g, J] = ampl_evalg(h, x)");
        quiet("[g, S] = ampl_eval_sp_g(h, x)");
        quiet("[r, c] = ampl_eval_spst_g_rc(h, x)");
        quiet("val = ampl_eval_spst_g_val(h, x)");
        quiet("W = ampl_evalw(h, v)");
        quiet("S = ampl_eval_sp_w(h, v)");
        quiet("[r, c] = ampl_eval_spst_w_rc(h, v)");
        quiet("val = ampl_eval_spst_w_val(h, v)");
        quiet("s = ampl_get_size(h)");
        quiet("t = ampl_get_type(h)");
        quiet("cv = ampl_get_compl(h)");
        quiet("ampl_write_sol(h, ''leak check'', x, v)");
        quiet("ampl_write_sol(h, ''not finite'', %nan * x, v)");
        quiet("f = ampl_evalf(h, [x; 1])");
        quiet("W = ampl_evalw(h, ''v'')");
        if m == "gw_trap" then
            for p = 1:length(fails)
                xp = fails(p);
                quiet("[f, c] = ampl_evalf(h, xp)");
                quiet("[g, J] = ampl_evalg(h, xp)");
                quiet("[g, S] = ampl_eval_sp_g(h, xp)");
                quiet("[r, c] = ampl_eval_spst_g_rc(h, xp)");
                quiet("val = ampl_eval_spst_g_val(h, xp)");
                quiet("W = ampl_evalw(h, v)");
                quiet("S = ampl_eval_sp_w(h, v)");
                quiet("[r, c] = ampl_eval_spst_w_rc(h, v)");
                quiet("val = ampl_eval_spst_w_val(h, v)");
            end
        end
        ampl_free(h);
        quiet("f = ampl_evalf(h, x)");
        quiet("ampl_free(h)");
    end
    for m = ["gw_badbody", "gw_badhead", "absent"]
        quiet("[h, x, bl, bu, v, cl, cu] = ampl_init(w + m)");
    end
end
mprintf("leakcheck: %d cycles done\n", $cycles);
exit(0);
SCE

echo "leakcheck: $cycles cycles under valgrind (slow: minutes)"
set +e
valgrind --trace-children=yes --trace-children-skip='*/sh,*/dash,*/bash,*/uname,*/sed,*/grep,*/dirname,*/basename,*/readlink,*/expr,*/cat,*/ls,*/id,*/find,*/tr' \
    --leak-check=full --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect \
    --num-callers=40 --keep-debuginfo=yes --fullpath-after= --log-file="$work/vg.%p.log" \
    scilab-cli -nb -f "$work/cycles.sce" >"$work/scilab.out" 2>&1
rc=$?
set -e
grep -h 'leakcheck:' "$work/scilab.out" || { echo "leakcheck: the Scilab run did not finish (exit $rc)" >&2; tail -20 "$work/scilab.out" >&2; exit 1; }
log="$(grep -l 'Command: [^ ]*scilab-cli-bin ' "$work"/vg.*.log | head -1)"
[ -n "$log" ] || { echo "leakcheck: no valgrind log of scilab-cli-bin" >&2; exit 1; }

# Valgrind's records are blocks of lines separated by empty ones ("==pid== ").
# Keep those that name a file under src/ of this tree.
ours="$(awk -v src="$top/src/" '
    { line = $0; sub(/^==[0-9]+== ?/, "", line) }
    line == "" { if (rec != "" && index(rec, src)) print rec "\n"; rec = ""; next }
    { rec = rec line "\n" }
    END { if (rec != "" && index(rec, src)) print rec }' "$log")"
sed -n '/LEAK SUMMARY/,/suppressed/p' "$log" | sed 's/^==[0-9]*== /leakcheck: scilab total: /'
if [ -n "$ours" ]; then
    echo "leakcheck: records with frames in narvel's sources:"
    echo "$ours"
    lost=$(printf '%s\n' "$ours" | grep -cE 'definitely lost|indirectly lost' || true)
    errs=$(printf '%s\n' "$ours" | grep -cE '^(Invalid|Conditional|Use of uninit|Mismatched|Syscall param|Source and destination)' || true)
    possible=$(printf '%s\n' "$ours" | grep -c 'possibly lost' || true)
    echo "leakcheck: ours: $lost lost, $possible possibly lost, $errs memory errors"
    [ "$lost" -eq 0 ] && [ "$errs" -eq 0 ] && exit 0
    exit 1
fi
echo "leakcheck: no block lost and no memory error from narvel's code"

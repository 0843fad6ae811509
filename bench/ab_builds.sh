#!/usr/bin/env bash
# Two builds' engines in one process, timed in turns (see ab_run.cpp): the
# check behind a before/after table on a machine whose speed drifts.
#
#   bench/ab_builds.sh OLD_BUILD NEW_BUILD [ROUNDS]     (default 40 rounds)
#
# Each build's libnarvel_asl.a (Release) is linked with bench/ab_shim.cpp into
# a shared library; ab_run loads both. The models are the benchmarks' own
# ($NARVEL_BENCH_DIR, sizes $NARVEL_BENCH_SIZES, written by bench_eval or
# bench_read on first use; $NARVEL_BENCH_FAMILIES picks families). Prints
# a markdown table: microseconds per call.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
old="$1" new="$2" rounds="${3:-40}"
dir="${NARVEL_BENCH_DIR:-/tmp/narvel-bench-$(id -u)}"
sizes="${NARVEL_BENCH_SIZES:-10000,100000}"
families="${NARVEL_BENCH_FAMILIES:-rosenbrock,lsq,control,qp,compl}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for b in old new; do
    build="${!b}"
    src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
    g++ -O2 -std=c++20 -fPIC -shared -I"$src/src/asl" "$here/ab_shim.cpp" \
        -Wl,--whole-archive "$build/src/asl/libnarvel_asl.a" -Wl,--no-whole-archive -o "$work/$b.so"
done
g++ -O2 -std=c++20 "$here/ab_run.cpp" -o "$work/ab_run" -ldl
names=(objval objgrd conval jacval sphes "read text" "read binary")
echo "| model | operation | before us | after us | change |"
echo "|---|---|---:|---:|---:|"
for size in ${sizes//,/ }; do
    for fam in ${families//,/ }; do
        model="$dir/$fam-$size.nl"
        [ -f "$model" ] || continue
        for op in 0 1 2 3 4 5 6; do
            if [ $op = 2 ] || [ $op = 3 ]; then
                case $fam in rosenbrock|lsq) continue ;; esac
            fi
            # About 20 ms a turn at 1e4 variables.
            n=$(( op >= 5 ? 4 : op == 4 ? 40 : 200 ))
            [ $fam = lsq ] && n=$(( n / 4 + 1 ))
            n=$(( n * 10000 / size )); [ $n -lt 1 ] && n=1
            # 6: reading the binary form of the model
            m="$model" o=$op
            if [ $op = 6 ]; then
                m="$dir/$fam-$size.b.nl" o=5 n=$(( n * 2 ))
                [ -f "$m" ] || continue
            fi
            read -r a b c < <("$work/ab_run" "$work/old.so" "$work/new.so" "$m" $o $n "$rounds")
            echo "| $fam-$size | ${names[$op]} | $a | $b | $c |"
        done
    done
done

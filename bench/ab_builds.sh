#!/usr/bin/env bash
# Two builds' engines in one process, timed in turns (see ab_run.cpp): the
# check behind a before/after table on a machine whose speed drifts.
#
#   bench/ab_builds.sh OLD_BUILD NEW_BUILD [ROUNDS] [MODEL.nl ...]   (default 40 rounds)
#
# Each build's libnarvel_asl.a (Release) is linked with bench/ab_shim.cpp into
# a shared library; ab_run loads both. The models are the benchmarks' own
# ($NARVEL_BENCH_DIR, sizes $NARVEL_BENCH_SIZES, families $NARVEL_AB_FAMILIES,
# written by bench_eval or bench_read on first use), then the files named
# after ROUNDS (corpus files). $NARVEL_AB_OPS chooses the operations (numbers
# of `names` below). Prints a markdown table: microseconds per call, and the
# peak resident memory of a process that loads the model and evaluates it
# once of each kind (ab_peak.cpp) in megabytes. Operation 11 (not among the
# defaults) gives the read, the first evaluation and sphsetup in processes
# that do nothing else (ab_first.cpp), medians of $NARVEL_AB_FRESH (default 9)
# processes per build, run in turns (each build first in every other turn).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
old="$1" new="$2" rounds="${3:-40}"
shift $(( $# < 3 ? $# : 3 ))
dir="${NARVEL_BENCH_DIR:-/tmp/narvel-bench-$(id -u)}"
sizes="${NARVEL_BENCH_SIZES:-10000,100000}"
families="${NARVEL_AB_FAMILIES:-rosenbrock lsq control qp compl shared}"
ops="${NARVEL_AB_OPS:-0 1 2 3 4 5 6 7 8 9 10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for b in old new; do
    build="${!b}"
    src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
    g++ -O2 -std=c++20 -fPIC -shared -I"$src/src/asl" "$here/ab_shim.cpp" \
        -Wl,--whole-archive "$build/src/asl/libnarvel_asl.a" -Wl,--no-whole-archive -o "$work/$b.so"
done
g++ -O2 -std=c++20 "$here/ab_run.cpp" -o "$work/ab_run" -ldl
g++ -O2 -std=c++20 "$here/ab_peak.cpp" -o "$work/ab_peak" -ldl
g++ -O2 -std=c++20 "$here/ab_first.cpp" -o "$work/ab_first" -ldl
names=(objval objgrd conval jacval sphes "read text" "read binary" "first evaluation" sphsetup
       "read + first evaluation + sphsetup" "peak MB")
# The change from a to b, in percent; the median of a column of numbers.
change() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%+.1f%%", 100*(b/a-1)}'; }
median() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
models=()
for size in ${sizes//,/ }; do
    for fam in $families; do
        [ -f "$dir/$fam-$size.nl" ] && models+=("$dir/$fam-$size.nl")
    done
done
models+=("$@")
echo "| model | operation | before us | after us | change |"
echo "|---|---|---:|---:|---:|"
for model in "${models[@]}"; do
    name="$(basename "$model" .nl)"
    for op in $ops; do
        if [ $op = 11 ]; then
            for i in $(seq "${NARVEL_AB_FRESH:-9}"); do  # old first in odd turns, new first in even ones
                for b in $([ $((i % 2)) = 1 ] && echo old new || echo new old); do
                    "$work/ab_first" "$work/$b.so" "$model" >>"$work/first.$b"
                done
            done
            parts=("read, fresh process" "first evaluation, fresh process" "sphsetup, fresh process")
            for k in 1 2 3; do
                a=$(cut -d' ' -f$k "$work/first.old" | median) b=$(cut -d' ' -f$k "$work/first.new" | median)
                echo "| $name | ${parts[k - 1]} | $a | $b | $(change "$a" "$b") |"
            done
            rm -f "$work/first.old" "$work/first.new"
            continue
        fi
        if [ $op = 10 ]; then
            a=$("$work/ab_peak" "$work/old.so" "$model") b=$("$work/ab_peak" "$work/new.so" "$model")
            echo "| $name | ${names[$op]} | $a | $b | $(change "$a" "$b") |"
            continue
        fi
        ncon=$(sed -n '2p' "$model" | awk '{print $2}')
        if { [ $op = 2 ] || [ $op = 3 ]; } && [ "$ncon" = 0 ]; then continue; fi
        n=0  # about 20 ms a turn
        m="$model" o=$op
        # 6: reading the binary form of the model
        if [ $op = 6 ]; then
            m="${model%.nl}.b.nl" o=5
            [ -f "$m" ] || continue
        fi
        read -r a b c < <("$work/ab_run" "$work/old.so" "$work/new.so" "$m" $o $n "$rounds")
        echo "| $name | ${names[$op]} | $a | $b | $c |"
    done
done

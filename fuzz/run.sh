#!/bin/bash
# Builds the fuzz targets (a tree of their own, clang with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer), replays each target's
# seed corpus, then runs each for a bounded time or number of executions,
# several at a time, and prints one line per target. Exits 1 when a target
# reports a finding (the input is kept as WORK/TARGET/crash-*), 2 on a bad
# option or a build that fails, 77 when clang or its libFuzzer is missing.
#
#   fuzz/run.sh [--build DIR] [--work DIR] [--seconds N | --runs N] [--jobs J]
#               [--seed S] [--ci] [--entropic] [--no-build] [TARGET...]
#
# --ci is the bounded run of the test suite (the ctest fuzz_bounded_runs):
# a fresh work directory, seed 1 and 6000 executions per target, so that
# the same tree always runs the same inputs. The driver's comparisons see
# addresses (stack buffers, DMA addresses, pointers in timer contexts),
# and libFuzzer turns the values it sees compared into the bytes it
# inserts: a bounded run therefore runs with the address-space layout
# fixed (setarch -R) and an environment of its own (whose size moves the
# stack), so that no address differs from one run to the next, nor from
# one work directory to another. Other runs leave libFuzzer's entropic
# input scheduling off: its rare-feature bookkeeping took a quarter to a
# third of the time of the fast targets, which reached no less coverage in
# the same time without it (--entropic turns it on). The long run is
# `fuzz/run.sh --runs 10000000 --jobs 4`. TARGET is a road name
# (outbound, ssp, sata, ...) or fuzz_NAME; all of them by default. The
# corpus a run grows stays in WORK/TARGET/corpus; the seeds in
# fuzz/corpus/ change only by hand.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build=build-fuzz
work=
seconds=60
runs=
jobs=
seed=
ci=0
entropic=0
do_build=1
targets=()
usage() {
    echo "usage: fuzz/run.sh [--build DIR] [--work DIR] [--seconds N | --runs N] [--jobs J] [--seed S] [--ci] [--entropic] [--no-build] [TARGET...]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=${2:?}; shift 2 ;;
        --work) work=${2:?}; shift 2 ;;
        --seconds) seconds=${2:?}; runs=; shift 2 ;;
        --runs) runs=${2:?}; shift 2 ;;
        --jobs) jobs=${2:?}; shift 2 ;;
        --seed) seed=${2:?}; shift 2 ;;
        --ci) ci=1; shift ;;
        --entropic) entropic=1; shift ;;
        --no-build) do_build=0; shift ;;
        -h|--help) usage ;;
        -*) usage ;;
        *) targets+=("${1#fuzz_}"); shift ;;
    esac
done
if [ $ci = 1 ]; then
    [ -n "$runs" ] || runs=6000
    [ -n "$seed" ] || seed=1
    [ -n "$jobs" ] || jobs=3
    entropic=1 # the inputs CI has always run
fi
[ -n "$work" ] || work=$build/fuzz-work
# How a target is started: as it stands, or (--ci) at fixed addresses.
launch=()
if [ $ci = 1 ]; then
    arch=$(uname -m)
    if setarch "$arch" -R true 2>/dev/null; then
        launch=(env -i PATH=/usr/local/bin:/usr/bin:/bin setarch "$arch" -R)
    else
        echo "fuzz/run.sh: setarch -R is not allowed here; the bounded runs may differ from run to run" >&2
    fi
fi
if [ -z "$jobs" ]; then
    n=$(nproc 2>/dev/null || echo 2)
    jobs=$(( n / 2 > 0 ? n / 2 : 1 ))
fi
[ $ci = 1 ] && rm -rf "$work"

if [ $do_build = 1 ]; then
    cxx=$(command -v clang++ || command -v clang++-14 || true)
    [ -n "$cxx" ] || { echo "fuzz/run.sh: clang++ not found (Debian: clang), skipped" >&2; exit 77; }
    probe=$(mktemp -d)
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
    if ! "$cxx" -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
        rm -rf "$probe"
        echo "fuzz/run.sh: $cxx has no libFuzzer (Debian: libclang-rt-dev), skipped" >&2
        exit 77
    fi
    rm -rf "$probe"
    launcher=
    command -v ccache >/dev/null 2>&1 && launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
    cmake -S . -B "$build" -DHBA_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" $launcher >/dev/null &&
        cmake --build "$build" -j"$((2 * jobs))" >"$build.log" 2>&1 || {
        tail -30 "$build.log"
        echo "fuzz/run.sh: the fuzz build failed (log: $build.log)" >&2
        exit 2
    }
fi

if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/targets/fuzz_*.cpp; do
        t=$(basename "$src" .cpp)
        targets+=("${t#fuzz_}")
    done
fi

mkdir -p "$work"
# One target: the seed corpus replayed, then the bounded run from the
# corpus it grew so far (which starts as a copy of the seeds).
run_one() {
    local t=$1 bin dir=$work/$1
    local seeds=$root/fuzz/corpus/$t dict=$root/fuzz/dict/$t.dict
    bin=$(cd "$build/fuzz" && pwd)/fuzz_$t
    mkdir -p "$dir/corpus"
    # The target runs in its work directory and sees short relative paths
    # only (links to the program, the seeds and the dictionary), so that
    # its stack starts at the same place whatever the directories are.
    ln -sfn "$bin" "$dir/fuzzer"
    ln -sfn "$seeds" "$dir/seeds"
    # No reload of the corpus directory: only this process writes it.
    local opts=(-timeout=60 -rss_limit_mb=4096 -reload=0 -print_final_stats=1 -artifact_prefix=./)
    [ -n "$seed" ] && opts+=("-seed=$seed")
    if [ -f "$dict" ]; then
        ln -sfn "$dict" "$dir/dict"
        opts+=(-dict=dict)
    fi
    [ $entropic = 0 ] && opts+=("-entropic=0")
    if ! (cd "$dir" && "${launch[@]}" ./fuzzer -runs=0 "${opts[@]}" seeds >replay.log 2>&1); then
        echo "$t: the seed corpus replay failed" >"$dir/result"
        return
    fi
    local limit=(-max_total_time="$seconds")
    [ -n "$runs" ] && limit=(-runs="$runs")
    (cd "$dir" && "${launch[@]}" ./fuzzer "${limit[@]}" "${opts[@]}" corpus seeds >run.log 2>&1)
    local rc=$?
    local execs rate cov
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/run.log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/run.log" | tail -1)
    cov=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED)' "$dir/run.log" | tail -1 |
        sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    if [ $rc -ne 0 ]; then
        echo "$t: FINDING after ${execs:-?} executions (see $dir/run.log, $dir/crash-*)" >"$dir/result"
    else
        printf '%-10s %12s executions %8s/s  coverage %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
            >"$dir/result"
    fi
}

for t in "${targets[@]}"; do
    [ -x "$build/fuzz/fuzz_$t" ] || { echo "fuzz/run.sh: no target fuzz_$t in $build" >&2; exit 2; }
done
running=0
for t in "${targets[@]}"; do
    rm -f "$work/$t/result"
    run_one "$t" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

for t in "${targets[@]}"; do
    if [ -f "$work/$t/result" ]; then
        cat "$work/$t/result"
    else
        echo "$t: no result"
    fi
done | tee "$work/summary.txt"
if grep -q -E 'FINDING|failed|no result' "$work/summary.txt"; then
    # What the finding was, for a log that is all one has (CI).
    for t in "${targets[@]}"; do
        grep -q -E 'FINDING|failed' "$work/$t/result" 2>/dev/null || continue
        log=$work/$t/run.log
        [ -f "$log" ] || log=$work/$t/replay.log
        echo "---- $t: $log"
        grep -E 'ERROR|FINDING|SUMMARY|^ +#[0-9]|Test unit written' "$log" | head -40
    done
    exit 1
fi
exit 0

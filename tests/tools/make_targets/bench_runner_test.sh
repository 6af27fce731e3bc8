#!/usr/bin/env bash
# tools/run-benchmarks over a list of stand-in programs: one that passes, one
# that fails, one killed by a signal, one reporting a benchmark it could not
# measure, one that lacks the corpus, one that hangs past the time limit (with
# a child of its own), and one the build did not make. Every one is named as
# it starts, the run goes on past each failure, ends non-zero and names the
# failures; the corpus one is a skip; the hanging one is stopped with what it
# started. Then the build's own list: every benchmark program built in this
# build folder is on it.
#   bench_runner_test.sh <source folder> <build folder> <scratch folder>
set -euo pipefail
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work/progs"
fail() { echo "FAIL: $*"; exit 1; }

# A stand-in writes the JSON report where --benchmark_out asks, as a
# benchmark program does; $1 is its "error_message" lines.
program() {
    local name=$1 errors=$2 tail=$3
    cat >"$work/progs/$name" <<SCRIPT
#!/usr/bin/env bash
echo "$name ran"
for a in "\$@"; do
    case \$a in --benchmark_out=*) printf '{"benchmarks": [%s]}\n' '$errors' >"\${a#--benchmark_out=}" ;; esac
done
$tail
SCRIPT
    chmod +x "$work/progs/$name"
}
program passes '{"name": "a"}' 'exit 0'
program fails '{"name": "a"}' 'exit 3'
program crashes '{"name": "a"}' 'kill -SEGV $$'
program errs '{"error_occurred": true, "error_message": "the program failed"}' 'exit 0'
program lacks_corpus '{"error_occurred": true, "error_message": "needs the test corpus, which is not at /x (set LMK_CORPUS_DIR)"}' 'exit 0'
mkdir -p "$work/list" "$work/hang"
{
    for p in passes fails crashes errs lacks_corpus; do printf '%s\t%s\n' "$p" "$work/progs/$p"; done
    printf 'never_built\t%s\n' "$work/progs/never_built"
    printf 'last\t%s\n' "$work/progs/passes"
} >"$work/list/benchmarks.list"

set +e
out=$(bash "$src/tools/run-benchmarks" "$work/list" 2>&1)
status=$?
set -e
echo "$out"
[ "$status" -ne 0 ] || fail "the runner ended with 0 though programs failed"
k=0
for p in passes fails crashes errs lacks_corpus never_built last; do
    k=$((k + 1))
    grep -qxF "== [$k/7] $p" <<<"$out" || fail "$p was not named as it started"
done
[ "$(grep -c '^passes ran$' <<<"$out")" -eq 2 ] || fail "the run did not go on past the failures"
for f in "fails: exit status 3" "crashes: killed by signal 11" "errs: 1 benchmark(s) reported an error" \
         "never_built: $work/progs/never_built was not built"; do
    grep -qF "FAILED $f" <<<"$out" || fail "no line 'FAILED $f'"
done
grep -q "FAILED lacks_corpus" <<<"$out" && fail "a benchmark without its corpus counted as failed"
grep -qF "== 7 benchmark programs run, 4 failed, 1 benchmark(s) skipped for want of the test corpus" <<<"$out" ||
    fail "no summary"

# A program that hangs, with a child of its own, is stopped at the time limit
# with its child, named, and the run goes on; one that ignores TERM is killed
# 30 s later, and its line says so. A short limit of its own, so that a busy
# machine cannot push the other stand-ins past it.
program hangs '{"name": "a"}' "sleep 1000 & echo \$! >'$work/hang_child'; wait"
program ignores_term '{"name": "a"}' "trap '' TERM; sleep 1000 & wait"
printf 'hangs\t%s\nignores_term\t%s\nafter\t%s\n' "$work/progs/hangs" "$work/progs/ignores_term" \
    "$work/progs/passes" >"$work/hang/benchmarks.list"
set +e
out=$(LMK_BENCH_TIME_LIMIT=3 bash "$src/tools/run-benchmarks" "$work/hang" 2>&1)
status=$?
set -e
echo "$out"
[ "$status" -ne 0 ] || fail "the runner ended with 0 though a program hung"
grep -qxF "FAILED hangs: ran past its time limit of 3 (LMK_BENCH_TIME_LIMIT) and was stopped: TERM ended it (KILL \
would have followed 30 s later)" <<<"$out" || fail "the hanging program was not named as stopped at its limit"
grep -qxF "FAILED ignores_term: ran past its time limit of 3 (LMK_BENCH_TIME_LIMIT) and was stopped: it was still \
running 30 s after TERM and was killed (KILL)" <<<"$out" || fail "the program that ignored TERM was not named as killed"
grep -qxF "== [3/3] after" <<<"$out" || fail "the run did not go on past the hanging programs"
# Its child went with it (a zombie waiting for init to reap it has gone too).
# On a machine so busy that the program was stopped before it started the
# child, there is no child to look for.
if [ -s "$work/hang_child" ]; then
    child=$(cat "$work/hang_child")
    running() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]; }
    for _ in $(seq 50); do running "$child" || break; sleep 0.1; done
    if running "$child"; then
        kill "$child"
        fail "the hanging program's child was left running"
    fi
fi

# A limit that is not a time is refused before anything runs.
for bad in 0 -5 1.5 ten 5d 00; do
    set +e
    refused=$(LMK_BENCH_TIME_LIMIT=$bad bash "$src/tools/run-benchmarks" "$work/hang" 2>&1)
    status=$?
    set -e
    [ "$status" -eq 2 ] || fail "LMK_BENCH_TIME_LIMIT='$bad' was not refused (exit $status): $refused"
    grep -qF "LMK_BENCH_TIME_LIMIT=\"$bad\" is not a time limit" <<<"$refused" || fail "no reason for '$bad': $refused"
    grep -q '^== \[' <<<"$refused" && fail "programs ran under the refused limit '$bad'"
done

# A run where everything passes ends with 0.
printf 'passes\t%s\n' "$work/progs/passes" >"$work/list/benchmarks.list"
bash "$src/tools/run-benchmarks" "$work/list" >/dev/null || fail "a passing run did not end with 0"

# The build's own list names every benchmark program this build made. The
# list is read once: no reader may end a pipeline early here (pipefail).
list="$build/benchmarks.list"
[ -f "$list" ] || fail "the build wrote no $list"
declare -A listed=()
while IFS=$'\t' read -r _ exe; do
    [ -n "${exe:-}" ] && listed[$exe]=1
done <"$list"
missing=0
while IFS= read -r -d '' exe; do
    if [ -z "${listed[$exe]:-}" ]; then
        echo "built but not listed: $exe"
        missing=1
    fi
done < <(find "$build/bench" -path '*/CMakeFiles' -prune -o -type f -perm -u+x -print0)
[ "$missing" -eq 0 ] || fail "benchmark programs missing from $list"
rm -rf "$work"
echo "PASS"

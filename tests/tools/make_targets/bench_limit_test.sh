#!/usr/bin/env bash
# `make bench` with a time limit it cannot use (too large to count, or not a
# time) refuses it, saying why, before anything is installed, configured or
# built; a usable limit, the largest countable one included, goes on to the
# build. The make target runs in a scratch copy of the Makefile and the runner,
# with stand-ins for the dependency installer and for cmake that only note
# that they ran.
#   bench_limit_test.sh <source folder> <scratch folder>
set -euo pipefail
src=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
if ! command -v make >/dev/null; then
    echo "skipped: make is not installed"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work/clone/tools" "$work/bin"
cp "$src/Makefile" "$work/clone/"
cp "$src/tools/run-benchmarks" "$work/clone/tools/"
log="$work/ran"
printf '#!/usr/bin/env bash\necho deps >>"%s"\n' "$log" >"$work/clone/tools/install-deps"
printf '#!/usr/bin/env bash\necho "cmake $*" >>"%s"\n' "$log" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"

# make bench with LMK_BENCH_TIME_LIMIT=$1 (also under -j); sets out, status.
make_bench() {
    rm -f "$log"
    set +e
    out=$(PATH="$work/bin:$PATH" make -C "$work/clone" -j 4 --no-print-directory bench LMK_BENCH_TIME_LIMIT="$1" 2>&1)
    status=$?
    set -e
}

# make bench with a limit it must refuse, saying `$2`, before anything ran.
refused() {
    make_bench "$1"
    [ "$status" -ne 0 ] || fail "make bench took LMK_BENCH_TIME_LIMIT='$1': $out"
    [ ! -e "$log" ] || fail "make bench with LMK_BENCH_TIME_LIMIT='$1' ran $(tr '\n' ';' <"$log") before refusing it"
    grep -qF "LMK_BENCH_TIME_LIMIT=\"$1\" $2" <<<"$out" || fail "no reason for '$1': $out"
}
too_large=(2562047788015216h 153722867280912931m 9223372036854775808 99999999999999999999999h)
for bad in "${too_large[@]}"; do
    refused "$bad" "is too large to count: give at most "
done
for bad in 10x 1.5h 0 -5 5d; do
    refused "$bad" "is not a time limit: give whole seconds, or a number with s, m or h"
done
make_bench 2562047788015216h
grep -qF 'give at most 2562047788015215h (9223372036854775807 seconds).' <<<"$out" ||
    fail "the largest limit is not named: $out"

# A usable limit, the largest countable in each unit included, goes on: the
# installer, the configuration and the build run, in that order (the runner
# then finds no benchmark list, since the stand-in built nothing).
for good in 45m 2562047788015215h 9223372036854775807; do
    make_bench "$good"
    [ -e "$log" ] || fail "make bench with LMK_BENCH_TIME_LIMIT='$good' built nothing: $out"
    ran=$(awk '{ print $1, $2 }' "$log" | tr '\n' ';')
    [ "$ran" = "deps ;cmake -S;cmake --build;" ] || fail "make bench with '$good' ran: $ran"
    grep -q "is not a time limit\|is too large" <<<"$out" && fail "'$good' was refused: $out"
done

# The runner refuses the same limits on its own, before any program runs.
mkdir -p "$work/list"
printf '#!/usr/bin/env bash\necho ran\n' >"$work/prog"
chmod +x "$work/prog"
printf 'prog\t%s\n' "$work/prog" >"$work/list/benchmarks.list"
for bad in "${too_large[@]}" 10x; do
    set +e
    refused=$(LMK_BENCH_TIME_LIMIT=$bad bash "$src/tools/run-benchmarks" "$work/list" 2>&1)
    status=$?
    set -e
    [ "$status" -eq 2 ] || fail "the runner took LMK_BENCH_TIME_LIMIT='$bad' (exit $status): $refused"
    grep -qF "LMK_BENCH_TIME_LIMIT=\"$bad\" is " <<<"$refused" || fail "no reason for '$bad': $refused"
    grep -q '^== \[\|^ran$' <<<"$refused" && fail "a program ran under the refused limit '$bad'"
done
rm -rf "$work"
echo "PASS"

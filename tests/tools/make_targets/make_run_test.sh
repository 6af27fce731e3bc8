#!/usr/bin/env bash
# `make run` without a display writes its image where git does not see it:
# the path it passes to the program is ignored by the repository. Asks make
# for the commands only (make -n); nothing is built or run.
#   make_run_test.sh <source folder>
set -euo pipefail
src=$1
fail() { echo "FAIL: $*"; exit 1; }
if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "skipped: $src is not a git checkout"
    exit 77
fi
commands=$(env -u DISPLAY -u WAYLAND_DISPLAY -u OUT make -n -C "$src" run 2>&1) || fail "make -n run failed: $commands"
# The first output path make names (read whole: no reader ends a pipeline
# early under pipefail).
out=
[[ $commands =~ LUMAREK_OUTPUT_PATH=([^ ;]*) ]] && out=${BASH_REMATCH[1]}
[ -n "$out" ] || fail "make run passes no output path: $commands"
git -C "$src" check-ignore -q -- "$out" || fail "make run writes $out, which git shows as untracked"
echo "PASS ($out)"

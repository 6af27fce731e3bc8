#!/usr/bin/env bash
# The plain CMake road, `cmake -S . -B build` with nothing named: the build
# type is Release, the program is compiled with optimisation, and tests,
# benchmarks and fuzz targets are left out. Only configures.
#   plain_cmake_test.sh <source folder> <scratch folder>
set -euo pipefail
src=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
# As a user's shell would have it: no compiler or build type from this build.
env -u CC -u CXX -u CMAKE_BUILD_TYPE -u LMK_CORPUS_DIR -u LMK_REQUIRE_CORPUS \
    cmake -S "$src" -B "$work" >"$work.log" 2>&1 || { cat "$work.log"; fail "the plain configuration failed"; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$work/CMakeCache.txt" || fail "the build type is not Release"
grep -qx 'LMK_TESTS:BOOL=OFF' "$work/CMakeCache.txt" || fail "tests are built by default"
commands="$work/compile_commands.json"
# The program's own sources are compiled optimised.
line=$(grep '"command":.*src/main/main\.cpp' "$commands" || grep '"command":.*src/main/app\.cpp' "$commands") ||
    fail "no compile command for the program"
grep -q -- ' -O[23s] ' <<<"$line" || fail "the program is compiled without optimisation: $line"
grep -qE "\"file\": \"$src/(tests|bench|fuzz)/" "$commands" && fail "tests, benchmarks or fuzz targets are configured"
rm -f "$work.log"
echo "PASS"

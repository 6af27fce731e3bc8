# Build rules shared by every unit of the project.

set(LMK_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
get_filename_component(LMK_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" ABSOLUTE)

# The shared test corpus (public PNG, OpenEXR, MaterialX and USD files) lives
# outside the repository. Its place is a cache variable, seeded from the
# environment variable of the same name; tests that need it are skipped, with
# a line saying so, when it is missing. LMK_REQUIRE_CORPUS (option or
# environment) turns a missing corpus into a configuration error, so that a
# run that must test everything cannot pass by skipping.
if(NOT "$ENV{LMK_CORPUS_DIR}" STREQUAL "")
  get_filename_component(_lmk_env_corpus "$ENV{LMK_CORPUS_DIR}" ABSOLUTE)
  set(LMK_CORPUS_DIR "${_lmk_env_corpus}" CACHE PATH "Shared test corpus directory" FORCE)
else()
  set(LMK_CORPUS_DIR "${LMK_SHARED_DIR}/corpus" CACHE PATH "Shared test corpus directory")
endif()
set(_lmk_require_corpus_default OFF)
if(NOT "$ENV{LMK_REQUIRE_CORPUS}" STREQUAL "" AND NOT "$ENV{LMK_REQUIRE_CORPUS}" STREQUAL "0")
  set(_lmk_require_corpus_default ON)
endif()
option(LMK_REQUIRE_CORPUS "Stop configuring when the test corpus is missing" ${_lmk_require_corpus_default})
if(IS_DIRECTORY "${LMK_CORPUS_DIR}")
  set(LMK_HAVE_CORPUS ON)
else()
  set(LMK_HAVE_CORPUS OFF)
  if(LMK_REQUIRE_CORPUS AND LMK_TESTS)
    message(FATAL_ERROR "Test corpus not found at ${LMK_CORPUS_DIR}, and LMK_REQUIRE_CORPUS is on. "
                        "Point LMK_CORPUS_DIR (cmake -D or environment) at the shared corpus.")
  elseif(LMK_TESTS)
    message(WARNING "Test corpus not found at ${LMK_CORPUS_DIR}: the tests that need it are skipped. "
                    "Point LMK_CORPUS_DIR (cmake -D or environment) at the shared corpus to run them.")
  endif()
endif()
set(LMK_TEST_DATA_DIR "${PROJECT_SOURCE_DIR}/tests/data")
# The read-only shader layer: the folder "shaders" beside the program
# (src/main/lumarek), which the program reads after the user's shader cache.
# The build's warm-up steps compile what every start needs into it, so the
# build writes nothing outside its tree and a fresh install starts warm.
set(LMK_SHADER_LAYER_DIR "${PROJECT_BINARY_DIR}/src/main/shaders")

add_compile_options(-Wall -Wextra -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_compile_options(-march=x86-64-v2)
endif()

if(LMK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LMK_FUZZ_COVERAGE)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Stops configuring when a listed source does not exist: every unit lists its
# sources, and a name that names nothing is a mistake in the list.
function(_lmk_check_sources owner)
  foreach(_s IN LISTS ARGN)
    if(IS_ABSOLUTE "${_s}")
      set(_path "${_s}")
    else()
      set(_path "${CMAKE_CURRENT_SOURCE_DIR}/${_s}")
    endif()
    if(NOT EXISTS "${_path}" AND NOT _s MATCHES "^\\$<")
      get_source_file_property(_generated "${_path}" GENERATED)
      if(NOT _generated)
        message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: source ${_s} of ${owner} does not exist")
      endif()
    endif()
  endforeach()
  if(NOT ARGN)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${owner} lists no sources")
  endif()
endfunction()

# lmk_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# One static library per source directory; headers are included as "dir/file.h"
# relative to src/.
function(lmk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _lmk_check_sources(${name} ${ARG_SOURCES})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${LMK_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Linked into every test: HOME, caches and temporary files of each test process
# in a folder of its own in the build tree.
if(LMK_TESTS)
  # The corpus's place is known to support/corpus.cpp alone: tests name its
  # files through lmk_test::corpus_path, after LMK_NEED_CORPUS().
  add_library(lmk_test_sandbox OBJECT "${PROJECT_SOURCE_DIR}/tests/support/test_sandbox.cpp"
                                      "${PROJECT_SOURCE_DIR}/tests/support/corpus.cpp")
  target_include_directories(lmk_test_sandbox PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(lmk_test_sandbox PRIVATE GTest::gtest)
  target_compile_definitions(lmk_test_sandbox PRIVATE LMK_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                      LMK_CORPUS_DIR="${LMK_CORPUS_DIR}")
endif()

# lmk_test(<name> SOURCES <files...> [DEPS <targets...>] [COST <seconds>] [TIMEOUT <seconds>])
# A GoogleTest executable registered with CTest, one CTest test per test case.
# Tests see LMK_TEST_DATA_DIR, LMK_SOURCE_DIR and LMK_BINARY_DIR as string
# macros; the corpus only through support/corpus.h.
#
# Every test case runs beside the others (ctest -j), so none may lean on
# being alone: a test that needs a window starts an X server of its own
# (Xvfb_Server in tests/platform/xvfb_server.h, or run_in_window in
# tests/main/xvfb_window_run.h), writes only below lmk_test::process_dir() or
# a folder it made itself, and passes on what it sees, never on how long
# something took on a clock (a busy machine stretches every step; speed
# belongs to the benchmarks). A deadline the program itself promises is
# checked from stamps the run makes, with room for a busy machine.
#
# COST: about the seconds one case of the executable takes under the
# sanitizers; ctest starts the costliest cases first, so that a long one does
# not run alone at the end (later runs in the same build folder use the times
# they measured). TIMEOUT: the limit of one case, 600 s unless given.
function(lmk_test name)
  if(NOT LMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "COST;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(ARG_SERIAL)
    message(FATAL_ERROR "${name}: SERIAL is gone; every test runs beside the others. A window test starts "
                        "its own Xvfb server (Xvfb_Server / run_in_window), writes only below "
                        "lmk_test::process_dir() or a folder of its own, and has no wall-clock pass mark.")
  endif()
  _lmk_check_sources(${name} ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  # Every test process runs in a folder of its own (support/test_sandbox.h).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} lmk_test_sandbox GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared test helpers ("support/...") live under tests/.
  target_include_directories(${name} PRIVATE "${LMK_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    LMK_TEST_DATA_DIR="${LMK_TEST_DATA_DIR}"
    LMK_SOURCE_DIR="${LMK_SOURCE_DIR}"
    LMK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # Fontconfig keeps process-wide caches that LeakSanitizer reports at exit.
  set(_props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "LSAN_OPTIONS=suppressions=${LMK_SOURCE_DIR}/tools/lsan.supp")
  if(ARG_COST)
    list(APPEND _props COST ${ARG_COST})
  endif()
  # The cases are listed when ctest starts; a sanitizer build listed beside
  # a busy machine's other work can take far longer than CMake's 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${_props})
endfunction()

# lmk_bench(<name> SOURCES <files...> [DEPS <targets...>])
# A Google Benchmark executable: built with everything, never run by the tests.
# Each one joins the build's list of benchmarks, which `make bench` runs. One
# that reads the shared corpus names its files through support/bench_corpus.h.
function(lmk_bench name)
  if(NOT LMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _lmk_check_sources(${name} ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE "${LMK_SOURCE_DIR}/bench")
  target_compile_definitions(${name} PRIVATE
    LMK_CORPUS_DIR="${LMK_CORPUS_DIR}" LMK_SOURCE_DIR="${LMK_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY LMK_BENCHMARKS ${name})
endfunction()

# Writes <build>/benchmarks.list, every benchmark program the build makes, one
# line each: its name, a tab and the program's path (tools/run-benchmarks
# reads it). Called once, after every unit has been added.
function(lmk_write_benchmark_list)
  get_property(_benches GLOBAL PROPERTY LMK_BENCHMARKS)
  set(_lines "")
  foreach(_b IN LISTS _benches)
    string(APPEND _lines "${_b}\t$<TARGET_FILE:${_b}>\n")
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/benchmarks.list" CONTENT "${_lines}")
endfunction()

# lmk_fuzz(<name> SOURCES <files...> [DEPS <targets...>] [SEEDS <dirs or files...>] [MAX_LEN <bytes>])
# A libFuzzer target. The test build also runs it briefly over its seeds so that
# it keeps working; real fuzzing runs through `make fuzz`.
function(lmk_fuzz name)
  if(NOT LMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;DEPS;SEEDS" ${ARGN})
  _lmk_check_sources(${name} ${ARG_SOURCES})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 65536)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE LMK_CORPUS_DIR="${LMK_CORPUS_DIR}")
  # libFuzzer writes new inputs into its first corpus directory: give it one of
  # our own, never a seed directory.
  set(_work "${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus")
  file(MAKE_DIRECTORY "${_work}")
  # Seeds from the shared corpus are left out when it is missing (looked for when
  # the test runs); a smoke run that had nothing but corpus seeds is then skipped
  # rather than run blind.
  list(JOIN ARG_SEEDS "|" _seeds)
  add_test(NAME ${name}.smoke COMMAND "${CMAKE_COMMAND}" "-DFUZZER=$<TARGET_FILE:${name}>" -DRUNS=500
           -DMAX_LEN=${ARG_MAX_LEN} "-DWORK=${_work}" "-DSEEDS=${_seeds}" "-DCORPUS=${LMK_CORPUS_DIR}"
           -P "${LMK_SOURCE_DIR}/cmake/fuzz_smoke.cmake")
  set_tests_properties(${name}.smoke PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
  # Runs over corpus seeds carry the label "corpus" (see `make test-without-corpus`).
  string(FIND "${_seeds}" "${LMK_CORPUS_DIR}" _corpus_seed)
  if(NOT _corpus_seed EQUAL -1)
    set_tests_properties(${name}.smoke PROPERTIES LABELS corpus)
  endif()
  # Fontconfig's process-wide caches are not leaks of ours (as for the tests).
  set_tests_properties(${name}.smoke PROPERTIES TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${LMK_SOURCE_DIR}/tools/lsan.supp")
endfunction()

# lmk_embed_texts(<target> OUTPUT <generated .cpp> INCLUDE <header> NAMESPACE <ns>
#                 [INLINE <include prefix>] [DEPENDS <files...>]
#                 {TEXT <symbol> FILES <files...> | TABLE <symbol> <count symbol> FILES <files...>}...)
# Adds to <target> a generated source that carries text files (relative to src/)
# as constants in namespace <ns>; the generated file includes <header>, which
# declares them. A TEXT is a function `std::string_view <symbol>()` returning its
# files joined, each ending with a line break, with every line
# `#include "<prefix>..."` replaced by that file's text. A TABLE is an array
# `const Embedded_Text <symbol>[]` of {path, text} pairs, one per file as it is,
# and its length `const uint32_t <count symbol>`. The source is written again
# whenever one of the files, or one named by DEPENDS (the files an INLINE may
# pull in), changes.
function(lmk_embed_texts target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT;INCLUDE;NAMESPACE;INLINE" "")
  set(_entries)
  set(_deps)
  set(_kind)
  set(_names)
  set(_files)
  set(_state)
  macro(_lmk_flush)
    if(_kind)
      if(NOT _files)
        message(FATAL_ERROR "lmk_embed_texts(${target}): ${_kind} ${_names} has no FILES")
      endif()
      string(REPLACE ";" ":" _n "${_names}")
      string(REPLACE ";" "," _f "${_files}")
      list(APPEND _entries "${_kind}:${_n}=${_f}")
    endif()
    set(_names)
    set(_files)
  endmacro()
  foreach(_a IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(_a STREQUAL "TEXT" OR _a STREQUAL "TABLE")
      _lmk_flush()
      set(_kind ${_a})
      set(_state NAMES)
    elseif(_a STREQUAL "FILES")
      set(_state FILES)
    elseif(_a STREQUAL "DEPENDS")
      _lmk_flush()
      set(_kind)
      set(_state DEPENDS)
    elseif(_state STREQUAL "NAMES")
      list(APPEND _names "${_a}")
    elseif(_state STREQUAL "FILES")
      list(APPEND _files "${_a}")
      list(APPEND _deps "${LMK_SOURCE_DIR}/src/${_a}")
    elseif(_state STREQUAL "DEPENDS")
      list(APPEND _deps "${LMK_SOURCE_DIR}/src/${_a}")
    else()
      message(FATAL_ERROR "lmk_embed_texts(${target}): unexpected argument ${_a}")
    endif()
  endforeach()
  _lmk_flush()
  if(NOT ARG_OUTPUT OR NOT ARG_INCLUDE OR NOT ARG_NAMESPACE OR NOT _entries)
    message(FATAL_ERROR "lmk_embed_texts(${target}): OUTPUT, INCLUDE, NAMESPACE and a TEXT or TABLE are needed")
  endif()
  list(REMOVE_DUPLICATES _deps)
  _lmk_check_sources(${target} ${_deps})
  string(REPLACE ";" "|" _entries_arg "${_entries}")
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DOUT=${ARG_OUTPUT}" "-DSRC_ROOT=${LMK_SOURCE_DIR}/src"
            "-DINCLUDE=${ARG_INCLUDE}" "-DNAMESPACE=${ARG_NAMESPACE}" "-DINLINE=${ARG_INLINE}"
            "-DENTRIES=${_entries_arg}" -P "${LMK_SOURCE_DIR}/cmake/embed_texts.cmake"
    DEPENDS ${_deps} "${LMK_SOURCE_DIR}/cmake/embed_texts.cmake"
    COMMENT "Embedding texts into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${ARG_OUTPUT}")
endfunction()

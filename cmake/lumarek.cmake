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

# Drops listed sources that do not exist (with a warning), so that one unit's
# work in progress cannot stop the whole tree from configuring.
function(_lmk_existing_sources out)
  set(_kept)
  foreach(_s IN LISTS ARGN)
    if(IS_ABSOLUTE "${_s}")
      set(_path "${_s}")
    else()
      set(_path "${CMAKE_CURRENT_SOURCE_DIR}/${_s}")
    endif()
    if(EXISTS "${_path}")
      list(APPEND _kept "${_s}")
    else()
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: source ${_s} does not exist; left out")
    endif()
  endforeach()
  set(${out} "${_kept}" PARENT_SCOPE)
endfunction()

# lmk_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# One static library per source directory; headers are included as "dir/file.h"
# relative to src/.
function(lmk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _lmk_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    message(WARNING "library ${name} has no sources yet; left out")
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${LMK_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# lmk_test(<name> SOURCES <files...> [DEPS <targets...>] [SERIAL])
# A GoogleTest executable registered with CTest, one CTest test per test case.
# Tests see LMK_CORPUS_DIR, LMK_TEST_DATA_DIR and LMK_SOURCE_DIR as string macros.
function(lmk_test name)
  if(NOT LMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  _lmk_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared test helpers ("support/...") live under tests/.
  target_include_directories(${name} PRIVATE "${LMK_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    LMK_CORPUS_DIR="${LMK_CORPUS_DIR}"
    LMK_TEST_DATA_DIR="${LMK_TEST_DATA_DIR}"
    LMK_SOURCE_DIR="${LMK_SOURCE_DIR}"
    LMK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Fontconfig keeps process-wide caches that LeakSanitizer reports at exit.
  set(_props TIMEOUT 600 ENVIRONMENT "LSAN_OPTIONS=suppressions=${LMK_SOURCE_DIR}/tools/lsan.supp")
  if(ARG_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
endfunction()

# lmk_bench(<name> SOURCES <files...> [DEPS <targets...>])
# A Google Benchmark executable: built with everything, never run by the tests.
function(lmk_bench name)
  if(NOT LMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _lmk_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE
    LMK_CORPUS_DIR="${LMK_CORPUS_DIR}" LMK_SOURCE_DIR="${LMK_SOURCE_DIR}")
endfunction()

# lmk_fuzz(<name> SOURCES <files...> [DEPS <targets...>] [SEEDS <dirs or files...>] [MAX_LEN <bytes>])
# A libFuzzer target. The test build also runs it briefly over its seeds so that
# it keeps working; real fuzzing runs through `make fuzz`.
function(lmk_fuzz name)
  if(NOT LMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;DEPS;SEEDS" ${ARGN})
  _lmk_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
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
  # Fontconfig's process-wide caches are not leaks of ours (as for the tests).
  set_tests_properties(${name}.smoke PROPERTIES TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${LMK_SOURCE_DIR}/tools/lsan.supp")
endfunction()

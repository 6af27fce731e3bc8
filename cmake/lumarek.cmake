# Build rules shared by every unit of the project.

set(LMK_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
get_filename_component(LMK_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" ABSOLUTE)
set(LMK_CORPUS_DIR "${LMK_SHARED_DIR}/corpus")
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

# lmk_fuzz(<name> SOURCES <files...> [DEPS <targets...>] [SEEDS <dirs or files...>])
# A libFuzzer target. The test build also runs it briefly over its seeds so that
# it keeps working; real fuzzing runs through `make fuzz`.
function(lmk_fuzz name)
  if(NOT LMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SEEDS" ${ARGN})
  _lmk_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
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
  add_test(NAME ${name}.smoke COMMAND ${name} -runs=500 -max_len=65536 "${_work}" ${ARG_SEEDS})
  set_tests_properties(${name}.smoke PROPERTIES TIMEOUT 300)
endfunction()

# Runs a fuzz target briefly over its seeds (the `.smoke` test of lmk_fuzz).
#   cmake -DFUZZER=<exe> -DRUNS=<n> -DMAX_LEN=<bytes> -DWORK=<parent dir> -DSEEDS=<a|b|...>
#         -DCORPUS=<corpus dir> -P fuzz_smoke.cmake
# Seeds are looked for when the test runs, not when the build is configured, so
# a corpus that went away since then drops its seeds like one that was never
# there: the run goes on over the seeds that are left, and a run that had only
# corpus seeds is skipped rather than run blind or failed on a missing folder.
# $LMK_CORPUS_DIR, when set as the test runs, names the corpus in place of
# the one the build was configured with.
if(NOT "$ENV{LMK_CORPUS_DIR}" STREQUAL "" AND NOT "$ENV{LMK_CORPUS_DIR}" STREQUAL "${CORPUS}")
  string(REPLACE "${CORPUS}" "$ENV{LMK_CORPUS_DIR}" SEEDS "${SEEDS}")
  set(CORPUS "$ENV{LMK_CORPUS_DIR}")
endif()
string(REPLACE "|" ";" _seeds "${SEEDS}")
set(_kept)
set(_dropped)
foreach(_s IN LISTS _seeds)
  if(EXISTS "${_s}")
    list(APPEND _kept "${_s}")
  else()
    list(APPEND _dropped "${_s}")
  endif()
endforeach()
if(_dropped AND NOT _kept)
  get_filename_component(_name "${FUZZER}" NAME)
  message("skipped: the seeds of ${_name} are in the test corpus, not found at ${CORPUS} (set LMK_CORPUS_DIR)")
  return()
endif()
# The inputs libFuzzer finds go to a folder of this run alone, removed after
# it: each run starts from the seeds, and runs at once do not share it.
string(RANDOM LENGTH 16 _tag)
set(_work "${WORK}/run-${_tag}")
file(MAKE_DIRECTORY "${_work}")
execute_process(COMMAND "${FUZZER}" -runs=${RUNS} -max_len=${MAX_LEN} "${_work}" ${_kept} RESULT_VARIABLE _result)
file(REMOVE_RECURSE "${_work}")
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ended with ${_result}")
endif()

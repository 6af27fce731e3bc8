# Checks the module boundaries of the source tree:
#   cmake -DROOT=<repository root> -P cmake/check_module_includes.cmake
#
# A module is a directory below src/ that holds a CMakeLists.txt (its
# subdirectories without one belong to it). Headers named *_internal.h are the
# module's own: they may be included by the module's sources and by tests,
# benchmarks and fuzz targets, but not by another module, not by the programs
# under tools/, and not by any public header (which would hand them on to
# every includer). Every other header of a module is public.
#
# Prints every offending include with its line and ends with an error when
# there is one.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT)
  message(FATAL_ERROR "check_module_includes: ROOT (the repository root) is required")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
set(_src "${ROOT}/src")

file(GLOB_RECURSE _lists RELATIVE "${_src}" "${_src}/*/CMakeLists.txt")
set(_modules)
foreach(_l IN LISTS _lists)
  get_filename_component(_d "${_l}" DIRECTORY)
  list(APPEND _modules "${_d}")
endforeach()

# The module of a path relative to src/: its deepest directory that is a module.
function(_module_of rel out)
  get_filename_component(_d "${rel}" DIRECTORY)
  while(_d AND NOT _d IN_LIST _modules)
    get_filename_component(_d "${_d}" DIRECTORY)
  endwhile()
  set(${out} "${_d}" PARENT_SCOPE)
endfunction()

set(_faults 0)
# Checks the includes of one file. `owner` is the module of the file (empty for
# a file outside src/), `public_header` whether the file is a public header.
function(_check_file path owner public_header)
  file(STRINGS "${path}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  file(READ "${path}" _text)
  file(RELATIVE_PATH _shown "${ROOT}" "${path}")
  get_filename_component(_here "${path}" DIRECTORY)
  set(_faults_here 0)
  foreach(_line IN LISTS _lines)
    if(NOT _line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(_inc "${CMAKE_MATCH_1}")
    if(NOT _inc MATCHES "_internal\\.h$")
      continue()
    endif()
    # Resolved as the compiler does: next to the including file first, then
    # below src/.
    if(EXISTS "${_here}/${_inc}")
      get_filename_component(_target "${_here}/${_inc}" ABSOLUTE)
    else()
      get_filename_component(_target "${_src}/${_inc}" ABSOLUTE)
    endif()
    file(RELATIVE_PATH _target_rel "${_src}" "${_target}")
    if(_target_rel MATCHES "^\\.\\./")
      continue()
    endif()
    _module_of("${_target_rel}" _target_module)
    set(_why)
    if(public_header)
      set(_why "a public header includes no internal header (it would hand it on to every includer)")
    elseif(NOT owner STREQUAL _target_module)
      if(owner)
        set(_why "module ${owner} may include only its own internal headers and other modules' public ones")
      else()
        set(_why "only a module itself and the tests may include its internal headers")
      endif()
    endif()
    if(_why)
      string(FIND "${_text}" "${_line}" _at)
      string(SUBSTRING "${_text}" 0 ${_at} _before)
      string(REGEX REPLACE "[^\n]" "" _newlines "${_before}")
      string(LENGTH "${_newlines}" _number)
      math(EXPR _number "${_number} + 1")
      message("${_shown}:${_number}: includes ${_inc}, internal to module ${_target_module}: ${_why}")
      math(EXPR _faults_here "${_faults_here} + 1")
    endif()
  endforeach()
  set(_file_faults ${_faults_here} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _sources "${_src}/*.h" "${_src}/*.cpp" "${_src}/*.c" "${_src}/*.inl" "${_src}/*.msl")
file(GLOB_RECURSE _tool_sources "${ROOT}/tools/*.h" "${ROOT}/tools/*.cpp")
list(SORT _sources)
list(SORT _tool_sources)
foreach(_f IN LISTS _sources)
  file(RELATIVE_PATH _rel "${_src}" "${_f}")
  _module_of("${_rel}" _owner)
  set(_public OFF)
  if(_f MATCHES "\\.h$" AND NOT _f MATCHES "_internal\\.h$")
    set(_public ON)
  endif()
  _check_file("${_f}" "${_owner}" ${_public})
  math(EXPR _faults "${_faults} + ${_file_faults}")
endforeach()
foreach(_f IN LISTS _tool_sources)
  _check_file("${_f}" "" OFF)
  math(EXPR _faults "${_faults} + ${_file_faults}")
endforeach()

if(_faults GREATER 0)
  message(FATAL_ERROR "check_module_includes: ${_faults} include(s) cross a module boundary")
endif()
list(LENGTH _modules _module_count)
message("check_module_includes: ${_module_count} modules, every internal header stays inside its module")

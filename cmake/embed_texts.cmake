# Writes a C++ source that carries text files as constants (run by
# lmk_embed_texts at build time; see cmake/lumarek.cmake).
#
# Inputs: OUT (the generated file), SRC_ROOT (the src/ directory), INCLUDE (the
# header the generated file includes), NAMESPACE, INLINE (an include prefix, or
# empty) and ENTRIES, separated by '|', each one of
#   TEXT:<symbol>=<file>,<file>,...          a function <symbol>() returning the
#                                            files joined as one std::string_view
#   TABLE:<symbol>:<count>=<file>,<file>,... an array <symbol>[] of
#                                            Embedded_Text {path, text} and its
#                                            length <count>
# Files are relative to SRC_ROOT. In a TEXT each file ends with a line break and
# a line `#include "<INLINE>..."` is replaced by that file's text (so sources
# compiled as host headers still give one self-contained text); a TABLE keeps
# every file exactly as it is.
string(REPLACE "|" ";" _entries "${ENTRIES}")
set(_delim ")lmk_text\"")

function(_lmk_read path expand out_var)
  file(READ "${SRC_ROOT}/${path}" _content)
  string(FIND "${_content}" "${_delim}" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the embedding delimiter")
  endif()
  if(expand AND NOT INLINE STREQUAL "")
    string(REGEX MATCHALL "#include \"${INLINE}[A-Za-z0-9_.]+\"" _includes "${_content}")
    foreach(_inc IN LISTS _includes)
      string(REGEX REPLACE "#include \"(${INLINE}[A-Za-z0-9_.]+)\"" "\\1" _inc_path "${_inc}")
      _lmk_read("${_inc_path}" ON _inc_text)
      string(REPLACE "${_inc}\n" "${_inc_text}" _content "${_content}")
    endforeach()
  endif()
  if(expand AND NOT _content MATCHES "\n$")
    string(APPEND _content "\n")
  endif()
  set(${out_var} "${_content}" PARENT_SCOPE)
endfunction()

# Long texts are split into pieces (adjacent literals join into one).
function(_lmk_literal content out_var)
  set(_lit "")
  string(LENGTH "${content}" _len)
  set(_pos 0)
  while(_pos LESS _len)
    string(SUBSTRING "${content}" ${_pos} 60000 _piece)
    string(APPEND _lit "    R\"lmk_text(${_piece})lmk_text\"\n")
    math(EXPR _pos "${_pos} + 60000")
  endwhile()
  if(_len EQUAL 0)
    set(_lit "    \"\"\n")
  endif()
  set(${out_var} "${_lit}" PARENT_SCOPE)
endfunction()

set(_text "// Generated at build time from the files it carries. Do not edit.\n")
string(APPEND _text "#include \"${INCLUDE}\"\n\nnamespace ${NAMESPACE} {\n\n")
foreach(_entry IN LISTS _entries)
  string(REGEX REPLACE "^([A-Z]+):.*$" "\\1" _kind "${_entry}")
  string(REGEX REPLACE "^[A-Z]+:([^=]+)=.*$" "\\1" _names "${_entry}")
  string(REGEX REPLACE "^[^=]+=" "" _files "${_entry}")
  string(REPLACE "," ";" _files "${_files}")
  if(_kind STREQUAL "TEXT")
    string(APPEND _text "static const char ${_names}_TEXT[] =\n")
    foreach(_f IN LISTS _files)
      _lmk_read("${_f}" ON _content)
      _lmk_literal("${_content}" _lit)
      string(APPEND _text "${_lit}")
    endforeach()
    string(APPEND _text "    ;\n")
    string(APPEND _text "std::string_view ${_names}() { return std::string_view(${_names}_TEXT, sizeof(${_names}_TEXT) - 1); }\n\n")
  elseif(_kind STREQUAL "TABLE")
    string(REPLACE ":" ";" _names "${_names}")
    list(GET _names 0 _symbol)
    list(GET _names 1 _count_symbol)
    string(APPEND _text "const Embedded_Text ${_symbol}[] = {\n")
    list(LENGTH _files _count)
    foreach(_f IN LISTS _files)
      _lmk_read("${_f}" OFF _content)
      _lmk_literal("${_content}" _lit)
      string(APPEND _text "    {\"${_f}\",\n${_lit}    },\n")
    endforeach()
    string(APPEND _text "};\nconst uint32_t ${_count_symbol} = ${_count};\n\n")
  else()
    message(FATAL_ERROR "embed_texts: unknown entry ${_entry}")
  endif()
endforeach()
string(APPEND _text "}  // namespace ${NAMESPACE}\n")
# Only touch the output when it changes, so dependents do not rebuild.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")

# Writes a C++ source that carries shading-language texts as constants.
#
# Inputs: OUT (the generated file), SRC_ROOT (the src/ directory), TEXTS (the
# texts, separated by '|'; each "symbol=file,file,..." with files relative to
# SRC_ROOT). The files of a text are joined in order, each ending with a line
# break. A line `#include "renderer/shaders/<file>"` inside a file is replaced
# by that file's text, so the shading sources can be compiled as host headers
# and still give one self-contained text.
string(REPLACE "|" ";" _texts "${TEXTS}")
set(_delim ")lmk_shader_text\"")

function(_lmk_expand_file path out_var)
  file(READ "${SRC_ROOT}/${path}" _content)
  string(FIND "${_content}" "${_delim}" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the embedding delimiter")
  endif()
  # Inline the includes of other shading sources.
  string(REGEX MATCHALL "#include \"renderer/shaders/[A-Za-z0-9_.]+\"" _includes "${_content}")
  foreach(_inc IN LISTS _includes)
    string(REGEX REPLACE "#include \"(renderer/shaders/[A-Za-z0-9_.]+)\"" "\\1" _inc_path "${_inc}")
    _lmk_expand_file("${_inc_path}" _inc_text)
    string(REPLACE "${_inc}\n" "${_inc_text}" _content "${_content}")
  endforeach()
  if(NOT _content MATCHES "\n$")
    string(APPEND _content "\n")
  endif()
  set(${out_var} "${_content}" PARENT_SCOPE)
endfunction()

set(_text "// Generated at build time from the shading-language sources. Do not edit.\n")
string(APPEND _text "#include \"renderer/shaders/shader_sources.h\"\n\nnamespace renderer {\n\n")
foreach(_entry IN LISTS _texts)
  string(REGEX REPLACE "^([A-Za-z0-9_]+)=.*$" "\\1" _symbol "${_entry}")
  string(REGEX REPLACE "^[A-Za-z0-9_]+=" "" _files "${_entry}")
  string(REPLACE "," ";" _files "${_files}")
  string(APPEND _text "static const char ${_symbol}_TEXT[] =\n")
  foreach(_f IN LISTS _files)
    _lmk_expand_file("${_f}" _content)
    # Split long files into pieces: adjacent literals join into one.
    string(LENGTH "${_content}" _len)
    set(_pos 0)
    while(_pos LESS _len)
      string(SUBSTRING "${_content}" ${_pos} 60000 _piece)
      string(APPEND _text "    R\"lmk_shader_text(${_piece})lmk_shader_text\"\n")
      math(EXPR _pos "${_pos} + 60000")
    endwhile()
  endforeach()
  string(APPEND _text "    ;\n")
  string(APPEND _text "std::string_view ${_symbol}() { return std::string_view(${_symbol}_TEXT, sizeof(${_symbol}_TEXT) - 1); }\n\n")
endforeach()
string(APPEND _text "}  // namespace renderer\n")
# Only touch the output when it changes, so dependents do not rebuild.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")

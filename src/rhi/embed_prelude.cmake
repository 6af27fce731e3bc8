# Writes a C++ source that carries the shading prelude's headers as text, so
# that the run-time shader compiler can lay them out as an include directory
# wherever the program runs.
#
# Inputs: OUT (the generated file), SRC_ROOT (the src/ directory), FILES (the
# headers, relative to SRC_ROOT, separated by '|').
string(REPLACE "|" ";" _files "${FILES}")
set(_text "// Generated at build time from the shading prelude headers. Do not edit.\n")
string(APPEND _text "#include \"rhi/shader_compiler.h\"\n\nnamespace rhi {\n\n")
string(APPEND _text "const Embedded_Text SHADER_PRELUDE_FILES[] = {\n")
set(_count 0)
foreach(_f IN LISTS _files)
  file(READ "${SRC_ROOT}/${_f}" _content)
  string(FIND "${_content}" ")lmk_prelude_\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_f} holds the embedding delimiter")
  endif()
  string(APPEND _text "    {\"${_f}\", R\"lmk_prelude_(${_content})lmk_prelude_\"},\n")
  math(EXPR _count "${_count} + 1")
endforeach()
string(APPEND _text "};\nconst u32 SHADER_PRELUDE_FILE_COUNT = ${_count};\n\n}  // namespace rhi\n")
# Only touch the output when it changes, so dependents do not rebuild.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")

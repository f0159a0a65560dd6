# Script mode: writes a C++ source that defines one exported text from the bytes of a file.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> [-DLABEL=<text>] -P EmbedText.cmake
# The bytes go out as a hex array, so no character of the file needs escaping.
foreach(var INPUT OUTPUT NAMESPACE SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedText.cmake: ${var} is not set")
  endif()
endforeach()

if(NOT DEFINED LABEL)
  set(LABEL "${INPUT}")
endif()

file(READ "${INPUT}" text)
string(JSON ignored ERROR_VARIABLE json_error TYPE "${text}")
if(json_error)
  message(FATAL_ERROR "${LABEL} is not valid JSON: ${json_error}")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
# Sixteen bytes a line keeps the generated file readable in a diff.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n  " bytes "${bytes}")

set(body "// Generated from ${LABEL}; do not edit.\n")
string(APPEND body "namespace ${NAMESPACE} {\n")
string(APPEND body "namespace {\nconst char ${SYMBOL}_bytes[] = {\n  ${bytes}'\\0'};\n}  // namespace\n")
string(APPEND body "extern const char* const ${SYMBOL} = ${SYMBOL}_bytes;\n")
string(APPEND body "}  // namespace ${NAMESPACE}\n")

# Leave an unchanged output alone so nothing downstream rebuilds.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUTPUT}" "${body}")
endif()

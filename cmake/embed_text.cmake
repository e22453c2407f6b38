# Embeds text files (documents, prompts) in a library as string constants, byte
# for byte: every byte of the file is written as a number, so line endings,
# quotes, backslashes and any encoding survive unchanged.
#
# norva_embed_text(<target> OUTPUT <name.cc> NAMESPACE <ns> TEXTS <symbol>=<file> ...)
#
# Generates <build dir>/<name.cc> defining, for each pair,
#   extern const std::string_view <symbol>;
# inside namespace <ns>, and adds it to <target>. Declare the constants in a
# header of the library. Files are relative to the calling folder. The file is
# regenerated when a listed text changes.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: called by the build with OUTPUT, NAMESPACE and TEXTS set.
  set(code "// Generated from text files; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
  foreach(pair IN LISTS TEXTS)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} symbol)
    math(EXPR from "${at} + 1")
    string(SUBSTRING "${pair}" ${from} -1 file)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
    # Sixteen bytes to a line keeps the generated file readable.
    string(REGEX REPLACE "('[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*','[^']*',)" "\\1\n    " bytes "${bytes}")
    string(APPEND code
      "namespace {\n"
      "// ${file}\n"
      "constexpr char ${symbol}_bytes[] = {\n    ${bytes}'\\0'};\n"
      "}  // namespace\n"
      "extern const std::string_view ${symbol};\n"
      "const std::string_view ${symbol}(${symbol}_bytes, ${size});\n\n")
  endforeach()
  string(APPEND code "}  // namespace ${NAMESPACE}\n")
  file(WRITE "${OUTPUT}.new" "${code}")
  file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.new")
  return()
endif()

function(norva_embed_text target)
  cmake_parse_arguments(ARG "" "OUTPUT;NAMESPACE" "TEXTS" ${ARGN})
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}")
  set(pairs)
  set(files)
  foreach(pair IN LISTS ARG_TEXTS)
    string(FIND "${pair}" "=" at)
    if(at LESS 1)
      message(FATAL_ERROR "norva_embed_text: expected <symbol>=<file>, got ${pair}")
    endif()
    string(SUBSTRING "${pair}" 0 ${at} symbol)
    math(EXPR from "${at} + 1")
    string(SUBSTRING "${pair}" ${from} -1 file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND pairs "${symbol}=${file}")
    list(APPEND files "${file}")
  endforeach()
  string(REPLACE ";" "\\;" escaped_pairs "${pairs}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DNAMESPACE=${ARG_NAMESPACE}" "-DTEXTS=${escaped_pairs}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${files} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Embedding text files in ${ARG_OUTPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()

# Embeds binary files (models, other large blobs) in a library as byte arrays.
# The assembler includes each file as it is (.incbin), so a file of megabytes
# costs no generated source text and no compile time.
#
# norva_embed_binary(<target> OUTPUT <name.cc> NAMESPACE <ns> FILES <symbol>=<file> ...)
#
# Generates <build dir>/<name.cc> defining, for each pair,
#   extern const std::string_view <symbol>;
# inside namespace <ns>, and adds it to <target>. Declare the constants in a
# header of the library. The object is rebuilt when a listed file changes.

function(norva_embed_binary target)
  cmake_parse_arguments(ARG "" "OUTPUT;NAMESPACE" "FILES" ${ARGN})
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}")
  set(code "// Generated; do not edit.\n#include <string_view>\n\n")
  set(files)
  foreach(pair IN LISTS ARG_FILES)
    string(FIND "${pair}" "=" at)
    if(at LESS 1)
      message(FATAL_ERROR "norva_embed_binary: expected <symbol>=<file>, got ${pair}")
    endif()
    string(SUBSTRING "${pair}" 0 ${at} symbol)
    math(EXPR from "${at} + 1")
    string(SUBSTRING "${pair}" ${from} -1 file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(file MATCHES "[\"\\\\]")
      message(FATAL_ERROR "norva_embed_binary: unsupported characters in path ${file}")
    endif()
    string(MAKE_C_IDENTIFIER "${ARG_NAMESPACE}_${symbol}" label)
    list(APPEND files "${file}")
    string(APPEND code
      "// ${file}\n"
      "asm(\".section .rodata\\n\"\n"
      "    \".balign 16\\n\"\n"
      "    \"${label}_begin:\\n\"\n"
      "    \".incbin \\\"${file}\\\"\\n\"\n"
      "    \"${label}_end:\\n\"\n"
      "    \".previous\\n\");\n"
      "extern \"C\" const char ${label}_begin[];\n"
      "extern \"C\" const char ${label}_end[];\n"
      "namespace ${ARG_NAMESPACE} {\n"
      "extern const std::string_view ${symbol};\n"
      "const std::string_view ${symbol}(${label}_begin, static_cast<std::size_t>(${label}_end - ${label}_begin));\n"
      "}  // namespace ${ARG_NAMESPACE}\n\n")
  endforeach()
  file(CONFIGURE OUTPUT "${output}" CONTENT "${code}" @ONLY)
  set_source_files_properties("${output}" PROPERTIES OBJECT_DEPENDS "${files}" SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE "${output}")
endfunction()

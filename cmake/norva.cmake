# Helpers shared by every layer: one static library per source folder, one test
# executable per test folder.

set(NORVA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Tests also use <regex>, in which GCC 12 at -O1 sees uninitialised members
# that are not (a known false positive inside the library's own code). clang
# has no such warning and would report the unknown option in every unit.
set(NORVA_TEST_WARNINGS ${NORVA_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
# The options of test code: the test executables, their precompiled header,
# the test support library and the benchmarks. In the sanitizer build that
# code keeps AddressSanitizer but not UBSan's checks, which cost a test unit
# about 30% more compile time (GoogleTest's and the JSON library's templates
# instantiated once more per unit) and would check the tests' own code; the
# libraries under test keep both.
set(NORVA_TEST_OPTIONS ${NORVA_TEST_WARNINGS} $<$<BOOL:${NORVA_SANITIZE}>:-fno-sanitize=undefined>)

# Heavy headers that nearly every translation unit includes. fmt_extern.h
# keeps fmt's formatting engine out of every unit (norva_util compiles it once).
set(NORVA_PCH_HEADERS
  <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h> ${PROJECT_SOURCE_DIR}/core/src/util/fmt_extern.h
  <string> <vector> <map> <memory> <optional> <chrono> <mutex> <functional>)

# One precompiled header for every library and one for every test executable,
# each compiled once and reused (REUSE_FROM): a per-target header would be
# compiled again for each of them. A reusing target must compile with the same
# options and definitions, which it does: every library links norva_util's
# dependencies and every test executable links norva_testing.
set(_norva_pch_dir ${CMAKE_BINARY_DIR}/norva_pch)
file(WRITE ${_norva_pch_dir}/pch.cc "")
add_library(norva_pch OBJECT ${_norva_pch_dir}/pch.cc)
target_compile_options(norva_pch PRIVATE ${NORVA_WARNINGS})
target_link_libraries(norva_pch PRIVATE ${NORVA_BASE_DEPS})
target_precompile_headers(norva_pch PRIVATE ${NORVA_PCH_HEADERS})

# Library sources are compiled a few files per unit too (unity build): each
# unit pays the compiler's start-up, the precompiled header and the inline and
# template code of the shared headers once for all its files. Helpers local to
# a library file therefore need names distinct within their library (helpers
# in anonymous namespaces of two files collide once they share a unit), and a
# file must not declare a name that hides a namespace another file uses (a
# namespace-scope `using nlohmann::json;` hides norva::json). Files with their
# own compile definitions are compiled alone. NORVA_UNITY_BUILD=OFF compiles
# every file on its own, test files too (to check that a file includes what
# it uses).
option(NORVA_UNITY_BUILD "Compile library and test sources in unity batches" ON)
set(NORVA_UNITY_BATCH_SIZE 16 CACHE STRING "Library source files per unity unit")
set(NORVA_TEST_UNITY_BATCH_SIZE 12 CACHE STRING "Test source files per unity unit")

# norva_module(NAME SOURCES <dirs...> DEPS <targets...> [SCRIPTS <dirs...>])
# Builds the static library norva_NAME from the *.cc files directly inside each
# listed folder (not recursively: sub-folders are modules of their own).
# Each SCRIPTS folder (under core/src, e.g. src/cdp/scripts) holds page scripts
# as .js files; they become string constants of the generated header
# "<folder>/embedded.h" (e.g. "cdp/scripts/embedded.h"), in the namespace that
# follows the folder (norva::cdp::scripts): page_info.js gives kPageInfo.
function(norva_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SCRIPTS" ${ARGN})
  set(files)
  foreach(dir IN LISTS ARG_SOURCES)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cc")
    list(APPEND files ${found})
  endforeach()
  foreach(dir IN LISTS ARG_SCRIPTS)
    get_filename_component(abs_dir "${dir}" ABSOLUTE)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/core/src" "${abs_dir}")
    string(REPLACE "/" "::" namespace "norva::${rel}")
    file(GLOB scripts CONFIGURE_DEPENDS "${abs_dir}/*.js")
    set(header "${PROJECT_BINARY_DIR}/generated/${rel}/embedded.h")
    add_custom_command(
      OUTPUT "${header}"
      COMMAND ${CMAKE_COMMAND} -DSCRIPT_DIR=${abs_dir} -DOUTPUT=${header} -DNAMESPACE=${namespace}
              -P "${PROJECT_SOURCE_DIR}/cmake/embed_scripts.cmake"
      DEPENDS ${scripts} "${PROJECT_SOURCE_DIR}/cmake/embed_scripts.cmake"
      COMMENT "Embedding page scripts of ${rel}"
      VERBATIM)
    list(APPEND files "${header}")
  endforeach()
  if(NOT files)
    # A module whose folder has no sources yet still links its dependencies.
    add_library(norva_${name} INTERFACE)
    target_include_directories(norva_${name} INTERFACE ${PROJECT_SOURCE_DIR}/core/src)
    target_link_libraries(norva_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(norva_${name} STATIC ${files})
  target_include_directories(norva_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/src)
  if(ARG_SCRIPTS)
    target_include_directories(norva_${name} PUBLIC ${PROJECT_BINARY_DIR}/generated)
  endif()
  target_compile_options(norva_${name} PRIVATE ${NORVA_WARNINGS})
  target_link_libraries(norva_${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(norva_${name} REUSE_FROM norva_pch)
  norva_unity_library(norva_${name})
endfunction()

# Makes TARGET a unity build of NORVA_UNITY_BATCH_SIZE files per unit (see
# NORVA_UNITY_BUILD).
function(norva_unity_library target)
  if(NORVA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NORVA_UNITY_BATCH_SIZE})
  endif()
endfunction()

# norva_tests(NAME DIR <dir> DEPS <targets...>)
# Builds norva_NAME_tests from DIR/*_test.cc, and norva_NAME_browser_tests from
# DIR/*_browser_test.cc (those drive a real Chromium and carry the label
# "browser").
function(norva_tests name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT NORVA_BUILD_TESTS)
    return()
  endif()
  file(GLOB all_tests CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cc")
  file(GLOB browser_tests CONFIGURE_DEPENDS "${ARG_DIR}/*_browser_test.cc")
  set(plain_tests ${all_tests})
  if(browser_tests)
    list(REMOVE_ITEM plain_tests ${browser_tests})
  endif()
  if(plain_tests)
    _norva_test_executable(norva_${name}_tests "${plain_tests}" "${ARG_DEPS}" "")
  endif()
  if(browser_tests)
    _norva_test_executable(norva_${name}_browser_tests "${browser_tests}" "${ARG_DEPS}" "browser")
  endif()
endfunction()

# The test executables' precompiled header, made once (see norva_pch).
function(_norva_test_pch)
  if(TARGET norva_test_pch)
    return()
  endif()
  add_library(norva_test_pch OBJECT ${_norva_pch_dir}/pch.cc)
  target_compile_options(norva_test_pch PRIVATE ${NORVA_TEST_OPTIONS})
  target_link_libraries(norva_test_pch PRIVATE norva_testing GTest::gmock GTest::gtest)
  target_precompile_headers(norva_test_pch PRIVATE ${NORVA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# Test sources are compiled a few at a time as one unit (unity build): most of
# a test file's compile time goes to the same GoogleTest and JSON templates.
# Test files keep their helpers in anonymous namespaces with distinct names.
function(_norva_test_executable target files deps label)
  _norva_test_pch()
  add_executable(${target} ${files})
  target_compile_options(${target} PRIVATE ${NORVA_TEST_OPTIONS})
  target_link_libraries(${target} PRIVATE ${deps} norva_testing norva_test_main GTest::gmock GTest::gtest)
  target_precompile_headers(${target} REUSE_FROM norva_test_pch)
  if(NORVA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NORVA_TEST_UNITY_BATCH_SIZE})
  endif()
  # CTest starts the costliest tests first. A fresh build folder has no
  # timings yet, so the browser tests (several seconds each, against well
  # under one for most others) say so themselves: started last, a handful of
  # them would run on alone at the end of a parallel run.
  set(props TIMEOUT 300 COST 1)
  if(label)
    set(props TIMEOUT 300 COST 6 LABELS ${label})
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

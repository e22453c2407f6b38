# Chooses the front end's build output when it holds an index.html, else the
# placeholder page, and runs the generator on it.
if(EXISTS "${DIST}/index.html")
  set(source "${DIST}")
else()
  set(source "${PLACEHOLDER}")
endif()
execute_process(COMMAND "${TOOL}" "${source}" "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "embedding the front end from ${source} failed")
endif()

# Build rules of the cdp module that its folder's glob can't express.
#
# The page session paces every user-visible page action with the runtime's
# per-site pacing (runtime/pacing.h), while the runtime opens pages through the
# page session: the two static libraries need each other. CMake links such a
# cycle correctly once both directions are declared; this adds the cdp -> runtime
# direction. The call is deferred to the end of the top-level directory so that
# the file can be included anywhere, before or after the modules are declared.
function(_norva_cdp_link_runtime)
  if(TARGET norva_cdp AND TARGET norva_runtime)
    get_target_property(_norva_cdp_type norva_cdp TYPE)
    if(_norva_cdp_type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(norva_cdp INTERFACE norva_runtime)
    else()
      target_link_libraries(norva_cdp PUBLIC norva_runtime)
    endif()
  endif()
endfunction()

if(NOT _NORVA_CDP_EMBED_INCLUDED)
  set(_NORVA_CDP_EMBED_INCLUDED TRUE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _norva_cdp_link_runtime)
endif()

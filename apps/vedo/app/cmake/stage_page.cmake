# Copies the page project into the build tree for its production build,
# leaving out its node_modules and dist, and removes what an earlier copy
# holds that the project no longer has (node_modules, dist and the stamps
# stay: they belong to the build tree).
#   cmake -DSOURCE=<apps/vedo/ui> -DDEST=<build dir> -P stage_page.cmake
if(NOT SOURCE OR NOT DEST)
  message(FATAL_ERROR "stage_page.cmake needs SOURCE and DEST")
endif()
file(MAKE_DIRECTORY "${DEST}")
file(GLOB _old LIST_DIRECTORIES true "${DEST}/*" "${DEST}/.*")
foreach(_entry IN LISTS _old)
  get_filename_component(_name "${_entry}" NAME)
  if(NOT _name MATCHES "^(node_modules|dist|.*\\.stamp)$")
    file(REMOVE_RECURSE "${_entry}")
  endif()
endforeach()
file(GLOB _new LIST_DIRECTORIES true "${SOURCE}/*" "${SOURCE}/.*")
foreach(_entry IN LISTS _new)
  get_filename_component(_name "${_entry}" NAME)
  if(NOT _name MATCHES "^(node_modules|dist|\\.|\\.\\.)$")
    file(COPY "${_entry}" DESTINATION "${DEST}")
  endif()
endforeach()

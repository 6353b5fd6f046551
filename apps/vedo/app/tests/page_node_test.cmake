# The Node.js check of apps/vedo/app/cmake/page_node.cmake against stand-in
# node programs that print a given version: the versions the page's build
# tools take pass, every other one (and a node that says none) is refused
# with the text that names what is needed.
# cmake -DSOURCE_DIR=<repo> -DWORK=<folder> -P page_node_test.cmake
set(_module ${SOURCE_DIR}/apps/vedo/app/cmake/page_node.cmake)
include(${_module})
# A folder of this run's own: two runs at once never share one.
string(RANDOM LENGTH 12 _run)
set(_dir ${WORK}/page-node-test-${_run})
file(REMOVE_RECURSE ${_dir})
file(MAKE_DIRECTORY ${_dir})

# Each case: what the stand-in prints, then "takes" or "refuses".
set(_cases
  "v20.19.0|takes" "v20.20.2|takes" "v22.12.0|takes" "v22.22.1|takes" "v23.0.0|takes" "v24.11.1|takes"
  "v18.20.8|refuses" "v20.18.3|refuses" "v21.7.3|refuses" "v22.0.0|refuses" "v22.11.0|refuses"
  "20.19.0|refuses" "not a version|refuses")
set(_n 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _says)
  list(GET _case 1 _expect)
  math(EXPR _n "${_n} + 1")
  set(_node ${_dir}/node-${_n})
  file(WRITE ${_node} "#!/bin/sh\necho '${_says}'\n")
  file(CHMOD ${_node} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND ${CMAKE_COMMAND} -DNODE=${_node} -P ${_module}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_expect STREQUAL "takes" AND NOT _rc EQUAL 0)
    message(FATAL_ERROR "a node saying ${_says} was refused: ${_out}")
  elseif(_expect STREQUAL "refuses")
    # CMake wraps the message's lines.
    string(REGEX REPLACE "[ \n]+" " " _flat "${_out}")
    string(FIND "${_flat}" "${KX71R_PAGE_NODE_TEXT}" _names)
    if(_rc EQUAL 0 OR _names EQUAL -1)
      message(FATAL_ERROR "a node saying ${_says} was not refused with the needed version (exit ${_rc}): ${_out}")
    endif()
  endif()
endforeach()

# No node at all.
execute_process(COMMAND ${CMAKE_COMMAND} -DNODE= -P ${_module}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(_rc EQUAL 0 OR NOT _out MATCHES "no node was found")
  message(FATAL_ERROR "a missing node was not refused (exit ${_rc}): ${_out}")
endif()
file(REMOVE_RECURSE ${_dir})

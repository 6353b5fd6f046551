# The Node.js that builds the page. Vite, its bundler Rolldown and the React
# plugin each ask for ^20.19.0 || >=22.12.0: an older Node.js fails only in
# the middle of the build, so configuring refuses it up front and says why.
# Included by apps/vedo/app/CMakeLists.txt; also runs as a script
# (cmake -DNODE=<program> -P page_node.cmake) for its test.

set(KX71R_PAGE_NODE_TEXT "Node.js 20.19 or a later 20.x, or 22.12 or later")

# Fails the configuration unless `node` runs and says a version the page's
# build tools take.
function(kx71r_check_page_node node)
  set(_refused "Building the page needs npm and ${KX71R_PAGE_NODE_TEXT}")
  set(_off "configure with -DKX71R_BUILD_PAGE=OFF to build without the page and the program")
  if(NOT node)
    message(FATAL_ERROR "${_refused}; no node was found. Install it, or ${_off}")
  endif()
  execute_process(COMMAND ${node} --version RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0 OR NOT _out MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
    string(REGEX MATCH "^[^\n]*" _first "${_out}")
    message(FATAL_ERROR "${_refused}; \"${node} --version\" did not say a version (it said \"${_first}\", "
                        "exit ${_rc}). Install one, or ${_off}")
  endif()
  set(_version ${CMAKE_MATCH_1})
  if(_version VERSION_LESS 20.19 OR (_version VERSION_GREATER_EQUAL 21 AND _version VERSION_LESS 22.12))
    message(FATAL_ERROR "${_refused}; ${node} is ${_version}. Install a later one, or ${_off}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kx71r_check_page_node("${NODE}")
endif()

# The version check of cmake/page_version.cmake on copies of the page's
# package files: it passes with the project's version everywhere and fails
# when any one of the three places says another.
# cmake -DSOURCE_DIR=<repo> -DWORK=<folder> -DVERSION=<version> -P page_version_test.cmake
set(_ui ${SOURCE_DIR}/apps/vedo/ui)
file(READ ${_ui}/package.json _package)
file(READ ${_ui}/package-lock.json _lock)

set(_cases "unchanged" "package.json" "lock file" "lock file's root package")
# A folder of this run's own: two runs at once never share one.
string(RANDOM LENGTH 12 _run)
foreach(_case IN LISTS _cases)
  set(_p "${_package}")
  set(_l "${_lock}")
  if(_case STREQUAL "package.json")
    string(JSON _p SET "${_p}" version "\"9.9.9\"")
  elseif(_case STREQUAL "lock file")
    string(JSON _l SET "${_l}" version "\"9.9.9\"")
  elseif(_case STREQUAL "lock file's root package")
    string(JSON _l SET "${_l}" packages "" version "\"9.9.9\"")
  endif()
  set(_dir ${WORK}/page-version-test-${_run})
  file(REMOVE_RECURSE ${_dir})
  file(WRITE ${_dir}/package.json "${_p}")
  file(WRITE ${_dir}/package-lock.json "${_l}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DUI_DIR=${_dir} -DVERSION=${VERSION}
                          -P ${SOURCE_DIR}/cmake/page_version.cmake
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_case STREQUAL "unchanged" AND NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_case}: the check failed: ${_out}")
  elseif(NOT _case STREQUAL "unchanged" AND (_rc EQUAL 0 OR NOT _out MATCHES "\"9.9.9\".*gives ${VERSION}"))
    message(FATAL_ERROR "${_case}: a version 9.9.9 was not refused (exit ${_rc}): ${_out}")
  endif()
  file(REMOVE_RECURSE ${_dir})
endforeach()

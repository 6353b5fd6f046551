# Runs each of the named tests of a build folder twice at the same time, as
# two ctest runs in one build folder do, ROUNDS times, and fails unless every
# run passes: a test that works in a fixed folder of the build folder passes
# alone, and here the other run removes or overwrites its files. Each test's
# command and working folder are ctest's own. Two runs started together tend
# to keep in step, writing the same files at the same moments, so one round
# may miss such a test; a few rounds catch it.
#
# cmake -DCTEST=<ctest> -DBUILD_DIR=<dir> -DTESTS=<name,...> -DROUNDS=<n> -P side_by_side_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(_var CTEST BUILD_DIR TESTS ROUNDS)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "usage: cmake -DCTEST=<ctest> -DBUILD_DIR=<dir> -DTESTS=<name,...> -DROUNDS=<n> -P side_by_side_test.cmake")
  endif()
endforeach()
string(REPLACE "," ";" TESTS "${TESTS}")

string(RANDOM LENGTH 12 _run)
set(_out ${BUILD_DIR}/side-by-side-${_run})
file(MAKE_DIRECTORY ${_out})

# Each run's output goes to a file of its own, so neither waits on the pipe
# that execute_process lays between the two.
set(_to_file [[exec "$@" >"$0" 2>&1]])
set(_failed "")
foreach(_test IN LISTS TESTS)
  execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} --show-only=json-v1 -R "^${_test}$"
                  OUTPUT_VARIABLE _json RESULT_VARIABLE _rc ERROR_VARIABLE _error)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "ctest could not list ${_test}: ${_error}")
  endif()
  string(JSON _count LENGTH "${_json}" tests)
  if(NOT _count EQUAL 1)
    message(FATAL_ERROR "${BUILD_DIR} has no test ${_test}")
  endif()
  string(JSON _args LENGTH "${_json}" tests 0 command)
  math(EXPR _last "${_args} - 1")
  set(_command "")
  foreach(_i RANGE ${_last})
    string(JSON _arg GET "${_json}" tests 0 command ${_i})
    list(APPEND _command "${_arg}")
  endforeach()
  set(_dir ${BUILD_DIR})
  string(JSON _properties ERROR_VARIABLE _none LENGTH "${_json}" tests 0 properties)
  if(_properties GREATER 0)
    math(EXPR _last "${_properties} - 1")
    foreach(_i RANGE ${_last})
      string(JSON _name GET "${_json}" tests 0 properties ${_i} name)
      if(_name STREQUAL "WORKING_DIRECTORY")
        string(JSON _dir GET "${_json}" tests 0 properties ${_i} value)
      endif()
    endforeach()
  endif()

  foreach(_round RANGE 1 ${ROUNDS})
    set(_a ${_out}/${_test}-${_round}-a.log)
    set(_b ${_out}/${_test}-${_round}-b.log)
    execute_process(COMMAND sh -c "${_to_file}" ${_a} ${_command}
                    COMMAND sh -c "${_to_file}" ${_b} ${_command}
                    WORKING_DIRECTORY ${_dir} RESULTS_VARIABLE _results)
    list(GET _results 0 _ra)
    list(GET _results 1 _rb)
    if(NOT _ra EQUAL 0 OR NOT _rb EQUAL 0)
      file(READ ${_a} _log_a)
      file(READ ${_b} _log_b)
      message(SEND_ERROR "${_test}, round ${_round}: two runs at once ended with ${_ra} and ${_rb}\n"
                         "first run:\n${_log_a}\nsecond run:\n${_log_b}")
      list(APPEND _failed ${_test})
      break()
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${_out})
if(_failed)
  message(FATAL_ERROR "two runs at once failed: ${_failed}")
endif()

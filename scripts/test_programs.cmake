# Prints what a Ninja build must make to run its tests, or those of one
# label: every file of the build folder that a test's command line names (its
# program, or the program it starts through `cmake -E env`) and that the build
# makes, one a line, relative to the build folder, as `cmake --build <dir>
# --target` takes them. Programs that a test starts on its own are
# dependencies of the test's program and come with it.
#
#   cmake -DBUILD_DIR=<dir> [-DLABEL=<label>] -P scripts/test_programs.cmake
#
# The generated CTestTestfile.cmake files are read, not `ctest --show-only`:
# ctest leaves out the command of a test whose program is not built yet.
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIR)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIR=<dir> [-DLABEL=<label>] -P test_programs.cmake")
endif()
get_filename_component(_build "${BUILD_DIR}" ABSOLUTE)
file(STRINGS "${_build}/CMakeCache.txt" _generator REGEX "^CMAKE_GENERATOR:INTERNAL=")
file(STRINGS "${_build}/CMakeCache.txt" _ninja REGEX "^CMAKE_MAKE_PROGRAM:[A-Z]+=")
if(NOT _generator STREQUAL "CMAKE_GENERATOR:INTERNAL=Ninja")
  message(FATAL_ERROR "test_programs.cmake: ${_build} is not a Ninja build")
endif()
string(REGEX REPLACE "^[^=]*=" "" _ninja "${_ninja}")

# The commands the test files call, recorded instead of run. Arguments are
# read by index: a quoted list such as LABELS "a;b" stays one argument.
function(subdirs)
  foreach(_dir IN LISTS ARGN)
    if(IS_ABSOLUTE "${_dir}")
      include("${_dir}/CTestTestfile.cmake")
    else()
      include("${CMAKE_CURRENT_LIST_DIR}/${_dir}/CTestTestfile.cmake")
    endif()
  endforeach()
endfunction()

function(add_test name)
  set_property(GLOBAL APPEND PROPERTY _tests "${name}")
  math(EXPR _last "${ARGC} - 1")
  foreach(_i RANGE 1 ${_last})
    set_property(GLOBAL APPEND PROPERTY "_files_${name}" "${ARGV${_i}}")
  endforeach()
endfunction()

function(set_tests_properties)
  set(_names "")
  set(_i 0)
  while(_i LESS ARGC AND NOT "${ARGV${_i}}" STREQUAL "PROPERTIES")
    list(APPEND _names "${ARGV${_i}}")
    math(EXPR _i "${_i} + 1")
  endwhile()
  math(EXPR _i "${_i} + 1")
  while(_i LESS ARGC)
    math(EXPR _v "${_i} + 1")
    set(_key "${ARGV${_i}}")
    set(_value "${ARGV${_v}}")
    foreach(_name IN LISTS _names)
      if(_key STREQUAL "LABELS")
        set_property(GLOBAL APPEND PROPERTY "_labels_${_name}" "${_value}")
      elseif(_key STREQUAL "REQUIRED_FILES")
        set_property(GLOBAL APPEND PROPERTY "_files_${_name}" "${_value}")
      endif()
    endforeach()
    math(EXPR _i "${_i} + 2")
  endwhile()
endfunction()

include("${_build}/CTestTestfile.cmake")

get_property(_tests GLOBAL PROPERTY _tests)
set(_wanted "")
foreach(_test IN LISTS _tests)
  get_property(_labels GLOBAL PROPERTY "_labels_${_test}")
  if(LABEL AND NOT LABEL IN_LIST _labels)
    continue()
  endif()
  get_property(_files GLOBAL PROPERTY "_files_${_test}")
  foreach(_file IN LISTS _files)
    string(FIND "${_file}" "${_build}/" _at)
    if(_at EQUAL 0)
      file(RELATIVE_PATH _file "${_build}" "${_file}")
      list(APPEND _wanted "${_file}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _wanted)

# Only what the build makes: a command line also names data folders.
set(_out "")
foreach(_file IN LISTS _wanted)
  execute_process(COMMAND "${_ninja}" -C "${_build}" -t query "${_file}"
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    string(APPEND _out "${_file}\n")
  endif()
endforeach()
if(NOT _out)
  message(FATAL_ERROR "test_programs.cmake: no test programs of label ${LABEL} in ${_build}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo_append "${_out}")

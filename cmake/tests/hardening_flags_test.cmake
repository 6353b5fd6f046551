# cmake/hardening.cmake against the machine's dpkg-buildflags: every flag
# that Debian's hardening=+all adds to C++ compiles, the preprocessor and
# links is among the build's own (the optimisation, debug and path-mapping
# flags are the build type's business, not hardening).
# cmake -DSOURCE_DIR=<repo> -DDPKG_BUILDFLAGS=<program> -P hardening_flags_test.cmake
cmake_minimum_required(VERSION 3.25)
set(KX71R_SANITIZE "only the lists")  # the file then sets its lists and stops
include(${SOURCE_DIR}/cmake/hardening.cmake)
set(_ours ${KX71R_HARDENING_COMPILE} ${KX71R_HARDENING_FORTIFY} ${KX71R_HARDENING_LINK})

set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
foreach(_var IN ITEMS DEB_CXXFLAGS_APPEND DEB_CPPFLAGS_APPEND DEB_LDFLAGS_APPEND DEB_BUILD_OPTIONS)
  unset(ENV{${_var}})
endforeach()
set(_checked 0)
foreach(_kind IN ITEMS CXXFLAGS CPPFLAGS LDFLAGS)
  execute_process(COMMAND ${DPKG_BUILDFLAGS} --get ${_kind} RESULT_VARIABLE _rc OUTPUT_VARIABLE _flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${DPKG_BUILDFLAGS} --get ${_kind} failed (${_rc})")
  endif()
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  foreach(_flag IN LISTS _flags)
    if(_flag MATCHES "^-(g|O[0-9s]?|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
      continue()
    endif()
    if(NOT _flag IN_LIST _ours)
      message(FATAL_ERROR "dpkg-buildflags gives ${_kind} ${_flag} for hardening=+all; cmake/hardening.cmake "
                          "does not have it: ${_ours}")
    endif()
    math(EXPR _checked "${_checked} + 1")
  endforeach()
endforeach()
if(_checked LESS 5)
  message(FATAL_ERROR "dpkg-buildflags gave only ${_checked} hardening flags")
endif()
message(STATUS "all ${_checked} hardening flags of dpkg-buildflags are the build's")

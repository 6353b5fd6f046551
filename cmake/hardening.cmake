# The hardening that Debian 12 builds its own packages with
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags): stack protector,
# format-string errors, fortified libc calls, full RELRO with immediate
# binding, and position-independent executables. Written out here, so that
# the build needs no dpkg-buildflags and a plain -DCMAKE_BUILD_TYPE=Release
# build gets it too; cmake/tests/hardening_flags_test.cmake compares it with
# dpkg-buildflags where that is installed.
#
# Not in the sanitizer and fuzzer builds: they instrument the same calls
# (ASan's interceptors miss the fortified _chk forms) and ship nothing.
# _FORTIFY_SOURCE only where the build optimises: without optimisation it
# checks nothing, and glibc warns.
set(KX71R_HARDENING_COMPILE -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
set(KX71R_HARDENING_FORTIFY -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
set(KX71R_HARDENING_LINK -Wl,-z,relro -Wl,-z,now)

if(KX71R_SANITIZE OR KX71R_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  message(STATUS "Hardening: off (a sanitizer or fuzzer build)")
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(${KX71R_HARDENING_COMPILE}
  "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${KX71R_HARDENING_FORTIFY}>")
add_link_options(${KX71R_HARDENING_LINK})

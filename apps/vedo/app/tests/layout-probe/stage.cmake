# Stages the production page with a probe script of the window tests or the
# measures: the page's one script under a fixed name, its fonts under theirs
# (the script loads them by name), and index.html loading the probe (under
# its own file name) after the script. DEST is made anew, so it holds nothing
# from an earlier page build.
#   cmake -DDIST=<page build> -DPROBE=<probe.js> -DDEST=<folder> -P stage.cmake
if(NOT DIST OR NOT PROBE OR NOT DEST)
  message(FATAL_ERROR "stage.cmake needs DIST, PROBE and DEST")
endif()
file(GLOB _scripts "${DIST}/assets/*.js")
list(LENGTH _scripts _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "the page build in ${DIST} has ${_count} scripts under assets/, not one")
endif()
file(READ "${DIST}/index.html" _html)
string(REGEX REPLACE "/assets/[^\"]+\\.js\"" "/assets/page.js\"" _html "${_html}")
string(FIND "${_html}" "/assets/page.js" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${DIST}/index.html loads no script from assets/")
endif()
get_filename_component(_probe "${PROBE}" NAME)
string(REPLACE "</head>" "  <script type=\"module\" src=\"/${_probe}\"></script>\n  </head>" _html "${_html}")
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}/assets")
file(WRITE "${DEST}/index.html" "${_html}")
configure_file("${_scripts}" "${DEST}/assets/page.js" COPYONLY)
configure_file("${PROBE}" "${DEST}/${_probe}" COPYONLY)
file(GLOB _fonts "${DIST}/assets/*.woff2")
if(_fonts)
  file(COPY ${_fonts} DESTINATION "${DEST}/assets")
endif()

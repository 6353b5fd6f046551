# The page takes the product's version from apps/vedo/ui/package.json (and
# npm keeps copies of it in package-lock.json); they must say what project()
# says, or the About dialog and the program would name different versions.
# Included by the top CMakeLists.txt; also runs as a script
# (cmake -DUI_DIR=... -DVERSION=... -P page_version.cmake) for its test.

function(_kx71r_expect_page_version file where json version)
  string(JSON _found ERROR_VARIABLE _error GET "${json}" version)
  if(_error OR NOT _found STREQUAL version)
    message(FATAL_ERROR "apps/vedo/ui/${file} gives the version \"${_found}\"${where}, but CMakeLists.txt "
                        "gives ${version}: write the same version in both")
  endif()
endfunction()

function(kx71r_check_page_version ui_dir version)
  file(READ ${ui_dir}/package.json _json)
  _kx71r_expect_page_version(package.json "" "${_json}" ${version})
  file(READ ${ui_dir}/package-lock.json _json)
  _kx71r_expect_page_version(package-lock.json "" "${_json}" ${version})
  string(JSON _root ERROR_VARIABLE _error GET "${_json}" packages "")
  _kx71r_expect_page_version(package-lock.json " (its root package)" "${_root}" ${version})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  kx71r_check_page_version(${UI_DIR} ${VERSION})
else()
  set(_ui ${PROJECT_SOURCE_DIR}/apps/vedo/ui)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${_ui}/package.json ${_ui}/package-lock.json)
  kx71r_check_page_version(${_ui} ${PROJECT_VERSION})
endif()

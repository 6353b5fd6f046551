# Per-generator settings, read by cpack for each package it makes: the
# Debian package installs under /usr and keeps its documents where Debian
# does; the release archive is relocatable (its paths start at its top-level
# folder) and has its copyright file in that folder.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_KX71R_ARCHIVE_PROJECTS}")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_KX71R_DEB_PROJECTS}")
endif()

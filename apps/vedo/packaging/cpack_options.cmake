# Per-generator settings, read by cpack for each package it makes: the
# Debian package installs under /usr, the release archive is relocatable
# (its paths start at its top-level folder).
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()

# Debian installs manual pages compressed; the plain install and the .tar.gz keep them as is.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/velloth.1")
  foreach(page IN LISTS pages)
    file(ARCHIVE_CREATE OUTPUT "${page}.gz" PATHS "${page}" FORMAT raw COMPRESSION GZip
         COMPRESSION_LEVEL 9)
    file(REMOVE "${page}")
  endforeach()
endif()

# Run by cpack before it packs: Debian installs the manual page compressed and carries the
# changelog; the plain install and the .tar.gz keep the page as is and have no changelog.
# gzip -n leaves out the name and time stamp, so that the package builds reproducibly.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/velloth.1")
  foreach(page IN LISTS pages)
    execute_process(COMMAND gzip -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(GLOB_RECURSE copyrights "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/copyright")
  foreach(copyright IN LISTS copyrights)
    get_filename_component(doc "${copyright}" DIRECTORY)
    file(COPY "${CPACK_VELLOTH_BINARY_DIR}/changelog" DESTINATION "${doc}")
    execute_process(COMMAND gzip -9n "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

# Installation and packages: a .tar.gz and a .deb on Linux, a .zip on Windows.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS velloth RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS velloth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(docs/velloth.1.in velloth.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/velloth.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Debian wants a copyright file and a compressed changelog beside every package.
  configure_file(docs/changelog.in changelog @ONLY)
  file(ARCHIVE_CREATE OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
       PATHS ${PROJECT_BINARY_DIR}/changelog FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  install(FILES docs/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/compress_man_page.cmake)
endif()

set(CPACK_PACKAGE_NAME velloth)
set(CPACK_PACKAGE_VENDOR "Velloth developers")
set(CPACK_PACKAGE_CONTACT "Velloth developers <developers@velloth.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps a sound list in step with the ACM sound files of a directory")
set(CPACK_PACKAGE_DESCRIPTION
    "Velloth loads the sound list sndlist.lst of the directory it is started
in, checks its declared record count, registers every ACM sound file it
finds there, backs the old list up to sndlist.bak and rewrites the list
in a fixed, sorted form.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

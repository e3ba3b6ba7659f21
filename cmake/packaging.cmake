# Installation and packages: a .tar.gz and a .deb on Linux, a .zip on Windows.
include(GNUInstallDirs)

# Builds are reproducible: every time stamp comes from SOURCE_DATE_EPOCH, by default the last
# commit's time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE velloth_source_date OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE velloth_git_status)
  if(NOT velloth_git_status EQUAL 0 OR velloth_source_date STREQUAL "")
    set(velloth_source_date 0)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${velloth_source_date})
endif()
set(velloth_source_date $ENV{SOURCE_DATE_EPOCH})
string(TIMESTAMP VELLOTH_DATE "%Y-%m-%d" UTC)

# Copies the text file `from` to `to` with CR LF line ends, as Notepad wants them.
function(velloth_windows_text from to)
  file(READ ${from} text)
  string(CONFIGURE "${text}" text @ONLY)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
endfunction()

if(WIN32)
  install(TARGETS velloth RUNTIME DESTINATION .)
  velloth_windows_text(${PROJECT_SOURCE_DIR}/docs/windows-readme.txt
                       ${PROJECT_BINARY_DIR}/README.txt)
  velloth_windows_text(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME velloth-${PROJECT_VERSION}-win64)
else()
  install(TARGETS velloth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(docs/velloth.1.in velloth.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/velloth.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Debian wants the copyright file beside every package; the changelog goes into the .deb
  # alone (cmake/debian_extras.cmake).
  install(FILES LICENSE docs/list-format.md docs/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  configure_file(docs/changelog.in changelog @ONLY)
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_extras.cmake)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" velloth_target)
  set(CPACK_PACKAGE_FILE_NAME velloth-${PROJECT_VERSION}-${velloth_target})
  set(CPACK_VELLOTH_BINARY_DIR ${PROJECT_BINARY_DIR})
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
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_SOURCE_DATE_EPOCH ${velloth_source_date})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)
include(CPack)

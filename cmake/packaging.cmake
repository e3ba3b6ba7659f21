# Installation and packages: a .tar.gz on Linux (the .deb is dpkg-buildpackage's, from
# debian/), a .zip on Windows.
include(GNUInstallDirs)

# Builds are reproducible: every time stamp comes from SOURCE_DATE_EPOCH, by default the date of
# the newest entry in debian/changelog, as dpkg-buildpackage takes it; so a tree without git
# has real dates too.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX MATCH "([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])"
         date "${trailer}")
  if(NOT date)
    message(FATAL_ERROR "debian/changelog has no dated entry: ${trailer}")
  endif()
  set(day ${CMAKE_MATCH_1})
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${CMAKE_MATCH_2} month)
  math(EXPR month "${month} + 1")
  set(year ${CMAKE_MATCH_3})
  math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
  math(EXPR clock "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  # Days since 1970-01-01 of a date in the proleptic Gregorian calendar, years counted from
  # March so that the leap day comes last.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
  math(EXPR velloth_source_date "${days} * 86400 + ${clock} - ${offset}")
  set(ENV{SOURCE_DATE_EPOCH} ${velloth_source_date})
endif()
set(velloth_source_date $ENV{SOURCE_DATE_EPOCH})
string(TIMESTAMP VELLOTH_DATE "%Y-%m-%d" UTC)

# Configures the text file `from` (its @VARIABLES@) into `to`, with CR LF line ends, as Notepad
# wants them.
function(velloth_windows_text from to)
  file(READ ${from} text)
  string(CONFIGURE "${text}" text @ONLY)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
endfunction()

if(WIN32)
  install(TARGETS velloth RUNTIME DESTINATION .)
  velloth_windows_text(${PROJECT_SOURCE_DIR}/docs/windows-readme.txt.in
                       ${PROJECT_BINARY_DIR}/README.txt)
  velloth_windows_text(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME velloth-${PROJECT_VERSION}-win64)
else()
  install(TARGETS velloth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(docs/velloth.1.in velloth.1 @ONLY)
  configure_file(docs/sndlist.lst.5.in sndlist.lst.5 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/velloth.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/sndlist.lst.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" velloth_target)
  set(CPACK_PACKAGE_FILE_NAME velloth-${PROJECT_VERSION}-${velloth_target})
endif()

set(CPACK_PACKAGE_NAME velloth)
set(CPACK_PACKAGE_VENDOR "The Velloth authors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_SOURCE_DATE_EPOCH ${velloth_source_date})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)
include(CPack)

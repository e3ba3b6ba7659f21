# The program's sources beside main.cpp, relative to the project's root, for the program's build
# and for the test program that the Windows build makes for this machine. The platform's
# implementation is chosen by each.
set(velloth_core_sources
  src/discovery/sound_header.cpp
  src/discovery/sound_scan.cpp
  src/platform/clock.cpp
  src/platform/whole_files.cpp
  src/run/messages.cpp
  src/sound_list/list_protocol.cpp
  src/sound_list/sound_list_file.cpp
  src/sound_list/sound_table.cpp
  src/sound_list/temporary_name.cpp)

# The copyright year is written once, in LICENSE; the program and its Windows resources take it
# from there.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../LICENSE velloth_copyright REGEX "^Copyright \\(c\\) [0-9]+ ")
string(REGEX REPLACE "^Copyright \\(c\\) ([0-9]+) .*" "\\1" VELLOTH_COPYRIGHT_YEAR
       "${velloth_copyright}")

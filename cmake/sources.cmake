# The program's sources beside main.cpp, relative to the project's root, for the program's build
# and for the test program that the Windows build makes for this machine. The platform's
# implementation is chosen by each.
set(velloth_core_sources
  src/discovery/sound_header.cpp
  src/discovery/sound_scan.cpp
  src/platform/clock.cpp
  src/run/messages.cpp
  src/run/run_state.cpp
  src/sound_list/list_protocol.cpp
  src/sound_list/sound_list_file.cpp
  src/sound_list/sound_table.cpp)

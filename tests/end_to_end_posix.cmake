# The end-to-end cases that need POSIX control, and what they share: built into the native
# tests, and into the host's, which drive the Windows program under Wine. Paths are relative to
# this folder.
set(velloth_posix_end_to_end_tests
  velloth_fault_test.cpp
  velloth_link_test.cpp
  velloth_lock_test.cpp
  velloth_scale_test.cpp)
set(velloth_posix_end_to_end_support
  support/end_to_end_posix.cpp
  support/run_program_posix.cpp
  support/scratch_directory.cpp)

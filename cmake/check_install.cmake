# Installs the build to a scratch prefix and runs the installed program on the sample directory.
# Expects -D build=<build dir> -D prefix=<scratch prefix> -D sample=<sample directory>
#         -D work=<scratch directory> -D expected_list=<file> -D version=<version>.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${prefix}" "${work}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed IN ITEMS bin/velloth share/man/man1/velloth.1 share/man/man5/sndlist.lst.5
                           share/doc/velloth/LICENSE)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The Debian changelog belongs to the .deb alone.
file(GLOB_RECURSE changelogs "${prefix}/*changelog*")
if(changelogs)
  message(FATAL_ERROR "a plain install carries ${changelogs}")
endif()

file(COPY "${sample}/" DESTINATION "${work}")
execute_process(COMMAND "${prefix}/bin/velloth" WORKING_DIRECTORY "${work}"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
set(expected "Velloth v${version} - keeps sndlist.lst in step with the *.acm files here
Reading sound list... Ok
2 record(s) updated.
")
if(NOT status EQUAL 0 OR NOT output STREQUAL expected OR NOT errors STREQUAL "")
  message(FATAL_ERROR "installed velloth: status ${status}, output:\n${output}${errors}")
endif()
file(SHA256 "${work}/sndlist.lst" written)
file(SHA256 "${expected_list}" wanted)
if(NOT written STREQUAL wanted)
  message(FATAL_ERROR "installed velloth wrote another list than ${expected_list}")
endif()

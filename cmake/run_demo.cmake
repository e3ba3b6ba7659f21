# Runs velloth on a fresh copy of the sample directory and shows what it did.
# Expects -D velloth=<program> -D sample=<sample directory> -D work=<scratch directory>.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${work}")
file(COPY "${sample}/" DESTINATION "${work}")

# Prints the list one record a line: the file itself puts every token on a line of its own.
function(show_list title)
  file(READ "${work}/sndlist.lst" content)
  string(REGEX REPLACE "[\r\n]+" ";" tokens "${content}")
  list(POP_FRONT tokens count)
  message(STATUS "${title}: ${count} record(s) declared")
  while(tokens)
    list(POP_FRONT tokens name unpacked_size file_size sequence)
    message(STATUS "    ${name}  unpacked ${unpacked_size}  size ${file_size}  #${sequence}")
  endwhile()
endfunction()

file(GLOB entries RELATIVE "${work}" "${work}/*")
list(SORT entries)
message(STATUS "Sample directory ${work}: ${entries}")
show_list("sndlist.lst before")
message(STATUS "Running velloth there:")
execute_process(COMMAND "${velloth}" WORKING_DIRECTORY "${work}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "velloth failed with exit status ${status}")
endif()
show_list("sndlist.lst after")

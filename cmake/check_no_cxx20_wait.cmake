# Fails where the program holds a C++20 wait. MinGW's libstdc++ builds std::barrier, std::latch,
# the semaphores and an atomic's wait on a proxy wait that can lose a wake-up on Windows, and
# std::jthread's stop token holds a semaphore. The sources are searched for them, and the built
# program for the proxy wait itself, which the Windows build always carries where anything waits
# so (on Linux an int's wait may be a bare futex call, which only the search of the sources sees).
# Expects -D sources=<folder> -D nm=<the build's nm> -D program=<the built program>.
cmake_minimum_required(VERSION 3.25)
set(forbidden "#include <(barrier|latch|semaphore|stop_token)>|std::jthread|atomic_flag_wait|atomic_wait|atomic_notify")
file(GLOB_RECURSE files "${sources}/*.cpp" "${sources}/*.h")
foreach(file IN LISTS files)
  file(STRINGS "${file}" found REGEX "${forbidden}")
  if(found)
    message(FATAL_ERROR "${file} uses a C++20 wait: ${found}")
  endif()
endforeach()
execute_process(COMMAND "${nm}" -C "${program}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${nm} cannot read ${program}")
endif()
string(REGEX MATCH "[^\n]*(__waiter_pool|__atomic_wait_address|__atomic_notify_address)[^\n]*"
       found "${symbols}")
if(found)
  message(FATAL_ERROR "${program} holds a C++20 wait: ${found}")
endif()

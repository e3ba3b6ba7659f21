// The threads that the program's work starts, on both systems.
#pragma once

#include <thread>
#include <vector>

// The program's threads hand over through a mutex and a condition variable and end by a join:
// no C++20 wait (a barrier, a latch, a semaphore, an atomic's wait, nor a joining thread,
// whose stop token holds a semaphore). MinGW's libstdc++ builds those on a proxy wait that can
// lose a wake-up on Windows, where the scan's merge once hung for good so.

/// Joins every thread of `threads`, then empties it.
inline void join_all(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
  threads.clear();
}

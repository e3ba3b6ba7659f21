// The protocol's clock: the one place where the program waits.
#pragma once

#include <chrono>

/// The time of a clock that never goes back, and a pause of the calling thread.
std::chrono::steady_clock::time_point clock_now();
void pause_for(std::chrono::milliseconds time);
